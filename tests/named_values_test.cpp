// The named values of siro.h mean what the library and the driver make of them: the speed codes
// their rates, the characteristics the line format the driver applies, the behaviour types their
// bits, and the version macros the project's version.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/sim_port.h"

namespace siro::test {
namespace {

static_assert(SIRO_C4_RTS_CTS == SIROLO_C4_RTS_CTS && SIRO_C4_XON_XOFF == SIROLO_C4_XON_XOFF &&
              SIRO_C4_HANG_UP == SIROLO_C4_HANG_UP);
static_assert(SIRO_VERSION ==
              SIRO_VERSION_NUMBER(SIRO_VERSION_MAJOR, SIRO_VERSION_MINOR, SIRO_VERSION_PATCH));

class NamedValuesTest : public SimPortTest {};

// ModemConnect takes the port's speed as the connection's until the modem reports its own: the
// library's table; the driver runs the line at the same rate.
TEST_F(NamedValuesTest, SpeedCodesGiveTheRatesTheyAreNamedFor) {
  struct Row {
    int32_t code;
    int32_t rate;
  };
  const Row rows[] = {
      {SIRO_SPEED_110, 110},       {SIRO_SPEED_150, 150},     {SIRO_SPEED_300, 300},
      {SIRO_SPEED_600, 600},       {SIRO_SPEED_1200, 1200},   {SIRO_SPEED_2400, 2400},
      {SIRO_SPEED_4800, 4800},     {SIRO_SPEED_9600, 9600},   {SIRO_SPEED_19200, 19200},
      {SIRO_SPEED_38400, 38400},   {SIRO_SPEED_57600, 57600}, {SIRO_SPEED_115200, 115200},
      {SIRO_SPEED_14400, 14400},   {SIRO_SPEED_28800, 28800},
  };
  Open();
  EXPECT_EQ(SIRO_SPEED_9600, ConfigOf(kPort).speed_code) << "the speed a port opens at";
  ASSERT_EQ(0, ModemModifyValue(kPort, SIRO_MODEM_CONNECT_TIMEOUT, 1));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.rate);
    EXPECT_EQ(row.rate, SiroloBitRate(row.code));
    ASSERT_EQ(0, SetBaud(kPort, row.code));
    EXPECT_EQ(-1, ModemConnect(kPort)) << "no reply";
    EXPECT_EQ(row.rate, ModemGetConnectSpeed(kPort));
  }
}

TEST_F(NamedValuesTest, CharacteristicsAndBehaviourTypesLandWhereTheySay) {
  Open();
  PortControlBlock opened = ConfigOf(kPort);
  EXPECT_EQ(SIRO_PARITY_NONE, opened.characteristic1);
  EXPECT_EQ(SIRO_DATA_BITS_8, opened.characteristic2);
  EXPECT_EQ(SIRO_STOP_BITS_1, opened.characteristic3);
  EXPECT_EQ(SIRO_C4_HANG_UP, opened.characteristic4);

  ASSERT_EQ(0, SetPortCharacteristics(kPort, SIRO_SPEED_57600, SIRO_PARITY_EVEN, SIRO_DATA_BITS_7,
                                      SIRO_STOP_BITS_2, SIRO_C4_RTS_CTS));
  PortControlBlock set = ConfigOf(kPort);
  EXPECT_EQ(SIRO_SPEED_57600, set.speed_code);
  EXPECT_EQ(SIRO_PARITY_EVEN, set.characteristic1);
  EXPECT_EQ(SIRO_DATA_BITS_7, set.characteristic2);
  EXPECT_EQ(SIRO_STOP_BITS_2, set.characteristic3);
  EXPECT_EQ(SIRO_C4_RTS_CTS, set.characteristic4);

  const struct {
    int32_t type;
    uint32_t bit;
  } behaviours[] = {{SIRO_BEHAVIOR_NO_PUMP, SIRO_FLAG_NO_PUMP},
                    {SIRO_BEHAVIOR_NEVER_EXPIRE, SIRO_FLAG_NEVER_EXPIRE},
                    {SIRO_BEHAVIOR_YIELD, SIRO_FLAG_YIELD},
                    {SIRO_BEHAVIOR_SLEEP, SIRO_FLAG_SLEEP}};
  for (const auto& b : behaviours) {
    SCOPED_TRACE(b.type);
    ASSERT_EQ(0, SetSpecialBehavior(kPort, b.type, 1, nullptr));
    EXPECT_EQ(b.bit, SiroGetPcb(kPort)->extension->flags & b.bit);
    ASSERT_EQ(0, SetSpecialBehavior(kPort, b.type, 0, nullptr));
    EXPECT_EQ(0u, SiroGetPcb(kPort)->extension->flags & b.bit);
  }
  static const unsigned char kLf[] = {'\n'};
  ASSERT_EQ(0, SetSpecialBehavior(kPort, SIRO_BEHAVIOR_TERMINATORS, 1, kLf));
  Send("one\rtwo\n");
  char line[16];
  EXPECT_EQ(7, GetString(kPort, sizeof line, line));
  EXPECT_STREQ("one\rtwo", line);
}

TEST(VersionTest, MacrosSpellTheVersionString) {
  EXPECT_EQ(std::to_string(SIRO_VERSION_MAJOR) + "." + std::to_string(SIRO_VERSION_MINOR) + "." +
                std::to_string(SIRO_VERSION_PATCH),
            SIRO_VERSION_STRING);
}

}  // namespace
}  // namespace siro::test
