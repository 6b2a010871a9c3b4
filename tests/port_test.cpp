// Finding a port, the buffer queries and flushes, and opening and closing: InitializePort,
// UnInitializePort, OpenComPort and CloseComPort with every failure they report.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <string>

#include "tests/support/host.h"
#include "tests/support/sim_port.h"

namespace siro::test {
namespace {

using Query = int32_t(SIRO_CALL*)(int32_t);

// Pairs a query with its name so that a failure inside a loop says which function gave the wrong
// answer.
struct NamedQuery {
  const char* name;
  Query query;
};

// The queries that return a count and answer -1 for a port that is not open. The two emptiness
// queries are left out because they answer 1 in that case.
const NamedQuery kCountQueries[] = {
    {"BytesInReceiveBuffer", &BytesInReceiveBuffer},
    {"BytesInTransmitBuffer", &BytesInTransmitBuffer},
    {"ReceiveBufferSize", &ReceiveBufferSize},
    {"TransmitBufferSize", &TransmitBufferSize},
    {"SpaceInReceiveBuffer", &SpaceInReceiveBuffer},
    {"SpaceInTransmitBuffer", &SpaceInTransmitBuffer},
    {"SpaceTransmitBuffer", &SpaceTransmitBuffer},
};

// Adds to the simulated port what these tests need: a stopped transmitter, bytes put straight into
// the driver, and a short way to the extension.
class PortTest : public SimPortTest {
 protected:
  // Stops the line from taking bytes out of the transmit buffer: hardware flow control with the
  // far end's CTS down (a "sim:line" far end starts with every modem line down).
  void HoldTransmit() {
    // The whole configuration is read, changed in one bit and written back, so every other setting
    // stays as InitializePort made it.
    PortControlBlock config = ConfigOf(kPort);
    config.characteristic4 |= SIROLO_C4_RTS_CTS;
    ASSERT_EQ(0, LowSetPortConfig(kPort, &config));
  }
  // Goes through the driver rather than the library's own sending functions, so the queries are
  // tested apart from them. Call HoldTransmit first where the count matters, or the line may take
  // bytes out before they are counted.
  void Queue(int32_t count) {
    std::string bytes(static_cast<size_t>(count), 'q');
    ASSERT_EQ(0, LowPutBlock(kPort, count, reinterpret_cast<const uint8_t*>(bytes.data())));
  }
  // For an open port only: SiroGetPcb gives null otherwise, and this follows the pointer. Fetch it
  // again after reopening, since the earlier one belonged to the closed port.
  PortExtension* Extension() { return SiroGetPcb(kPort)->extension; }
};

// ---- Lookup --------------------------------------------------------------------------------

TEST_F(PortTest, TheControlBlockIsTheDriversAndOnlyWhileOpen) {
  EXPECT_EQ(SiroGetPcb(kPort), nullptr);
  EXPECT_EQ(1, IsPortAvailable(kPort));
  Open();
  PortControlBlock* pcb = SiroGetPcb(kPort);
  ASSERT_NE(pcb, nullptr);
  // Asks the driver's own lookup entry, so equal pointers prove that the library hands out the
  // driver's record and not a copy.
  auto lookup = reinterpret_cast<SiroloLookup>(LowGetPortTable()[SIROLO_ENTRY_LOOKUP]);
  EXPECT_EQ(pcb, lookup(kPort));
  EXPECT_NE(pcb->state & SIRO_STATE_OPEN, 0u);
  EXPECT_NE(pcb->extension, nullptr);
  EXPECT_EQ(0, IsPortAvailable(kPort));
  EXPECT_EQ(SiroGetPcb(kPort + 1), nullptr) << "another port is not open";
  // Nothing is cached: a close behind the library's back is seen by the next call.
  const PortControlBlock config = ConfigOf(kPort);
  // The profile pointer and the configuration copy are taken before the close, because afterwards
  // the port no longer leads to them. LowClosePort goes round UnInitializePort, so the profile and
  // the two buffers are left for this test to release.
  ModemProfile* profile = pcb->extension->profile;
  ASSERT_EQ(0, LowClosePort(kPort));
  EXPECT_EQ(SiroGetPcb(kPort), nullptr);
  EXPECT_EQ(1, IsPortAvailable(kPort));
  // The library's blocks outlived that close.
  EXPECT_EQ(0, ReleaseBlock(profile));
  EXPECT_EQ(0, ReleaseBlock(config.transmit_buffer));
  EXPECT_EQ(0, ReleaseBlock(config.receive_buffer2));
}

TEST_F(PortTest, PortsThatAreNotOpenAnswerTheirFailureValues) {
  // Mixes ports that exist but are closed with ids outside the table; a caller gets the same
  // answers for both.
  for (int32_t port : {kPort, 0, -1, SIROLO_MAX_PORTS, INT32_MIN, INT32_MAX}) {
    SCOPED_TRACE(port);
    EXPECT_EQ(SiroGetPcb(port), nullptr);
    EXPECT_EQ(IsPortAvailable(port), 1);
    for (const NamedQuery& q : kCountQueries) EXPECT_EQ(q.query(port), -1) << q.name;
    // A closed port counts as empty, so a caller who must tell the two apart needs one of the
    // count queries, which give -1.
    EXPECT_EQ(IsReceiveBufferEmpty(port), 1);
    EXPECT_EQ(IsTransmitBufferEmpty(port), 1);
    EXPECT_EQ(FlushReceiveBuffer(port), -1);
    EXPECT_EQ(FlushTransmitBuffer(port), -1);
  }
}

// Ids that no port can have (beyond the driver's table, beyond the 16 bits of a port timer, the
// extremes of 32 bits) are bad input to every function: its value for a port that is not open,
// with nothing waited for and no arithmetic on the id (UBSan would report an overflow).
TEST_F(PortTest, OutOfRangeIdsGetEveryFunctionsNotOpenValue) {
  Open();  // port 3, which 0x10003 would name in the 16 bits of a timer
  // One function under test, wrapped in a lambda without captures so that it converts to a plain
  // function pointer. Results of different types are widened to int64_t and compared in one loop.
  struct Call {
    const char* name;
    int64_t expected;
    int64_t (*call)(int32_t);
  };
  // Static because a lambda without captures cannot use ordinary local variables.
  static char text[16];
  static unsigned char bytes[16];
  static TimerRecord timer;
  // Pattern tables end with a null pointer. The fixed-length kind has its lengths in a separate
  // array, one for each pattern.
  static const char* const patterns[] = {"OK", nullptr};
  static const unsigned char* const fixed[] = {bytes, nullptr};
  static const int32_t lengths[] = {1};
  const int64_t bad_id = SIROLO_E_PORT_ID;
  // The failure value differs by function. Opening, closing, line settings and the DataStreamGet
  // calls return the driver's code for a bad id; most others return -1. Status queries, GetString,
  // PutString and SiroDelay return 0, and the two getters of stored times return 65535.
  // ModemGetString returns a pointer, so its lambda turns null into 0.
  const Call calls[] = {
      {"InitializePort", bad_id,
       [](int32_t p) -> int64_t { return InitializePort(p, 0, 0, 0, 0, 0, 16, 16, 0); }},
      {"UnInitializePort", bad_id, [](int32_t p) -> int64_t { return UnInitializePort(p); }},
      {"CloseComPort", bad_id, [](int32_t p) -> int64_t { return CloseComPort(p); }},
      {"SetBaud", bad_id, [](int32_t p) -> int64_t { return SetBaud(p, 7); }},
      {"SetPortCharacteristics", bad_id,
       [](int32_t p) -> int64_t { return SetPortCharacteristics(p, 7, 0, 3, 0, 4); }},
      {"SetFlowControlCharacters", bad_id,
       [](int32_t p) -> int64_t { return SetFlowControlCharacters(p, 17, 19, 0, 0); }},
      {"SetFlowControlThreshold", bad_id,
       [](int32_t p) -> int64_t { return SetFlowControlThreshold(p, 1, 2); }},
      {"SendBreak", -1, [](int32_t p) -> int64_t { return SendBreak(p, 5); }},
      {"DtrOn", -1, [](int32_t p) -> int64_t { return DtrOn(p); }},
      {"DtrOff", -1, [](int32_t p) -> int64_t { return DtrOff(p); }},
      {"RtsOn", -1, [](int32_t p) -> int64_t { return RtsOn(p); }},
      {"RtsOff", -1, [](int32_t p) -> int64_t { return RtsOff(p); }},
      {"IsCarrierDetect", 0, [](int32_t p) -> int64_t { return IsCarrierDetect(p); }},
      {"IsCts", 0, [](int32_t p) -> int64_t { return IsCts(p); }},
      {"IsDsr", 0, [](int32_t p) -> int64_t { return IsDsr(p); }},
      {"IsBreak", 0, [](int32_t p) -> int64_t { return IsBreak(p); }},
      {"IsFramingError", 0, [](int32_t p) -> int64_t { return IsFramingError(p); }},
      {"IsInputOverrun", 0, [](int32_t p) -> int64_t { return IsInputOverrun(p); }},
      {"IsOverrunError", 0, [](int32_t p) -> int64_t { return IsOverrunError(p); }},
      {"IsParityError", 0, [](int32_t p) -> int64_t { return IsParityError(p); }},
      {"IsAllDataOut", -1, [](int32_t p) -> int64_t { return IsAllDataOut(p); }},
      {"IsRing", 0, [](int32_t p) -> int64_t { return IsRing(p); }},
      {"SiroSetTime", -1, [](int32_t p) -> int64_t { return SiroSetTime(p, 5, &timer); }},
      {"SiroDelay", 0, [](int32_t p) -> int64_t { return SiroDelay(p, 5); }},
      {"SiroSetTimeoutFunction", -1,
       [](int32_t p) -> int64_t { return SiroSetTimeoutFunction(p, nullptr); }},
      {"GetTimeout", 65535, [](int32_t p) -> int64_t { return GetTimeout(p); }},
      {"SetTimeout", -1, [](int32_t p) -> int64_t { return SetTimeout(p, 5); }},
      {"GetPaceTime", 65535, [](int32_t p) -> int64_t { return GetPaceTime(p); }},
      {"SetPaceTime", -1, [](int32_t p) -> int64_t { return SetPaceTime(p, 5); }},
      {"SetSpecialBehavior", -1,
       [](int32_t p) -> int64_t { return SetSpecialBehavior(p, 1, 1, nullptr); }},
      {"GetByte", -1, [](int32_t p) -> int64_t { return GetByte(p); }},
      {"PeekChar", -1, [](int32_t p) -> int64_t { return PeekChar(p); }},
      {"GetPacket", -1, [](int32_t p) -> int64_t { return GetPacket(p, 4, bytes); }},
      {"GetString", 0, [](int32_t p) -> int64_t { return GetString(p, 8, text); }},
      {"DataStreamGetByte", bad_id,
       [](int32_t p) -> int64_t { return DataStreamGetByte(p, bytes); }},
      {"DataStreamGetPacket", bad_id,
       [](int32_t p) -> int64_t { return DataStreamGetPacket(p, 2, bytes); }},
      {"SetDataStreamFunction", -1,
       [](int32_t p) -> int64_t { return SetDataStreamFunction(p, nullptr); }},
      {"PutByte", -1, [](int32_t p) -> int64_t { return PutByte(p, 'A'); }},
      {"PutPacket", -1, [](int32_t p) -> int64_t { return PutPacket(p, 2, bytes); }},
      {"PutString", 0, [](int32_t p) -> int64_t { return PutString(p, "AT"); }},
      {"WaitForTable", -1, [](int32_t p) -> int64_t { return WaitForTable(p, 5, "", patterns); }},
      {"WaitFor", -1, [](int32_t p) -> int64_t { return WaitFor(p, 5, "", "OK"); }},
      {"WaitForTableFixed", -1,
       [](int32_t p) -> int64_t { return WaitForTableFixed(p, 5, bytes, fixed, 0, lengths); }},
      {"WaitForFixed", -1,
       [](int32_t p) -> int64_t { return WaitForFixed(p, 5, bytes, bytes, 0, 1); }},
      {"WaitForPeekTable", -1,
       [](int32_t p) -> int64_t { return WaitForPeekTable(p, 5, "", patterns); }},
      {"WaitForPeek", -1, [](int32_t p) -> int64_t { return WaitForPeek(p, 5, "", "OK"); }},
      {"WaitForPeekTableFixed", -1,
       [](int32_t p) -> int64_t { return WaitForPeekTableFixed(p, 5, bytes, fixed, 0, lengths); }},
      {"WaitForPeekFixed", -1,
       [](int32_t p) -> int64_t { return WaitForPeekFixed(p, 5, bytes, bytes, 0, 1); }},
      {"WaitForDataSetString", -1,
       [](int32_t p) -> int64_t { return WaitForDataSetString(p, bytes, 1); }},
      {"WaitForDataClearStrings", -1,
       [](int32_t p) -> int64_t { return WaitForDataClearStrings(p); }},
      {"WaitForData", -1, [](int32_t p) -> int64_t { return WaitForData(p, 5); }},
      {"WaitForDataPeek", -1, [](int32_t p) -> int64_t { return WaitForDataPeek(p, 5); }},
      {"ModemModifyString", -1, [](int32_t p) -> int64_t { return ModemModifyString(p, 0, "AT"); }},
      {"ModemGetString", 0,
       [](int32_t p) -> int64_t { return ModemGetString(p, 0) == nullptr ? 0 : 1; }},
      {"ModemModifyValue", -1, [](int32_t p) -> int64_t { return ModemModifyValue(p, 0, 1); }},
      {"ModemGetValue", -1, [](int32_t p) -> int64_t { return ModemGetValue(p, 0); }},
      {"ModemSendCommand", -1, [](int32_t p) -> int64_t { return ModemSendCommand(p, "Z"); }},
      {"ModemAttention", -1, [](int32_t p) -> int64_t { return ModemAttention(p); }},
      {"ModemCommandState", -1, [](int32_t p) -> int64_t { return ModemCommandState(p); }},
      {"GetNumber", -1, [](int32_t p) -> int64_t { return GetNumber(p, 8, text); }},
      {"Dial", -1, [](int32_t p) -> int64_t { return Dial(p, 1, "1"); }},
      {"ModemConnect", -1, [](int32_t p) -> int64_t { return ModemConnect(p); }},
      {"ModemGetCarrierSpeed", -1, [](int32_t p) -> int64_t { return ModemGetCarrierSpeed(p); }},
      {"ModemGetConnectSpeed", -1, [](int32_t p) -> int64_t { return ModemGetConnectSpeed(p); }},
      {"ModemHangup", -1, [](int32_t p) -> int64_t { return ModemHangup(p); }},
      {"ModemInit", -1, [](int32_t p) -> int64_t { return ModemInit(p); }},
      {"ModemOnline", -1, [](int32_t p) -> int64_t { return ModemOnline(p); }},
      {"ModemOffHook", -1, [](int32_t p) -> int64_t { return ModemOffHook(p); }},
      {"ModemAnswerMode", -1, [](int32_t p) -> int64_t { return ModemAnswerMode(p, 2); }},
      {"ModemWaitForCall", -1,
       [](int32_t p) -> int64_t { return ModemWaitForCall(p, 1, 1, nullptr); }},
      {"ModemForceAnswer", -1, [](int32_t p) -> int64_t { return ModemForceAnswer(p); }},
      {"ModemWaitForRing", -1, [](int32_t p) -> int64_t { return ModemWaitForRing(p, 1, 5); }},
      {"ModemGetSRegister", -1, [](int32_t p) -> int64_t { return ModemGetSRegister(p, 0); }},
      {"ModemSetSRegister", -1, [](int32_t p) -> int64_t { return ModemSetSRegister(p, 0, 1); }},
      {"ModemSpeaker", -1, [](int32_t p) -> int64_t { return ModemSpeaker(p, 1); }},
      {"ModemVolume", -1, [](int32_t p) -> int64_t { return ModemVolume(p, 1); }},
  };
  // 0xFFFF is the largest 16-bit value, and 0x10000 the first number above it, with low 16 bits of
  // 0. An id cut to 16 bits anywhere would turn the last of the hexadecimal ones into the open
  // port and give a different result.
  for (int32_t port : {INT32_MIN, -2, SIROLO_MAX_PORTS, 0xFFFF, 0x10000, 0x10003, INT32_MAX}) {
    SCOPED_TRACE(port);
    for (const Call& c : calls) EXPECT_EQ(c.call(port), c.expected) << c.name;
  }
  // Many of the calls above ask for a wait of 5. The clock still stands at 0, so the id was
  // refused before any waiting began.
  EXPECT_EQ(NowTicks(), 0) << "nothing waited";
}

// ---- Buffer queries ------------------------------------------------------------------------

TEST_F(PortTest, RightAfterOpeningTheBuffersAreEmptyAndAsLargeAsAsked) {
  struct Sizes {
    uint32_t receive, transmit;
  };
  // The pairs differ in both directions, so swapped sizes would show, and they go down to one byte
  // and to none.
  for (Sizes s : {Sizes{256, 256}, Sizes{10, 300}, Sizes{1, 1}, Sizes{0, 0}, Sizes{4096, 7}}) {
    SCOPED_TRACE(testing::Message() << s.receive << "/" << s.transmit);
    Open("sim:line", s.receive, s.transmit);
    EXPECT_EQ(ReceiveBufferSize(kPort), static_cast<int32_t>(s.receive));
    EXPECT_EQ(TransmitBufferSize(kPort), static_cast<int32_t>(s.transmit));
    EXPECT_EQ(BytesInReceiveBuffer(kPort), 0);
    EXPECT_EQ(BytesInTransmitBuffer(kPort), 0);
    // With size 0 a buffer is empty and without space at the same time; neither answer may be
    // derived from the other.
    EXPECT_EQ(SpaceInReceiveBuffer(kPort), static_cast<int32_t>(s.receive));
    EXPECT_EQ(SpaceInTransmitBuffer(kPort), static_cast<int32_t>(s.transmit));
    EXPECT_EQ(IsReceiveBufferEmpty(kPort), 1);
    EXPECT_EQ(IsTransmitBufferEmpty(kPort), 1);
    // Each round has to close the port, since InitializePort refuses one that is already open.
    ASSERT_EQ(0, UnInitializePort(kPort));
  }
}

TEST_F(PortTest, ReceiveQueriesFollowWhatArrives) {
  Open("sim:line", 16, 16);
  Send("hello");
  EXPECT_EQ(BytesInReceiveBuffer(kPort), 5);
  EXPECT_EQ(SpaceInReceiveBuffer(kPort), 11);
  EXPECT_EQ(IsReceiveBufferEmpty(kPort), 0);
  // Exactly the 11 bytes that still fit, so the buffer is filled to its last place.
  Send(std::string(11, 'x'));
  EXPECT_EQ(BytesInReceiveBuffer(kPort), 16);
  EXPECT_EQ(SpaceInReceiveBuffer(kPort), 0) << "a full buffer has no space";
  // These four bytes find no room and are dropped. The count has to stay at 16 instead of growing
  // to 20, and the space must not go below 0.
  Send("lost");
  EXPECT_EQ(BytesInReceiveBuffer(kPort), 16);
  EXPECT_EQ(SpaceInReceiveBuffer(kPort), 0);
}

TEST_F(PortTest, TransmitQueriesFollowWhatIsQueued) {
  Open("sim:line", 16, 16);
  // Without the hold, bytes could leave between queueing and counting, and the numbers below would
  // depend on the line's speed.
  HoldTransmit();
  Queue(6);
  EXPECT_EQ(BytesInTransmitBuffer(kPort), 6);
  EXPECT_EQ(SpaceInTransmitBuffer(kPort), 10);
  EXPECT_EQ(IsTransmitBufferEmpty(kPort), 0);
  Queue(10);
  EXPECT_EQ(SpaceInTransmitBuffer(kPort), 0);
  // Once the far end lets the line go, it drains at the line's speed and the counts follow.
  ASSERT_EQ(0, SiroloSimSetModemLines(kPort, SIRO_MSR_CTS, SIRO_MSR_CTS, 0));
  // One second on the driver's clock, which counts microseconds; enough for all 16 bytes to go
  // out.
  ASSERT_EQ(0, SiroloClockAdvance(1'000'000));
  EXPECT_EQ(BytesInTransmitBuffer(kPort), 0);
  EXPECT_EQ(SpaceInTransmitBuffer(kPort), 16);
  EXPECT_EQ(IsTransmitBufferEmpty(kPort), 1);
  EXPECT_EQ(Sent().size(), 16u);
}

TEST_F(PortTest, BothTransmitSpaceQueriesAgreeInEveryState) {
  // Compares the two functions with each other only. Their actual values are checked by the tests
  // above.
  auto agree = [](const char* state) {
    SCOPED_TRACE(state);
    EXPECT_EQ(SpaceTransmitBuffer(kPort), SpaceInTransmitBuffer(kPort));
  };
  // Both are expected to give -1 here, not 0.
  agree("not open");
  // A transmit size of 8 is filled exactly by the 3 and 5 bytes queued below, with a different
  // receive size to expose a query that reads the wrong buffer.
  Open("sim:line", 16, 8);
  agree("empty");
  HoldTransmit();
  Queue(3);
  agree("partly full");
  Queue(5);
  agree("full");
  ASSERT_EQ(0, FlushTransmitBuffer(kPort));
  agree("flushed");
}

TEST_F(PortTest, FlushesEmptyTheirOwnBufferOnly) {
  Open("sim:line", 16, 16);
  HoldTransmit();
  Send("abcde");
  Queue(4);
  ASSERT_EQ(0, FlushReceiveBuffer(kPort));
  EXPECT_EQ(BytesInReceiveBuffer(kPort), 0);
  EXPECT_EQ(SpaceInReceiveBuffer(kPort), 16);
  // The four held bytes survive the flush of the other direction; the second half of the test
  // checks the same the other way round.
  EXPECT_EQ(BytesInTransmitBuffer(kPort), 4);

  Send("fg");
  ASSERT_EQ(0, FlushTransmitBuffer(kPort));
  EXPECT_EQ(BytesInTransmitBuffer(kPort), 0);
  EXPECT_EQ(BytesInReceiveBuffer(kPort), 2);
  // Flushed bytes never leave.
  ASSERT_EQ(0, SiroloSimSetModemLines(kPort, SIRO_MSR_CTS, SIRO_MSR_CTS, 0));
  ASSERT_EQ(0, SiroloClockAdvance(1'000'000));
  EXPECT_EQ(Sent(), "");
  // Flushing an empty buffer succeeds.
  EXPECT_EQ(0, FlushReceiveBuffer(kPort));
  // The call before this one still found "fg" in the buffer; this one is the first to find it
  // empty.
  EXPECT_EQ(0, FlushReceiveBuffer(kPort));
  EXPECT_EQ(0, FlushTransmitBuffer(kPort));
}

TEST_F(PortTest, AFlushTheDriverRefusesGivesMinusOneAndKeepsTheBytes) {
  Open("sim:line", 16, 16);
  HoldTransmit();
  Send("abc");
  Queue(2);
  // The count of 2 covers both flushes below, since they use the same driver operation. Its code
  // 4321 does not reach the caller: these functions report a refusal as plain -1, unlike
  // InitializePort, which passes codes on.
  ASSERT_EQ(0, SiroloFailNext(kPort, SIROLO_OP_FLUSH_BUFFER, 2, 4321));
  EXPECT_EQ(-1, FlushReceiveBuffer(kPort));
  EXPECT_EQ(-1, FlushTransmitBuffer(kPort));
  EXPECT_EQ(BytesInReceiveBuffer(kPort), 3);
  EXPECT_EQ(BytesInTransmitBuffer(kPort), 2);
}

// ---- InitializePort ------------------------------------------------------------------------

TEST_F(PortTest, InitializePortFillsTheConfiguration) {
  // Maps the device without opening the port, because the arguments of the opening are themselves
  // under test.
  Map();
  // The upper bits are filled on purpose so that a missing cut shows: 0x12345678 must be stored as
  // 0x5678, and the device number's 0x100 must vanish. Different sizes and parameters also reveal
  // any that are swapped.
  ASSERT_EQ(0, InitializePort(kPort, 0x100 | kDevice, 0x12345678, static_cast<int32_t>(0xABCD1234),
                              static_cast<int32_t>(0x0009FFFF), 0x7777ABCD, 100, 50, 0x41));
  PortControlBlock c = ConfigOf(kPort);
  EXPECT_EQ(c.driver_param1, 0x5678u) << "low 16 bits, zero-extended";
  EXPECT_EQ(c.driver_param2, 0x1234u);
  // The speed and the characteristics are not among the arguments; these are the values with which
  // an opening starts.
  EXPECT_EQ(c.speed_code, 7);
  EXPECT_EQ(c.characteristic1, 0u);
  EXPECT_EQ(c.characteristic2, 3u);
  EXPECT_EQ(c.characteristic3, 0u);
  EXPECT_EQ(c.break_word, 0u);
  EXPECT_EQ(c.characteristic4, 4u);
  EXPECT_EQ(c.byte22, 0u);
  EXPECT_EQ(c.byte23, 0u);
  // A quarter and a half of the receive size of 100. That the second equals the transmit size is
  // chance; a later test varies the receive size alone.
  EXPECT_EQ(c.flow_threshold1, 25u);
  EXPECT_EQ(c.flow_threshold2, 50u);
  EXPECT_NE(c.receive_buffer, nullptr);
  // The record keeps two pointers to each buffer, and both begin at the same address.
  EXPECT_EQ(c.receive_buffer2, c.receive_buffer);
  EXPECT_EQ(c.receive_size, 100u);
  EXPECT_EQ(c.transmit_size, 50u);
  EXPECT_EQ(c.device_index, kDevice) << "low 8 bits of the device";
  EXPECT_EQ(c.driver_param4, 0xABCDu) << "low 16 bits, zero-extended";
  EXPECT_EQ(c.driver_param3, 0xFFFFu);
  EXPECT_NE(c.state & SIRO_STATE_OPEN, 0u);
  EXPECT_EQ(c.options, 0x43u) << "options are stored with bit 1 set";
  EXPECT_NE(c.transmit_buffer, nullptr);
  EXPECT_NE(c.transmit_buffer, c.receive_buffer);
  EXPECT_EQ(c.transmit_buffer2, c.transmit_buffer);
  EXPECT_EQ(c.byte152, 0u);
  EXPECT_EQ(c.byte153, 0u);
  EXPECT_EQ(c.flow_char1, 0x11u) << "left as the driver gives it";
  EXPECT_EQ(c.flow_char2, 0x13u);
  // The copy made by ConfigOf and the driver's live record lead to the same extension.
  EXPECT_EQ(c.extension, SiroGetPcb(kPort)->extension);
  EXPECT_NE(c.extension, nullptr);
}

TEST_F(PortTest, NegativeDriverParametersAreCutToSixteenBits) {
  Map();
  ASSERT_EQ(0, InitializePort(kPort, kDevice, -1, -1, -1, -1, 8, 8, 0));
  PortControlBlock c = ConfigOf(kPort);
  // -1 has every bit set, so a value that was sign-extended instead of cut would come back as
  // 0xFFFFFFFF.
  EXPECT_EQ(c.driver_param1, 0xFFFFu);
  EXPECT_EQ(c.driver_param2, 0xFFFFu);
  EXPECT_EQ(c.driver_param3, 0xFFFFu);
  EXPECT_EQ(c.driver_param4, 0xFFFFu);
}

TEST_F(PortTest, OptionsAreStoredWithBitOneSet) {
  Map();
  struct Case {
    int32_t options;
    uint32_t stored;
  };
  // The bit is added and nothing else is changed: 1 becomes 3, 2 stays 2, and 0x100 becomes 0x102,
  // which shows that bits above the lowest byte are kept.
  for (Case c : {Case{0, 2}, Case{2, 2}, Case{1, 3}, Case{-1, 0xFFFFFFFFu}, Case{0x100, 0x102}}) {
    SCOPED_TRACE(c.options);
    ASSERT_EQ(0, InitializePort(kPort, kDevice, 0, 0, 0, 0, 8, 8, c.options));
    EXPECT_EQ(ConfigOf(kPort).options, c.stored);
    ASSERT_EQ(0, UnInitializePort(kPort));
  }
}

TEST_F(PortTest, FlowThresholdsAreAQuarterAndAHalfOfTheReceiveSize) {
  Map();
  struct Case {
    uint32_t receive;
    uint32_t first, second;
  };
  // Both divisions drop the remainder: 10 gives 2 and 5, 7 gives 1 and 3. Sizes 0 and 1 give 0 for
  // both thresholds.
  for (Case c : {Case{10, 2, 5}, Case{0, 0, 0}, Case{1, 0, 0}, Case{3, 0, 1}, Case{7, 1, 3},
                 Case{4096, 1024, 2048}}) {
    SCOPED_TRACE(c.receive);
    ASSERT_EQ(0, InitializePort(kPort, kDevice, 0, 0, 0, 0, c.receive, 8, 0));
    PortControlBlock config = ConfigOf(kPort);
    EXPECT_EQ(config.flow_threshold1, c.first);
    EXPECT_EQ(config.flow_threshold2, c.second);
    ASSERT_EQ(0, UnInitializePort(kPort));
  }
}

TEST_F(PortTest, InitializePortSetsTheExtensionDefaults) {
  Open();
  PortExtension* ext = Extension();
  EXPECT_EQ(ext->pace_time, 0);
  EXPECT_EQ(ext->timeout, 0);
  EXPECT_EQ(ext->timeout_function, nullptr);
  EXPECT_EQ(ext->reserved_256, 0u);
  EXPECT_EQ(ext->flags, 0u);
  EXPECT_NE(ext->profile, nullptr);
  EXPECT_EQ(ext->carrier_speed, 0);
  EXPECT_EQ(ext->connect_speed, 0);
  EXPECT_NE(ext->reserved_176, 0u) << "the opening's serial number";
  EXPECT_EQ(ext->reserved_180, 0u);
  EXPECT_EQ(ext->data_stream_function, nullptr);
  // The count includes the closing zero, which is why the comparison below covers three bytes.
  EXPECT_EQ(ext->terminator_count, 3);
  ASSERT_NE(ext->terminators, nullptr);
  EXPECT_EQ(std::memcmp(ext->terminators, "\r\n", 3), 0) << "CR, LF and the zero after them";
  // Both slots start at 0, so closing finds nothing in them to release unless something was stored
  // there meanwhile.
  EXPECT_EQ(LowGetUserSlot(kPort, 1), 0);
  EXPECT_EQ(LowGetUserSlot(kPort, 2), 0);
}

// Its address is what matters: a function pointer other than null that the next opening has to
// replace.
int32_t SIRO_CALL AnyTimeout(int32_t) { return 1; }

TEST_F(PortTest, EveryOpeningStartsFromFreshDefaults) {
  Open();
  PortExtension* ext = Extension();
  // Every value set from here on differs from its default, so a field that a new opening forgets
  // to reset will show.
  ext->pace_time = 3;
  ext->timeout = 99;
  ext->timeout_function = &AnyTimeout;
  ext->carrier_speed = 9600;
  ext->connect_speed = 14400;
  ext->terminator_count = 1;
  // The field is a plain integer; the atomic reference sets both bits in one step without losing a
  // change made to other bits at the same moment.
  std::atomic_ref<uint32_t>(ext->flags).fetch_or(SIRO_FLAG_NO_PUMP | SIRO_FLAG_BREAK);
  // Copied before the close, because ext must not be followed once the port is closed.
  const uint32_t serial = ext->reserved_176;
  ASSERT_EQ(0, UnInitializePort(kPort));
  EXPECT_EQ(1, IsPortAvailable(kPort));

  ASSERT_EQ(0, InitializePort(kPort, kDevice, 0, 0, 0, 0, 64, 64, 0));
  ext = Extension();
  EXPECT_NE(ext->reserved_176, serial) << "each opening has a serial number of its own";
  EXPECT_NE(ext->reserved_176, 0u);
  EXPECT_EQ(ext->pace_time, 0);
  EXPECT_EQ(ext->timeout, 0);
  EXPECT_EQ(ext->timeout_function, nullptr);
  EXPECT_EQ(ext->carrier_speed, 0);
  EXPECT_EQ(ext->connect_speed, 0);
  EXPECT_EQ(ext->terminator_count, 3);
  EXPECT_EQ(ext->flags, 0u);
  EXPECT_EQ(ReceiveBufferSize(kPort), 64);
}

TEST_F(PortTest, InitializePortOnAnOpenPortGivesTwoAndChangesNothing) {
  Open("sim:line", 32, 16);
  // The timeout, a profile string and two received bytes are changed before the second call. Each
  // lives in a different place, so even a partial new start would be noticed.
  Extension()->timeout = 77;
  ASSERT_EQ(0, ModemModifyString(kPort, SIRO_MODEM_COMMAND_PREFIX, "at"));
  Send("xy");
  const PortControlBlock before = ConfigOf(kPort);
  ModemProfile* profile = Extension()->profile;
  // A buffer that was allocated before the refusal and then forgotten would raise this count.
  const int64_t blocks = LiveBlocks();

  // Sizes, driver parameters and options all differ from the ones in use, so storing any of them
  // would change the record.
  EXPECT_EQ(SIRO_WRONG_STATE, InitializePort(kPort, kDevice, 1, 2, 3, 4, 999, 999, 5));
  const PortControlBlock after = ConfigOf(kPort);
  // Comparing the two copies whole also covers the fields that have no check of their own.
  EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
  EXPECT_EQ(Extension()->timeout, 77);
  EXPECT_EQ(Extension()->profile, profile);
  EXPECT_STREQ(ModemGetString(kPort, SIRO_MODEM_COMMAND_PREFIX), "at");
  EXPECT_EQ(BytesInReceiveBuffer(kPort), 2);
  EXPECT_EQ(LiveBlocks(), blocks);
}

TEST_F(PortTest, ProfileDelaysAreTheirMillisecondsInTicksOfTheResolution) {
  Map();
  struct Case {
    int32_t resolution;
    int32_t ticks[8];
  };
  // The row for resolution 1 shows the delays in milliseconds; the other rows are those numbers
  // divided by the resolution. 29700 / 7 gives 4242 and 55 / 7 gives 7. A delay shorter than one
  // tick becomes 0, as 1980 does at 2000.
  const Case cases[] = {
      {55, {1, 2, 36, 540, 36, 36, 18, 180}},
      {10, {5, 11, 198, 2970, 198, 198, 99, 990}},
      {1, {55, 110, 1980, 29700, 1980, 1980, 990, 9900}},
      {7, {7, 15, 282, 4242, 282, 282, 141, 1414}},  // remainders dropped
      {2000, {0, 0, 0, 14, 0, 0, 0, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.resolution);
    // Set before the opening, so each row reads the values of a port opened under that resolution.
    ASSERT_EQ(0, LowSetTimerResolution(c.resolution));
    ASSERT_EQ(0, InitializePort(kPort, kDevice, 0, 0, 0, 0, 8, 8, 0));
    for (int32_t i = 0; i < 8; ++i) EXPECT_EQ(ModemGetValue(kPort, i), c.ticks[i]) << i;
    ASSERT_EQ(0, UnInitializePort(kPort));
  }
}

// The n-th allocation of an opening: 1 the receive buffer, 2 the transmit buffer, 3 the profile.
TEST_F(PortTest, MemoryRunningOutAtAnyBlockGivesTwentyEightWithNothingLeft) {
  Map();
  // The further the opening gets, the more it has to undo: at 1 no buffer exists yet, at 3 both
  // buffers must be released again.
  for (int64_t nth : {1, 2, 3}) {
    SCOPED_TRACE(nth);
    const int64_t blocks = LiveBlocks();
    FailAllocation(nth);
    EXPECT_EQ(SIRO_NO_MEMORY, InitializePort(kPort, kDevice, 0, 0, 0, 0, 64, 64, 0));
    // Compared with the count taken in the same round, so a leak is pinned to the allocation that
    // failed.
    EXPECT_EQ(LiveBlocks(), blocks);
    EXPECT_EQ(1, IsPortAvailable(kPort));
    EXPECT_EQ(SiroloSimPending(kPort), -1) << "the line stayed open";
  }
  // 0 switches the failure off. The opening that follows shows that three failed attempts left
  // nothing behind that blocks the port.
  FailAllocation(0);
  EXPECT_EQ(0, InitializePort(kPort, kDevice, 0, 0, 0, 0, 64, 64, 0)) << "nothing stuck";
}

TEST_F(PortTest, ASizeWhoseBlockCannotBeCountedIsMemoryThatCannotBeHad) {
  Map();
  const int64_t blocks = LiveBlocks();
  // The largest 32-bit size leaves no room for any addition: one more byte, counted in 32 bits,
  // would wrap to 0 and ask for a tiny block.
  EXPECT_EQ(SIRO_NO_MEMORY, InitializePort(kPort, kDevice, 0, 0, 0, 0, 0xFFFFFFFFu, 8, 0));
  // Here the receive buffer of 8 bytes has already been allocated when the transmit size fails, so
  // it must be given back.
  EXPECT_EQ(SIRO_NO_MEMORY, InitializePort(kPort, kDevice, 0, 0, 0, 0, 8, 0xFFFFFFFFu, 0));
  EXPECT_EQ(LiveBlocks(), blocks);
  EXPECT_EQ(1, IsPortAvailable(kPort));
}

TEST_F(PortTest, DriverCodesComeBackUnchangedWithNothingLeft) {
  Map();
  struct Case {
    const char* what;
    int32_t op;
    int32_t after;  // calls of op that succeed first
  };
  // InitializePort reads the configuration twice, before changing it and again after opening. The
  // last row lets the first read pass and fails the second, when there is already an open port to
  // close as well as memory to release.
  const Case cases[] = {
      {"the configuration cannot be read", SIROLO_OP_GET_PORT_CONFIG, 0},
      {"the driver refuses the configuration", SIROLO_OP_SET_PORT_CONFIG, 0},
      {"the record cannot be read after opening", SIROLO_OP_GET_PORT_CONFIG, 1},
  };
  // Every case gets a code of its own, 4001 to 4003, so one left over from an earlier case cannot
  // pass for the right one.
  int32_t code = 4000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int64_t blocks = LiveBlocks();
    ASSERT_EQ(0, SiroloFailLater(kPort, c.op, c.after, 1, ++code));
    EXPECT_EQ(InitializePort(kPort, kDevice, 0, 0, 0, 0, 64, 64, 0), code);
    EXPECT_EQ(LiveBlocks(), blocks);
    EXPECT_EQ(1, IsPortAvailable(kPort));
    // Removes a failure that may still be waiting, so that it cannot strike in the next case.
    SiroloFailClear();
  }
}

TEST_F(PortTest, ADeviceThatCannotBeOpenedFailsWithTheDriversOwnCode) {
  Map(MissingDevice().c_str());
  const int64_t blocks = LiveBlocks();
  int32_t code = InitializePort(kPort, kDevice, 0, 0, 0, 0, 64, 64, 0);
  // The exact code depends on the system, so the test rules out success and the library's own two
  // codes instead of naming a number.
  EXPECT_NE(code, 0);
  EXPECT_NE(code, SIRO_WRONG_STATE);
  EXPECT_NE(code, SIRO_NO_MEMORY);
  // -12345 stands for a code the driver does not know. A text that differs from its text shows
  // that the returned code is one the driver can describe.
  EXPECT_STRNE(SiroloErrorText(code), SiroloErrorText(-12345)) << "a code without a text";
  EXPECT_EQ(LiveBlocks(), blocks);
  EXPECT_EQ(1, IsPortAvailable(kPort));
}

// When the driver also refuses to close the port it just opened, the buffers stay with the open
// port rather than be released under the driver; UnInitializePort releases them later.
TEST_F(PortTest, AFailedOpeningThatCannotBeUndoneLeavesThePortToUnInitializePort) {
  Map();
  // 0 is no driver operation here; it selects the other way to fail, the third allocation, which
  // is the profile.
  for (int32_t op : {SIROLO_OP_GET_PORT_CONFIG, 0}) {
    SCOPED_TRACE(op);
    if (op != 0) {
      // Lets the first read of the configuration succeed and fails the second, which comes after
      // the port has been opened.
      ASSERT_EQ(0, SiroloFailLater(kPort, op, 1, 1, 4100));
    } else {
      FailAllocation(3);
    }
    // Refuses the close with which InitializePort would undo the opening, so the port remains open
    // although the call failed.
    ASSERT_EQ(0, SiroloFailNext(kPort, SIROLO_OP_CLOSE_PORT, 1, 4101));
    EXPECT_NE(0, InitializePort(kPort, kDevice, 0, 0, 0, 0, 64, 64, 0));
    // Both kinds of failure are switched off before the checks, so that the close at the end can
    // succeed.
    SiroloFailClear();
    FailAllocation(0);
    ASSERT_EQ(0, IsPortAvailable(kPort));
    // The port is open but has no profile in either case, so functions that read it must cope with
    // a null pointer.
    EXPECT_EQ(ModemGetString(kPort, 0), nullptr) << "no profile";
    EXPECT_EQ(0, UnInitializePort(kPort));
  }
}

// ---- UnInitializePort ----------------------------------------------------------------------

TEST_F(PortTest, UnInitializePortOfAPortThatIsNotOpenGivesTwo) {
  EXPECT_EQ(SIRO_WRONG_STATE, UnInitializePort(kPort));
  EXPECT_EQ(SIRO_WRONG_STATE, CloseComPort(kPort)) << "positive, unlike OpenComPort";
  Open();
  EXPECT_EQ(0, UnInitializePort(kPort));
  EXPECT_EQ(SIRO_WRONG_STATE, UnInitializePort(kPort));
  EXPECT_EQ(1, IsPortAvailable(kPort));
  EXPECT_EQ(SiroloErrorText(0), std::string("no error"));
}

TEST_F(PortTest, UnInitializePortReturnsTheCodeOfAnUnreadableConfiguration) {
  Open();
  // UnInitializePort has to read the configuration before it closes anything. When that fails it
  // stops there: the port stays open, no block is released and the driver's code is returned.
  ASSERT_EQ(0, SiroloFailNext(kPort, SIROLO_OP_GET_PORT_CONFIG, 1, 4200));
  const int64_t blocks = LiveBlocks();
  EXPECT_EQ(4200, UnInitializePort(kPort));
  EXPECT_EQ(0, IsPortAvailable(kPort));
  EXPECT_EQ(LiveBlocks(), blocks);
}

// Blocks that the user slots hold at close: slot 1 any block, slot 2 the registered strings.
struct SlotBlocks {
  void* slot1 = nullptr;
  // Released together with the block its lengths field points to, when there is one.
  DataStringList* list = nullptr;
};

// Fills both slots of an open port and returns the addresses for later comparison. From then on
// the blocks belong to the port, whose close releases them. It adds two live blocks, or three with
// the packed one.
SlotBlocks FillSlots(int32_t port, bool with_packed_block) {
  SlotBlocks b;
  b.slot1 = AllocateZeroedBlock(40);
  // Zeroed memory means a count of 0 and null lengths, so without the packed block the release
  // also has to deal with a list that is empty.
  b.list = static_cast<DataStringList*>(AllocateZeroedBlock(sizeof(DataStringList)));
  if (with_packed_block) {
    b.list->count = 1;
    b.list->lengths = static_cast<int32_t*>(AllocateZeroedBlock(64));
  }
  // The slots hold integers, so the pointers are stored as intptr_t and cast back by whoever reads
  // them.
  EXPECT_EQ(0, LowSetUserSlot(port, 1, reinterpret_cast<intptr_t>(b.slot1)));
  EXPECT_EQ(0, LowSetUserSlot(port, 2, reinterpret_cast<intptr_t>(b.list)));
  return b;
}

TEST_F(PortTest, UnInitializePortReleasesWhatTheUserSlotsHold) {
  for (bool packed : {true, false}) {
    SCOPED_TRACE(packed);
    Open();
    const int64_t blocks = LiveBlocks();
    FillSlots(kPort, packed);
    ASSERT_EQ(LiveBlocks(), blocks + (packed ? 3 : 2));
    ASSERT_EQ(0, UnInitializePort(kPort));
    // The starting count was taken with the port open, so it already included the profile and both
    // buffers. Ending 3 below it means that those and everything added through the slots are gone.
    EXPECT_EQ(LiveBlocks(), blocks - 3) << "slots, profile and both buffers released";
  }
}

TEST_F(PortTest, ASlotValueThatIsNoBlockIsLeftAlone) {
  Open();
  // The address of a local variable: not zero, yet not a block from the library's allocator. The
  // close must recognise this and still succeed.
  int not_a_block = 0;
  ASSERT_EQ(0, LowSetUserSlot(kPort, 1, reinterpret_cast<intptr_t>(&not_a_block)));
  EXPECT_EQ(0, UnInitializePort(kPort));
}

TEST_F(PortTest, ARefusedCloseLeavesTheOpenPortUsableWithItsProfile) {
  Open("sim:line", 32, 32);
  const int64_t blocks = LiveBlocks();
  SlotBlocks slots = FillSlots(kPort, true);
  // The refusal applies to the next close only. That nothing is missing afterwards shows the order
  // UnInitializePort must keep: the driver closes the port first, and blocks are released once
  // that has worked.
  ASSERT_EQ(0, SiroloFailNext(kPort, SIROLO_OP_CLOSE_PORT, 1, 4300));
  EXPECT_EQ(4300, UnInitializePort(kPort));

  EXPECT_EQ(0, IsPortAvailable(kPort));
  EXPECT_EQ(LiveBlocks(), blocks + 3) << "nothing released, the slots' blocks included";
  // The slots still hold their old values, so a later close can find and release the same blocks.
  EXPECT_EQ(LowGetUserSlot(kPort, 1), reinterpret_cast<intptr_t>(slots.slot1));
  EXPECT_EQ(LowGetUserSlot(kPort, 2), reinterpret_cast<intptr_t>(slots.list));
  EXPECT_STREQ(ModemGetString(kPort, SIRO_MODEM_POSITIVE_REPLY), "OK");
  // The port is really in use still, not just marked as open: new bytes arrive in the same buffer.
  Send("still");
  EXPECT_EQ(BytesInReceiveBuffer(kPort), 5);
  EXPECT_EQ(ReceiveBufferSize(kPort), 32);

  ASSERT_EQ(0, SiroloFailNext(kPort, SIROLO_OP_CLOSE_PORT, 1, 4301));
  EXPECT_EQ(4301, CloseComPort(kPort)) << "CloseComPort passes the code on unchanged";
  EXPECT_EQ(0, UnInitializePort(kPort));
  // The third attempt releases all six blocks: three from the opening and three from the slots.
  EXPECT_EQ(LiveBlocks(), blocks - 3);
}

// ---- OpenComPort and CloseComPort ----------------------------------------------------------

class ComPortTest : public LeakCheckedTest {
 protected:
  void SetUp() override {
    LeakCheckedTest::SetUp();
    // The devices that the tests reach: numbers 1 and 2 lead to 0 and 1, while 0 and 256 both lead
    // to 255.
    for (int32_t device : {0, 1, 255}) ASSERT_EQ(0, SiroloMapDevice(device, "sim:line"));
  }
  void TearDown() override {
    // Some tests leave port 0 open on purpose. Waiting failures are cleared first, since one of
    // them could refuse this close, and the devices are unmapped only after the port is shut.
    if (IsPortAvailable(0) == 0) {
      SiroloFailClear();
      EXPECT_EQ(0, CloseComPort(0));
    }
    for (int32_t device : {0, 1, 255}) SiroloMapDevice(device, nullptr);
    LeakCheckedTest::TearDown();
  }
};

TEST_F(ComPortTest, OpensPortZeroOnTheDeviceBeforeItsNumber) {
  struct Case {
    int32_t number;
    uint8_t device;
  };
  // The device is the number less one, cut to 8 bits, so number 0 gives -1 and thus 255.
  for (Case c : {Case{1, 0}, Case{2, 1}, Case{0, 255}}) {
    SCOPED_TRACE(c.number);
    ASSERT_EQ(0, OpenComPort(c.number, 128, 64));
    PortControlBlock config = ConfigOf(0);
    EXPECT_EQ(config.device_index, c.device);
    EXPECT_EQ(config.receive_size, 128u);
    EXPECT_EQ(config.transmit_size, 64u);
    EXPECT_EQ(config.driver_param1, 0u);
    EXPECT_EQ(config.driver_param2, 0u);
    // OpenComPort takes no driver parameters from its caller; these four are the ones it supplies
    // itself.
    EXPECT_EQ(config.driver_param3, 9u);
    EXPECT_EQ(config.driver_param4, 0u);
    EXPECT_EQ(config.options, 2u);
    EXPECT_STREQ(ModemGetString(0, SIRO_MODEM_COMMAND_PREFIX), "AT");
    ASSERT_EQ(0, CloseComPort(0));
    EXPECT_EQ(1, IsPortAvailable(0));
  }
}

// Only numbers 0 to 256 name a device; any other is refused before it is used (INT32_MIN - 1
// would overflow), with the driver's code for a bad argument, and nothing is opened.
TEST_F(ComPortTest, NumbersThatNameNoDeviceAreRefused) {
  // Cut to 8 bits, 257 and 0x10001 would both lead to device 0, which is mapped here and would
  // open. The range check must therefore come before the cut.
  for (int32_t number : {INT32_MIN, -1, 257, 0x10001, INT32_MAX}) {
    SCOPED_TRACE(number);
    EXPECT_EQ(-SIROLO_E_ARGUMENT, OpenComPort(number, 64, 64));
    EXPECT_EQ(1, IsPortAvailable(0));
  }
  // The highest number allowed, to show that the limit itself is still accepted. TearDown closes
  // the port.
  ASSERT_EQ(0, OpenComPort(256, 64, 64));
  EXPECT_EQ(ConfigOf(0).device_index, 255u);
}

TEST_F(ComPortTest, FailuresComeBackNegated) {
  // The second allocation is the transmit buffer, so the receive buffer already exists and must be
  // released.
  FailAllocation(2);
  EXPECT_EQ(-SIRO_NO_MEMORY, OpenComPort(1, 64, 64));
  ASSERT_EQ(0, SiroloFailNext(0, SIROLO_OP_SET_PORT_CONFIG, 1, 4400));
  EXPECT_EQ(-4400, OpenComPort(1, 64, 64));
  // Device 1 now points to something that cannot be opened, and number 2 is the one that leads to
  // it.
  ASSERT_EQ(0, SiroloMapDevice(1, MissingDevice().c_str()));
  int32_t code = OpenComPort(2, 64, 64);
  // The code comes from the system, so only its sign is checked, and that it is neither of the
  // library's own two.
  EXPECT_LT(code, 0);
  EXPECT_NE(code, -SIRO_WRONG_STATE);
  EXPECT_NE(code, -SIRO_NO_MEMORY);
  EXPECT_EQ(1, IsPortAvailable(0));
}

// With port 0 open and nobody to close it, OpenComPort gives up after at most two seconds of the
// driver's clock, in whole ticks.
TEST_F(ComPortTest, APortZeroThatStaysOpenGivesMinusTwoAfterABoundedWait) {
  struct Case {
    int32_t resolution;
    int64_t waited_us;
  };
  // The two seconds are divided into whole ticks and the remainder is dropped: 2000 / 55 gives 36
  // ticks, or 1,980,000 microseconds, and 2000 / 7 gives 285, or 1,995,000. At 3000 no whole tick
  // fits, so the call fails at once.
  for (Case c : {Case{55, 36 * 55'000}, Case{10, 2'000'000}, Case{1, 2'000'000},
                 Case{7, 285 * 7'000}, Case{3000, 0}}) {
    SCOPED_TRACE(c.resolution);
    ASSERT_EQ(0, LowSetTimerResolution(c.resolution));
    ASSERT_EQ(0, OpenComPort(1, 64, 64));
    PortControlBlock* pcb = SiroGetPcb(0);
    const int64_t start = SiroloClockNow();
    EXPECT_EQ(-SIRO_WRONG_STATE, OpenComPort(2, 32, 32));
    // Measured on the driver's clock and not in real time, which allows an exact comparison.
    EXPECT_EQ(SiroloClockNow() - start, c.waited_us);
    // The same record, device and size as before show that the waiting call did not close the port
    // and open it anew.
    EXPECT_EQ(SiroGetPcb(0), pcb);
    EXPECT_EQ(ConfigOf(0).device_index, 0u) << "the open port was left as it was";
    EXPECT_EQ(ReceiveBufferSize(0), 64);
    ASSERT_EQ(0, CloseComPort(0));
  }
}

// The far end closes port 0 one second into the wait (its wake-up runs inside the wait's timer
// check); OpenComPort then opens it at once.
void CloseWhenWoken(void*, int32_t port) { UnInitializePort(port); }

TEST_F(ComPortTest, OpenComPortWaitsForPortZeroToBeClosed) {
  ASSERT_EQ(0, OpenComPort(1, 64, 64));
  SiroloFarEnd far_end{};
  // The braces set all other members to zero, so waking is the one event this far end reacts to.
  far_end.wake = &CloseWhenWoken;
  ASSERT_EQ(0, SiroloSimSetFarEnd(0, &far_end, nullptr));
  // Due after one second, half of the time OpenComPort is willing to wait.
  ASSERT_EQ(0, SiroloSimWake(0, 1'000'000));
  const int64_t start = SiroloClockNow();
  EXPECT_EQ(0, OpenComPort(2, 32, 32));
  // The wait ends at the moment of the close, without using up the rest of the two seconds.
  EXPECT_EQ(SiroloClockNow() - start, 1'000'000);
  // Device 1 and a receive size of 32 belong to the second call; the first had device 0 and 64.
  EXPECT_EQ(ConfigOf(0).device_index, 1u);
  EXPECT_EQ(ReceiveBufferSize(0), 32);
}

// Follows one port through closed, open, closed and closed again. Both refusals are the positive
// code that UnInitializePort gives, although OpenComPort negates its failures.
TEST_F(ComPortTest, CloseComPortIsUnInitializePort) {
  EXPECT_EQ(SIRO_WRONG_STATE, CloseComPort(0));
  ASSERT_EQ(0, OpenComPort(1, 64, 64));
  EXPECT_EQ(0, CloseComPort(0));
  EXPECT_EQ(SIRO_WRONG_STATE, CloseComPort(0));
}

}  // namespace
}  // namespace siro::test
