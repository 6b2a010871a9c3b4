// Receiving bytes, peeks, packets and strings from a simulated line on the virtual clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/sim_port.h"

namespace siro::test {
namespace {

// Each test queues bytes on a simulated line, calls a receiving function and checks its result,
// the bytes left waiting and often the virtual clock. This vector gains one string per call of the
// data stream function, so it shows both which bytes passed through and how they were grouped. It
// outlives a test, so the fixture empties it during setup.
std::vector<std::string> g_stream;
// The string is built from the count, so zero bytes survive. GetByte and GetPacket must still
// return their own results, so the 99 would show up in the tests if it were passed on.
int32_t SIRO_CALL RecordStream(int32_t, int32_t count, unsigned char* bytes) {
  g_stream.emplace_back(reinterpret_cast<char*>(bytes), static_cast<size_t>(count));
  return 99;
}

class ReceiveTest : public SimPortTest {
 protected:
  void SetUp() override {
    SimPortTest::SetUp();
    Open("sim:line", 16, 16);
    g_stream.clear();
    // This has to follow Open, because setting the function on a port that is not open gives -1.
    ASSERT_EQ(0, SetDataStreamFunction(kPort, &RecordStream));
  }
};

TEST_F(ReceiveTest, GetByteTakesWaitingBytesEvenWithNoTimeout) {
  // The explicit length keeps the zero byte, where a plain literal would end at it.
  Send(std::string("\xff\0A", 3));
  Send("B", 0);
  // Bytes come back unsigned, so 0xff reads as 255 and cannot be mistaken for the -1 of a failure.
  EXPECT_EQ(255, GetByte(kPort));
  EXPECT_EQ(0, GetByte(kPort));
  EXPECT_EQ('A', GetByte(kPort));
  EXPECT_EQ('B', GetByte(kPort));
  EXPECT_EQ(-1, GetByte(kPort));
  EXPECT_EQ(g_stream, (std::vector<std::string>{"\xff", std::string(1, '\0'), "A", "B"}));
  EXPECT_EQ(-1, GetByte(kPort + 1));
}

TEST_F(ReceiveTest, GetByteWaitsUnderTheTimeoutForTheWholeCall) {
  ASSERT_EQ(0, SetTimeout(kPort, 36));
  Send("x", TicksToUs(20));
  EXPECT_EQ('x', GetByte(kPort));
  EXPECT_EQ(SiroloClockNow(), TicksToUs(20));
  // The time-out starts afresh with each call: this one begins at tick 20 and gives up at 56.
  EXPECT_EQ(-1, GetByte(kPort));
  EXPECT_EQ(NowTicks(), 20 + 36);
}

TEST_F(ReceiveTest, DriverFailureGivesMinusOne) {
  Send("ab");
  // The injected code 555 is not passed on, and the failed take removes nothing: 'a' is still
  // there for the last GetByte. Peeking fails through its own driver operation, so it needs a
  // separate injection.
  ASSERT_EQ(0, SiroloFailNext(kPort, SIROLO_OP_GET_BYTE, 1, 555));
  EXPECT_EQ(-1, GetByte(kPort));
  ASSERT_EQ(0, SiroloFailNext(kPort, SIROLO_OP_PEEK_BLOCK, 1, 555));
  EXPECT_EQ(-1, PeekChar(kPort));
  EXPECT_EQ('a', GetByte(kPort));
  EXPECT_EQ(g_stream, (std::vector<std::string>{"a"}));
}

TEST_F(ReceiveTest, PeekLeavesTheByteAndBypassesTheDataStream) {
  Send("\xfe");
  EXPECT_EQ(254, PeekChar(kPort));
  EXPECT_EQ(254, PeekChar(kPort));
  EXPECT_TRUE(g_stream.empty());
  EXPECT_EQ(254, GetByte(kPort));
  EXPECT_EQ(-1, PeekChar(kPort));
  EXPECT_EQ(-1, PeekChar(kPort + 1));
}

TEST_F(ReceiveTest, GetPacketTakesWhatItNeedsInOneCall) {
  Send("0123456789");
  unsigned char buffer[16] = {};
  EXPECT_EQ(4, GetPacket(kPort, 4, buffer));
  // A single entry of four bytes shows that they were taken as one block, not byte by byte.
  EXPECT_EQ(g_stream, (std::vector<std::string>{"0123"}));
  EXPECT_EQ(6, BytesInReceiveBuffer(kPort));
}

TEST_F(ReceiveTest, GetPacketCollectsUntilCountOrTimeout) {
  ASSERT_EQ(0, SetTimeout(kPort, 10));
  Send("ab");
  Send("cd", TicksToUs(3));
  Send("efgh", TicksToUs(30));
  unsigned char buffer[16] = {};
  // "ab" is there at tick 0 and "cd" comes at tick 3, but "efgh" would come at 30, after the
  // time-out at 10. The call then returns the 4 bytes it has, not -1.
  EXPECT_EQ(4, GetPacket(kPort, 6, buffer));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "abcd");
  EXPECT_EQ(NowTicks(), 10);
  EXPECT_EQ(g_stream, (std::vector<std::string>{"ab", "cd"}));
}

TEST_F(ReceiveTest, GetPacketEdgeCounts) {
  Send("xyz");
  unsigned char buffer[4] = {};
  // A count of zero or less is an empty success, while a null buffer or a closed port is an error.
  // None of them takes a byte.
  EXPECT_EQ(0, GetPacket(kPort, 0, buffer));
  EXPECT_EQ(0, GetPacket(kPort, -5, buffer));
  EXPECT_EQ(-1, GetPacket(kPort, 2, nullptr));
  EXPECT_EQ(-1, GetPacket(kPort + 1, 2, buffer));
  EXPECT_TRUE(g_stream.empty());
  EXPECT_EQ(3, BytesInReceiveBuffer(kPort));
}

TEST_F(ReceiveTest, GetPacketStopsAtADriverFailure) {
  ASSERT_EQ(0, SetTimeout(kPort, 10));
  Send("ab");
  Send("cd", TicksToUs(1));
  // The first block read gets "ab" and a later one fails. "cd" arrives well within the 10 ticks,
  // so a result of 2 shows that the failure ended the call, not the timer.
  ASSERT_EQ(0, SiroloFailLater(kPort, SIROLO_OP_GET_BLOCK, 1, 1, 555));
  unsigned char buffer[8] = {};
  EXPECT_EQ(2, GetPacket(kPort, 4, buffer));
}

// The size includes the closing zero, so a size of 5 leaves room for 4 characters.
struct StringCase {
  const char* name;
  std::string arriving;
  int32_t size;
  int32_t result;
  std::string text;
  std::string left;  // still in the receive buffer afterwards
};

class GetStringTest : public ReceiveTest, public testing::WithParamInterface<StringCase> {};

TEST_P(GetStringTest, Reads) {
  const StringCase& c = GetParam();
  ASSERT_EQ(0, SetTimeout(kPort, 5));
  Send(c.arriving);
  // The four extra bytes are a guard: the one at index size must keep its '#'.
  std::vector<char> buffer(static_cast<size_t>(c.size) + 4, '#');
  EXPECT_EQ(c.result, GetString(kPort, c.size, buffer.data()));
  EXPECT_EQ(std::string(buffer.data()), c.text);
  EXPECT_EQ(buffer[static_cast<size_t>(c.size)], '#') << "wrote past the buffer";
  std::string left(static_cast<size_t>(BytesInReceiveBuffer(kPort)), '\0');
  LowGetBlock(kPort, static_cast<int32_t>(left.size()), reinterpret_cast<uint8_t*>(left.data()));
  EXPECT_EQ(left, c.left);
}

// In the first case the leading CR and LF are skipped, the CR after "OK" is taken as the end, and
// the final LF stays for the next call. With a size of 2, 'H' fills the buffer, so the call
// returns without looking for a terminator and leaves "I\r".
INSTANTIATE_TEST_SUITE_P(
    Cases, GetStringTest,
    testing::Values(
        StringCase{"leading_terminators_dropped_last_stays", "\r\nOK\r\n", 16, 2, "OK", "\n"},
        StringCase{"zero_ends_a_string", std::string("AB\0C", 4), 16, 2, "AB", "C"},
        StringCase{"leading_zeros_dropped", std::string("\0\0X\r", 4), 16, 1, "X", ""},
        StringCase{"two_byte_buffer_returns_at_first_character", "\r\nHI\r", 2, 1, "H", "I\r"},
        StringCase{"full_buffer_without_terminator", "ABCDEFGH", 5, 4, "ABCD", "EFGH"},
        StringCase{"partial_string_at_timeout", "AB", 16, 2, "AB", ""},
        StringCase{"only_terminators", "\r\n\r", 16, 0, "", ""},
        StringCase{"nothing_at_all", "", 16, 0, "", ""}),
    [](const testing::TestParamInfo<StringCase>& param) { return param.param.name; });

TEST_F(ReceiveTest, GetStringShowsEveryTakenByteToTheDataStream) {
  ASSERT_EQ(0, SetTimeout(kPort, 1));  // the skip phase checks the timer after each terminator
  Send("\r\nOK\r");
  char buffer[8];
  EXPECT_EQ(2, GetString(kPort, sizeof buffer, buffer));
  // Skipped and closing terminators are shown too, each byte in its own entry, although none of
  // them reaches the caller's buffer.
  EXPECT_EQ(g_stream, (std::vector<std::string>{"\r", "\n", "O", "K", "\r"}));
}

TEST_F(ReceiveTest, GetStringTimeoutEndsOnlyInAPause) {
  // With a time-out of 0 the first check would end the call, but while characters are waiting
  // the collect phase does not check.
  Send("abcdefghij\r");
  char buffer[16];
  EXPECT_EQ(10, GetString(kPort, sizeof buffer, buffer));
  EXPECT_STREQ(buffer, "abcdefghij");
  // In a pause it does: 'k' arrives a tick after the time-out.
  ASSERT_EQ(0, SetTimeout(kPort, 2));
  Send("x");
  Send("k", TicksToUs(3));
  EXPECT_EQ(1, GetString(kPort, sizeof buffer, buffer));
  EXPECT_STREQ(buffer, "x");
  EXPECT_EQ(NowTicks(), 2);
}

TEST_F(ReceiveTest, GetStringWithoutTerminatorsEndsOnlyFullOrAtTimeout) {
  ASSERT_EQ(0, SetSpecialBehavior(kPort, 0, 0, nullptr));
  ASSERT_EQ(0, SetTimeout(kPort, 3));
  Send(std::string("\r\n\0z", 4));
  char buffer[8];
  EXPECT_EQ(4, GetString(kPort, sizeof buffer, buffer));
  // Five bytes are compared so that the zero inside the text and the closing zero are both
  // checked.
  EXPECT_EQ(std::string(buffer, 5), std::string("\r\n\0z\0", 5));
  EXPECT_EQ(NowTicks(), 3);
}

TEST_F(ReceiveTest, GetStringUsesTheCallersTerminators) {
  static const unsigned char kSemicolon[] = {';', '\r'};
  ASSERT_EQ(0, SetSpecialBehavior(kPort, 0, 1, kSemicolon));  // only ';' counts
  Send("a\rb;c");
  char buffer[8];
  // With only ';' ending the string, the CR is an ordinary character and counts towards the 3.
  EXPECT_EQ(3, GetString(kPort, sizeof buffer, buffer));
  EXPECT_STREQ(buffer, "a\rb");
}

TEST_F(ReceiveTest, GetStringDriverFailures) {
  ASSERT_EQ(0, SetTimeout(kPort, 4));
  Send("AB");
  Send("C\r", TicksToUs(2));
  char buffer[8];
  // In the skip phase a failed take ends the call with an empty string.
  ASSERT_EQ(0, SiroloFailNext(kPort, SIROLO_OP_GET_BLOCK, 1, 555));
  // The failed take leaves "AB" in the receive buffer, where the next call finds it.
  EXPECT_EQ(0, GetString(kPort, sizeof buffer, buffer));
  EXPECT_STREQ(buffer, "");
  // In the collect phase it counts as a pause and the call goes on.
  ASSERT_EQ(0, SiroloFailLater(kPort, SIROLO_OP_GET_BLOCK, 1, 1, 555));
  // 'A' is taken, the next take fails and is tried again, and "C\r" arrives at tick 2, inside the
  // time-out of 4.
  EXPECT_EQ(3, GetString(kPort, sizeof buffer, buffer));
  EXPECT_STREQ(buffer, "ABC");
}

// A size of 1 has no room beyond the closing zero, so it is refused. The result is 0, as for a
// silent line, but here not even an empty string is written.
TEST_F(ReceiveTest, GetStringBadInputTouchesNothing) {
  Send("OK\r");
  char buffer[4] = {'#', '#', '#', '#'};
  EXPECT_EQ(0, GetString(kPort + 1, 4, buffer));
  EXPECT_EQ(0, GetString(kPort, 1, buffer));
  EXPECT_EQ(0, GetString(kPort, -3, buffer));
  EXPECT_EQ(0, GetString(kPort, 4, nullptr));
  EXPECT_EQ(buffer[0], '#');
  EXPECT_EQ(3, BytesInReceiveBuffer(kPort));
}

// Unlike GetByte, these return a status, with 0 for success, and deliver the byte through the
// pointer. Clearing the function with null stops the recording but not the receiving.
TEST_F(ReceiveTest, DataStreamFunctionsPassDriverCodesOn) {
  unsigned char byte = 0;
  EXPECT_EQ(SIROLO_E_EMPTY, DataStreamGetByte(kPort, &byte));
  EXPECT_EQ(SIROLO_E_NOT_OPEN, DataStreamGetPacket(kPort + 1, 1, &byte));
  EXPECT_EQ(SIROLO_E_ARGUMENT, DataStreamGetByte(kPort, nullptr));
  EXPECT_TRUE(g_stream.empty());
  EXPECT_EQ(-1, SetDataStreamFunction(kPort + 1, &RecordStream));
  ASSERT_EQ(0, SetDataStreamFunction(kPort, nullptr));
  Send("q");
  EXPECT_EQ(0, DataStreamGetByte(kPort, &byte));
  EXPECT_EQ(byte, 'q');
  EXPECT_TRUE(g_stream.empty());
}

TEST_F(ReceiveTest, FlushedBytesNeverReachTheDataStream) {
  Send("abc");
  EXPECT_EQ(0, FlushReceiveBuffer(kPort));
  EXPECT_EQ(0, BytesInReceiveBuffer(kPort));
  EXPECT_EQ(-1, GetByte(kPort));
  EXPECT_TRUE(g_stream.empty());
}

}  // namespace
}  // namespace siro::test
