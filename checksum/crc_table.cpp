// The byte tables that define both checksums, and the byte-at-a-time steps over them.
#include "checksum/crc.h"

namespace siro::crc {

namespace {

// Entry i: i shifted up by 8, then eight steps of the MSB-first CRC over 0x1021.
constexpr std::array<uint16_t, 256> MakeCrc16Table() {
  std::array<uint16_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t crc = i << 8;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000u) ? (crc << 1) ^ 0x1021u : crc << 1;
    table[i] = static_cast<uint16_t>(crc);
  }
  return table;
}

// Entry i: i, then eight steps of the reflected CRC over 0xEDB88320.
constexpr std::array<uint32_t, 256> MakeCrc32Table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t crc = i;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    table[i] = crc;
  }
  return table;
}

}  // namespace

constinit const std::array<uint16_t, 256> kCrc16Table = MakeCrc16Table();
constinit const std::array<uint32_t, 256> kCrc32Table = MakeCrc32Table();

uint16_t Crc16TableUpdate(uint16_t crc, const uint8_t* data, size_t length) {
  // The byte enters the low 8 bits after the table step; it is not part of the index.
  const uint16_t* table = kCrc16Table.data();
  for (size_t i = 0; i < length; ++i)
    crc = static_cast<uint16_t>((crc << 8) ^ table[crc >> 8] ^ data[i]);
  return crc;
}

uint32_t Crc32TableUpdate(uint32_t crc, const uint8_t* data, size_t length) {
  const uint32_t* table = kCrc32Table.data();
  for (size_t i = 0; i < length; ++i) crc = (crc >> 8) ^ table[(crc ^ data[i]) & 0xFFu];
  return crc;
}

}  // namespace siro::crc
