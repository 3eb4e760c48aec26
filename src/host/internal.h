// SPDX-License-Identifier: MIT
// Included first by every header of the host's internals, so that the code above the host
// sees host.h and preview.h only and would build unchanged against the real host.
#pragma once

#if !defined(XJHOST_INTERNALS)
#error "host internals: only src/host and the tests' support/host_internals.h include this"
#endif
