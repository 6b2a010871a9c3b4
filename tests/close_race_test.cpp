// A port closed on one thread while other threads are inside its data calls: the driver's
// operations may be called from any thread, so a close must wait for the calls already inside the
// port to leave, and calls that come after it must see a port that is not open. Each opening gets
// fresh buffers, released as soon as the close returns, so that the sanitizers see any touch of a
// ring or backend that outlived its port.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "tests/support/sim_port.h"

namespace siro::test {
namespace {

constexpr int32_t kPort = 40;
constexpr int32_t kDevice = 40;
constexpr uint32_t kRingSize = 64;

// One kind of data call.
struct DataCall {
  const char* name;
  int32_t (*call)(int32_t port);
};

int32_t TakeByte(int32_t port) {
  uint8_t byte = 0;
  return LowGetByte(port, &byte);
}
int32_t TakeBlock(int32_t port) {
  uint8_t block[8];
  return LowGetBlock(port, 8, block);
}
int32_t PeekBlock(int32_t port) {
  uint8_t block[4];
  return LowPeekBlock(port, 4, block);
}
int32_t QueueByte(int32_t port) {
  const uint8_t byte = 'x';
  return LowPutByte(port, &byte);
}
int32_t QueueBlock(int32_t port) {
  const uint8_t block[16] = {};
  return LowPutBlock(port, 16, block);
}
int32_t FlushReceive(int32_t port) {
  return LowFlushBuffer(port, 0);
}
int32_t FlushTransmit(int32_t port) {
  return LowFlushBuffer(port, 1);
}
int32_t LineStatus(int32_t port) {
  uint8_t status[2];
  return LowGetLineStatus(port, status);
}

// Each ring has one consumer and one producer on the application's side, so the calls go in two
// rounds, each run over and over by a thread of its own: the receive ring's consumer and the
// transmit ring's producer.
const DataCall kReceiveSide[] = {{"take byte", &TakeByte},
                                 {"take block", &TakeBlock},
                                 {"peek", &PeekBlock},
                                 {"flush receive", &FlushReceive},
                                 {"line status", &LineStatus}};
const DataCall kTransmitSide[] = {{"queue byte", &QueueByte},
                                  {"queue block", &QueueBlock},
                                  {"flush transmit", &FlushTransmit},
                                  {"line status", &LineStatus}};

// The answers a data call may give while its port opens and closes under it.
bool IsExpectedAnswer(int32_t code) {
  static const std::set<int32_t> kExpected = {0, SIROLO_E_NOT_OPEN, SIROLO_E_EMPTY, SIROLO_E_FULL};
  return kExpected.count(code) != 0;
}

// Opens the port with rings over fresh buffers, which the caller releases after the close.
int32_t Open(std::vector<std::unique_ptr<uint8_t[]>>* buffers) {
  PortControlBlock c{};
  if (int32_t code = LowGetPortConfig(kPort, &c)) return code;
  auto receive = std::make_unique<uint8_t[]>(kRingSize + 1);
  auto transmit = std::make_unique<uint8_t[]>(kRingSize + 1);
  c.speed_code = 16;  // 921600: the simulation thread moves bytes while the calls run
  c.characteristic2 = 3;
  c.receive_buffer = c.receive_buffer2 = receive.get();
  c.transmit_buffer = c.transmit_buffer2 = transmit.get();
  c.receive_size = c.transmit_size = kRingSize;
  c.device_index = kDevice;
  int32_t code = LowSetPortConfig(kPort, &c);
  buffers->push_back(std::move(receive));
  buffers->push_back(std::move(transmit));
  return code;
}

struct LineCase {
  const char* name;
  const char* device;
  bool instant;  // what the port sends comes back inside the call that queues it
};

class CloseRaceTest : public LeakCheckedTest, public ::testing::WithParamInterface<LineCase> {
 protected:
  void SetUp() override {
    LeakCheckedTest::SetUp();
    SiroloClockSetVirtual(0);
    ASSERT_EQ(0, SiroloMapDevice(kDevice, GetParam().device));
  }
  void TearDown() override {
    LowClosePort(kPort);
    SiroloMapDevice(kDevice, nullptr);
    SiroloClockSetVirtual(1);
    LeakCheckedTest::TearDown();
  }
};

TEST_P(CloseRaceTest, CloseWaitsForTheCallsInsideAndLaterCallsSeeNoPort) {
  constexpr int kCycles = 300;
  std::atomic<bool> stop{false};
  std::atomic<int32_t> unexpected{0};
  std::atomic<int64_t> calls{0};
  std::vector<std::thread> callers;
  auto round = [&](const auto& calls_of_side) {
    while (!stop.load(std::memory_order_relaxed)) {
      for (const DataCall& c : calls_of_side) {
        int32_t code = c.call(kPort);
        if (!IsExpectedAnswer(code)) unexpected.store(code);
        calls.fetch_add(1, std::memory_order_relaxed);
      }
    }
  };
  callers.emplace_back([&] { round(kReceiveSide); });
  callers.emplace_back([&] { round(kTransmitSide); });
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    std::vector<std::unique_ptr<uint8_t[]>> buffers;
    ASSERT_EQ(0, Open(&buffers)) << "cycle " << cycle;
    if (GetParam().instant) SiroloSimSetInstant(kPort, 1);
    // Let the callers into the open port before it closes under them.
    for (int64_t seen = calls.load(); calls.load() < seen + 16;) std::this_thread::yield();
    ASSERT_EQ(0, LowClosePort(kPort)) << "cycle " << cycle;
    // After the close, every call answers "not open" and no ring is touched: the buffers go now.
    for (const DataCall& c : kReceiveSide) EXPECT_EQ(SIROLO_E_NOT_OPEN, c.call(kPort)) << c.name;
    for (const DataCall& c : kTransmitSide) EXPECT_EQ(SIROLO_E_NOT_OPEN, c.call(kPort)) << c.name;
  }
  stop.store(true);
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(0, unexpected.load()) << "a data call gave a code it should not";
}

INSTANTIATE_TEST_SUITE_P(Lines, CloseRaceTest,
                         ::testing::Values(LineCase{"Loopback", "sim:loopback", false},
                                           LineCase{"InstantLoopback", "sim:loopback", true}),
                         [](const auto& row) { return std::string(row.param.name); });

// The library's setters copy the record and hand it back, on a thread of their own, while another
// thread opens and closes the port again and again with the library's buffers, released at each
// close. A close that ends between a setter's two calls must leave the port closed (the copy
// names the released buffers) and the setter answer as for a port that is not open; the opener
// then always finds the port free. A third thread queries the port meanwhile: a query that
// looked the port up before a close reads a control block the next opening sets up.
TEST_F(LeakCheckedTest, SettersAndQueriesRacingClosesNeverOpenThePort) {
  SiroloClockSetVirtual(0);
  ASSERT_EQ(0, SiroloMapDevice(kDevice, "sim:loopback"));
  std::atomic<bool> stop{false};
  std::atomic<int32_t> unexpected{0};
  std::thread setters([&] {
    auto expect = [&](int32_t code, int32_t failure) {
      if (code != 0 && code != failure) unexpected.store(code);
    };
    while (!stop.load(std::memory_order_relaxed)) {
      // 921600 and 460800 bit/s: a close waits for the queued byte only for moments.
      expect(SetBaud(kPort, 16), SIRO_WRONG_STATE);
      expect(SetPortCharacteristics(kPort, 15, 0, 3, 0, 0), SIRO_WRONG_STATE);
      expect(SetFlowControlCharacters(kPort, 0x11, 0x13, 0, 0), SIRO_WRONG_STATE);
      expect(SetFlowControlThreshold(kPort, 8, 16), SIRO_WRONG_STATE);
    }
  });
  std::thread queries([&] {
    const auto size = static_cast<int32_t>(kRingSize);
    auto expect = [&](int32_t got, int32_t low, int32_t high) {
      if (got != -1 && (got < low || got > high)) unexpected.store(got);
    };
    while (!stop.load(std::memory_order_relaxed)) {
      expect(BytesInReceiveBuffer(kPort), 0, size);
      expect(SpaceInReceiveBuffer(kPort), 0, size);
      expect(ReceiveBufferSize(kPort), size, size);
      expect(SpaceInTransmitBuffer(kPort), 0, size);
      expect(IsBreak(kPort), 0, 1);
      expect(IsCts(kPort), 0, 1);
    }
  });
  constexpr int kCycles = 300;
  int refused = 0;  // openings that found the port open, or being opened, by a setter's copy
  int32_t refusal = 0;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    int32_t code = InitializePort(kPort, kDevice, 0, 0, 0, 0, kRingSize, kRingSize, 0);
    if (code != 0) {
      ++refused;
      refusal = code;
      // A port a copy opened has buffers of the library's, released already: the driver's own
      // close, which releases nothing.
      if (IsPortAvailable(kPort) == 0) LowClosePort(kPort);
      continue;
    }
    const uint8_t byte = 'a';
    LowPutByte(kPort, &byte);  // the loopback writes into the receive buffer meanwhile
    EXPECT_EQ(0, UnInitializePort(kPort)) << "cycle " << cycle;
  }
  stop.store(true);
  setters.join();
  queries.join();
  if (IsPortAvailable(kPort) == 0) LowClosePort(kPort);
  SiroloMapDevice(kDevice, nullptr);
  SiroloClockSetVirtual(1);
  EXPECT_EQ(0, refused) << "a setter's copy opened the port after a close (the last opening "
                        << "that found it so: " << refusal << ")";
  EXPECT_EQ(0, unexpected.load()) << "a setter or a query gave a value it should not";
}

