// Which events end an idle wait, and that none is ever missed: a wait sleeps on its own port (a
// timer for no port on what concerns every wait), wakes for each thing that happens there and for
// a posted message, and sleeps through the traffic of every other port.
//
// On the virtual clock a wait's end is asserted to the tick; on the real clock the sleeps are
// given bounds far beyond any test (seconds), so that a wake-up that never comes turns into a
// timer that runs out, and the count of a check's returns says whether other ports woke it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "tests/support/sim_port.h"

namespace siro::test {
namespace {

constexpr int32_t kQuiet = 40;
constexpr int32_t kBusy = 41;

// Ports 40 and up on "sim:line", each mapped to the device of its own number.
class WakeTest : public LeakCheckedTest {
 protected:
  void TearDown() override {
    for (int32_t port : opened_) {
      if (IsPortAvailable(port) == 0) {
        EXPECT_EQ(0, UnInitializePort(port));
      }
      SiroloMapDevice(port, nullptr);
    }
    SiroSetTimerResolution(0, 0);
    SiroloClockSetVirtual(1);
    LeakCheckedTest::TearDown();
  }
  void Open(int32_t port) {
    ASSERT_EQ(0, SiroloMapDevice(port, "sim:line"));
    ASSERT_EQ(0, InitializePort(port, port, 0, 0, 0, 0, 256, 256, 0));
    opened_.push_back(port);
  }
  // The real clock with 1 ms ticks.
  static void RealClock() {
    SiroloClockSetVirtual(0);
    SiroSetTimerResolution(0, 1);
  }

