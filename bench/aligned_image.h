#pragma once
// An image buffer aligned as the allocators of DirectShow hosts hand out
// their samples (page-aligned under Wine), not at the 16-byte offset a large
// std::vector happens to get: the conversion's streamed stores depend on it.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "settings/qz_types.h"

class AlignedImage {
  public:
    explicit AlignedImage(std::size_t bytes) : storage_(bytes + 64, 0), bytes_(bytes) {}
    u8* data() {
        const auto at = reinterpret_cast<std::uintptr_t>(storage_.data());
        return storage_.data() + (64 - at % 64) % 64;
    }
    std::size_t size() const { return bytes_; }

  private:
    std::vector<u8> storage_;
    std::size_t bytes_;
};
