// The C++ layer (include/siro.hpp) over simulated lines on the virtual clock: ports that close
// themselves and move, durations in ticks, errors in siro's category, pattern lists, and
// callbacks that capture. Built under C++20 and, as cpp_header_cxx17_test, under C++17.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "siro.hpp"
#include "tests/support/sim_port.h"

namespace siro::test {
namespace {

using namespace std::chrono_literals;

// Most tests open this id, and kOther serves where two ports are needed at once. TearDown closes
// just these two, so a test that used a third id would have to close it itself.
constexpr int32_t kId = 5;
// A device name of this host with nothing behind it.
#if defined(_WIN32)
constexpr const char* kAbsent = "COM250";
#else
constexpr const char* kAbsent = "/dev/siro-cpp-no-such-device";
#endif
constexpr int32_t kOther = 6;

// Tests compare NowMs() with absolute times, so each one counts on a clock that starts at 0 and on
// nothing but its own waits moving it.
class CppTest : public LeakCheckedTest {
 protected:
  void SetUp() override {
    LeakCheckedTest::SetUp();
    // With a tick of one millisecond, time-outs in ticks and times in milliseconds are the same
    // number. Tests that change the tick length need not put it back, since it is set here before
    // each test.
    SetTickLength(1ms);
  }
  void TearDown() override {
    // Runs for both ids whether or not the test left them open, so the results are ignored. Each
    // port is closed before its device mapping is taken away.
    for (int32_t id : {kId, kOther}) {
      UnInitializePort(id);
      SiroloMapDevice(id, nullptr);
    }
    LeakCheckedTest::TearDown();
  }
  // A port on a simulated line whose far end the test plays, bytes delivered at once.
  Port OpenLine(int32_t id = kId) {
    Port port;
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so
    // cannot be used in a function that returns a Port.
    EXPECT_FALSE(port.Open(id, "sim:line"));
    EXPECT_EQ(0, SiroloSimSetInstant(id, 1));
    return port;
  }
  // The delay is handed on in microseconds: 30ms becomes 30000. The size travels with the bytes,
  // so zeros inside the string are sent too.
  static void FarEndSends(int32_t id, const std::string& bytes, std::chrono::milliseconds after) {
    ASSERT_EQ(0, SiroloSimSend(id, reinterpret_cast<const uint8_t*>(bytes.data()),
                               static_cast<int32_t>(bytes.size()),
                               std::chrono::microseconds(after).count()));
  }
  // Takes up to 4096 bytes of what the port has sent. A negative result gives an empty string, so
  // a failed take shows up as a text that does not match.
  static std::string FarEndTakes(int32_t id) {
    std::string bytes(4096, '\0');
    const int32_t got = SiroloSimTake(id, reinterpret_cast<uint8_t*>(bytes.data()),
                                      static_cast<int32_t>(bytes.size()), nullptr);
    bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return bytes;
  }
  // The simulation's clock counts microseconds; the division drops any part of a millisecond.
  static int64_t NowMs() { return SiroloClockNow() / 1000; }
};

// ---- Owning a port ----------------------------------------------------------------------------

TEST_F(CppTest, APortClosesWhenItsObjectGoes) {
  {
    // The inner block ends the object's life before the last check, so it is the destructor that
    // has to free the id.
    Port port = OpenLine();
    EXPECT_TRUE(port.IsOpen());
    EXPECT_EQ(port.Id(), kId);
    EXPECT_EQ(IsPortAvailable(kId), 0);
  }
  EXPECT_EQ(IsPortAvailable(kId), 1);
}

TEST_F(CppTest, MovesHandOverThePortAndCloseWhatTheyReplace) {
  Port first = OpenLine(kId);
  Port second = OpenLine(kOther);
  Port moved(std::move(first));
  // Reading the moved-from object is intended: it must be left empty, or its destructor would
  // close a port that now belongs to another object.
  EXPECT_FALSE(first.IsOpen());
  EXPECT_EQ(moved.Id(), kId);
  EXPECT_FALSE(first.Close()) << "closing an empty object does nothing";

  moved = std::move(second);  // kId closes, kOther is held by moved now
  EXPECT_EQ(IsPortAvailable(kId), 1);
  EXPECT_EQ(IsPortAvailable(kOther), 0);
  EXPECT_EQ(moved.Id(), kOther);
  moved = std::move(moved);  // itself: nothing happens
  EXPECT_EQ(IsPortAvailable(kOther), 0);

  // After the release no object owns the port, so the test has to close it by its id.
  const int32_t id = moved.Release();
  EXPECT_FALSE(moved.IsOpen());
  EXPECT_EQ(IsPortAvailable(id), 0) << "a released port stays open for the C functions";
  EXPECT_EQ(UnInitializePort(id), 0);
}

TEST_F(CppTest, OpenFailuresAreErrorCodesWithTheDriversWords) {
  struct Case {
    const char* device;
    int32_t code;
  };
  for (const Case& c : {Case{"ttyUSB0", SIROLO_E_DEVICE_NAME},
                        Case{kAbsent, SIROLO_E_NO_DEVICE}}) {
    SCOPED_TRACE(c.device);
    Port port;
    const std::error_code ec = port.Open(kId, c.device);
    EXPECT_EQ(ec.value(), c.code);
    // Standard error categories are compared by address, so Category() has to give the same object
    // at each call.
    EXPECT_EQ(&ec.category(), &Category());
    EXPECT_STREQ(ec.category().name(), "siro");
    EXPECT_EQ(ec.message(), SiroloErrorText(c.code));
    EXPECT_FALSE(port.IsOpen());
  }
  Port port;
  // This comparison with a std::errc value goes through the category's mapping to portable
  // conditions, not through the number of the code.
  EXPECT_EQ(port.Open(kId, kAbsent), std::errc::no_such_file_or_directory);

  Port held = OpenLine(kId);
  // kOther is free here, so the refusal can only come from the object. In the next open it is the
  // reverse: the object is empty and the id is taken.
  EXPECT_EQ(held.Open(kOther, "sim:line"), Error::kWrongState) << "this object holds a port";
  Port again;
  EXPECT_EQ(again.Open(kId, "sim:line"), Error::kWrongState) << "the id is open already";
  EXPECT_FALSE(again.IsOpen());
  EXPECT_TRUE(held.IsOpen()) << "the failed open left the first port alone";
}

TEST_F(CppTest, EveryDriverCodeHasSiroloErrorTextsMessage) {
  // Walks the codes as consecutive integers, both ends included. A driver code added outside this
  // range would not be checked here.
  for (int32_t code = SIROLO_E_PORT_ID; code <= SIROLO_E_IN_USE; ++code)
    EXPECT_EQ(ErrorCode(code).message(), SiroloErrorText(code)) << code;
  EXPECT_FALSE(ErrorCode(0));
  EXPECT_EQ(std::error_code(Error::kPermission), std::errc::permission_denied);
  EXPECT_EQ(std::error_code(Error::kNoMemory), std::errc::not_enough_memory);
  // A code without a match among the tested conditions must not fall into one of them by accident.
  EXPECT_NE(std::error_code(Error::kConfig), std::errc::permission_denied);
  EXPECT_NE(ErrorCode(SIRO_WRONG_STATE).message(), SiroloErrorText(SIRO_WRONG_STATE))
      << "the library's own codes are no driver codes";
}

TEST_F(CppTest, CallsOnAnEmptyObjectSayNotOpen) {
  Port port;
  EXPECT_EQ(port.SetBaud(9600), Error::kNotOpen);
  EXPECT_EQ(port.SetTimeout(1s), Error::kNotOpen);
  EXPECT_EQ(port.Write(std::string_view("x")).error, Error::kNotOpen);
  EXPECT_EQ(port.SetDtr(true), Error::kNotOpen);
  EXPECT_EQ(port.SetTimeoutFunction([] { return true; }), Error::kNotOpen);
  EXPECT_FALSE(port.WaitFor("", {"OK"}, 1s));
  // Had any of the one-second waits above run, the virtual clock would stand at 1000 or later.
  EXPECT_EQ(NowMs(), 0) << "nothing waited";
}

// ---- Line settings ------------------------------------------------------------------------

TEST_F(CppTest, SetBaudTakesABitRate) {
  Port port = OpenLine();
  for (int32_t rate : {110, 300, 1200, 9600, 14400, 19200, 28800, 57600, 115200, 230400, 460800,
                       921600}) {
    ASSERT_FALSE(port.SetBaud(rate)) << rate;
    // Reads the code back from the port's control block and turns it into a rate again, so the
    // check does not depend on which code was chosen.
    EXPECT_EQ(SiroloBitRate(SiroGetPcb(kId)->speed_code), rate);
  }
  EXPECT_EQ(SiroGetPcb(kId)->speed_code, SIRO_SPEED_921600);
  // Zero, a negative rate, an unlisted rate and one just above 115200: a rate has to match exactly
  // and is not rounded to a neighbour.
  for (int32_t rate : {0, -9600, 12345, 115201}) {
    EXPECT_EQ(port.SetBaud(rate), Error::kConfig) << rate;
    EXPECT_EQ(SiroGetPcb(kId)->speed_code, SIRO_SPEED_921600) << "the line stays as it was";
  }
  EXPECT_EQ(SpeedCode(115200), SIRO_SPEED_115200) << "the first code of a rate";
}

TEST_F(CppTest, SetFormatKeepsTheSpeed) {
  Port port = OpenLine();
  ASSERT_FALSE(port.SetBaud(57600));
  ASSERT_FALSE(port.SetFormat({7, Parity::kEven, 2, Flow::kRtsCts, false}));
  const PortControlBlock* pcb = SiroGetPcb(kId);
  EXPECT_EQ(pcb->speed_code, SIRO_SPEED_57600);
  EXPECT_EQ(pcb->characteristic1, SIRO_PARITY_EVEN);
  EXPECT_EQ(pcb->characteristic2, SIRO_DATA_BITS_7);
  EXPECT_EQ(pcb->characteristic3, SIRO_STOP_BITS_2);
  EXPECT_EQ(pcb->characteristic4, SIRO_C4_RTS_CTS);
  // Data bits of 4 and 9 lie just outside the accepted range, and the third format asks for 3 stop
  // bits. The 7 data bits set before must survive each refusal.
  for (const Format& bad : {Format{4}, Format{9}, Format{8, Parity::kNone, 3}}) {
    EXPECT_EQ(port.SetFormat(bad), Error::kConfig);
    EXPECT_EQ(SiroGetPcb(kId)->characteristic2, SIRO_DATA_BITS_7);
  }
}

// ---- Time ---------------------------------------------------------------------------------

TEST_F(CppTest, DurationsBecomeTicksRoundedUp) {
  struct Case {
    int32_t tick_ms;
    Duration duration;
    int32_t ticks;
  };
  // At 55 ms a tick, 111 ms is just over two ticks and becomes 3, and 0.1 s is 1.8 ticks and
  // becomes 2. Negative durations, even minus infinity, become 0, and a duration too long for the
  // tick count stops at INT32_MAX.
  const Case cases[] = {
      {1, 2s, 2000},        {1, 1500us, 2},    {1, 0ms, 0},          {1, -5ms, 0},
      {55, 110ms, 2},       {55, 111ms, 3},    {55, 1ms, 1},         {55, 0.1s, 2},
      {1, std::chrono::hours::max(), INT32_MAX}, {1, Duration(-std::numeric_limits<double>::infinity()), 0},
  };
  for (const Case& c : cases) {
    SetTickLength(std::chrono::milliseconds(c.tick_ms));
    EXPECT_EQ(ToTicks(c.duration), c.ticks) << c.duration.count() << " ms at " << c.tick_ms;
  }
  SetTickLength(55ms);
  EXPECT_EQ(TickLength(), 55ms);
  EXPECT_EQ(FromTicks(3), 165ms);
}

TEST_F(CppTest, TimeoutsAreDurations) {
  Port port = OpenLine();
  ASSERT_FALSE(port.SetTimeout(250ms));
  EXPECT_EQ(GetTimeout(kId), 250);
  EXPECT_EQ(port.Timeout(), 250ms);
  // The wait runs on the virtual clock, so the 250 ms pass without real waiting and can be checked
  // exactly.
  EXPECT_FALSE(port.ReadByte()) << "nothing came";
  EXPECT_EQ(NowMs(), 250) << "the read waited the time-out, to the tick";
}

// ---- Bytes --------------------------------------------------------------------------------

TEST_F(CppTest, WritesAndReadsSpansAndStrings) {
  Port port = OpenLine();
  ASSERT_FALSE(port.SetTimeout(100ms));
  // Zeros in the middle and at the end, and 0xFF, show that the length decides what is sent and no
  // byte value ends it.
  const std::array<std::byte, 4> bytes{std::byte{0}, std::byte{0xFF}, std::byte{'a'},
                                       std::byte{0}};
  EXPECT_EQ(port.Write(Bytes(bytes)).count, 4u);
  EXPECT_EQ(port.Write(std::string_view("AT\r")).count, 3u);
  EXPECT_FALSE(port.WriteByte(std::byte{'!'}));
  // The literal is split after \xFF because the following a is a hex digit and would be read as
  // part of the escape. The 8 bytes are the 4 of the array, the 3 of the string and the single
  // one.
  EXPECT_EQ(FarEndTakes(kId), std::string("\0\xFF" "a\0AT\r!", 8));

  FarEndSends(kId, std::string("\0z\xFEOK\r\nrest", 11), 0ms);
  std::vector<std::byte> buffer(3);
  const Transfer got = port.Read(MutableBytes(buffer));
  EXPECT_EQ(got.count, 3u);
  EXPECT_FALSE(got.error);
  EXPECT_EQ(AsText(Bytes(buffer)), std::string_view("\0z\xFE", 3));
  // The three bytes read before leave "OK\r\nrest". The line comes back without its ending, and
  // the line feed does not show up at the start of the next read.
  EXPECT_EQ(port.ReadLine(), "OK");
  EXPECT_EQ(port.ReadLine(2), "re") << "cut to the length asked for";
  EXPECT_EQ(port.ReadByte(), std::byte{'s'});
  // Of "rest", two bytes went with the short line and one with ReadByte, so only the t is left.
  EXPECT_EQ(port.Waiting(), 1u);
}

// ---- Pattern waits ------------------------------------------------------------------------

TEST_F(CppTest, WaitForGivesThePatternsIndex) {
  Port port = OpenLine();
  FarEndSends(kId, "\r\nBUSY\r\n", 30ms);
  // The answer is set to arrive 30 ms from now, so the wait ends at 30. The match takes the bytes
  // up to the end of BUSY, 6 of the 8, and leaves the last line ending.
  EXPECT_EQ(port.WaitFor("ATD5\r", {"OK", "BUSY", "NO CARRIER"}, 2s), 1u);
  EXPECT_EQ(FarEndTakes(kId), "ATD5\r");
  EXPECT_EQ(NowMs(), 30);
  EXPECT_EQ(port.Waiting(), 2u) << "the bytes after the match stay";

  EXPECT_FALSE(port.WaitFor("", {"OK"}, 2s));
  EXPECT_EQ(NowMs(), 2030) << "no match: the whole limit, to the tick";

  // A list built at run time goes in as a Span, where the calls above use a braced list.
  const std::vector<std::string_view> run_time = {"X", "Y"};
  FarEndSends(kId, "..Y", 0ms);
  EXPECT_EQ(port.WaitFor("", Span<const std::string_view>(run_time), 1s), 1u);
}

TEST_F(CppTest, PeekingLeavesTheBytesAndBytePatternsHoldZeros) {
  Port port = OpenLine();
  FarEndSends(kId, std::string("ab\0cd", 5), 0ms);
  const std::array<std::byte, 2> zero_c{std::byte{0}, std::byte{'c'}};
  const std::array<std::byte, 1> d{std::byte{'d'}};
  // All five bytes are there already. The zero and c come before the d in the stream, yet d is
  // reported, because its index in the list is lower.
  EXPECT_EQ(port.WaitForPeekBytes({}, {Bytes(d), Bytes(zero_c)}, 1s), 0u)
      << "the lowest index found wins";
  EXPECT_EQ(port.Waiting(), 5u);
  EXPECT_EQ(port.WaitForPeek("", {"cd", "ab"}, 1s), 0u);
  // This wait is not a peek: it takes everything up to the end of the match, a, b, the zero and c,
  // so the d alone stays for the empty pattern below.
  EXPECT_EQ(port.WaitForBytes({}, {Bytes(zero_c)}, 1s), 0u);
  EXPECT_EQ(port.Waiting(), 1u);
  EXPECT_EQ(port.WaitForBytes({}, {Bytes()}, 1s), 0u) << "an empty pattern matches a byte";
}

// ---- Callbacks ----------------------------------------------------------------------------

TEST_F(CppTest, ATimeoutFunctionThatCapturesEndsTheWait) {
  Port port = OpenLine();
  int checks = 0;
  bool stop = false;
  // The function returns true to let the wait go on and false to end it. It captures by reference,
  // so setting stop later changes its answer without setting it again.
  ASSERT_FALSE(port.SetTimeoutFunction([&] {
    ++checks;
    return !stop;
  }));
  EXPECT_FALSE(port.WaitFor("", {"OK"}, 2s));
  EXPECT_GE(checks, 1);
  EXPECT_EQ(NowMs(), 2000) << "the function let the wait run to its limit";

  stop = true;
  checks = 0;
  EXPECT_FALSE(port.WaitFor("", {"OK"}, 2s));
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(NowMs(), 2000) << "the function ended the wait at its first check";

  ASSERT_FALSE(port.SetTimeoutFunction({}));
  // An empty function takes the callback out of the control block itself, so the driver side has
  // nothing left to call.
  EXPECT_EQ(SiroGetPcb(kId)->extension->timeout_function, nullptr);
}

TEST_F(CppTest, EachPortHasItsOwnCallbacks) {
  Port a = OpenLine(kId);
  Port b = OpenLine(kOther);
  std::string seen_a, seen_b;
  ASSERT_FALSE(a.SetDataStreamFunction([&](Bytes bytes) { seen_a += AsText(bytes); }));
  ASSERT_FALSE(b.SetDataStreamFunction([&](Bytes bytes) { seen_b += AsText(bytes); }));
  FarEndSends(kId, "from a\r", 0ms);
  FarEndSends(kOther, "from b\r", 0ms);
  // The ports are read in the opposite order to the sends, so a callback tied to the latest port
  // or the latest bytes would be caught. The callbacks see the carriage return that ReadLine
  // leaves out.
  EXPECT_EQ(b.ReadLine(), "from b");
  EXPECT_EQ(a.ReadLine(), "from a");
  EXPECT_EQ(seen_a, "from a\r");
  EXPECT_EQ(seen_b, "from b\r");

  // Reopening the id starts without the old callbacks.
  ASSERT_FALSE(a.Close());
  // seen_a must stay as it was: the object is the same, but the callbacks belong to one opening of
  // the port.
  a = OpenLine(kId);
  FarEndSends(kId, "again\r", 0ms);
  EXPECT_EQ(a.ReadLine(), "again");
  EXPECT_EQ(seen_a, "from a\r");
}

TEST_F(CppTest, ACallbackMayReplaceItselfWhileItRuns) {
  Port port = OpenLine();
  int first = 0, second = 0;
  ASSERT_FALSE(port.SetTimeoutFunction([&] {
    ++first;
    // Destroys the running function's own entry; the call holds its own reference.
    EXPECT_FALSE(port.SetTimeoutFunction([&second] {
      ++second;
      return false;
    }));
    return true;
  }));
  // The running function's true still counts for this wait, which goes to its limit. The
  // replacement is asked in the second wait, returns false there, and the clock stays at 1000.
  EXPECT_FALSE(port.WaitFor("", {"OK"}, 1s));
  EXPECT_EQ(first, 1);
  EXPECT_EQ(NowMs(), 1000);
  EXPECT_FALSE(port.WaitFor("", {"OK"}, 1s));
  EXPECT_EQ(second, 1);
  EXPECT_EQ(NowMs(), 1000) << "the new function ended the next wait at once";
}

TEST_F(CppTest, AnExceptionInACallbackComesOutOfThePortCall) {
  Port port = OpenLine();
  // The return type is written out because the body only throws: it would otherwise be deduced as
  // void, which does not fit a function returning bool.
  ASSERT_FALSE(port.SetTimeoutFunction([] () -> bool { throw std::runtime_error("stop"); }));
  EXPECT_THROW(port.WaitFor("", {"OK"}, 10s), std::runtime_error);
  EXPECT_EQ(NowMs(), 0) << "the wait ended at its first check";

  ASSERT_FALSE(port.SetTimeoutFunction({}));
  int calls = 0;
  ASSERT_FALSE(port.SetDataStreamFunction([&calls](Bytes) {
    ++calls;
    throw std::logic_error("seen");
  }));
  FarEndSends(kId, "line\r", 0ms);
  EXPECT_THROW(port.ReadLine(), std::logic_error);
  EXPECT_EQ(calls, 1);
  EXPECT_NO_THROW(port.ReadLine()) << "thrown once";
}

// One port's sending and receiving threads, on the real clock (the driver's simulation thread
// moves the line): an exception of the sender's callback is the sender's alone. The receiver's
// wait goes on to its bytes and throws nothing; the sender's next Port call throws it. The sender
// queues with the C function, so that its exception waits there while the receiver's wait runs.
TEST_F(CppTest, AnExceptionStaysWithTheThreadWhoseCallbackThrewIt) {
  SiroloClockSetVirtual(0);
  {
    Port port;
    // Not opened with OpenLine, since a line that delivers at once would keep emptying the
    // transmit buffer and the sender would never wait for room.
    ASSERT_FALSE(port.Open(kId, "sim:line", Buffers{4096, 64}));
    ASSERT_FALSE(port.SetTimeout(5s));
    // Each thread has its own copy, false until it sets it, so the one function shared by the port
    // can tell which thread is asking.
    static thread_local bool sending_thread = false;
    // These flags fix the order: the receiver is waiting, the sender's callback has thrown, the
    // far end sends, the receiver is done, and only then does the sender make its next Port call.
    std::atomic<bool> receiver_waits{false}, sender_queued{false}, received{false};
    ASSERT_FALSE(port.SetTimeoutFunction([&]() -> bool {
      if (sending_thread) throw std::runtime_error("the sender's");
      receiver_waits = true;
      return true;
    }));
    std::string got;
    bool receiver_threw = false, sender_threw = false;
    std::thread receiver([&] {
      try {
        std::array<std::byte, 4> buffer{};
        const Transfer read = port.Read(buffer);
        got = AsText(Bytes(buffer.data(), read.count));
      } catch (const std::runtime_error&) {
        receiver_threw = true;
      }
      // Set on both paths, also after an exception, or the sender would spin for ever waiting for
      // it.
      received = true;
    });
    std::thread sender([&] {
      sending_thread = true;
      while (!receiver_waits) std::this_thread::yield();
      // More than the buffer holds: the wait for room asks the function, which throws.
      const std::string data(4096, 'x');
      PutPacket(port.Id(), static_cast<int32_t>(data.size()),
                reinterpret_cast<const unsigned char*>(data.data()));
      sender_queued = true;
      while (!received) std::this_thread::yield();
      try {
        // A delay of nothing: it is here only as a Port call in which the sender's waiting
        // exception can come out.
        port.Delay(0ms);
      } catch (const std::runtime_error&) {
        sender_threw = true;
      }
    });
    while (!sender_queued) std::this_thread::yield();
    FarEndSends(kId, "ping", 0ms);
    receiver.join();
    sender.join();
    EXPECT_FALSE(receiver_threw) << "the sender's exception came out on the receiving thread";
    EXPECT_EQ(got, "ping") << "the receiver's wait ended with the sender's exception";
    EXPECT_TRUE(sender_threw);
    // The function refers to locals declared after the port, which are gone before the port is
    // closed, so it is taken out first. The flush drops what is left of the packet so that the
    // close need not wait for it.
    ASSERT_FALSE(port.SetTimeoutFunction({}));
    ASSERT_FALSE(port.FlushTransmit());
  }
  SiroloClockSetVirtual(1);
}

// A port of the id opened on another thread as soon as the close lets it keeps the callbacks it
// sets: the close clears the id's callbacks before it closes, not after.
TEST_F(CppTest, APortOpenedAsAnotherClosesKeepsItsCallbacks) {
  SiroloClockSetVirtual(0);
  // Mapped once, so that both objects can open the same device by its index in every round.
  ASSERT_EQ(0, SiroloMapDevice(kId, "sim:line"));
  for (int round = 0; round < 20; ++round) {
    Port first;
    ASSERT_FALSE(first.Open(kId, DeviceIndex{kId}));
    ASSERT_FALSE(first.SetTimeoutFunction([] { return true; }));
    std::atomic<int> calls{0};
    // Declared after the counter its callback captures, so this port closes before the counter
    // goes.
    Port second;
    std::thread opener([&] {
      while (second.Open(kId, DeviceIndex{kId})) std::this_thread::yield();
      EXPECT_FALSE(second.SetTimeoutFunction([&calls] {
        ++calls;
        return false;
      }));
    });
    // EXPECT rather than ASSERT: returning from the test here would destroy a thread not yet
    // joined, which ends the program.
    EXPECT_FALSE(first.Close());
    opener.join();
    // The callback returns false and so ends this wait early; if it had been lost, the wait would
    // run its 100 ms and the counter would stay at 0.
    EXPECT_FALSE(second.WaitFor("", {"OK"}, 100ms));
    EXPECT_GE(calls.load(), 1) << "round " << round << ": the callback set after the open was lost";
  }
  SiroloClockSetVirtual(1);
}

// ---- The modem layer ----------------------------------------------------------------------

TEST_F(CppTest, TheModemLayerOnAnEmulatedModem) {
  Port port;
  ASSERT_FALSE(port.Open(kId, "sim:modem"));
  ASSERT_FALSE(port.ModemInit());
  ASSERT_FALSE(port.SetSRegister(7, 45));
  EXPECT_EQ(port.GetSRegister(7), 45);
  ASSERT_FALSE(port.Dial("5550123"));
  EXPECT_EQ(port.ModemConnect(), Connect::kConnected);
  // Only asks that some speed is reported once the call is connected, not which one.
  EXPECT_GT(port.ConnectSpeed(), 0);
  EXPECT_FALSE(port.ModemHangup());
}

}  // namespace
}  // namespace siro::test