 private:
  std::vector<int32_t> opened_;
};

// ---- The virtual clock ---------------------------------------------------------------------

// Bytes on other ports never end a GetByte on its own port, and its own byte ends it at its
// tick, however the other ports' events lie around it.
TEST_F(WakeTest, AWaitEndsAtTheTickOfItsOwnPortsByteAndNotAtAnothers) {
  struct Case {
    const char* what;
    std::vector<int64_t> busy_ticks;  // a byte on the busy port at each
    int64_t quiet_tick;               // the quiet port's byte, or -1 for none
    int32_t result;
    int64_t ends_at;
  };
  const Case cases[] = {
      {"its own byte alone", {}, 37, 'q', 37},
      {"another port's byte", {37}, -1, -1, 100},
      {"another port's bytes before and after its own", {5, 20, 36, 38, 90}, 37, 'q', 37},
      {"another port's byte at the same tick", {37}, 37, 'q', 37},
      {"another port's bytes all along", {1, 2, 3, 10, 50, 99, 100}, -1, -1, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResetDriver();
    SiroSetTimerResolution(0, 1);
    Open(kQuiet);
    Open(kBusy);
    ASSERT_EQ(0, SetTimeout(kQuiet, 100));
    for (int64_t tick : c.busy_ticks) ASSERT_EQ(0, SiroloSimSend(kBusy, "b", 1, tick * 1000));
    if (c.quiet_tick >= 0) {
      ASSERT_EQ(0, SiroloSimSend(kQuiet, "q", 1, c.quiet_tick * 1000));
    }
    const int64_t start = NowTicks();
    EXPECT_EQ(c.result, GetByte(kQuiet));
    EXPECT_EQ(c.ends_at, NowTicks() - start);
    ASSERT_EQ(0, UnInitializePort(kQuiet));
    ASSERT_EQ(0, UnInitializePort(kBusy));
  }
}

// ---- The real clock ------------------------------------------------------------------------

// A timer of port (or of none) that runs out deadline_ms from now, its checks asked to sleep up
// to bound_us.
class BoundedTimer {
 public:
  BoundedTimer(int32_t port, int32_t deadline_ms, int64_t bound_us) : bound_us_(bound_us) {
    record_.port = port < 0 ? SIRO_TIMER_NO_PORT : static_cast<uint16_t>(port);
    LowTimerSet(deadline_ms, &record_);  // 1 ms ticks
  }
  // One check: true while time remains.
  bool Check() { return SiroloTimerCheckBounded(&record_, bound_us_) != 0; }

 private:
  TimerRecord record_{};
  int64_t bound_us_;
};

// While another port receives a byte every few microseconds, a wait of 100 ms on a quiet port
// (or on a timer of no port) sleeps through it: its check returns a handful of times at most,
// where a wait woken by every port's traffic returns for nearly every byte.
TEST_F(WakeTest, AQuietWaitSleepsThroughAnotherPortsTraffic) {
  RealClock();
  Open(kQuiet);
  Open(kBusy);
  std::atomic<bool> stop{false};
  std::atomic<int64_t> sent{0};
  std::thread traffic([&] {
    while (!stop.load()) {
      SiroloSimSend(kBusy, "b", 1, 0);
      FlushReceiveBuffer(kBusy);
      sent.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  });
  for (int32_t port : {kQuiet, -1}) {
    SCOPED_TRACE(port);
    const int64_t sent_before = sent.load();
    BoundedTimer timer(port, 100, 10'000'000);
    int returns = 0;
    while (timer.Check()) ++returns;
    const int64_t bytes = sent.load() - sent_before;
    ASSERT_GT(bytes, 20) << "the other port hardly received";
    EXPECT_LE(returns, 5) << bytes << " bytes on the other port";
  }
  stop = true;
  traffic.join();
}

// What one round of the stress waits for on its port.
enum class Event { kByte, kLines, kLatch, kPosted };

// Each of several threads waits on a port of its own, round after round, for one event that
// another thread makes after a random pause, with sleeps bounded by 10 s: a wake-up missed even
// once leaves its check asleep until the timer runs out, and the round fails.
TEST_F(WakeTest, NoWakeUpIsMissedByWaitsOnManyPortsAtOnce) {
  RealClock();
  constexpr int kWaiters = 6;
  constexpr int kRounds = 250;
  for (int i = 0; i < kWaiters; ++i) ASSERT_NO_FATAL_FAILURE(Open(kQuiet + i));
  std::atomic<int> failures{0};
  std::atomic<uint32_t> posted[kWaiters] = {};
  auto waiter = [&](int index) {
    const int32_t port = kQuiet + index;
    std::mt19937 random(static_cast<uint32_t>(index) * 7919u + 1u);
    int32_t cts = IsCts(port);
    for (int round = 0; round < kRounds; ++round) {
      const auto event = static_cast<Event>(round % 4);
      const auto pause = std::chrono::microseconds(random() % 300);
      const uint32_t posted_before = posted[index].load();
      const int32_t next_cts = 1 - cts;
      auto happened = [&] {
        switch (event) {
          case Event::kByte: return BytesInReceiveBuffer(port) > 0;
          case Event::kLines: return IsCts(port) == next_cts;
          case Event::kLatch: return IsBreak(port) != 0;
          case Event::kPosted: return posted[index].load() != posted_before;
        }
        return false;
      };
      std::thread maker([&] {
        std::this_thread::sleep_for(pause);
        switch (event) {
          case Event::kByte: SiroloSimSend(port, "x", 1, 0); break;
          case Event::kLines:
            SiroloSimSetModemLines(port, next_cts != 0 ? SIRO_MSR_CTS : 0, SIRO_MSR_CTS, 0);
            break;
          case Event::kLatch: SiroloSimLatch(port, SIRO_FLAG_BREAK, 0); break;
          case Event::kPosted:
            posted[index].fetch_add(1);
            SiroloWakeWaiters();
            break;
        }
      });
      BoundedTimer timer(port, 10'000, 10'000'000);
      bool seen = happened();
      while (!seen && timer.Check()) seen = happened();
      maker.join();
      if (!seen) {
        failures.fetch_add(1);
        ADD_FAILURE() << "port " << port << " round " << round << ": the wait slept through "
                      << static_cast<int>(event);
        return;
      }
      if (event == Event::kLines) cts = next_cts;
      FlushReceiveBuffer(port);
    }
  };
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) waiters.emplace_back(waiter, i);
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(0, failures.load());
}

}  // namespace
}  // namespace siro::test
