// The library's modem layer against siro-modemd through a real pseudo-terminal, on the real clock
// with a 1 ms tick: what an application does with a modem on a serial port, end to end.
#include <gtest/gtest.h>

#include "siro.h"
#include "sirolo.h"
#include "tools/siro-modemd/daemon_process.h"

namespace {

using modemd_test::Daemon;

constexpr int32_t kPort = 20;
constexpr int32_t kDevice = 20;

TEST(ModemLayerOnAPtyTest, InitRegistersDialConnectAndHangUp) {
  // At a fifth of a modem's own times the escape's guard time is 200 ms, longer than the
  // profile's 110 ms between the three characters, as the escape needs.
  Daemon daemon({"--scale", "0.2", "--book", "5550123=CARRIER 26400 CONNECT 57600"}, 1);
  ASSERT_EQ(1u, daemon.paths.size());
  ASSERT_EQ(0, SiroSetTimerResolution(0, 1));
  ASSERT_EQ(0, SiroloMapDevice(kDevice, daemon.paths[0].c_str()));
  ASSERT_EQ(0, InitializePort(kPort, kDevice, 0, 0, 0, 0, 1024, 1024, 0));
  EXPECT_EQ(1980, ModemGetValue(kPort, SIRO_MODEM_REPLY_TIMEOUT)) << "delays in 1 ms ticks";
  ASSERT_EQ(0, ModemModifyValue(kPort, SIRO_MODEM_REPLY_TIMEOUT, 600));
  ASSERT_EQ(0, ModemModifyValue(kPort, SIRO_MODEM_LINE_DROP_DELAY, 50));

  EXPECT_EQ(0, ModemInit(kPort));
  EXPECT_EQ(0, ModemSetSRegister(kPort, 7, 33));
  EXPECT_EQ(33, ModemGetSRegister(kPort, 7));
  EXPECT_EQ(0, Dial(kPort, 1, "5550123"));
  EXPECT_EQ(0, ModemConnect(kPort));
  EXPECT_EQ(26400, ModemGetCarrierSpeed(kPort));
  EXPECT_EQ(57600, ModemGetConnectSpeed(kPort));
  // On line the bare command is data; the modem comes back through the escape, then hangs up.
  EXPECT_EQ(0, ModemHangup(kPort));
  EXPECT_EQ(0, ModemSendCommand(kPort, ""));

  EXPECT_EQ(0, UnInitializePort(kPort));
  SiroloMapDevice(kDevice, nullptr);
  SiroSetTimerResolution(0, 0);
  EXPECT_EQ(0, daemon.Stop(SIGTERM));
}

}  // namespace
