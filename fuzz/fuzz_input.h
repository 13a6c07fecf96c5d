// Reads typed pieces from the bytes libFuzzer hands a target. Running out of
// input yields zeros and empty strings, so every input is a valid program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace plank::fuzz {

class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool empty() const { return pos_ >= size_; }
  size_t remaining() const { return size_ - pos_; }

  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t u16() { return static_cast<uint16_t>(byte() | byte() << 8); }
  uint32_t u32() { return u16() | static_cast<uint32_t>(u16()) << 16; }
  uint64_t u64() { return u32() | static_cast<uint64_t>(u32()) << 32; }
  bool flag() { return byte() & 1; }

  // Up to `n` bytes (fewer at the end of the input).
  std::span<const uint8_t> bytes(size_t n) {
    if (n > remaining()) n = remaining();
    std::span<const uint8_t> out(data_ + pos_, n);
    pos_ += n;
    return out;
  }
  // Bytes up to the next `stop` byte (consumed, not returned) or the end.
  std::string_view until(uint8_t stop) {
    size_t begin = pos_;
    while (pos_ < size_ && data_[pos_] != stop) ++pos_;
    std::string_view out(reinterpret_cast<const char*>(data_ + begin), pos_ - begin);
    if (pos_ < size_) ++pos_;
    return out;
  }
  std::span<const uint8_t> rest() { return bytes(remaining()); }
  std::string_view rest_text() {
    auto r = rest();
    return {reinterpret_cast<const char*>(r.data()), r.size()};
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace plank::fuzz
