// Reading a fuzz input as a series of small decisions: every read succeeds, and once the input
// is used up every read gives zero (an empty string), so any input decodes to one case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace siro::fuzz {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool empty() const { return at_ == size_; }
  size_t left() const { return size_ - at_; }

  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint16_t U16() { return static_cast<uint16_t>(Byte() | Byte() << 8); }
  uint32_t U32() { return static_cast<uint32_t>(U16()) | static_cast<uint32_t>(U16()) << 16; }
  // 0 to n - 1 (n at least 1), from as few bytes as that needs.
  uint32_t Below(uint32_t n) {
    if (n <= 1) return 0;
    if (n <= 256) return Byte() % n;
    if (n <= 65536) return U16() % n;
    return U32() % n;
  }
  bool Flag() { return (Byte() & 1) != 0; }
  // A string of 0 to max bytes: its length first, then its bytes.
  std::string Bytes(size_t max) {
    size_t n = Below(static_cast<uint32_t>(max + 1));
    if (n > left()) n = left();
    std::string out(reinterpret_cast<const char*>(data_ + at_), n);
    at_ += n;
    return out;
  }
  // Everything that is left.
  std::string Rest() {
    std::string out(reinterpret_cast<const char*>(data_ + at_), size_ - at_);
    at_ = size_;
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

}  // namespace siro::fuzz