// A far end's callback that closes the port whose call runs it could never be waited out: the
// close is refused and the port stays open, its call ending normally.
TEST_F(LeakCheckedTest, CloseFromInsideACallOnThePortIsRefused) {
  SiroloClockSetVirtual(1);
  ASSERT_EQ(0, SiroloMapDevice(kDevice, "sim:line"));
  std::vector<std::unique_ptr<uint8_t[]>> buffers;
  ASSERT_EQ(0, Open(&buffers));
  ASSERT_EQ(0, SiroloSimSetInstant(kPort, 1));
  static int32_t close_code = 0;
  SiroloFarEnd far_end{};
  far_end.received = [](void*, int32_t port, const uint8_t*, int32_t) {
    close_code = LowClosePort(port);
  };
  ASSERT_EQ(0, SiroloSimSetFarEnd(kPort, &far_end, nullptr));
  EXPECT_EQ(0, QueueByte(kPort));
  EXPECT_EQ(SIROLO_E_IN_USE, close_code);
  ASSERT_EQ(0, SiroloSimSetFarEnd(kPort, nullptr, nullptr));
  EXPECT_EQ(0, LowClosePort(kPort));
  SiroloMapDevice(kDevice, nullptr);
}

// A far end's callback that calls the port's operations from inside each driver call that runs
// the simulation, for each kind of callback: none of them hangs. A close of the port whose call
// runs the callback is refused and the port stays open, as are a configuration and a line change
// from inside the port's own configuration or line change; inside a close every other call finds
// the port closing; run by the clock alone, the callback may close the port.
enum class Inside {
  kData,     // a data call (queue, take, receive flush)
  kControl,  // a configuration or line change, which holds the port's control side
  kClosing,  // a close, draining the line or closing the backend
  kClock,    // a timer check or the clock's advance: no call on the port
  // The clock's advance, while another thread is inside a data call on the port that waits for
  // the simulation the callback's thread holds: a close could wait for it for ever.
  kClockWithAnotherThreadInside,
};

