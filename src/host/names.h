// SPDX-License-Identifier: MIT
// The host's names, matched without regard to case (path.cpp): on a drive that is a directory
// and in an image's directories alike.
#pragma once

#include "host/internal.h"

#include <string_view>

namespace sim {

// The one case fold of the host: A-Z and a-z alike, every other byte as it is.
unsigned char FoldCase(unsigned char c);
// Whether two names are the same but for the case of A-Z, as the host matches names.
bool SameNameIgnoringCase(std::string_view a, std::string_view b);

} // namespace sim
