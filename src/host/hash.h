// SPDX-License-Identifier: MIT
// The content hash (hash.cpp): whether a file still holds what was read.
#pragma once

#include "host/internal.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace sim {

// A hash of bytes in order (XXH3, 64 bits).
class ContentHash {
  public:
    ContentHash();
    ~ContentHash();
    ContentHash(ContentHash&&) noexcept;
    ContentHash& operator=(ContentHash&&) noexcept;
    void Add(const void* data, std::size_t size);
    std::uint64_t Digest() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace sim
