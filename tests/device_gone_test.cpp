// The library's waits on a port whose simulated device vanishes (SiroloSimUnplug) on the virtual
// clock: each ends at the check after the device went, with the value it gives on a time-out,
// and the status functions show the device gone.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/sim_port.h"

namespace siro::test {
namespace {

constexpr int32_t kLongWait = 200;  // ticks: 11 s
constexpr int32_t kGoneAfter = 3;   // ticks

// Stands in for time passing in a wait that never expires, where the checks ask no timer: one
// tick a check, and an end after a thousand checks, so that a wait that ignores a gone device
// fails instead of hanging.
int g_checks = 0;
int32_t SIRO_CALL OneTickPerCheck(int32_t /*port*/) {
  if (++g_checks > 1000) return 0;
  SiroloClockAdvance(TicksToUs(1));
  return 1;
}

// A poll function that gives up after a thousand calls, so that a ModemWaitForCall that ignores
// a gone device fails instead of hanging.
int32_t SIRO_CDECL GiveUpAfterAThousand(int32_t /*port*/) {
  return ++g_checks > 1000 ? 7 : 0;
}

class DeviceGoneTest : public SimPortTest {
 protected:
  void SetUp() override {
    SimPortTest::SetUp();
    g_checks = 0;
  }
};

TEST_F(DeviceGoneTest, EveryWaitEndsAtTheCheckAfterTheDeviceWent) {
  unsigned char buffer[300] = {};
  const std::vector<unsigned char> data(300, 'd');
  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::function<int32_t()> wait;
    int32_t expected;
  };
  const Case cases[] = {
      {"GetByte", [] { SetTimeout(kPort, kLongWait); }, [] { return GetByte(kPort); }, -1},
      {"GetByte that never expires",
       [] {
         SetSpecialBehavior(kPort, 2, 1, nullptr);
         SiroSetTimeoutFunction(kPort, &OneTickPerCheck);
       },
       [] { return GetByte(kPort); }, -1},
      {"GetPacket",
       [] {
         SetTimeout(kPort, kLongWait);
         ASSERT_EQ(0, SiroloSimSend(kPort, "ab", 2, 0));
       },
       [&] { return GetPacket(kPort, 10, buffer); }, 2},
      {"GetString", [] { SetTimeout(kPort, kLongWait); },
       [&] { return GetString(kPort, 10, reinterpret_cast<char*>(buffer)); }, 0},
      {"WaitFor", [] {}, [] { return WaitFor(kPort, kLongWait, "", "OK"); }, -1},
      {"WaitForPeek", [] {}, [] { return WaitForPeek(kPort, kLongWait, "", "OK"); }, -1},
      {"SiroDelay that never expires",
       [] {
         SetSpecialBehavior(kPort, 2, 1, nullptr);
         SiroSetTimeoutFunction(kPort, &OneTickPerCheck);
       },
       [] { return SiroDelay(kPort, kLongWait); }, 0},
      // Hardware flow control with CTS down: the transmit buffer fills and stays full.
      {"PutPacket",
       [] {
         ASSERT_EQ(0, SetPortCharacteristics(kPort, 7, 0, 3, 0, SIROLO_C4_RTS_CTS));
         SetTimeout(kPort, kLongWait);
       },
       [&] { return PutPacket(kPort, 300, data.data()); }, 256},
      {"ModemWaitForCall, the application answering", [] {},
       [] { return ModemWaitForCall(kPort, 1, SIRO_ANSWER_BY_APPLICATION, &GiveUpAfterAThousand); },
       -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(Open());
    g_checks = 0;
    ASSERT_NO_FATAL_FAILURE(c.prepare());
    const int64_t start = SiroloClockNow();
    ASSERT_EQ(0, SiroloSimUnplug(kPort, TicksToUs(kGoneAfter)));
    EXPECT_EQ(c.wait(), c.expected);
    EXPECT_EQ(SiroloClockNow() - start, TicksToUs(kGoneAfter)) << "ended when the device went";
    EXPECT_LE(g_checks, 1000) << "ended by the guard";
    ASSERT_EQ(0, UnInitializePort(kPort));
  }
}

// A wait that starts on a port whose device is gone already ends at its first check.
TEST_F(DeviceGoneTest, AWaitOnADeviceGoneBeforeEndsAtOnce) {
  Open();
  SetTimeout(kPort, kLongWait);
  ASSERT_EQ(0, SiroloSimSend(kPort, "z", 1, 0));
  ASSERT_EQ(0, SiroloSimUnplug(kPort, 0));
  EXPECT_EQ(GetByte(kPort), 'z') << "what arrived before is still there";
  EXPECT_EQ(GetByte(kPort), -1);
  EXPECT_EQ(SiroloClockNow(), 0);
  TimerRecord timer;
  ASSERT_EQ(0, SiroSetTime(kPort, kLongWait, &timer));
  EXPECT_EQ(SiroCheckTime(&timer), 0);
}

TEST_F(DeviceGoneTest, TheStatusFunctionsShowTheDeviceGone) {
  Open();
  ASSERT_EQ(0, SiroloSimSetModemLines(kPort, SIRO_MSR_DCD | SIRO_MSR_DSR | SIRO_MSR_CTS, 0xFF, 0));
  EXPECT_EQ(IsCarrierDetect(kPort), 1);
  EXPECT_EQ(IsCts(kPort), 1);
  EXPECT_EQ(IsDsr(kPort), 1);
  EXPECT_EQ(IsAllDataOut(kPort), 1);
  ASSERT_EQ(0, SiroloSimUnplug(kPort, 0));
  EXPECT_EQ(IsCarrierDetect(kPort), 0);
  EXPECT_EQ(IsCts(kPort), 0);
  EXPECT_EQ(IsDsr(kPort), 0);
  EXPECT_EQ(IsAllDataOut(kPort), -1) << "the line-status call answers the device gone";
  EXPECT_EQ(IsPortAvailable(kPort), 0) << "the port stays open until it is closed";
  EXPECT_EQ(UnInitializePort(kPort), 0);
}

}  // namespace
}  // namespace siro::test
