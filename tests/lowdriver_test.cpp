// The library on a driver without its extensions (the bounded timer check, the wake of sleeping
// checks), as on a driver that offers the ordinal table alone: its waits check the plain timer,
// with the same results to the tick on the virtual clock, and on the real clock they still end
// for what they wait for, a posted message included.
#include "lowdriver/lowdriver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "siro_emulator.h"
#include "tests/support/sim_port.h"

namespace siro::test {
namespace {

constexpr int32_t kCaller = 40;
constexpr int32_t kAnswerer = 41;

class LowDriverTest : public LeakCheckedTest {
 protected:
  void TearDown() override {
    low::PretendNoExtensions(false);
    for (int32_t port : {kCaller, kAnswerer}) {
      if (IsPortAvailable(port) == 0) {
        EXPECT_EQ(0, UnInitializePort(port));
      }
      SiroloMapDevice(port, nullptr);
    }
    SiroEmulatorReset();
    SiroSetTimerResolution(0, 0);
    SiroloClockSetVirtual(1);
    LeakCheckedTest::TearDown();
  }
};

// A call between two emulated modems, data both ways, a wait that runs out and the hang-up, on
// the virtual clock: each step's result and the tick it ended at, by the step's name.
struct Step {
  int64_t result;
  int64_t tick;
  bool operator==(const Step&) const = default;
};
using Steps = std::map<std::string, Step>;

Steps CallAndWait() {
  SiroEmulatorReset();
  Steps steps;
  auto step = [&steps](const std::string& name, int64_t result) {
    steps[name] = Step{result, NowTicks()};
  };
  for (int32_t port : {kCaller, kAnswerer}) {
    const std::string side = port == kCaller ? "caller " : "answerer ";
    step(side + "mapped",
         SiroloMapDevice(port, port == kCaller ? "sim:modem:5552001" : "sim:modem:5552002"));
    step(side + "opened", InitializePort(port, port, 0, 0, 0, 0, 1024, 1024, 0));
    step(side + "time-out", SetTimeout(port, 200));
  }
  step("init", ModemInit(kCaller));
  step("answer mode", ModemAnswerMode(kAnswerer, 1));
  step("dial", Dial(kCaller, 1, "5552002"));
  step("caller connected", ModemConnect(kCaller));
  step("answerer connected", ModemConnect(kAnswerer));
  step("text sent", PutString(kCaller, "over the line\r"));
  step("text came", WaitFor(kAnswerer, 100, "", "line\r"));
  step("idle wait", WaitFor(kAnswerer, 7, "", "never"));
  step("delay", SiroDelay(kCaller, 3));
  step("hang-up", ModemHangup(kCaller));
  step("carrier gone", WaitFor(kAnswerer, 100, "", "NO CARRIER"));
  for (int32_t port : {kCaller, kAnswerer})
    step(port == kCaller ? "caller closed" : "answerer closed", UnInitializePort(port));
  return steps;
}

TEST_F(LowDriverTest, WithoutExtensionsAModemCallAndItsWaitsGoAsWithThemToTheTick) {
  const Steps with = CallAndWait();
  ResetDriver();
  low::PretendNoExtensions(true);
  const Steps without = CallAndWait();
  for (const auto& [name, step] : with) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(without.count(name));
    EXPECT_EQ(step.result, without.at(name).result);
    EXPECT_EQ(step.tick, without.at(name).tick);
  }
  EXPECT_EQ(with.size(), without.size());
  for (const char* name : {"init", "dial", "caller connected", "answerer connected", "text came",
                           "hang-up", "carrier gone"})
    EXPECT_EQ(0, with.at(name).result) << name;
  EXPECT_EQ(-1, with.at("text sent").result) << "queued in full";
  EXPECT_EQ(-1, with.at("idle wait").result);
  EXPECT_EQ(7, with.at("idle wait").tick - with.at("text came").tick);
  EXPECT_EQ(3, with.at("delay").tick - with.at("idle wait").tick);
}

// On the real clock: a byte sent from another thread ends a receive, and a cancel command posted
// to the waiting thread's window ends a wait long before its limit, with nothing to wake the
// driver's sleeping checks for it.
TEST_F(LowDriverTest, WithoutExtensionsRealClockWaitsEndForWhatTheyWaitFor) {
  low::PretendNoExtensions(true);
  SiroloClockSetVirtual(0);
  SiroSetTimerResolution(0, 1);
  ASSERT_EQ(0, SiroloMapDevice(kCaller, "sim:line"));
  ASSERT_EQ(0, InitializePort(kCaller, kCaller, 0, 0, 0, 0, 64, 64, 0));
  ASSERT_EQ(0, SetTimeout(kCaller, 10'000));
  std::thread sender([] { SiroloSimSend(kCaller, "x", 1, 20'000); });
  EXPECT_EQ('x', GetByte(kCaller));
  sender.join();

  constexpr int32_t kLimitMs = 60'000;
  std::atomic<PlatformWindow> window{0};
  std::atomic<int32_t> result{99};
  std::atomic<int64_t> waited_us{-1};
  std::thread waiter([&] {
    window = PlatformCreateWindow(
        [](PlatformWindow, uint32_t, uintptr_t, intptr_t) -> intptr_t { return 0; });
    const int64_t start = SiroloClockNow();
    result = WaitFor(kCaller, kLimitMs, "", "never");
    waited_us = SiroloClockNow() - start;
    PlatformDestroyWindow(window);
  });
  while (window == 0) std::this_thread::yield();
  ASSERT_EQ(0, PlatformPostMessage(window, PLATFORM_WM_COMMAND, PLATFORM_IDCANCEL, 0));
  waiter.join();
  EXPECT_EQ(-1, result.load());
  EXPECT_LT(waited_us.load(), int64_t{kLimitMs} * 1000)
      << "the limit ended the wait, not the cancel";
}

}  // namespace
}  // namespace siro::test
