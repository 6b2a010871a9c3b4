// CRC-16 (the remainder of the message over x^16 + x^12 + x^5 + 1, no augmentation) and CRC-32
// (the reflected CRC over 0xEDB88320 without final inversion, published as CRC-32/JAMCRC).
//
// The check values for "123456789" are the published ones of the CRC catalogue: CRC-16/XMODEM
// 0x31C3 and CRC-32 0xCBF43926 (JAMCRC 0x340BC6D9); our CRC-16 of a message is XMODEM's of the
// message without its two trailing zero bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "checksum/crc.h"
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
      {"a", 0x0061},                          // one byte: the byte itself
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

// ---- Every kernel against the byte-table definition ----------------------------------------

using siro::crc::CrcChoice;
using siro::crc::CrcKernels;
using siro::crc::CrcPath;

// The kernels of every path this processor has, and the exported functions themselves (which
// split the work between the slicing kernels and the widest path by length).
std::vector<CrcKernels> KernelsToTest() {
  std::vector<CrcKernels> all;
  for (int i = 0; i < siro::crc::kCrcPathCount; ++i)
    if (const CrcKernels* k = siro::crc::KernelsFor(static_cast<CrcPath>(i))) all.push_back(*k);
  all.push_back(
      {"exported", [](const uint8_t* d, size_t n) { return SiroCrc16(static_cast<int32_t>(n), d); },
       [](const uint8_t* d, size_t n) { return SiroCrc32(static_cast<int32_t>(n), d); }, 0, 0});
  return all;
}

std::vector<uint8_t> Noise(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> bytes(size);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
  return bytes;
}

class CrcKernelTest : public testing::TestWithParam<CrcKernels> {};

// Every length 0..2048 at every alignment 0..63, with other bytes all around the message: a
// kernel that reads a byte outside it, or mishandles a head, tail or window boundary, differs.
TEST_P(CrcKernelTest, AgreesWithTheTableAtEveryLengthAndAlignment) {
  constexpr size_t kMaxLength = 2048;
  const std::vector<uint8_t> message = Noise(kMaxLength, 1);
  std::vector<uint16_t> want16(kMaxLength + 1);
  std::vector<uint32_t> want32(kMaxLength + 1);
  want16[0] = siro::crc::kCrc16Start;
  want32[0] = siro::crc::kCrc32Start;
  for (size_t n = 0; n < kMaxLength; ++n) {
    want16[n + 1] = siro::crc::Crc16TableUpdate(want16[n], &message[n], 1);
    want32[n + 1] = siro::crc::Crc32TableUpdate(want32[n], &message[n], 1);
  }
  const CrcKernels& k = GetParam();
  std::vector<uint8_t> buffer = Noise(kMaxLength + 128, 2);
  for (size_t align = 0; align < 64; ++align) {
    std::copy(message.begin(), message.end(), buffer.begin() + static_cast<ptrdiff_t>(align));
    const uint8_t* data = buffer.data() + align;
    for (size_t n = 1; n <= kMaxLength; ++n) {
      if (k.crc16(data, n) != want16[n] || k.crc32(data, n) != want32[n]) {
        ADD_FAILURE() << k.name << ": length " << n << ", alignment " << align;
        return;
      }
    }
    buffer[align] = static_cast<uint8_t>(~buffer[align]);  // the byte before the next message
  }
}

// Long messages of random lengths up to 4 MiB, each in a block of its own size (the sanitizer
// sees any read past its end), with their checksums by the table, made once for all paths.
struct LongMessage {
  std::vector<uint8_t> bytes;
  uint16_t crc16;
  uint32_t crc32;
};

const std::vector<LongMessage>& LongMessages() {
  static const std::vector<LongMessage> messages = [] {
    std::mt19937 rng(3);
    std::vector<size_t> lengths = {4u << 20, (1u << 20) + 1};
    for (int i = 0; i < 4; ++i)
      lengths.push_back(2049 + std::uniform_int_distribution<size_t>(0, (4u << 20) - 2049)(rng));
    std::vector<LongMessage> all;
    for (size_t n : lengths) {
      std::vector<uint8_t> bytes = Noise(n, static_cast<uint32_t>(n));
      const uint16_t crc16 = siro::crc::Crc16TableUpdate(siro::crc::kCrc16Start, bytes.data(), n);
      const uint32_t crc32 = siro::crc::Crc32TableUpdate(siro::crc::kCrc32Start, bytes.data(), n);
      all.push_back({std::move(bytes), crc16, crc32});
    }
    return all;
  }();
  return messages;
}

TEST_P(CrcKernelTest, AgreesWithTheTableOnLongMessages) {
  const CrcKernels& k = GetParam();
  for (const LongMessage& m : LongMessages()) {
    SCOPED_TRACE(m.bytes.size());
    EXPECT_EQ(k.crc16(m.bytes.data(), m.bytes.size()), m.crc16);
    EXPECT_EQ(k.crc32(m.bytes.data(), m.bytes.size()), m.crc32);
  }
}

INSTANTIATE_TEST_SUITE_P(EveryPath, CrcKernelTest, testing::ValuesIn(KernelsToTest()),
                         [](const testing::TestParamInfo<CrcKernels>& param) {
                           return std::string(param.param.name);
                         });

