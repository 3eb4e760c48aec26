// SPDX-License-Identifier: MIT
// XXH3's update in its AVX2 code, compiled with -mavx2 apart from everything else: this file
// includes nothing but the library's header, whose functions are all internal to it here, so
// that no other code of the host can come to need AVX2. hash.cpp calls it only where the
// processor has AVX2. The state's layout does not depend on the code.
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace sim {

int HashUpdateAvx2(XXH3_state_t* state, const void* data, size_t size) {
    return XXH3_64bits_update(state, data, size) == XXH_OK ? 0 : -1;
}

} // namespace sim
