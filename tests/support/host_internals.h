// SPDX-License-Identifier: MIT
// The simulated host's internals, for the tests that must reach past its calls: the one door
// through which a test sees them.
#pragma once

#define XJHOST_INTERNALS 1
#include "host/seam.h"
#include "host/services.h"
