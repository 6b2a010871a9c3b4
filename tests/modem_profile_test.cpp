// The modem profile's accessors: texts by string index within their field sizes, delays by value
// index, and their failures for bad indices, ports that are not open and ports without a profile.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "tests/support/sim_port.h"

namespace siro::test {
namespace {

// Tests the accessors for the texts and delays that an open port keeps in its modem profile. A
// table gives each text's index, offset, field size and default, and the tests compare both the
// returned contents and the address within the profile with it. `Snapshot` copies the profile's
// 300 bytes, so a test can show that a refused or accepted change left other bytes alone. The
// fixture opens a port for each test, which therefore starts from the defaults.
struct TextField {
  int32_t index;
  size_t offset;
  size_t size;
  const char* initial;
};

// Offsets, field sizes and the texts a port opens with.
constexpr TextField kTexts[] = {
    {0, 32, 4, "AT"},           {1, 36, 80, "V1Q0"},      {2, 116, 4, "DT"},
    {3, 120, 4, "DP"},          {4, 124, 4, "Z"},         {5, 128, 12, "+++"},
    {6, 140, 4, "H"},           {7, 144, 4, "\r"},        {8, 148, 10, "OK"},
    {9, 158, 10, "ERROR"},      {10, 168, 15, "CONNECT"}, {11, 183, 15, "NO CARRIER"},
    {12, 198, 10, "BUSY"},      {13, 208, 15, "NO DIALTONE"}, {14, 223, 10, "V1Q0"},
    {15, 233, 10, "S0="},       {16, 243, 15, "CARRIER"}, {17, 258, 10, "RING"},
    {18, 268, 4, "A"},          {19, 272, 4, "O"},        {20, 276, 4, "H1"},
    {21, 280, 4, "M0"},         {22, 284, 4, "M1"},       {23, 288, 4, "L1"},
    {24, 292, 4, "L2"},         {25, 296, 4, "L3"},
};

class ModemProfileTest : public SimPortTest {
 protected:
  void SetUp() override {
    SimPortTest::SetUp();
    Open();
  }
  // Follows the pointers without checks, so it may be called only while the port is open and has
  // its profile. It fetches them anew each time, because reopening may place the profile
  // elsewhere.
  ModemProfile* Profile() { return SiroGetPcb(kPort)->extension->profile; }
  // The explicit length keeps the zero bytes, which a plain C string copy would stop at.
  std::string Snapshot() { return std::string(reinterpret_cast<char*>(Profile()), 300); }
};

TEST_F(ModemProfileTest, TextsOpenWithTheirDefaultsAtTheirOffsets) {
  const char* base = reinterpret_cast<const char*>(Profile());
  for (const TextField& f : kTexts) {
    SCOPED_TRACE(f.index);
    char* text = ModemGetString(kPort, f.index);
    // Compares addresses, not contents: the accessor returns a pointer into the live profile, not
    // a copy.
    ASSERT_EQ(text, base + f.offset);
    EXPECT_STREQ(text, f.initial);
  }
  EXPECT_STREQ(ModemGetString(kPort, SIRO_MODEM_RING_REPLY), "RING");
}

TEST_F(ModemProfileTest, DelaysOpenInTicksOfTheFiftyFiveMillisecondTick) {
  // In 55 ms ticks, 18 is 0.99 seconds, 36 is 1.98, 180 is 9.9 and 540 is 29.7.
  const int32_t expected[] = {1, 2, 36, 540, 36, 36, 18, 180};
  for (int32_t i = 0; i < 8; ++i) EXPECT_EQ(ModemGetValue(kPort, i), expected[i]) << i;
}

TEST_F(ModemProfileTest, IndicesOutsideTheTablesAreRefusedAndChangeNothing) {
  const std::string before = Snapshot();
  // The texts end at index 25, so 26 is the first one refused; the extremes would expose an index
  // calculation that overflows.
  for (int32_t index : {26, 27, -1, INT32_MIN, INT32_MAX}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(ModemGetString(kPort, index), nullptr);
    // One character fits each field, so the index is the sole reason for the refusal.
    EXPECT_EQ(ModemModifyString(kPort, index, "X"), -1);
  }
  for (int32_t index : {8, 9, -1, INT32_MIN, INT32_MAX}) {
    SCOPED_TRACE(index);
    // A delay may itself be -1, so the result alone does not prove a refusal; the snapshot
    // comparison at the end does.
    EXPECT_EQ(ModemGetValue(kPort, index), -1);
    EXPECT_EQ(ModemModifyValue(kPort, index, 1234), -1);
  }
  EXPECT_EQ(Snapshot(), before);
}

// Every field takes a text one shorter than its size and refuses one as long, keeping its text;
// no change reaches a byte outside the field.
TEST_F(ModemProfileTest, EachFieldTakesTextsShorterThanItsSize) {
  for (const TextField& f : kTexts) {
    SCOPED_TRACE(f.index);
    const std::string before = Snapshot();
    // One byte is left for the terminating zero: a 4-byte field takes "xxx".
    const std::string fits(f.size - 1, 'x');
    ASSERT_EQ(0, ModemModifyString(kPort, f.index, fits.c_str()));
    EXPECT_EQ(ModemGetString(kPort, f.index), fits);

    // As long as the field itself, so the terminating zero would fall on the first byte of the
    // next field.
    const std::string too_long(f.size, 'y');
    EXPECT_EQ(-1, ModemModifyString(kPort, f.index, too_long.c_str()));
    EXPECT_EQ(ModemGetString(kPort, f.index), fits);

    const std::string after = Snapshot();
    for (size_t i = 0; i < 300; ++i) {
      // Bytes within the field may differ, including those behind the terminator; the rest must
      // match the snapshot taken before both changes.
      if (i >= f.offset && i < f.offset + f.size) continue;
      ASSERT_EQ(after[i], before[i]) << "byte " << i << " outside the field changed";
    }
    ASSERT_EQ(0, ModemModifyString(kPort, f.index, f.initial));
  }
}

TEST_F(ModemProfileTest, FieldLimitsOfTheCommandPrefixAndInitialisation) {
  struct Case {
    int32_t index;
    std::string text;
    int32_t result;
  };
  // "ATE" and its zero fill the 4-byte prefix exactly and "ATE1" is one too long; for the 80-byte
  // field the limit lies between 79 and 80 characters. An empty text is accepted.
  const Case cases[] = {
      {SIRO_MODEM_COMMAND_PREFIX, "ATE", 0},
      {SIRO_MODEM_COMMAND_PREFIX, "ATE1", -1},
      {SIRO_MODEM_COMMAND_PREFIX, "", 0},
      {SIRO_MODEM_INIT_COMMAND, std::string(79, 'I'), 0},
      {SIRO_MODEM_INIT_COMMAND, std::string(80, 'J'), -1},
      {SIRO_MODEM_INIT_COMMAND, std::string(300, 'K'), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Copied into a string, because the returned pointer would show the new text after the change.
    const std::string before = ModemGetString(kPort, c.index);
    EXPECT_EQ(ModemModifyString(kPort, c.index, c.text.c_str()), c.result);
    EXPECT_EQ(ModemGetString(kPort, c.index), c.result == 0 ? c.text : before);
  }
  EXPECT_EQ(-1, ModemModifyString(kPort, SIRO_MODEM_INIT_COMMAND, nullptr));
}

TEST_F(ModemProfileTest, InitialisationAndRecoveryAreSeparateFields) {
  // Both fields open with the same text, so changing each in turn is what shows that they are
  // separate.
  ASSERT_EQ(0, ModemModifyString(kPort, SIRO_MODEM_INIT_COMMAND, "E0V1Q0X4"));
  EXPECT_STREQ(ModemGetString(kPort, SIRO_MODEM_RECOVERY_COMMAND), "V1Q0");
  ASSERT_EQ(0, ModemModifyString(kPort, SIRO_MODEM_RECOVERY_COMMAND, "V0"));
  EXPECT_STREQ(ModemGetString(kPort, SIRO_MODEM_INIT_COMMAND), "E0V1Q0X4");
}

TEST_F(ModemProfileTest, ValuesAreStoredAsGiven) {
  // Includes negative and extreme numbers: delays are stored without a range check, and the raw
  // array is read below to confirm it for index 3.
  const int32_t values[] = {0, -1, -540, INT32_MIN, INT32_MAX, 7, 123456, 1};
  for (int32_t i = 0; i < 8; ++i) ASSERT_EQ(0, ModemModifyValue(kPort, i, values[i]));
  for (int32_t i = 0; i < 8; ++i) EXPECT_EQ(ModemGetValue(kPort, i), values[i]) << i;
  EXPECT_EQ(Profile()->delays[3], INT32_MIN);
}

TEST_F(ModemProfileTest, TheTextPointerIsWritableWithinItsField) {
  char* end = ModemGetString(kPort, SIRO_MODEM_COMMAND_END);
  // Two characters and the zero use 3 of the 4 bytes. Writing through the pointer bypasses the
  // length check, so the caller must keep to the field; the reply stored right behind it is
  // checked for damage.
  std::strcpy(end, "\r\n");
  EXPECT_STREQ(ModemGetString(kPort, SIRO_MODEM_COMMAND_END), "\r\n");
  EXPECT_STREQ(ModemGetString(kPort, SIRO_MODEM_POSITIVE_REPLY), "OK");
}

TEST_F(ModemProfileTest, EveryOpeningStartsFromTheDefaults) {
  ASSERT_EQ(0, ModemModifyString(kPort, SIRO_MODEM_TONE_DIAL, "DTW"));
  ASSERT_EQ(0, ModemModifyValue(kPort, SIRO_MODEM_RING_TIMEOUT, 5));
  ASSERT_EQ(0, UnInitializePort(kPort));
  // Closing takes the profile away, so pointers obtained earlier must not be used after it.
  EXPECT_EQ(ModemGetString(kPort, SIRO_MODEM_TONE_DIAL), nullptr);
  ASSERT_EQ(0, InitializePort(kPort, kDevice, 0, 0, 0, 0, 64, 64, 0));
  EXPECT_STREQ(ModemGetString(kPort, SIRO_MODEM_TONE_DIAL), "DT");
  EXPECT_EQ(ModemGetValue(kPort, SIRO_MODEM_RING_TIMEOUT), 180);
}

TEST_F(ModemProfileTest, PortsThatAreNotOpenHaveNoProfile) {
  // Covers a valid number that was not opened, the lower numbers and both ends beyond the range.
  for (int32_t port : {kPort + 1, 0, -1, SIROLO_MAX_PORTS, INT32_MAX}) {
    SCOPED_TRACE(port);
    EXPECT_EQ(ModemGetString(port, 0), nullptr);
    EXPECT_EQ(ModemModifyString(port, 0, "AT"), -1);
    EXPECT_EQ(ModemGetValue(port, 0), -1);
    EXPECT_EQ(ModemModifyValue(port, 0, 1), -1);
  }
}

TEST_F(ModemProfileTest, AnOpenPortWithoutAProfileFailsLikeOneNotOpen) {
  PortExtension* ext = SiroGetPcb(kPort)->extension;
  // Keeps the pointer while the field is cleared. The checks use `EXPECT`, so a failure does not
  // leave the test before the pointer is put back.
  ModemProfile* profile = ext->profile;
  ext->profile = nullptr;
  EXPECT_EQ(ModemGetString(kPort, SIRO_MODEM_COMMAND_PREFIX), nullptr);
  EXPECT_EQ(ModemModifyString(kPort, SIRO_MODEM_COMMAND_PREFIX, "AT"), -1);
  EXPECT_EQ(ModemGetValue(kPort, 0), -1);
  EXPECT_EQ(ModemModifyValue(kPort, 0, 1), -1);
  ext->profile = profile;  // the port's own again, for the close to release
}

}  // namespace
}  // namespace siro::test
