// SPDX-License-Identifier: MIT
// The host's packed dates and times (files.cpp), as the file calls give them and as an image's
// directory entries hold them.
#pragma once

#include "host/internal.h"

#include <cstdint>

namespace sim {

// The host's packed date and time of a moment in seconds since 1970, in UTC.
void PackTime(std::int64_t when, std::uint16_t& date, std::uint16_t& time);

} // namespace sim
