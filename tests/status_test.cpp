// Modem lines, latched line events and the transmitter state.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/support/sim_port.h"

namespace siro::test {
namespace {

// Every test starts with the port already open, so a test that needs a fresh open closes it first.
class StatusTest : public SimPortTest {
 protected:
  void SetUp() override {
    SimPortTest::SetUp();
    Open();
  }
  // Reads the flags word directly, because asking through the Is... calls would clear the very
  // bits being checked.
  uint32_t Flags() { return SiroGetPcb(kPort)->extension->flags; }
};

TEST_F(StatusTest, ModemLinesFollowTheirBits) {
  struct Case {
    uint32_t lines;
    int32_t cd, dsr, cts;
  };
  // 0x7F holds every bit but 0x80, so carrier alone reads 0; 0x80 by itself is the converse, and
  // 0x10 raises CTS without the other two.
  for (Case c : {Case{0x7F, 0, 1, 1}, Case{0x80, 1, 0, 0}, Case{0x00, 0, 0, 0},
                 Case{0xF0, 1, 1, 1}, Case{0x10, 0, 0, 1}}) {
    SCOPED_TRACE(c.lines);
    ASSERT_EQ(0, SiroloSimSetModemLines(kPort, c.lines, 0xFF, 0));
    EXPECT_EQ(IsCarrierDetect(kPort), c.cd);
    EXPECT_EQ(IsDsr(kPort), c.dsr);
    EXPECT_EQ(IsCts(kPort), c.cts);
  }
}

TEST_F(StatusTest, EachLatchedEventIsReportedOnceAndClearsOnlyItsOwnBit) {
  using Predicate = int32_t(SIRO_CALL*)(int32_t);
  struct Case {
    Predicate test;
    uint32_t bit;
  };
  const Case cases[] = {{&IsBreak, SIRO_FLAG_BREAK},
                        {&IsFramingError, SIRO_FLAG_FRAMING_ERROR},
                        {&IsInputOverrun, SIRO_FLAG_INPUT_OVERRUN},
                        {&IsOverrunError, SIRO_FLAG_OVERRUN_ERROR},
                        {&IsParityError, SIRO_FLAG_PARITY_ERROR}};
  // These settings share the flags word with the events; the comparison below expects both to
  // survive each clearing.
  ASSERT_EQ(0, SetSpecialBehavior(kPort, 2, 1, nullptr));
  ASSERT_EQ(0, SetSpecialBehavior(kPort, 4, 1, nullptr));
  const uint32_t all_events = 0x3F;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bit);
    // Latched afresh each round, since the previous round's test cleared its own bit.
    ASSERT_EQ(0, SiroloSimLatch(kPort, all_events, 0));
    ASSERT_EQ(0, SiroloSimLatch(kPort, c.bit, 0));  // twice before a test: one report
    EXPECT_EQ(1, c.test(kPort));
    EXPECT_EQ(Flags(), (all_events & ~c.bit) | SIRO_FLAG_NEVER_EXPIRE | SIRO_FLAG_SLEEP);
    EXPECT_EQ(0, c.test(kPort));
    EXPECT_EQ(0, c.test(kPort + 1));
  }
}

// Two events are left unread across a close and reopen; the new session must not report what
// happened in the old one.
TEST_F(StatusTest, OpeningClearsEventsLatchedBefore) {
  ASSERT_EQ(0, SiroloSimLatch(kPort, SIRO_FLAG_PARITY_ERROR | SIRO_FLAG_BREAK, 0));
  ASSERT_EQ(0, UnInitializePort(kPort));
  ASSERT_EQ(0, InitializePort(kPort, kDevice, 0, 0, 0, 0, 64, 64, 0));
  EXPECT_EQ(0, IsParityError(kPort));
  EXPECT_EQ(0, IsBreak(kPort));
}

TEST_F(StatusTest, AllDataOutOnlyOnceTheLineHasSentEverything) {
  EXPECT_EQ(1, IsAllDataOut(kPort));
  ASSERT_EQ(3, PutPacket(kPort, 3, reinterpret_cast<const unsigned char*>("abc")));
  EXPECT_EQ(0, IsAllDataOut(kPort));
  // Three characters at 1042 each: after two, the transmit buffer is empty but 'c' is still being
  // shifted out, so an empty buffer alone must not count as all data out. The third step finishes
  // it.
  SiroloClockAdvance(2 * 1042);  // 'c' now on the line: holding register empty, shifter busy
  EXPECT_EQ(0, BytesInTransmitBuffer(kPort));
  uint8_t status[2];
  ASSERT_EQ(0, LowGetLineStatus(kPort, status));
  EXPECT_EQ(status[1] & (SIRO_LSR_THRE | SIRO_LSR_TEMT), SIRO_LSR_THRE);
  EXPECT_EQ(0, IsAllDataOut(kPort));
  SiroloClockAdvance(1042);
  EXPECT_EQ(1, IsAllDataOut(kPort));
}

// A failed status read must stay distinct from 0, which means data is still going out.
TEST_F(StatusTest, AllDataOutIsMinusOneWhenTheDriverRefuses) {
  ASSERT_EQ(0, SiroloFailNext(kPort, SIROLO_OP_GET_LINE_STATUS, 1, 31));
  EXPECT_EQ(-1, IsAllDataOut(kPort));
  EXPECT_EQ(-1, IsAllDataOut(kPort + 1));
}

TEST_F(StatusTest, PortsNotOpenReportNothing) {
  for (auto test : {&IsCarrierDetect, &IsCts, &IsDsr, &IsBreak, &IsFramingError, &IsInputOverrun,
                    &IsOverrunError, &IsParityError}) {
    EXPECT_EQ(0, test(kPort + 1));
    EXPECT_EQ(0, test(-1));
  }
}

// The driver sets bits of the flags word from its own thread while the application clears its
// own: no bit the driver sets may be lost.
TEST_F(StatusTest, ClearingOneBitLosesNoneTheDriverSets) {
  constexpr int kRounds = 2000;
  std::atomic<int> seen{0};
  std::atomic<bool> lost{false};
  std::thread driver([&] {
    for (int i = 1; i <= kRounds && !lost; ++i) {
      // One framing error is outstanding at a time: the next waits until seen reaches i, because
      // two latches before a test would merge into one report and upset the count.
      SiroloSimLatch(kPort, SIRO_FLAG_FRAMING_ERROR, 0);
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (seen.load() < i) {
        // A lost bit would leave both threads waiting forever; the real-time deadline sets lost,
        // which ends both loops so that join returns.
        if (std::chrono::steady_clock::now() > deadline) {
          lost = true;
          break;
        }
        SiroloSimLatch(kPort, SIRO_FLAG_PARITY_ERROR, 0);  // churn on a neighbouring bit
      }
    }
  });
  int cleared_parity = 0;
  while (seen.load() < kRounds && !lost) {
    cleared_parity += IsParityError(kPort);
    // Toggles another bit of the same word as parity reports come in, so a setting change also
    // competes with the driver's latches.
    SetSpecialBehavior(kPort, 3, cleared_parity & 1, nullptr);
    if (IsFramingError(kPort) == 1) seen.fetch_add(1);
  }
  driver.join();
  EXPECT_FALSE(lost.load()) << "a latched framing error was lost after " << seen.load();
  EXPECT_EQ(seen.load(), kRounds);
}

}  // namespace
}  // namespace siro::test
