// The memory helpers (zero-filled blocks, refused releases, the live count and the allocation
// switch) and the text helpers (byte-wise strings, the two comparisons, the conversions).
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/sim_port.h"
#include "util/memory.h"
#include "util/text.h"

namespace siro::test {
namespace {

// ---- Memory --------------------------------------------------------------------------------

using MemoryTest = LeakCheckedTest;

// All six blocks stay allocated until the first loop is done, so two equal addresses would mean
// that one piece of memory was handed out twice. The size 0 request takes part too: it must give a
// non-null address of its own.
TEST_F(MemoryTest, BlocksAreZeroFilledAndDistinct) {
  std::vector<void*> blocks;
  for (uint32_t size : {0u, 1u, 7u, 300u, 4096u, 65537u}) {
    SCOPED_TRACE(size);
    auto* block = static_cast<unsigned char*>(AllocateZeroedBlock(size));
    ASSERT_NE(block, nullptr);
    // ASSERT leaves the test at the first non-zero byte, where EXPECT could report up to 65537
    // failures for one block.
    for (uint32_t i = 0; i < size; ++i) ASSERT_EQ(block[i], 0) << "byte " << i;
    std::memset(block, 0xA5, size);  // dirty it, so that a reused block shows up below
    for (void* other : blocks) EXPECT_NE(other, block);
    blocks.push_back(block);
  }
  for (void* block : blocks) EXPECT_EQ(0, ReleaseBlock(block));
  // Blocks handed out after dirty ones were released are clean again.
  for (int round = 0; round < 4; ++round) {
    auto* block = static_cast<unsigned char*>(AllocateZeroedBlock(300));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 300; ++i) ASSERT_EQ(block[i], 0);
    std::memset(block, 0x5A, 300);
    EXPECT_EQ(0, ReleaseBlock(block));
  }
}

TEST_F(MemoryTest, LiveBlocksCountsWhatIsNotReleased) {
  // The expectations are offsets from this reading, so the test does not depend on the count being
  // 0 here. The zero-size block counts as one like any other.
  const int64_t start = LiveBlocks();
  void* a = AllocateZeroedBlock(16);
  void* b = AllocateZeroedBlock(0);
  EXPECT_EQ(LiveBlocks(), start + 2);
  EXPECT_EQ(0, ReleaseBlock(a));
  EXPECT_EQ(LiveBlocks(), start + 1);
  EXPECT_EQ(0, ReleaseBlock(b));
  EXPECT_EQ(LiveBlocks(), start);
}

TEST_F(MemoryTest, ReleaseOfAnAddressThatIsNoBlockIsRefusedAndHarmless) {
  auto* block = static_cast<unsigned char*>(AllocateZeroedBlock(32));
  ASSERT_NE(block, nullptr);
  // A fresh block is all zeros, so a non-zero mark is needed to notice a refused release that
  // clears or overwrites the first byte.
  block[0] = 42;
  int on_stack = 0;
  std::vector<unsigned char> heap(8);
  // Read while block is allocated, so it includes that block. One accepted and one refused release
  // at the end must therefore give live - 1, not live - 2.
  const int64_t live = LiveBlocks();

  struct Case {
    const char* what;
    const void* address;
  };
  const Case cases[] = {
      {"null", nullptr},
      {"inside a block", block + 1},
      {"just past a block", block + 32},
      {"the stack", &on_stack},
      {"heap memory of someone else", heap.data()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(-1, ReleaseBlock(c.address));
    EXPECT_EQ(LiveBlocks(), live);
  }
  // This has to come before the accepted release below, after which the block may no longer be
  // read.
  EXPECT_EQ(block[0], 42) << "a refused release touched the block";
  EXPECT_EQ(0, ReleaseBlock(block));
  // The second release of the same block is refused too.
  EXPECT_EQ(-1, ReleaseBlock(block));
  EXPECT_EQ(LiveBlocks(), live - 1);
}

// For nth = 2 four blocks are requested: the second must be null, the first, third and fourth must
// not. The two requests after the failing one show that the switch fires once and then disarms
// itself.
TEST_F(MemoryTest, FailAllocationFailsExactlyTheNthAllocationFromNow) {
  for (int64_t nth : {1, 2, 5}) {
    SCOPED_TRACE(nth);
    FailAllocation(nth);
    // The vector grows while the switch is armed. The expected position holds only if its own heap
    // requests are not counted as allocations.
    std::vector<void*> got;
    for (int64_t i = 1; i <= nth + 2; ++i) got.push_back(AllocateZeroedBlock(8));
    for (int64_t i = 1; i <= nth + 2; ++i) {
      void* block = got[static_cast<size_t>(i - 1)];
      if (i == nth) {
        EXPECT_EQ(block, nullptr) << "allocation " << i;
      } else {
        EXPECT_NE(block, nullptr) << "allocation " << i;
        EXPECT_EQ(0, ReleaseBlock(block));
      }
    }
  }
}

TEST_F(MemoryTest, FailAllocationZeroCancels) {
  // Without the cancelling call that follows, the next request would be the one to fail.
  FailAllocation(1);
  FailAllocation(0);
  void* block = AllocateZeroedBlock(8);
  EXPECT_NE(block, nullptr);
  ReleaseBlock(block);
  // A failed allocation is not counted as a live block.
  const int64_t live = LiveBlocks();
  FailAllocation(1);
  EXPECT_EQ(AllocateZeroedBlock(8), nullptr);
  EXPECT_EQ(LiveBlocks(), live);
}

// ---- Strings -------------------------------------------------------------------------------

TEST(TextTest, LengthCopyAppendAndFillWorkUpToTheZeroOrCount) {
  EXPECT_EQ(0, StringLength(""));
  EXPECT_EQ(4, StringLength("V1Q0"));
  // The literal holds five characters before its closing zero, but the walk ends at the embedded
  // one after "ab".
  EXPECT_EQ(2, StringLength("ab\0cd"));

  char out[16];
  // The '#' background makes each byte that the helpers leave alone recognisable. "AT" uses out[0]
  // to out[2], so out[3] must still be '#'; "ATDT" has its zero at out[4], so out[5] must be.
  std::memset(out, '#', sizeof out);
  StringCopy(out, "AT");
  EXPECT_STREQ(out, "AT");
  EXPECT_EQ(out[3], '#') << "copy wrote past the zero";
  StringAppend(out, "DT");
  StringAppend(out, "");
  EXPECT_STREQ(out, "ATDT");
  EXPECT_EQ(out[5], '#');

  // Filling writes three characters and no closing zero: "ATDT" becomes "xxxT", still ended by the
  // old zero at out[4]. The comparison takes five bytes to include that zero.
  StringFill(out, 'x', 3);
  EXPECT_EQ(std::string(out, 5), std::string("xxxT\0", 5));
  for (int32_t count : {0, -1, INT32_MIN}) {
    StringFill(out, 'y', count);
    EXPECT_EQ(out[0], 'x') << count;
  }
}

// ---- Comparisons ---------------------------------------------------------------------------

TEST(TextTest, CompareTextGivesTheSignedEightBitDifferenceWhereTheWalkStops) {
  struct Case {
    const char* a;
    const char* b;
    int32_t expected;
  };
  // The result is the full difference, not just a sign. "\xFF" against "\x01" is -1 - 1 = -2,
  // where unsigned bytes would give 254, and "ab" against "a" is 'b' - 0 = 98.
  const Case cases[] = {
      {"", "", 0},
      {"OK", "OK", 0},
      {"a", "b", -1},
      {"b", "a", 1},
      {"ab", "a", 'b'},          // the walk stops at the zero of the shorter one
      {"a", "ab", -'b'},
      {"\x80", "a", -128 - 'a'},  // bytes of 0x80 and above count as negative
      {"\xFF", "\x01", -2},
      {"\x01", "\xFF", 2},
      {"OK\x80", "OK", -128},
      {"x\xFFy", "x\xFFz", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(CompareText(c.a, c.b), c.expected);
  }
}

TEST(TextTest, CompareCountedComparesCountPairsZerosIncluded) {
  struct Case {
    const char* a;
    const char* b;
    int32_t count;
    int32_t expected;
  };
  // "\x7F" against "\x80" gives 127 + 128 = 255, which does not fit in a signed byte, so the
  // subtraction has to be done in a wider type.
  const Case cases[] = {
      {"abc", "xyz", 0, 0},  // nothing compared
      {"abc", "xyz", -1, 0},
      {"abc", "xyz", INT32_MIN, 0},
      {"abc", "abd", 2, 0},   // the difference lies beyond the count
      {"abc", "abd", 3, -1},
      {"a\0b", "a\0c", 3, -1},  // zero bytes do not end the comparison
      {"\0\0", "\0\x01", 2, -1},
      {"\x80", "\x7F", 1, -128 - 127},
      {"\x7F", "\x80", 1, 127 + 128},
      {"ab", "ba", 2, 'a' - 'b'},  // the first pair that differs decides
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    EXPECT_EQ(CompareCounted(c.a, c.b, c.count), c.expected);
  }
}

// ---- Conversions ---------------------------------------------------------------------------

TEST(TextTest, IntegerToTextWritesDigitsWithoutSignOrLeadingZeros) {
  struct Case {
    uint32_t value;
    int32_t radix;
    const char* expected;
  };
  // Values are unsigned, so 4294967295 must not come out as -1, and hexadecimal digits are upper
  // case.
  const Case cases[] = {
      {0, 10, "0"},         {7, 10, "7"},           {10, 10, "10"},
      {9600, 10, "9600"},   {4294967295u, 10, "4294967295"},
      {0, 16, "0"},         {255, 16, "FF"},        {0xABCDEF, 16, "ABCDEF"},
      {0x10, 16, "10"},     {4294967295u, 16, "FFFFFFFF"},
      {5, 2, "101"},        {4294967295u, 2, "11111111111111111111111111111111"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // The longest result is 32 binary digits and a zero, 33 bytes, which leaves out[33] free for
    // the overrun check.
    char out[40];
    std::memset(out, '#', sizeof out);
    IntegerToText(c.value, out, c.radix);
    EXPECT_STREQ(out, c.expected);
    EXPECT_EQ(out[std::strlen(c.expected) + 1], '#') << "wrote past the zero";
  }
}

TEST(TextTest, TextToIntegerTakesAnOptionalMinusAndDigitsOnly) {
  struct Case {
    const char* text;
    int32_t expected;
  };
  // Text that is refused gives 0, the same as a real "0", so the result alone does not tell them
  // apart. "-2147483648" is the edge case: its digits without the sign exceed INT32_MAX.
  const Case cases[] = {
      {"0", 0},
      {"123", 123},
      {"007", 7},
      {"-45", -45},
      {"-0", 0},
      {"2147483647", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"", 0},      // nothing
      {"-", 0},     // a sign and nothing after it
      {"12a", 0},   // junk after the digits
      {"a12", 0},
      {" 12", 0},   // not even spaces
      {"12 ", 0},
      {"+5", 0},    // only '-' is a sign
      {"--5", 0},
      {"1-2", 0},
  };
  for (const Case& c : cases) {
    // The quotes make empty text and leading or trailing spaces visible in a failure message.
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    EXPECT_EQ(TextToInteger(c.text), c.expected);
  }
}

}  // namespace
}  // namespace siro::test