// What the callback's calls on its own port answer, by the call that runs it.
struct NestedAnswers {
  int32_t config, line_status, reconfigure, dtr_on, close;
};

NestedAnswers ExpectedInside(Inside inside) {
  switch (inside) {
    case Inside::kData:
      return {0, 0, 0, 0, SIROLO_E_IN_USE};
    case Inside::kControl:
      return {0, 0, SIROLO_E_IN_USE, SIROLO_E_IN_USE, SIROLO_E_IN_USE};
    case Inside::kClosing:
      return {0, SIROLO_E_NOT_OPEN, SIROLO_E_NOT_OPEN, SIROLO_E_NOT_OPEN, SIROLO_E_IN_USE};
    case Inside::kClockWithAnotherThreadInside:
      return {0, 0, 0, 0, SIROLO_E_IN_USE};
    case Inside::kClock:
      break;
  }
  return {0, 0, 0, 0, 0};
}

enum class Callback { kReceived, kControlLines, kWake };

struct NestedCase {
  const char* name;
  Callback callback;
  Inside inside;
  uint16_t characteristic4;
  bool instant;
  void (*prepare)();  // before the callback is armed
  int32_t (*run)();   // the call that runs the callback; its result
};

int32_t Reconfigure(void (*change)(PortControlBlock&)) {
  PortControlBlock record{};
  if (int32_t code = LowGetPortConfig(kPort, &record)) return code;
  change(record);
  return LowSetPortConfig(kPort, &record);
}

// Timer checks until a run of 20 ms has run out: the simulation's events in between run.
int32_t CheckTimer() {
  TimerRecord timer{};
  LowSetTimerResolution(1);
  LowTimerSet(20, &timer);
  while (LowTimerCheck(&timer) != 0) {
  }
  LowSetTimerResolution(55);
  return 0;
}

