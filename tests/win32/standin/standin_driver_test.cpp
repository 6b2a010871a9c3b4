// siro.dll on a driver that has the ordinal table alone: the stand-in sirolo32.dll beside this
// program exports the driver's operations by ordinal and nothing by name, each a forwarder to the
// real driver, which lies beside it as sirolo32_full.dll. siro.dll loads on it; a modem call goes
// through, and its waits, checking the plain timer, last to the tick.
//
// This program imports nothing of the driver: what it asks of the real one by name (the device
// map, the clock, the emulator) it looks up there itself.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "siro.h"
#include "siro_emulator.h"
#include "sirolo.h"

namespace {

constexpr int32_t kCaller = 11;
constexpr int32_t kAnswerer = 12;

HMODULE FullDriver() {
  static const HMODULE module = LoadLibraryA("sirolo32_full.dll");
  return module;
}

// The real driver's export name, of the type of the declaration F of sirolo.h or siro_emulator.h
// (only its type is taken, so this program does not import it).
template <typename F>
F Full(const char* name) {
  FARPROC proc = FullDriver() != nullptr ? GetProcAddress(FullDriver(), name) : nullptr;
  if (proc == nullptr) ADD_FAILURE() << "sirolo32_full.dll has no " << name;
  return reinterpret_cast<F>(reinterpret_cast<void (*)(void)>(proc));
}
#define FULL(name) Full<decltype(&name)>(#name)

int64_t NowTicks() {
  return FULL(SiroloClockNow)() / (int64_t{55} * 1000);
}

class StandinDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(FullDriver(), nullptr) << "sirolo32_full.dll is not beside the program";
    ASSERT_EQ(0, SiroSetTimerResolution(0, 55));
    ASSERT_EQ(0, FULL(SiroloClockSetVirtual)(1));
    FULL(SiroEmulatorReset)();
  }
  void TearDown() override {
    for (int32_t port : {kCaller, kAnswerer}) {
      if (IsPortAvailable(port) == 0) {
        EXPECT_EQ(0, UnInitializePort(port));
      }
      FULL(SiroloMapDevice)(port, nullptr);
    }
    FULL(SiroEmulatorReset)();
    FULL(SiroloClockSetVirtual)(0);
    SiroSetTimerResolution(0, 0);
  }
  void Open(int32_t port, const char* device) {
    ASSERT_EQ(0, FULL(SiroloMapDevice)(port, device));
    ASSERT_EQ(0, InitializePort(port, port, 0, 0, 0, 0, 4096, 4096, 0));
    ASSERT_EQ(0, SetTimeout(port, 200));
  }
};

// The driver siro.dll runs on is the stand-in: the module of the name it imports has the
// ordinals and not the extensions.
TEST_F(StandinDriverTest, SiroDllRunsOnTheStandIn) {
  HMODULE driver = GetModuleHandleA("sirolo32.dll");
  ASSERT_NE(driver, nullptr);
  EXPECT_NE(driver, FullDriver());
  EXPECT_NE(nullptr, GetProcAddress(driver, MAKEINTRESOURCEA(24))) << "LowTimerCheck";
  for (const char* name :
       {"SiroloTimerCheckBounded", "SiroloWakeWaiters", "SiroloMapDevice", "LowTimerCheck"})
    EXPECT_EQ(nullptr, GetProcAddress(driver, name)) << name;
}

// Two ports on emulated modems call each other, move data both ways and hang up.
TEST_F(StandinDriverTest, AModemCallGoesThrough) {
  Open(kCaller, "sim:modem:5551001");
  Open(kAnswerer, "sim:modem:5551002");
  if (HasFatalFailure()) return;
  ASSERT_EQ(0, ModemInit(kCaller));
  ASSERT_EQ(0, ModemAnswerMode(kAnswerer, 2));
  ASSERT_EQ(0, Dial(kCaller, 1, "5551002"));
  ASSERT_EQ(0, ModemConnect(kCaller));
  ASSERT_EQ(0, ModemConnect(kAnswerer));
  EXPECT_EQ(9600, ModemGetConnectSpeed(kCaller));
  EXPECT_EQ(1, IsCarrierDetect(kAnswerer));

  std::vector<unsigned char> out(3000), in(out.size());
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<unsigned char>(i * 7);
  ASSERT_EQ(3000, PutPacket(kCaller, 3000, out.data()));
  ASSERT_EQ(3000, GetPacket(kAnswerer, 3000, in.data()));
  EXPECT_TRUE(in == out);
  ASSERT_EQ(-1, PutString(kAnswerer, "and back\r"));
  EXPECT_EQ(0, WaitFor(kCaller, 100, "", "back\r"));

  EXPECT_EQ(0, ModemHangup(kCaller));
  EXPECT_EQ(0, WaitFor(kAnswerer, 100, "", "NO CARRIER"));
  EXPECT_EQ(0, IsCarrierDetect(kAnswerer));
}

// Waits with nothing to end them early last their limits, to the tick; one that finds its reply
// ends with it.
TEST_F(StandinDriverTest, WaitsLastTheirLimitsToTheTick) {
  Open(kCaller, "sim:loopback");
  if (HasFatalFailure()) return;
  int64_t start = NowTicks();
  EXPECT_EQ(-1, WaitFor(kCaller, 7, "", "never"));
  EXPECT_EQ(7, NowTicks() - start);
  start = NowTicks();
  EXPECT_EQ(0, SiroDelay(kCaller, 12));
  EXPECT_EQ(12, NowTicks() - start);
  start = NowTicks();
  EXPECT_EQ(0, SiroDelay(SIRO_NO_PORT, 5));
  EXPECT_EQ(5, NowTicks() - start);
  start = NowTicks();
  EXPECT_EQ(-1, GetByte(kCaller)) << "nothing came within the port's time-out";
  EXPECT_EQ(200, NowTicks() - start);
  EXPECT_EQ(0, WaitFor(kCaller, 50, "ATI\r", "ATI\r")) << "the loopback's echo";
}

}  // namespace
