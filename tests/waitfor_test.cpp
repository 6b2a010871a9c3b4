// The consuming and peeking pattern waits over a simulated line on the virtual clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/sim_port.h"

namespace siro::test {
namespace {

// The bytes handed to the stream callback, in order. The callback has no context argument, so its
// state lives at file scope, outlives each fixture and has to be reset in SetUp.
std::string g_stream;
int64_t g_cost_per_byte_us = 0;  // time the application spends on each byte it is shown
// Charges the virtual clock for the whole block while the wait is still running: with a cost of
// one tick per byte, ten bytes move time on by ten ticks.
int32_t SIRO_CALL RecordStream(int32_t, int32_t count, unsigned char* bytes) {
  g_stream.append(reinterpret_cast<char*>(bytes), static_cast<size_t>(count));
  if (g_cost_per_byte_us > 0) SiroloClockAdvance(g_cost_per_byte_us * count);
  return 0;
}

const unsigned char* Bytes(const char* s) { return reinterpret_cast<const unsigned char*>(s); }

class WaitTest : public SimPortTest {
 protected:
  // The base SetUp runs first because opening the port and installing the callback build on it. A
  // failed ASSERT returns early, before the globals are reset.
  void SetUp() override {
    SimPortTest::SetUp();
    Open("sim:line", 32, 32);
    ASSERT_EQ(0, SiroloSimSetInstant(kPort, 1));
    ASSERT_EQ(0, SetDataStreamFunction(kPort, &RecordStream));
    g_stream.clear();
    g_cost_per_byte_us = 0;
  }
  // Copies what is still buffered by peeking, so a test can look between waits without changing
  // what the next one finds. It uses EXPECT because a gtest ASSERT cannot be used in a function
  // that returns a value.
  std::string Waiting() {
    std::string bytes(static_cast<size_t>(BytesInReceiveBuffer(kPort)), '\0');
    EXPECT_EQ(0, LowPeekBlock(kPort, static_cast<int32_t>(bytes.size()),
                              reinterpret_cast<uint8_t*>(bytes.data())));
    return bytes;
  }
};

// ---- Consuming waits -----------------------------------------------------------------------

TEST_F(WaitTest, TakesExactlyTheBytesUpToTheMatch) {
  Send("\r\nOK\r\n");
  EXPECT_EQ(0, WaitFor(kPort, 10, "", "OK"));
  EXPECT_EQ(g_stream, "\r\nOK");
  EXPECT_EQ(Waiting(), "\r\n");
  EXPECT_EQ(NowTicks(), 0);
}

TEST_F(WaitTest, SendsTheCommandFirst) {
  Send("OK", TicksToUs(2));
  EXPECT_EQ(0, WaitFor(kPort, 10, "ATZ\r", "OK"));
  EXPECT_EQ(Sent(), "ATZ\r");
  EXPECT_EQ(NowTicks(), 2);
}

// A take that fails has taken nothing: there is nothing to compare, and the pass goes on to the
// timer check as in a pause. (The pattern 41 00 would match an A followed by a compared nothing.)
TEST_F(WaitTest, AFailedTakeComparesNothing) {
  const unsigned char pattern[] = {0x41, 0x00};
  Send("AB");
  ASSERT_EQ(0, SiroloFailLater(kPort, SIROLO_OP_GET_BYTE, 1, 1, 555));
  EXPECT_EQ(-1, WaitForFixed(kPort, 5, Bytes(""), pattern, 0, 2));
  EXPECT_EQ(g_stream, "AB");
  EXPECT_EQ(NowTicks(), 5);
}

TEST_F(WaitTest, TakesThatKeepFailingLeaveTheEndToTheTimer) {
  Send("OK");
  // The failure count is large enough to outlast the wait, so no take succeeds before tick 5.
  ASSERT_EQ(0, SiroloFailNext(kPort, SIROLO_OP_GET_BYTE, 1'000'000, 555));
  EXPECT_EQ(-1, WaitFor(kPort, 5, "", "OK"));
  EXPECT_EQ(NowTicks(), 5);
  EXPECT_EQ(Waiting(), "OK") << "every take failed, so nothing was taken";
}

// One row of the table test. The patterns carry no terminating null; stream and taken are
// std::string so that they can hold zero bytes.
struct TableCase {
  const char* name;
  std::vector<const char*> patterns;
  std::string stream;
  int32_t result;
  std::string taken;
};

class WaitForTableTest : public WaitTest, public testing::WithParamInterface<TableCase> {};

// Appends the null pointer that ends the table. The three-tick limit matters only to the rows that
// expect -1; the others match on bytes already waiting.
TEST_P(WaitForTableTest, Matches) {
  const TableCase& c = GetParam();
  std::vector<const char*> table = c.patterns;
  table.push_back(nullptr);
  Send(c.stream);
  EXPECT_EQ(c.result, WaitForTable(kPort, 3, "", table.data()));
  EXPECT_EQ(g_stream, c.taken);
}

// When several patterns end on the same byte, the lowest index wins: the final R of NO CARRIER
// completes indexes 1 and 2 in the first row, giving 1, and 0 and 1 in the second, giving 0. In
// aaaab, the search for aab must keep the last two a's as a partial match when a third arrives, or
// the b would complete nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, WaitForTableTest,
    testing::Values(
        TableCase{"lowest_index_among_those_ending_here",
                  {"CONNECT", "NO CARRIER", "CARRIER"},
                  "NO CARRIER\r\n",
                  1,
                  "NO CARRIER"},
        TableCase{
            "first_to_complete_wins", {"CARRIER", "NO CARRIER"}, "NO CARRIER", 0, "NO CARRIER"},
        TableCase{"empty_pattern_matches_at_the_first_byte", {"OK", ""}, "xOK", 1, "x"},
        TableCase{"earlier_pattern_wins_over_empty", {"x", ""}, "xy", 0, "x"},
        TableCase{"stream_order_not_table_order", {"OK", "ERROR"}, "ERROR\r\nOK", 1, "ERROR"},
        TableCase{"repeats_overlap", {"aab"}, "aaaab", 0, "aaaab"},
        TableCase{"no_match_across_a_zero_byte", {"OK"}, std::string("O\0K", 3), -1,
                  std::string("O\0K", 3)},
        TableCase{"no_match", {"OK"}, "KO", -1, "KO"}),
    [](const testing::TestParamInfo<TableCase>& param) { return param.param.name; });

TEST_F(WaitTest, EmptyTableIsRefusedBeforeAnythingIsSent) {
  const char* empty[] = {nullptr};
  Send("x");
  EXPECT_EQ(-1, WaitForTable(kPort, 5, "AT\r", empty));
  EXPECT_EQ(-1, WaitForTable(kPort, 5, "AT\r", nullptr));
  EXPECT_EQ(-1, WaitFor(kPort, 5, "AT\r", nullptr));
  EXPECT_EQ(Sent(), "");
  EXPECT_EQ(Waiting(), "x");
}

// The first two waits take a and b at tick 0. The third finds nothing to take, so it runs its full
// five ticks.
TEST_F(WaitTest, EmptyPatternTakesOneByteOrEndsWithTheTimer) {
  Send("ab");
  EXPECT_EQ(0, WaitFor(kPort, 5, "", ""));
  EXPECT_EQ(Waiting(), "b");
  EXPECT_EQ(0, WaitFor(kPort, 5, "", ""));
  EXPECT_EQ(-1, WaitFor(kPort, 5, "", ""));
  EXPECT_EQ(NowTicks(), 5);
  EXPECT_EQ(g_stream, "ab");
}

// The second wait takes yy without a match and still returns at tick 0, so a negative limit
// behaves like 0.
TEST_F(WaitTest, TimeLimitAlreadyRunOutStillTakesWhatIsWaiting) {
  Send("xxOKyy");
  EXPECT_EQ(0, WaitFor(kPort, 0, "", "OK"));
  EXPECT_EQ(Waiting(), "yy");
  EXPECT_EQ(-1, WaitFor(kPort, -3, "", "OK"));
  EXPECT_EQ(Waiting(), "");
  EXPECT_EQ(NowTicks(), 0);
}

// The first wait takes O and ends at tick 2. K arrives at tick 5, inside the second wait, which
// starts with no partial match and so fails.
TEST_F(WaitTest, APatternBegunInOneCallIsNotCompletedInTheNext) {
  Send("O");
  Send("K", TicksToUs(5));
  EXPECT_EQ(-1, WaitFor(kPort, 2, "", "OK"));
  EXPECT_EQ(-1, WaitFor(kPort, 10, "", "OK"));
  EXPECT_EQ(g_stream, "OK");
}

TEST_F(WaitTest, AStreamWithoutPauseRunsPastTheTimeLimit) {
  // Each byte costs the application a tick; ten bytes waiting keep a wait of three ticks going
  // to tick 10, since the timer is checked only when no byte is waiting.
  g_cost_per_byte_us = TicksToUs(1);
  Send(std::string(10, 'z'));
  EXPECT_EQ(-1, WaitFor(kPort, 3, "", "OK"));
  EXPECT_EQ(NowTicks(), 10);
  EXPECT_EQ(g_stream, std::string(10, 'z'));
}

TEST_F(WaitTest, FixedFormsCompareZeroBytes) {
  // The length is explicit because a string built from the pointer alone would end at the zero
  // byte, after 0x10.
  Send(std::string("\x10\x00\x03", 3));
  EXPECT_EQ(0, WaitForFixed(kPort, 3, Bytes(""), Bytes("\x10\x00\x03"), 0, 3));
  // The window starts as zeros: 00 41 matches when the very first byte is 41.
  Send("A");
  EXPECT_EQ(0, WaitForFixed(kPort, 3, Bytes(""), Bytes("\x00\x41"), 0, 2));
  // The literal is split because a hex escape takes every hex digit that follows: "\x03A" would be
  // the single byte 0x3A.
  EXPECT_EQ(g_stream, std::string("\x10\x00\x03" "A", 4));
}

TEST_F(WaitTest, FixedFormsSendDataOfTheGivenLength) {
  Send("!", TicksToUs(1));
  const unsigned char* table[] = {Bytes("!"), nullptr};
  const int32_t lengths[] = {1};
  EXPECT_EQ(0, WaitForTableFixed(kPort, 3, Bytes("a\0b"), table, 3, lengths));
  EXPECT_EQ(Sent(), std::string("a\0b", 3));
  // Sent() gives only what went out since it was last called, hence the empty string expected
  // after this second wait.
  Send("!", TicksToUs(1));
  EXPECT_EQ(0, WaitForTableFixed(kPort, 3, nullptr, table, 0, lengths));  // sends nothing, waits
  EXPECT_EQ(Sent(), "");
  // With its length taken as 0, the pattern "!" is empty and matches on q.
  const int32_t negative[] = {-4};
  Send("q");
  EXPECT_EQ(0, WaitForTableFixed(kPort, 3, nullptr, table, 0, negative));  // like length 0
  EXPECT_EQ(-1, WaitForTableFixed(kPort, 3, nullptr, table, 0, nullptr));
}

TEST_F(WaitTest, ACommandNotQueuedInFullEndsTheWaitBeforeItBegins) {
  // Reopens the port with a transmit buffer of 4. With CTS down nothing drains, so the ten-byte
  // command cannot fit, nor can four more bytes after it.
  ASSERT_EQ(0, UnInitializePort(kPort));
  ASSERT_EQ(0, InitializePort(kPort, kDevice, 0, 0, 0, 0, 32, 4, 0));
  ASSERT_EQ(0, SetPortCharacteristics(kPort, 7, 0, 3, 0, SIROLO_C4_RTS_CTS));  // CTS is down
  Send("OK");
  EXPECT_EQ(-1, WaitFor(kPort, 5, "0123456789", "OK"));
  EXPECT_EQ(-1, WaitForFixed(kPort, 5, Bytes("0123"), Bytes("OK"), 4, 2));
  EXPECT_EQ(Waiting(), "OK");
}

TEST_F(WaitTest, MemoryExhaustionEndsTheWaitWithNothingTaken) {
  Send("OK");
  for (int64_t nth : {1, 2}) {  // the match window, then the tail offsets
    // The command goes out in both rounds, so these allocations happen after sending, unlike the
    // null-table check, which refuses before it.
    FailAllocation(nth);
    EXPECT_EQ(-1, WaitFor(kPort, 5, "AT\r", "OK"));
    EXPECT_EQ(Sent(), "AT\r");
  }
  EXPECT_EQ(Waiting(), "OK");
}

TEST_F(WaitTest, PortNotOpen) {
  EXPECT_EQ(-1, WaitFor(kPort + 1, 5, "AT", "OK"));
  EXPECT_EQ(-1, WaitForFixed(kPort + 1, 5, Bytes("AT"), Bytes("OK"), 2, 2));
  EXPECT_EQ(-1, WaitForPeek(kPort + 1, 5, "AT", "OK"));
  EXPECT_EQ(-1, WaitForPeekFixed(kPort + 1, 5, Bytes("AT"), Bytes("OK"), 2, 2));
  // From here the port is open and the command pointer is null, which is refused too, whereas an
  // empty command simply sends nothing.
  EXPECT_EQ(-1, WaitFor(kPort, 5, nullptr, "OK"));
  EXPECT_EQ(-1, WaitForPeek(kPort, 5, nullptr, "OK"));
}

// ---- Peeking waits -------------------------------------------------------------------------

TEST_F(WaitTest, PeekFindsAnywhereAndLeavesEverything) {
  Send("AT\r\nRING\r\n");
  EXPECT_EQ(0, WaitForPeek(kPort, 5, "", "RING"));
  EXPECT_EQ(NowTicks(), 0);
  EXPECT_EQ(Waiting(), "AT\r\nRING\r\n");
  EXPECT_EQ(g_stream, "");
}

TEST_F(WaitTest, PeekGoesByTableOrderConsumingByStreamOrder) {
  const char* table[] = {"OK", "ERROR", nullptr};
  // ERROR arrives first but OK has index 0, so peeking gives 0 and consuming gives 1. The peek has
  // to come first, since the consuming wait removes ERROR from the buffer.
  Send("ERROR\r\nOK");
  EXPECT_EQ(0, WaitForPeekTable(kPort, 5, "", table));
  EXPECT_EQ(1, WaitForTable(kPort, 5, "", table));
}

TEST_F(WaitTest, PeekComparesAcrossZeroBytes) {
  Send(std::string("\0OK", 3));
  EXPECT_EQ(0, WaitForPeek(kPort, 5, "", "OK"));
  // Peeking removed nothing, so the buffer is flushed to leave A alone in it.
  ASSERT_EQ(0, FlushReceiveBuffer(kPort));
  Send("A");
  // Peeking compares only bytes really received: a lone 41 does not match 00 41, as it does in the
  // consuming form. After the next Send the buffer holds 41 00 41, which matches from its second
  // byte.
  EXPECT_EQ(-1, WaitForPeekFixed(kPort, 2, Bytes(""), Bytes("\x00\x41"), 0, 2));
  Send(std::string("\0A", 2));
  EXPECT_EQ(0, WaitForPeekFixed(kPort, 2, Bytes(""), Bytes("\x00\x41"), 0, 2));
}

TEST_F(WaitTest, PeekWaitsForArrivalsAndSearchesOnlyWhenTheCountChanges) {
  // RI alone at tick 1 is no match; the wait goes on until NG completes the word at tick 4.
  Send("RI", TicksToUs(1));
  Send("NG", TicksToUs(4));
  EXPECT_EQ(0, WaitForPeek(kPort, 10, "", "RING"));
  EXPECT_EQ(NowTicks(), 4);
  EXPECT_EQ(Waiting(), "RING");
}

TEST_F(WaitTest, PeekEmptyPatternNeedsOneByte) {
  Send("z", TicksToUs(2));
  EXPECT_EQ(0, WaitForPeek(kPort, 10, "", ""));
  EXPECT_EQ(NowTicks(), 2);
  EXPECT_EQ(Waiting(), "z");
}

// Unlike the consuming form, an empty table is not refused here: the command is sent and the wait
// lasts its full six ticks, even though a byte arrives.
TEST_F(WaitTest, PeekEmptyTableSendsAndWaitsOut) {
  const char* empty[] = {nullptr};
  Send("x", TicksToUs(1));
  EXPECT_EQ(-1, WaitForPeekTable(kPort, 6, "AT\r", empty));
  EXPECT_EQ(Sent(), "AT\r");
  EXPECT_EQ(NowTicks(), 6);
}

TEST_F(WaitTest, PeekEndsWhenTheReceiveBufferIsFull) {
  // Exactly the 32 bytes the receive buffer was opened with. As peeking frees no room, nothing new
  // could arrive to match, and the wait ends at tick 1 instead of 100.
  std::string junk(32, 'j');
  Send(junk, TicksToUs(1));
  EXPECT_EQ(-1, WaitForPeek(kPort, 100, "", "OK"));
  EXPECT_EQ(NowTicks(), 1);
}

// All three waits search the same four bytes, since none removes any; the empty pattern matches
// because at least one byte is waiting.
TEST_F(WaitTest, PeekWithTheTimeRunOutSearchesOnce) {
  Send("xOKx");
  EXPECT_EQ(0, WaitForPeek(kPort, 0, "", "OK"));
  EXPECT_EQ(-1, WaitForPeek(kPort, 0, "", "NO"));
  EXPECT_EQ(0, WaitForPeek(kPort, 0, "", ""));
  EXPECT_EQ(NowTicks(), 0);
  EXPECT_EQ(Waiting(), "xOKx");
}

TEST_F(WaitTest, PeekMemoryExhaustion) {
  Send("OK");
  FailAllocation(1);
  EXPECT_EQ(-1, WaitForPeek(kPort, 5, "AT\r", "OK"));
  EXPECT_EQ(Sent(), "AT\r");
}

}  // namespace
}  // namespace siro::test