int32_t AdvanceClock() { return SiroloClockAdvance(20'000); }

void QueueThree() { EXPECT_EQ(0, LowPutBlock(kPort, 3, reinterpret_cast<const uint8_t*>("abc"))); }
void FillToHold() {
  // 50 of 64 bytes: 14 free, below threshold 1 (16): RTS drops.
  const std::string bytes(50, 'f');
  EXPECT_EQ(0, SiroloSimSend(kPort, bytes.data(), 50, 0));
}
void WakeSoon() { EXPECT_EQ(0, SiroloSimWake(kPort, 1000)); }
void Nothing() {}

int32_t TakeTwenty() {
  uint8_t block[20];
  return LowGetBlock(kPort, 20, block);
}

const NestedCase kNestedCases[] = {
    {"ReceivedInsideQueue", Callback::kReceived, Inside::kData, 0, true, &Nothing,
     [] { return LowPutBlock(kPort, 3, reinterpret_cast<const uint8_t*>("abc")); }},
    {"ReceivedInsideClose", Callback::kReceived, Inside::kClosing, 0, false, &QueueThree,
     [] { return LowClosePort(kPort); }},
    // Queued while CTS is down; turning hardware flow control off lets them go.
    {"ReceivedInsideConfiguration", Callback::kReceived, Inside::kControl, SIROLO_C4_RTS_CTS, true,
     &QueueThree, [] { return Reconfigure([](PortControlBlock& r) { r.characteristic4 = 0; }); }},
    {"ReceivedInsideTimerCheck", Callback::kReceived, Inside::kClock, 0, false, &QueueThree,
     &CheckTimer},
    {"ReceivedInsideClockAdvance", Callback::kReceived, Inside::kClock, 0, false, &QueueThree,
     &AdvanceClock},
    {"ControlLinesInsideDtrOff", Callback::kControlLines, Inside::kControl, 0, false, &Nothing,
     [] { return LowDtrOff(kPort); }},
    {"ControlLinesInsideDtrOn", Callback::kControlLines, Inside::kControl, 0, false,
     [] { EXPECT_EQ(0, LowDtrOff(kPort)); }, [] { return LowDtrOn(kPort); }},
    {"ControlLinesInsideRtsOff", Callback::kControlLines, Inside::kControl, 0, false, &Nothing,
     [] { return LowRtsOff(kPort); }},
    {"ControlLinesInsideRtsOn", Callback::kControlLines, Inside::kControl, 0, false,
     [] { EXPECT_EQ(0, LowRtsOff(kPort)); }, [] { return LowRtsOn(kPort); }},
    {"ControlLinesInsideBreak", Callback::kControlLines, Inside::kControl, 0, false, &Nothing,
     [] { return Reconfigure([](PortControlBlock& r) { r.break_word = 1; }); }},
    {"ControlLinesInsideClose", Callback::kControlLines, Inside::kClosing, SIROLO_C4_HANG_UP,
     false, &Nothing, [] { return LowClosePort(kPort); }},
    {"ControlLinesInsideTake", Callback::kControlLines, Inside::kData, SIROLO_C4_RTS_CTS, false,
     &FillToHold, &TakeTwenty},
    {"ControlLinesInsideReceiveFlush", Callback::kControlLines, Inside::kData, SIROLO_C4_RTS_CTS,
     false, &FillToHold, [] { return LowFlushBuffer(kPort, 0); }},
    {"ControlLinesInsideTimerCheck", Callback::kControlLines, Inside::kClock, SIROLO_C4_RTS_CTS,
     false, [] { EXPECT_EQ(0, SiroloSimSend(kPort, std::string(50, 'f').data(), 50, 1000)); },
     &CheckTimer},
    {"WakeInsideClose", Callback::kWake, Inside::kClosing, 0, false,
     [] {
       QueueThree();
       WakeSoon();
     },
     [] { return LowClosePort(kPort); }},
    {"WakeInsideTimerCheck", Callback::kWake, Inside::kClock, 0, false, &WakeSoon, &CheckTimer},
    {"WakeInsideClockAdvance", Callback::kWake, Inside::kClock, 0, false, &WakeSoon, &AdvanceClock},
    {"WakeInsideClockAdvanceDuringAnotherThreadsQueue", Callback::kWake,
     Inside::kClockWithAnotherThreadInside, 0, false, &WakeSoon, &AdvanceClock},
};

struct Nested {
  Callback armed_for;
  bool armed = false;
  bool ran = false;
  NestedAnswers answers{};
  bool another_thread = false;  // the callback first lets another thread into a data call
  std::thread queue;            // that thread, joined by the test
};
Nested g_nested;

int32_t TransmitCountOf(int32_t port) {
  PortControlBlock* pcb =
      reinterpret_cast<SiroloLookup>(LowGetPortTable()[SIROLO_ENTRY_LOOKUP])(port);
  return pcb != nullptr ? std::atomic_ref<int32_t>(pcb->transmit_count).load() : -1;
}

void CallTheOwnPort(Callback kind) {
  if (!g_nested.armed || g_nested.armed_for != kind) return;
  g_nested.armed = false;
  g_nested.ran = true;
  if (g_nested.another_thread) {
    // The byte is in the ring once the queue is past its copy; the queue then tells the line,
    // which waits for the simulation this thread holds until the callback returns.
    g_nested.queue = std::thread([] { EXPECT_EQ(0, QueueByte(kPort)); });
    while (TransmitCountOf(kPort) < 1) std::this_thread::yield();
  }
  NestedAnswers& a = g_nested.answers;
  PortControlBlock record{};
  a.config = LowGetPortConfig(kPort, &record);
  uint8_t status[2];
  a.line_status = LowGetLineStatus(kPort, status);
  a.reconfigure = LowSetPortConfig(kPort, &record);
  a.dtr_on = LowDtrOn(kPort);
  a.close = LowClosePort(kPort);
}

class FarEndCallsTheOwnPortTest : public LeakCheckedTest,
                                  public ::testing::WithParamInterface<NestedCase> {
 protected:
  void TearDown() override {
    g_nested.armed = false;
    if (IsPortAvailable(kPort) == 0) LowClosePort(kPort);
    SiroloMapDevice(kDevice, nullptr);
    LeakCheckedTest::TearDown();
  }
  std::vector<std::unique_ptr<uint8_t[]>> buffers_;
};

TEST_P(FarEndCallsTheOwnPortTest, AnswersWithoutHanging) {
  const NestedCase& c = GetParam();
  ASSERT_EQ(0, SiroloMapDevice(kDevice, "sim:line"));
  ASSERT_EQ(0, Open(&buffers_));
  ASSERT_EQ(0, Reconfigure([](PortControlBlock& r) {
              r.speed_code = 7;
              r.flow_threshold1 = 16;
              r.flow_threshold2 = 32;
            }));
  PortControlBlock record{};
  ASSERT_EQ(0, LowGetPortConfig(kPort, &record));
  record.characteristic4 = c.characteristic4;
  ASSERT_EQ(0, LowSetPortConfig(kPort, &record));
  if (c.instant) {
    ASSERT_EQ(0, SiroloSimSetInstant(kPort, 1));
  }
  SiroloFarEnd far_end{};
  far_end.received = [](void*, int32_t, const uint8_t*, int32_t) {
    CallTheOwnPort(Callback::kReceived);
  };
  far_end.control_lines = [](void*, int32_t, int32_t) { CallTheOwnPort(Callback::kControlLines); };
  far_end.wake = [](void*, int32_t) { CallTheOwnPort(Callback::kWake); };
  ASSERT_EQ(0, SiroloSimSetFarEnd(kPort, &far_end, nullptr));
  c.prepare();
  g_nested.armed_for = c.callback;
  g_nested.armed = true;
  g_nested.ran = false;
  g_nested.answers = {};
  g_nested.another_thread = c.inside == Inside::kClockWithAnotherThreadInside;
  EXPECT_EQ(0, c.run());
  if (g_nested.queue.joinable()) g_nested.queue.join();
  ASSERT_TRUE(g_nested.ran) << "the callback never ran";
  const NestedAnswers expected = ExpectedInside(c.inside);
  const NestedAnswers& got = g_nested.answers;
  EXPECT_EQ(got.config, expected.config);
  EXPECT_EQ(got.line_status, expected.line_status);
  EXPECT_EQ(got.reconfigure, expected.reconfigure);
  EXPECT_EQ(got.dtr_on, expected.dtr_on);
  EXPECT_EQ(got.close, expected.close);
  const bool closed_by_the_call = c.inside == Inside::kClosing || c.inside == Inside::kClock;
  EXPECT_EQ(IsPortAvailable(kPort), closed_by_the_call ? 1 : 0);
  if (!closed_by_the_call) {
    EXPECT_EQ(0, LowClosePort(kPort));
  }
}

INSTANTIATE_TEST_SUITE_P(CallbacksAndCalls, FarEndCallsTheOwnPortTest,
                         ::testing::ValuesIn(kNestedCases),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace siro::test
