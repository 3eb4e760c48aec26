// SPDX-License-Identifier: MIT
// The simulated host's internals, for the tests that must reach past its calls: the one door
// through which a test sees them.
#pragma once

#define XJHOST_INTERNALS 1
#include "host/calls.h"
#include "host/date.h"
#include "host/fat/fat.h"
#include "host/hash.h"
#include "host/lock.h"
#include "host/methods.h"
#include "host/names.h"
#include "host/opened_file.h"
#include "host/path.h"
#include "host/preview_record.h"
#include "host/profile.h"
#include "host/refusal.h"
#include "host/registry.h"
#include "host/replace.h"
#include "host/seam.h"
