// CRC-16 over x^16 + x^12 + x^5 + 1 in the form that shifts the message through the register
// (the remainder of the message itself, without XMODEM's multiplication by x^16), and the
// reflected CRC-32 over 0xEDB88320 without its final inversion (JAMCRC). Tables are built at
// compile time; the functions only read them.
#include <array>
#include <cstdint>

#include "siro.h"

namespace {

constexpr std::array<uint16_t, 256> MakeCrc16Table() {
  std::array<uint16_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t crc = i << 8;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000u) ? (crc << 1) ^ 0x1021u : crc << 1;
    table[i] = static_cast<uint16_t>(crc);
  }
  return table;
}

constexpr std::array<uint32_t, 256> MakeCrc32Table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t crc = i;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    table[i] = crc;
  }
  return table;
}

constexpr auto kCrc16Table = MakeCrc16Table();
constexpr auto kCrc32Table = MakeCrc32Table();

static_assert(kCrc16Table[1] == 0x1021 && kCrc16Table[3] == 0x3063);
static_assert(kCrc32Table[1] == 0x77073096u && kCrc32Table[128] == 0xEDB88320u);

}  // namespace

extern "C" {

SIRO_API(uint16_t) SiroCrc16(int32_t length, const void* data) {
  if (length <= 0 || data == nullptr) return 0;
  const auto* bytes = static_cast<const uint8_t*>(data);
  uint16_t crc = 0;
  for (int32_t i = 0; i < length; ++i)
    crc = static_cast<uint16_t>((crc << 8) ^ kCrc16Table[crc >> 8] ^ bytes[i]);
  return crc;
}

SIRO_API(uint32_t) SiroCrc32(int32_t length, const void* data) {
  if (length <= 0 || data == nullptr) return 0xFFFFFFFFu;
  const auto* bytes = static_cast<const uint8_t*>(data);
  uint32_t crc = 0xFFFFFFFFu;
  for (int32_t i = 0; i < length; ++i) crc = (crc >> 8) ^ kCrc32Table[(crc ^ bytes[i]) & 0xFFu];
  return crc;
}

}  // extern "C"
