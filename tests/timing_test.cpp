// Timers, the message pump, special behaviour and the timing settings, on the virtual clock.
#include <gtest/gtest.h>

#include <vector>

#include "tests/support/sim_port.h"

namespace siro::test {
namespace {

// Filled by the window procedure below in dispatch order, so tests can check both which messages
// were pumped and their sequence. A command is logged by its wparam, any other message by its
// number.
std::vector<uint32_t> g_dispatched;
intptr_t RecordMessage(PlatformWindow, uint32_t message, uintptr_t wparam, intptr_t) {
  g_dispatched.push_back(message == PLATFORM_WM_COMMAND ? static_cast<uint32_t>(wparam)
                                                        : message);
  return 0;
}

int g_timeout_calls = 0;
// Compared after the count is raised: with 2, the first call answers 1 and the second 0.
int g_timeout_stop_at = 0;  // the call that answers 0; 0: never
int32_t SIRO_CALL CountingTimeout(int32_t) {
  ++g_timeout_calls;
  return g_timeout_calls == g_timeout_stop_at ? 0 : 1;
}

std::vector<uint32_t> g_sleeps;
void RecordSleep(uint32_t ms) { g_sleeps.push_back(ms); }

// Runs each test with a port already open and a window whose procedure logs what the pump
// dispatches. The logs are globals because the callbacks are plain functions without a context
// argument.
class TimingTest : public SimPortTest {
 protected:
  void SetUp() override {
    SimPortTest::SetUp();
    Open();
    window_ = PlatformCreateWindow(&RecordMessage);
    // The globals outlive a test, so they are reset here; clearing after the window is created
    // also drops anything logged during creation.
    g_dispatched.clear();
    g_timeout_calls = 0;
    g_timeout_stop_at = 0;
    g_sleeps.clear();
  }
  void TearDown() override {
    PlatformDestroyWindow(window_);
    // Some tests end with messages still queued, such as an unpumped quit, which would otherwise
    // end a wait in a later test.
    DrainMessages();
    SimPortTest::TearDown();
  }
  // Far-end wake-ups at the given ticks: each is an event that makes one timer check report
  // time remaining.
  void EventsAt(std::initializer_list<int64_t> ticks) {
    // A failed ASSERT returns from this helper, not from the calling test, which carries on with
    // the failure recorded.
    for (int64_t t : ticks) ASSERT_EQ(0, SiroloSimWake(kPort, TicksToUs(t)));
  }
  void Post(uint32_t message, uintptr_t wparam = 0) {
    ASSERT_EQ(0, PlatformPostMessage(window_, message, wparam, 0));
  }