// ---- The choice of path ---------------------------------------------------------------------

TEST(CrcChoiceTest, ThePortablePathsAreAlwaysThere) {
  EXPECT_NE(siro::crc::KernelsFor(CrcPath::kTable), nullptr);
  EXPECT_NE(siro::crc::KernelsFor(CrcPath::kSlice), nullptr);
  EXPECT_EQ(siro::crc::KernelsFor(static_cast<CrcPath>(siro::crc::kCrcPathCount)), nullptr);
}

// Unset, the switch leaves the widest path this processor has, with slicing for short inputs.
TEST(CrcChoiceTest, UnsetTakesTheWidestPath) {
  int widest = 0;
  for (int i = 0; i < siro::crc::kCrcPathCount; ++i)
    if (siro::crc::KernelsFor(static_cast<CrcPath>(i)) != nullptr) widest = i;
  const CrcChoice choice = siro::crc::ChooseCrcPath(nullptr);
  EXPECT_EQ(static_cast<int>(choice.path), std::max(widest, static_cast<int>(CrcPath::kSlice)));
  const CrcKernels* k = siro::crc::KernelsFor(choice.path);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(choice.crc32, k->crc32);
  EXPECT_EQ(choice.crc32_short_limit, k->crc32_short_limit);
}

// A forced path that is there runs every length itself.
TEST(CrcChoiceTest, ForcesEveryPathThatIsThere) {
  for (int i = 0; i < siro::crc::kCrcPathCount; ++i) {
    const CrcKernels* k = siro::crc::KernelsFor(static_cast<CrcPath>(i));
    if (k == nullptr) continue;
    SCOPED_TRACE(k->name);
    const CrcChoice choice = siro::crc::ChooseCrcPath(k->name);
    EXPECT_EQ(static_cast<int>(choice.path), i);
    EXPECT_EQ(choice.crc16, k->crc16);
    EXPECT_EQ(choice.crc32, k->crc32);
    EXPECT_EQ(choice.crc16_short_limit, 0u);
    EXPECT_EQ(choice.crc32_short_limit, 0u);
  }
}

// A path this processor or build lacks, or a name that is none, leaves the automatic choice.
TEST(CrcChoiceTest, AnUnavailableOrUnknownPathFallsBackToTheAutomaticChoice) {
  const CrcChoice automatic = siro::crc::ChooseCrcPath(nullptr);
  std::vector<std::string> names = {"", "bogus", "CLMUL512", "slice "};
  for (const char* name : {"clmul128", "clmul256", "clmul512", "pmull"}) {
    bool there = false;
    for (int i = 0; i < siro::crc::kCrcPathCount; ++i) {
      const CrcKernels* k = siro::crc::KernelsFor(static_cast<CrcPath>(i));
      there = there || (k != nullptr && std::string(k->name) == name);
    }
    if (!there) names.push_back(name);
  }
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const CrcChoice choice = siro::crc::ChooseCrcPath(name.c_str());
    EXPECT_EQ(choice.path, automatic.path);
    EXPECT_EQ(choice.crc32_short_limit, automatic.crc32_short_limit);
  }
}

// On a processor with fewer features, a forced path it lacks leaves the widest it has.
TEST(CrcChoiceTest, AProcessorWithoutAPathGetsTheWidestItHas) {
  constexpr auto bit = [](CrcPath path) { return 1u << static_cast<int>(path); };
  if (siro::crc::ChooseCrcPath(nullptr, ~0u).path != CrcPath::kClmul512)
    GTEST_SKIP() << "no x86 kernels in this build";
  struct Case {
    const char* forced;
    uint32_t available;
    CrcPath want;
    bool slicing_for_short;
  };
  const Case cases[] = {
      {"clmul512", bit(CrcPath::kClmul128) | bit(CrcPath::kClmul256), CrcPath::kClmul256, true},
      {"clmul512", bit(CrcPath::kClmul128), CrcPath::kClmul128, true},
      {"clmul256", 0, CrcPath::kSlice, false},
      {"pmull", bit(CrcPath::kClmul128) | bit(CrcPath::kPmull), CrcPath::kClmul128, true},
      {"clmul128", bit(CrcPath::kClmul128), CrcPath::kClmul128, false},
      {"table", 0, CrcPath::kTable, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.forced << " among " << c.available);
    const CrcChoice choice = siro::crc::ChooseCrcPath(c.forced, c.available);
    EXPECT_EQ(choice.path, c.want);
    EXPECT_EQ(choice.crc32_short_limit > 0, c.slicing_for_short);
  }
}

// The exported functions follow SIRO_CRC_PATH as this process found it.
TEST(CrcChoiceTest, TheCurrentChoiceFollowsTheEnvironment) {
  const CrcChoice want = siro::crc::ChooseCrcPath(std::getenv("SIRO_CRC_PATH"));
  EXPECT_EQ(siro::crc::CurrentCrcChoice().path, want.path);
  EXPECT_EQ(&siro::crc::CurrentCrcChoice(), &siro::crc::CurrentCrcChoice());
}

}  // namespace
