#pragma once
// Reading a fuzzer's input as little-endian fields; past the end every read
// gives 0, so any input is a whole case.
#include <cstddef>
#include <cstring>

#include "settings/qz_types.h"

namespace qz::fuzz {

class Input {
  public:
    Input(const u8* data, std::size_t size) : data_(data), size_(size) {}
    bool Empty() const { return pos_ >= size_; }
    std::size_t Left() const { return pos_ < size_ ? size_ - pos_ : 0; }
    u8 U8() { return pos_ < size_ ? data_[pos_++] : 0; }
    u16 U16() { return static_cast<u16>(U8() | (U8() << 8)); }
    u32 U32() { return static_cast<u32>(U16()) | (static_cast<u32>(U16()) << 16); }
    // Copies up to n bytes into out and fills the rest with 0.
    void Bytes(u8* out, std::size_t n) {
        const std::size_t k = n < Left() ? n : Left();
        if (k) std::memcpy(out, data_ + pos_, k);
        if (n > k) std::memset(out + k, 0, n - k);
        pos_ += k;
    }

  private:
    const u8* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

}  // namespace qz::fuzz