  PlatformWindow window_ = 0;
};

TEST_F(TimingTest, DelayEndsAtItsTickOnTheVirtualClock) {
  EXPECT_EQ(0, SiroDelay(kPort, 36));
  EXPECT_EQ(NowTicks(), 36);
  // A timer without a port runs on the same clock: 36 + 4 = 40.
  EXPECT_EQ(0, SiroDelay(SIRO_NO_PORT, 4));
  EXPECT_EQ(NowTicks(), 40);
}

TEST_F(TimingTest, ZeroOrNegativeTicksRunOutAtTheFirstCheck) {
  for (int32_t ticks : {0, -5}) {
    // A wake-up is pending, so a timer with time left would report it; the result 0 and the clock
    // still at 0 show that the check never waited.
    EventsAt({1});
    TimerRecord timer;
    ASSERT_EQ(0, SiroSetTime(kPort, ticks, &timer));
    EXPECT_EQ(0, SiroCheckTime(&timer));
  }
  EXPECT_EQ(NowTicks(), 0);
}

TEST_F(TimingTest, NoPortTimerPumpsOneMessagePerCheckAndIgnoresPortSettings) {
  ASSERT_EQ(0, SiroSetTimeoutFunction(kPort, &CountingTimeout));
  ASSERT_EQ(0, SetSpecialBehavior(kPort, 1, 1, nullptr));  // no pump
  ASSERT_EQ(0, SetSpecialBehavior(kPort, 2, 1, nullptr));  // never expire
  for (int i = 0; i < 5; ++i) Post(PLATFORM_WM_USER + static_cast<uint32_t>(i));
  // Three wake-ups give three checks with time left, each dispatching one of the five messages;
  // the fourth check reaches tick 10 and leaves two queued.
  EventsAt({1, 2, 3});
  TimerRecord timer;
  ASSERT_EQ(0, SiroSetTime(SIRO_NO_PORT, 10, &timer));
  EXPECT_EQ(timer.port, SIRO_TIMER_NO_PORT);
  EXPECT_EQ(timer.timeout_function, nullptr);
  int remaining = 0;
  while (SiroCheckTime(&timer) != 0) ++remaining;
  EXPECT_EQ(remaining, 3);
  EXPECT_EQ(g_dispatched.size(), 3u);  // none on the check that found the timer run out
  EXPECT_EQ(PlatformQueueLength(), 2);
  EXPECT_EQ(g_timeout_calls, 0);
  EXPECT_EQ(NowTicks(), 10);
}

TEST_F(TimingTest, TimeoutFunctionIsAskedAtEveryCheckIncludingTheLast) {
  ASSERT_EQ(0, SiroSetTimeoutFunction(kPort, &CountingTimeout));
  // The checks return at ticks 1, 2 and 5, and the function is asked in each: three calls.
  EventsAt({1, 2});
  EXPECT_EQ(0, SiroDelay(kPort, 5));
  EXPECT_EQ(g_timeout_calls, 3);
  EXPECT_EQ(NowTicks(), 5);
}

TEST_F(TimingTest, TimeoutFunctionAnsweringZeroEndsTheWaitAtOnce) {
  ASSERT_EQ(0, SiroSetTimeoutFunction(kPort, &CountingTimeout));
  // The first check gets 1, wakes at tick 1 and pumps one message. The second gets 0 and ends the
  // wait before the clock moves, so the wake-ups at 2 and 3 play no part.
  g_timeout_stop_at = 2;
  EventsAt({1, 2, 3});
  Post(PLATFORM_WM_USER);
  Post(PLATFORM_WM_USER);
  EXPECT_EQ(0, SiroDelay(kPort, 50));
  EXPECT_EQ(g_timeout_calls, 2);
  EXPECT_EQ(NowTicks(), 1);
  EXPECT_EQ(g_dispatched.size(), 1u);  // the queue is not looked at once the function says stop
}

TEST_F(TimingTest, TimeoutFunctionIsFixedWhenTheTimerStarts) {
  TimerRecord timer;
  ASSERT_EQ(0, SiroSetTime(kPort, 3, &timer));
  // Set after the timer started, so the record keeps the null function it was started with.
  ASSERT_EQ(0, SiroSetTimeoutFunction(kPort, &CountingTimeout));
  while (SiroCheckTime(&timer) != 0) {
  }
  EXPECT_EQ(g_timeout_calls, 0);
}

TEST_F(TimingTest, NeverExpireEndsOnlyThroughTheTimeoutFunction) {
  ASSERT_EQ(0, SiroSetTimeoutFunction(kPort, &CountingTimeout));
  ASSERT_EQ(0, SetSpecialBehavior(kPort, 2, 1, nullptr));
  // Must not be 0 here: with the timer never expiring and no message pumped, nothing else would
  // end the delay.
  g_timeout_stop_at = 1000;
  Post(PLATFORM_WM_USER);
  EXPECT_EQ(0, SiroDelay(kPort, 1));
  EXPECT_EQ(g_timeout_calls, 1000);
  EXPECT_EQ(NowTicks(), 0);           // the driver's timer is never asked
  EXPECT_TRUE(g_dispatched.empty());  // nor a message pumped
}

TEST_F(TimingTest, QuitMessageEndsTheWaitAndIsConsumed) {
  // The first check wakes at tick 1 and pumps the quit, which ends the wait 19 ticks early; the
  // delay still returns 0.
  EventsAt({1, 2, 3});
  PlatformPostQuitMessage(0);
  EXPECT_EQ(0, SiroDelay(kPort, 20));
  EXPECT_EQ(NowTicks(), 1);
  EXPECT_EQ(PlatformQueueLength(), 0);
}

TEST_F(TimingTest, OnlyTheExactCancelCommandEndsTheWait) {
  // One message is pumped per wake-up, so the cancel command, third in the queue, is reached at
  // tick 3 and the fourth wake-up is not needed.
  EventsAt({1, 2, 3, 4});
  Post(PLATFORM_WM_COMMAND, 0x10002);  // notification 1 of control 2: dispatched, no end
  Post(PLATFORM_WM_COMMAND, 3);
  Post(PLATFORM_WM_COMMAND, PLATFORM_IDCANCEL);
  EXPECT_EQ(0, SiroDelay(kPort, 20));
  EXPECT_EQ(NowTicks(), 3);
  EXPECT_EQ(g_dispatched, (std::vector<uint32_t>{0x10002, 3, PLATFORM_IDCANCEL}));
}

TEST_F(TimingTest, EveryMessageIsTranslatedBeforeDispatch) {
  // Two wake-ups are needed: the first check translates and dispatches the key press, which queues
  // the character message that the second one dispatches.
  EventsAt({1, 2});
  Post(PLATFORM_WM_KEYDOWN, 'X');  // the key of a letter: on Windows a virtual-key code too
  EXPECT_EQ(0, SiroDelay(kPort, 20));
  EXPECT_EQ(g_dispatched, (std::vector<uint32_t>{PLATFORM_WM_KEYDOWN, PLATFORM_WM_CHAR}));
}

TEST_F(TimingTest, NoPumpBitLeavesMessagesQueued) {
  ASSERT_EQ(0, SetSpecialBehavior(kPort, 1, 1, nullptr));
  EventsAt({1, 2});
  // A pumped quit would end the delay at tick 1; reaching tick 5 with one message queued shows
  // that it was left alone.
  PlatformPostQuitMessage(0);
  EXPECT_EQ(0, SiroDelay(kPort, 5));
  EXPECT_EQ(NowTicks(), 5);
  EXPECT_EQ(PlatformQueueLength(), 1);
}

TEST_F(TimingTest, YieldAndSleepBitsSleepAfterEveryCheckWithTimeLeft) {
  PlatformSetSleepFunction(&RecordSleep);
  ASSERT_EQ(0, SetSpecialBehavior(kPort, 3, 1, nullptr));
  ASSERT_EQ(0, SetSpecialBehavior(kPort, 4, 1, nullptr));
  // Two checks with time left log a pair each, 0 then 55; the check that finds the timer run out
  // at tick 5 logs nothing.
  EventsAt({1, 2});
  EXPECT_EQ(0, SiroDelay(kPort, 5));
  EXPECT_EQ(g_sleeps, (std::vector<uint32_t>{0, 55, 0, 55}));

  // A check whose pump has just seen a quit still sleeps.
  g_sleeps.clear();
  EventsAt({1});
  PlatformPostQuitMessage(0);
  EXPECT_EQ(0, SiroDelay(kPort, 5));
  EXPECT_EQ(g_sleeps, (std::vector<uint32_t>{0, 55}));
}

TEST_F(TimingTest, BitsAreReadAfreshAtEachCheck) {
  struct Flip {
    static intptr_t Proc(PlatformWindow, uint32_t, uintptr_t, intptr_t) {
      SetSpecialBehavior(kPort, 2, 1, nullptr);  // never expire from now on
      return 0;
    }
  };
  PlatformWindow flipper = PlatformCreateWindow(&Flip::Proc);
  ASSERT_EQ(0, PlatformPostMessage(flipper, PLATFORM_WM_USER, 0, 0));
  ASSERT_EQ(0, SiroSetTimeoutFunction(kPort, &CountingTimeout));
  g_timeout_stop_at = 10;
  // The first check wakes at tick 1 and dispatches the message that sets the bit. The nine checks
  // after it ask just the function, so the clock stays at 1 until the tenth call answers 0.
  EventsAt({1});
  EXPECT_EQ(0, SiroDelay(kPort, 5));
  EXPECT_EQ(g_timeout_calls, 10);
  EXPECT_EQ(NowTicks(), 1);
  PlatformDestroyWindow(flipper);
}

TEST_F(TimingTest, PortClosedDuringTheWaitEndsIt) {
  struct Closer {
    static intptr_t Proc(PlatformWindow, uint32_t, uintptr_t, intptr_t) {
      UnInitializePort(kPort);
      return 0;
    }
  };
  PlatformWindow closer = PlatformCreateWindow(&Closer::Proc);
  ASSERT_EQ(0, PlatformPostMessage(closer, PLATFORM_WM_USER, 0, 0));
  ASSERT_EQ(0, SetTimeout(kPort, 20));
  // The close happens inside GetByte's own wait, on the same thread, when the first wake-up lets
  // the message be dispatched; the read then fails at tick 1 instead of tick 20.
  EventsAt({1, 2, 3});
  EXPECT_EQ(-1, GetByte(kPort));
  EXPECT_EQ(NowTicks(), 1);
  EXPECT_EQ(1, IsPortAvailable(kPort));
  PlatformDestroyWindow(closer);
}

TEST_F(TimingTest, SetSpecialBehaviorResults) {
  PortExtension* ext = SiroGetPcb(kPort)->extension;
  struct Case {
    int32_t type, value, result;
    uint32_t flags_after;
  };
  // The rows run in order on one port and build on each other, so flags_after is the running
  // total. A rejected call, -1 for an unknown type or -2 for a value other than 0 or 1, must leave
  // it unchanged.
  const Case cases[] = {
      {5, 1, -1, 0},
      {-1, 1, -1, 0},
      {2, 2, -2, 0},
      {2, 1, 0, SIRO_FLAG_NEVER_EXPIRE},
      {2, 7, -2, SIRO_FLAG_NEVER_EXPIRE},
      {4, 1, 0, SIRO_FLAG_NEVER_EXPIRE | SIRO_FLAG_SLEEP},
      {1, 1, 0, SIRO_FLAG_NEVER_EXPIRE | SIRO_FLAG_SLEEP | SIRO_FLAG_NO_PUMP},
      {3, 1, 0, 0x200 | 0x1000 | 0x100 | 0x400},
      {2, 0, 0, 0x1000 | 0x100 | 0x400},
      {1, 0, 0, 0x1000 | 0x400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " value " << c.value);
    EXPECT_EQ(c.result, SetSpecialBehavior(kPort, c.type, c.value, nullptr));
    EXPECT_EQ(ext->flags, c.flags_after);
    EXPECT_EQ(ext->flags & 0x800u, 0u);
  }
  // Static because the port keeps the pointer itself, not a copy of the text, and stays open after
  // this block. For type 0 the value is a count, stored even when negative.
  static const unsigned char kStars[] = "**";
  EXPECT_EQ(0, SetSpecialBehavior(kPort, 0, -7, kStars));
  EXPECT_EQ(ext->terminator_count, -7);
  EXPECT_EQ(ext->terminators, kStars);
  EXPECT_EQ(-1, SetSpecialBehavior(kPort + 1, 1, 1, nullptr));
}

TEST_F(TimingTest, SettingsAreStoredAsGivenAndFailOnPortsNotOpen) {
  EXPECT_EQ(0, GetTimeout(kPort));
  EXPECT_EQ(0, GetPaceTime(kPort));
  EXPECT_EQ(0, SetTimeout(kPort, -3));
  // Too large for 16 bits, where it would come back as 70000 - 65536 = 4464.
  EXPECT_EQ(0, SetPaceTime(kPort, 70000));
  EXPECT_EQ(-3, GetTimeout(kPort));
  EXPECT_EQ(70000, GetPaceTime(kPort));
  for (int32_t port : {kPort + 1, -1, 999}) {
    EXPECT_EQ(65535, GetTimeout(port));
    EXPECT_EQ(65535, GetPaceTime(port));
    EXPECT_EQ(-1, SetTimeout(port, 1));
    EXPECT_EQ(-1, SetPaceTime(port, 1));
  }
  // Accepted without a port, yet the open port's own function stays null, as the last check shows.
  EXPECT_EQ(0, SiroSetTimeoutFunction(SIRO_NO_PORT, &CountingTimeout));
  EXPECT_EQ(-1, SiroSetTimeoutFunction(kPort + 1, &CountingTimeout));
  EXPECT_EQ(SiroGetPcb(kPort)->extension->timeout_function, nullptr);
}

TEST_F(TimingTest, SetTimeOnAPortNotOpenStartsNothing) {
  TimerRecord timer{};
  // A marker value: finding it unchanged shows that the failed start did not write the port into
  // the record.
  timer.port = 0x1234;
  EXPECT_EQ(-1, SiroSetTime(kPort + 1, 5, &timer));
  EXPECT_EQ(timer.port, 0x1234);
  EXPECT_EQ(-1, SiroSetTime(kPort, 5, nullptr));
  // A null record counts as run out, so a loop that polls until 0 ends at once.
  EXPECT_EQ(0, SiroCheckTime(nullptr));
  EXPECT_EQ(0, SiroDelay(kPort + 1, 100));
  EXPECT_EQ(NowTicks(), 0);
}

TEST_F(TimingTest, TimerResolution) {
  EXPECT_EQ(0, SiroSetTimerResolution(12345, 10));
  EXPECT_EQ(10, LowGetTimerResolution());
  EXPECT_EQ(0, SiroDelay(kPort, 3));
  // Three ticks of 10 ms are 30,000 microseconds. A resolution of 0 then brings back 55 ms.
  EXPECT_EQ(SiroloClockNow(), 30'000);
  EXPECT_EQ(0, SiroSetTimerResolution(-1, 0));
  EXPECT_EQ(55, LowGetTimerResolution());
}

}  // namespace
}  // namespace siro::test
