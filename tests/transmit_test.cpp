// Transmitting bytes, packets and strings to a simulated line on the virtual clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/sim_port.h"

namespace siro::test {
namespace {

// Microseconds per character at 9600 bits per second, ten bits a character.
constexpr int64_t kCharUs = 1042;
// When the n-th character of a run at 9600 bits per second ends: n x ten bits / 9600, rounded.
constexpr int64_t CharactersUs(int64_t n) {
  return (n * 20'000'000 + 9600) / 19'200;
}

class TransmitTest : public SimPortTest {
 protected:
  void OpenWithTransmitBuffer(uint32_t size) { Open("sim:line", 64, size); }

  // What the far end received, with the delivery time of each byte.
  std::vector<int64_t> DeliveryTimes(std::string* bytes) {
    uint8_t data[512];
    int64_t times[512];
    int32_t n = SiroloSimTake(kPort, data, 512, times);
    bytes->assign(reinterpret_cast<char*>(data), static_cast<size_t>(n));
    return std::vector<int64_t>(times, times + n);
  }
};

TEST_F(TransmitTest, PutByteSendsTheLowEightBits) {
  OpenWithTransmitBuffer(8);
  ASSERT_EQ(0, SiroloSimSetInstant(kPort, 1));
  EXPECT_EQ(0, PutByte(kPort, 0x141));
  EXPECT_EQ(0, PutByte(kPort, 0xFF));
  EXPECT_EQ(Sent(), "A\xff");
  EXPECT_EQ(-1, PutByte(kPort + 1, 'x'));
}

TEST_F(TransmitTest, PutByteWaitsForRoomUnderTheTimeout) {
  OpenWithTransmitBuffer(1);
  ASSERT_EQ(0, SetTimeout(kPort, 1));
  EXPECT_EQ(0, PutByte(kPort, 'a'));  // goes straight to the line
  EXPECT_EQ(0, PutByte(kPort, 'b'));  // fills the buffer
  EXPECT_EQ(0, PutByte(kPort, 'c'));  // room comes when 'a' has gone
  EXPECT_EQ(SiroloClockNow(), kCharUs);
  // Hold the line with flow control (CTS is down): 'c' stays queued, no room within the time-out.
  ASSERT_EQ(0, SetPortCharacteristics(kPort, 7, 0, 3, 0, SIROLO_C4_RTS_CTS));
  SiroloClockAdvance(10 * kCharUs);
  int64_t start = SiroloClockNow();
  EXPECT_EQ(-1, PutByte(kPort, 'd'));
  EXPECT_EQ(SiroloClockNow() - start, TicksToUs(1));
  EXPECT_EQ(Sent(), "ab");
}

TEST_F(TransmitTest, PutByteRefusedByTheDriver) {
  OpenWithTransmitBuffer(8);
  ASSERT_EQ(0, SiroloFailNext(kPort, SIROLO_OP_PUT_BYTE, 1, 777));
  EXPECT_EQ(-1, PutByte(kPort, 'x'));
  EXPECT_EQ(0, BytesInTransmitBuffer(kPort));
}

TEST_F(TransmitTest, BlockModeHandsOverChunksNoLargerThanTheFreeSpace) {
  OpenWithTransmitBuffer(100);
  ASSERT_EQ(0, SetTimeout(kPort, 1000));
  std::string data;
  for (int i = 0; i < 250; ++i) data.push_back(static_cast<char>(i));
  EXPECT_EQ(250, PutPacket(kPort, 250, reinterpret_cast<const unsigned char*>(data.data())));
  // 100 bytes at once, one more at once (the first went straight onto the line), then one for
  // each byte the line sends: the last goes in when the 149th byte has left.
  EXPECT_EQ(SiroloClockNow(), CharactersUs(149));
  SiroloClockAdvance(200 * kCharUs);
  std::string sent;
  std::vector<int64_t> times = DeliveryTimes(&sent);
  EXPECT_EQ(sent, data);
  EXPECT_EQ(times.back(), CharactersUs(250));
}

TEST_F(TransmitTest, PacedModeWaitsThePaceTimeAfterEveryByte) {
  OpenWithTransmitBuffer(64);
  ASSERT_EQ(0, SiroloSimSetInstant(kPort, 1));
  ASSERT_EQ(0, SetPaceTime(kPort, 2));
  std::string sent;
  EXPECT_EQ(3, PutPacket(kPort, 3, reinterpret_cast<const unsigned char*>("xyz")));
  EXPECT_EQ(NowTicks(), 6);  // the last byte's pace wait included
  std::vector<int64_t> times = DeliveryTimes(&sent);
  EXPECT_EQ(sent, "xyz");
  EXPECT_EQ(times, (std::vector<int64_t>{0, TicksToUs(2), TicksToUs(4)}));
}

TEST_F(TransmitTest, PacedChunkRunsToItsEndWhateverTheOverallTimeout) {
  OpenWithTransmitBuffer(64);
  ASSERT_EQ(0, SiroloSimSetInstant(kPort, 1));
  ASSERT_EQ(0, SetPaceTime(kPort, 3));
  ASSERT_EQ(0, SetTimeout(kPort, 1));
  EXPECT_EQ(5, PutPacket(kPort, 5, reinterpret_cast<const unsigned char*>("12345")));
  EXPECT_EQ(NowTicks(), 15);
}

TEST_F(TransmitTest, QuitInAPaceWaitEndsOnlyThatWait) {
  OpenWithTransmitBuffer(64);
  ASSERT_EQ(0, SiroloSimSetInstant(kPort, 1));
  ASSERT_EQ(0, SetPaceTime(kPort, 4));
  ASSERT_EQ(0, SiroloSimWake(kPort, TicksToUs(1)));
  PlatformPostQuitMessage(0);
  EXPECT_EQ(3, PutPacket(kPort, 3, reinterpret_cast<const unsigned char*>("abc")));
  EXPECT_EQ(NowTicks(), 1 + 4 + 4);
  EXPECT_EQ(PlatformQueueLength(), 0);
  EXPECT_EQ(Sent(), "abc");
}

TEST_F(TransmitTest, PacketStopsWhereTheDriverRefuses) {
  OpenWithTransmitBuffer(64);
  ASSERT_EQ(0, SiroloFailLater(kPort, SIROLO_OP_PUT_BLOCK, 2, 1, 777));
  ASSERT_EQ(0, SetPaceTime(kPort, 1));
  EXPECT_EQ(2, PutPacket(kPort, 5, reinterpret_cast<const unsigned char*>("abcde")));
  ASSERT_EQ(0, SetPaceTime(kPort, 0));
  ASSERT_EQ(0, SiroloFailNext(kPort, SIROLO_OP_PUT_BLOCK, 1, 777));
  EXPECT_EQ(0, PutPacket(kPort, 5, reinterpret_cast<const unsigned char*>("abcde")));
}

TEST_F(TransmitTest, PacketEdgeCases) {
  OpenWithTransmitBuffer(8);
  EXPECT_EQ(0, PutPacket(kPort, 0, reinterpret_cast<const unsigned char*>("x")));
  EXPECT_EQ(0, PutPacket(kPort, -4, reinterpret_cast<const unsigned char*>("x")));
  EXPECT_EQ(-1, PutPacket(kPort, 3, nullptr));
  EXPECT_EQ(-1, PutPacket(kPort + 1, 1, reinterpret_cast<const unsigned char*>("x")));
  EXPECT_EQ(0, BytesInTransmitBuffer(kPort));
  EXPECT_EQ(NowTicks(), 0);
}

TEST_F(TransmitTest, PutStringReportsSuccessAsMinusOne) {
  OpenWithTransmitBuffer(4);
  ASSERT_EQ(0, SiroloSimSetInstant(kPort, 1));
  EXPECT_EQ(-1, PutString(kPort, "ATZ\r"));
  EXPECT_EQ(-1, PutString(kPort, ""));
  EXPECT_EQ(Sent(), "ATZ\r");
  EXPECT_EQ(0, PutString(kPort, nullptr));
}

// A port that is not open queues nothing, and -1 would say that everything was queued.
TEST_F(TransmitTest, PutStringOnAPortThatIsNotOpenQueuesNothing) {
  EXPECT_EQ(0, PutString(kPort + 1, "AT"));
  EXPECT_EQ(0, PutString(kPort + 1, ""));
}

TEST_F(TransmitTest, PutStringThatOnlyPartlyFitsGivesTheCountQueued) {
  OpenWithTransmitBuffer(4);
  ASSERT_EQ(0, SetPortCharacteristics(kPort, 7, 0, 3, 0, SIROLO_C4_RTS_CTS));  // CTS is down
  ASSERT_EQ(0, SetTimeout(kPort, 3));
  EXPECT_EQ(4, PutString(kPort, "0123456789"));
  EXPECT_EQ(NowTicks(), 3);
  EXPECT_EQ(4, BytesInTransmitBuffer(kPort));
}

TEST_F(TransmitTest, ReturnStringAddress) {
  static const char kText[] = "text";
  EXPECT_EQ(SiroReturnStringAddress(kText), kText);
  EXPECT_EQ(SiroReturnStringAddress(nullptr), nullptr);
}

}  // namespace
}  // namespace siro::test
