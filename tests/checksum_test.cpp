// CRC-16 (the remainder of the message over x^16 + x^12 + x^5 + 1, no augmentation) and CRC-32
// (the reflected CRC over 0xEDB88320 without final inversion, published as CRC-32/JAMCRC).
//
// The check values for "123456789" are the published ones of the CRC catalogue: CRC-16/XMODEM
// 0x31C3 and CRC-32 0xCBF43926 (JAMCRC 0x340BC6D9); our CRC-16 of a message is XMODEM's of the
// message without its two trailing zero bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "siro.h"

namespace {

static_assert(std::is_same_v<decltype(SiroCrc16(0, nullptr)), uint16_t>,
              "the CRC-16 is a 16-bit value");
static_assert(std::is_same_v<decltype(SiroCrc32(0, nullptr)), uint32_t>);

uint16_t Crc16(const std::string& s) {
  return SiroCrc16(static_cast<int32_t>(s.size()), s.data());
}
uint32_t Crc32(const std::string& s) {
  return SiroCrc32(static_cast<int32_t>(s.size()), s.data());
}

// Bit-at-a-time references, independent of the tables: the polynomial remainder of the message
// bits themselves, and the reflected register of CRC-32 without its final inversion.
uint16_t RemainderReference(const std::vector<uint8_t>& data) {
  uint32_t reg = 0;
  for (uint8_t byte : data) {
    for (int bit = 7; bit >= 0; --bit) {
      reg = (reg << 1) | ((byte >> bit) & 1u);
      if (reg & 0x10000u) reg ^= 0x11021u;
    }
  }
  return static_cast<uint16_t>(reg);
}

uint32_t JamCrcReference(const std::vector<uint8_t>& data) {
  uint32_t reg = 0xFFFFFFFFu;
  for (uint8_t byte : data) {
    reg ^= byte;
    for (int bit = 0; bit < 8; ++bit) reg = (reg & 1u) ? (reg >> 1) ^ 0xEDB88320u : reg >> 1;
  }
  return reg;
}

TEST(Crc16Test, CheckValues) {
  struct Case {
    std::string message;
    uint16_t crc;
  };
  const Case cases[] = {
      {"abc", 0x1EE4},
      {"123456789", 0xBEEF},
      {"a", 0x0061},  // one byte: the byte itself
      {std::string("\0\0\0abc", 6), 0x1EE4},  // leading zeros change nothing
      {std::string("\0", 1), 0x0000},
      // XMODEM's CRC of a message is ours of the message followed by two zero bytes.
      {std::string("abc\0\0", 5), 0x9DD6},
      {std::string("123456789\0\0", 11), 0x31C3},
      // A message followed by its XMODEM CRC, high byte first, leaves no remainder.
      {"abc\x9D\xD6", 0x0000},
      {"123456789\x31\xC3", 0x0000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.message));
    EXPECT_EQ(Crc16(c.message), c.crc);
  }
}

TEST(Crc16Test, EveryOneByteMessageIsItsOwnRemainder) {
  for (int b = 0; b < 256; ++b) {
    uint8_t byte = static_cast<uint8_t>(b);
    EXPECT_EQ(SiroCrc16(1, &byte), b);
  }
}

TEST(Crc32Test, CheckValues) {
  struct Case {
    std::string message;
    uint32_t crc;
  };
  const Case cases[] = {
      {"abc", 0xCADBBE3Du},
      {"123456789", 0x340BC6D9u},
      {"a", 0x174841BCu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(Crc32(c.message), c.crc);
  }
  // The complement of the common CRC-32.
  EXPECT_EQ(static_cast<uint32_t>(~Crc32("123456789")), 0xCBF43926u);
  EXPECT_EQ(static_cast<uint32_t>(~Crc32("abc")), 0x352441C2u);
}

TEST(CrcTest, NoLengthGivesTheStartValueWithoutReadingTheData) {
  for (int32_t length : {0, -1, INT32_MIN}) {
    SCOPED_TRACE(length);
    // A null pointer: any read would fault under the sanitizers.
    EXPECT_EQ(SiroCrc16(length, nullptr), 0);
    EXPECT_EQ(SiroCrc32(length, nullptr), 0xFFFFFFFFu);
    EXPECT_EQ(SiroCrc16(length, "abc"), 0);
    EXPECT_EQ(SiroCrc32(length, "abc"), 0xFFFFFFFFu);
  }
}

// Every table entry, at every position of the running value: both CRCs agree with their
// bit-at-a-time definitions over all byte values and a longer message.
TEST(CrcTest, AgreeWithTheirBitwiseDefinitions) {
  std::vector<uint8_t> all;
  for (int round = 0; round < 3; ++round)
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<uint8_t>(b * 7 + round));
  uint32_t x = 12345;
  std::vector<uint8_t> noise(4099);
  for (uint8_t& b : noise) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  for (const auto& data : {all, noise}) {
    for (size_t length : {size_t{1}, size_t{2}, size_t{255}, data.size()}) {
      SCOPED_TRACE(length);
      std::vector<uint8_t> prefix(data.begin(), data.begin() + static_cast<ptrdiff_t>(length));
      EXPECT_EQ(SiroCrc16(static_cast<int32_t>(length), data.data()), RemainderReference(prefix));
      EXPECT_EQ(SiroCrc32(static_cast<int32_t>(length), data.data()), JamCrcReference(prefix));
    }
  }
}

}  // namespace
