// SPDX-License-Identifier: MIT
// The class registry's session (registry.cpp): the changes of a run, written together.
#pragma once

#include "host/internal.h"

#include <cstdint>

namespace sim {

// Writes the class registry's changes of this run, if any. Every host call other than the
// registry's own ends the session on its way in (see calls.cpp), and so does the end of the
// process.
void EndRegistrySession();
// Why the registry's calls failed in this process, when they did: 0, or the status.
std::uint32_t RegistryFailure();

} // namespace sim
