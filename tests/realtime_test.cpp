// The library's transfers on the real clock, where the simulation thread fills and drains the
// rings while two application threads send and receive: what only threads can show (the rings'
// publication between threads, flow control across a cable), kept short.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "tests/support/sim_port.h"

namespace siro::test {
namespace {

constexpr int32_t kLeft = 30;
constexpr int32_t kRight = 31;

class RealtimeTest : public LeakCheckedTest {
 protected:
  void SetUp() override {
    LeakCheckedTest::SetUp();
    SiroloClockSetVirtual(0);
    SiroSetTimerResolution(0, 1);
  }
  void TearDown() override {
    for (int32_t port : {kLeft, kRight}) {
      if (IsPortAvailable(port) == 0) {
        EXPECT_EQ(0, UnInitializePort(port));
      }
      SiroloMapDevice(port, nullptr);
    }
    SiroSetTimerResolution(0, 0);
    SiroloClockSetVirtual(1);
    LeakCheckedTest::TearDown();
  }
};

std::vector<unsigned char> Pattern(size_t n, unsigned seed) {
  std::vector<unsigned char> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>((i * 131 + seed) >> 3);
  return bytes;
}

// Each side sends a block and reads the other's, both at once, through small rings and a cable
// with hardware flow control: nothing may be lost, duplicated or reordered.
TEST_F(RealtimeTest, BothWaysAtOnceThroughANullModemCable) {
  constexpr size_t kBytes = 24 * 1024;
  for (int32_t port : {kLeft, kRight}) {
    ASSERT_EQ(0, SiroloMapDevice(port, "sim:null-modem:77"));
    ASSERT_EQ(0, InitializePort(port, port, 0, 0, 0, 0, 96, 64, 0));
    ASSERT_EQ(0, SetPortCharacteristics(port, 16, 0, 3, 0,
                                        SIROLO_C4_RTS_CTS | SIROLO_C4_HANG_UP));
    // Far more than the 0.6 s the bytes need: the bound only ends a transfer that stalls, and a
    // loaded machine (wine, other suites) may run the simulation thread slowly.
    ASSERT_EQ(0, SetTimeout(port, 30000));
  }
  struct Side {
    int32_t port;
    std::vector<unsigned char> out, in;
    int32_t sent = 0, received = 0;
  };
  Side left{kLeft, Pattern(kBytes, 1), std::vector<unsigned char>(kBytes)};
  Side right{kRight, Pattern(kBytes, 2), std::vector<unsigned char>(kBytes)};
  auto run = [](Side* side) {
    std::thread reader([side] {
      side->received = GetPacket(side->port, static_cast<int32_t>(side->in.size()),
                                 side->in.data());
    });
    side->sent = PutPacket(side->port, static_cast<int32_t>(side->out.size()), side->out.data());
    reader.join();
  };
  // Sending and reading one port from two threads follows the rings' rule: one producer and one
  // consumer each.
  std::thread a(run, &left);
  std::thread b(run, &right);
  a.join();
  b.join();
  EXPECT_EQ(left.sent, static_cast<int32_t>(kBytes));
  EXPECT_EQ(right.sent, static_cast<int32_t>(kBytes));
  EXPECT_EQ(left.received, static_cast<int32_t>(kBytes));
  EXPECT_EQ(right.received, static_cast<int32_t>(kBytes));
  EXPECT_TRUE(left.in == right.out);
  EXPECT_TRUE(right.in == left.out);
  EXPECT_EQ(0, IsInputOverrun(kLeft));
  EXPECT_EQ(0, IsInputOverrun(kRight));
}

// An idle wait sleeps in the driver between checks: with 1 ms ticks, a 40-tick wait on a quiet
// line checks its timer about once a millisecond (a slow machine checks less, never more), where
// the busy poll checks as fast as it can. A byte sent from another thread ends it as it would.
std::atomic<int32_t> g_checks{0};
int32_t SIRO_CALL CountCheck(int32_t) {
  g_checks.fetch_add(1);
  return 1;
}

TEST_F(RealtimeTest, AnIdleWaitChecksAboutOnceAMillisecond) {
  ASSERT_EQ(0, SiroloMapDevice(kLeft, "sim:line"));
  ASSERT_EQ(0, InitializePort(kLeft, kLeft, 0, 0, 0, 0, 64, 64, 0));
  ASSERT_EQ(0, SiroSetTimeoutFunction(kLeft, &CountCheck));
  g_checks = 0;
  EXPECT_EQ(0, SiroDelay(kLeft, 40));
  EXPECT_GE(g_checks.load(), 2);
  EXPECT_LE(g_checks.load(), 2 * 40 + 10);

  // The busy poll's checks without the message pump, whose every look at the queue can cost a
  // millisecond or more under wine on a loaded machine: what is counted is the driver's sleeping.
  ASSERT_EQ(0, SetSpecialBehavior(kLeft, SIRO_BEHAVIOR_NO_PUMP, 1, nullptr));
  ASSERT_EQ(0, SiroloSetIdleWait(SIROLO_IDLE_SPIN));
  g_checks = 0;
  EXPECT_EQ(0, SiroDelay(kLeft, 40));
  ASSERT_EQ(0, SiroloSetIdleWait(SIROLO_IDLE_BLOCK));
  EXPECT_GT(g_checks.load(), 2 * 40 + 10) << "the busy poll does not sleep";
  ASSERT_EQ(0, SetSpecialBehavior(kLeft, SIRO_BEHAVIOR_NO_PUMP, 0, nullptr));

  // Without a time-out function the library's own wait may sleep longer between checks; what it
  // waits for still ends it.
  ASSERT_EQ(0, SiroSetTimeoutFunction(kLeft, nullptr));
  ASSERT_EQ(0, SetTimeout(kLeft, 10'000));
  std::thread sender([] { SiroloSimSend(kLeft, "x", 1, 20'000); });
  EXPECT_EQ('x', GetByte(kLeft));
  sender.join();
}

}  // namespace
}  // namespace siro::test
