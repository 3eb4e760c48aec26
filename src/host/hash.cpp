// SPDX-License-Identifier: MIT
// The content hash: XXH3 (64 bits), with its AVX2 code where the processor has it, picked at
// run time (hash_avx2.cpp), as the library's own dispatcher would: a run hashes every byte of
// CONFIG.SYS twice, and the wide code does it in a third of the instructions.
#include "host/hash.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace sim {

// hash_avx2.cpp, where the build could compile it: XJHOST_HASH_AVX2 says so.
int HashUpdateAvx2(XXH3_state_t* state, const void* data, size_t size);

namespace {

bool UseAvx2() {
#if defined(XJHOST_HASH_AVX2)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
#else
    return false;
#endif
}

} // namespace

struct ContentHash::State {
    XXH3_state_t xxh;
};

ContentHash::ContentHash() = default;
ContentHash::~ContentHash() = default;
ContentHash::ContentHash(ContentHash&&) noexcept = default;
ContentHash& ContentHash::operator=(ContentHash&&) noexcept = default;

void ContentHash::Add(const void* data, std::size_t size) {
    if (!state_) {
        // Made at the first bytes, so that an empty hash costs nothing and cannot fail.
        state_ = std::make_unique<State>();
        static_cast<void>(XXH3_64bits_reset(&state_->xxh)); // fails only on a null state
    }
#if defined(XJHOST_HASH_AVX2)
    if (UseAvx2()) {
        static_cast<void>(HashUpdateAvx2(&state_->xxh, data, size)); // as below
        return;
    }
#endif
    static_cast<void>(XXH3_64bits_update(&state_->xxh, data, size)); // as above
}

std::uint64_t ContentHash::Digest() const {
    return state_ ? XXH3_64bits_digest(&state_->xxh) : XXH3_64bits(nullptr, 0);
}

} // namespace sim
