// SPDX-License-Identifier: MIT
// The simulation of each host call of calls.def, sim::<name>, beside its service's other
// routines in src/host; calls.cpp passes every call through its gate to these.
#pragma once

#include "host/internal.h"

#include <cstdint>

namespace sim {

#define HOST_CALL(door, failure, Result, name, params, args) Result name params;
#include "host/calls.def"
#undef HOST_CALL

// The end of the process, registered at the start (calls.cpp).
void EndAtExit();

} // namespace sim
