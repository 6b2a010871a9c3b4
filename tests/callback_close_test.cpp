// Callbacks that close the port they run for, or close it and open it again with other buffers,
// from inside every function of the library that waits: the function ends with its failure value
// at once, and the port opened again is left as the callback left it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/sim_port.h"

namespace siro::test {
namespace {

// The port and device of SimPortTest, for the callbacks.
constexpr int32_t kPort = 3;
constexpr int32_t kDevice = 7;
constexpr uint32_t kBufferSize = 256;

// The kinds of callback that run inside a library call.
enum Kind : uint32_t {
  kTimeout = 1,     // the port's time-out function, at each timer check
  kWindow = 2,      // a window procedure, dispatched by the message pump of a timer check
  kDataStream = 4,  // the port's data-stream function, shown every byte taken
  kPoll = 8,        // the poll function of ModemWaitForCall
};

// What the callback does to the port, once.
enum class Action { kClose, kReopenLarger, kReopenSmaller };

struct Reopen {
  uint32_t size;      // both buffers
  int32_t delivered;  // bytes that arrive at once on the port opened again
};

Reopen ReopenOf(Action action) {
  // Larger: more bytes arrive than the first opening's receive buffer holds, so that a wait that
  // kept that buffer's size and went on would copy past its own block.
  return action == Action::kReopenLarger ? Reopen{1024, 600} : Reopen{16, 16};
}

bool g_armed = false;
Action g_action = Action::kClose;
int64_t g_acted_at = -1;

void Act() {
  if (!g_armed) return;
  g_armed = false;
  g_acted_at = NowTicks();
  EXPECT_EQ(0, UnInitializePort(kPort));
  if (g_action == Action::kClose) return;
  const Reopen reopen = ReopenOf(g_action);
  EXPECT_EQ(0, InitializePort(kPort, kDevice, 0, 0, 0, 0, reopen.size, reopen.size, 0));
  const std::string bytes(static_cast<size_t>(reopen.delivered), 'n');
  EXPECT_EQ(0, SiroloSimSend(kPort, bytes.data(), reopen.delivered, 0));
}

int32_t SIRO_CALL TimeoutCallback(int32_t) {
  Act();
  return 1;  // the wait may go on, as far as the callback is concerned
}
intptr_t WindowCallback(PlatformWindow, uint32_t, uintptr_t, intptr_t) {
  Act();
  return 0;
}
int32_t SIRO_CALL DataStreamCallback(int32_t, int32_t, unsigned char*) {
  Act();
  return 0;
}
Kind g_kind = kTimeout;
int32_t SIRO_CDECL PollCallback(int32_t) {
  if (g_kind == kPoll) Act();
  // Ends a ModemWaitForCall that went on after all, instead of letting it wait for ever.
  return NowTicks() > 5000 ? 99 : 0;
}

// A far end that never answers what a command expects, but keeps the line busy: a byte each tick,
// so that every wait has events to run, messages to pump and bytes to take. One wake-up is pending
// at a time, and none outlives the line.
void SendByteEachTick(void*, int32_t port) {
  SiroloSimSend(port, "z", 1, 0);
  SiroloSimWake(port, TicksToUs(1));
}

const unsigned char* Bytes(const char* s) {
  return reinterpret_cast<const unsigned char*>(s);
}
const unsigned char kOk[] = {'O', 'K'};
const unsigned char* const kOkTable[] = {kOk, nullptr};
const int32_t kOkLength[] = {2};
const char* const kReplies[] = {"OK", "ERROR", nullptr};

struct Waiter {
  const char* name;
  int32_t failure;  // the result when the port has gone
  uint32_t kinds;   // the callbacks that run inside it here
  int32_t (*call)();
};

constexpr uint32_t kChecks = kTimeout | kWindow;
constexpr uint32_t kTakes = kTimeout | kWindow | kDataStream;

unsigned char g_buffer[64];

const Waiter kWaiters[] = {
    {"SiroDelay", 0, kChecks, [] { return SiroDelay(kPort, 100); }},
    {"SendBreak", -1, kChecks, [] { return SendBreak(kPort, 100); }},
    {"GetByte", -1, kTakes, [] { return GetByte(kPort); }},
    {"PeekChar", -1, kChecks, [] { return PeekChar(kPort); }},
    {"GetPacket", -1, kTakes, [] { return GetPacket(kPort, 50, g_buffer); }},
    {"GetString", 0, kTakes,
     [] { return GetString(kPort, 50, reinterpret_cast<char*>(g_buffer)); }},
    {"PutPacketPaced", -1, kChecks,
     [] {
       SetPaceTime(kPort, 2);
       return PutPacket(kPort, 8, Bytes("ATDT1234"));
     }},
    {"WaitFor", -1, kTakes, [] { return WaitFor(kPort, 100, "", "OK"); }},
    {"WaitForCommand", -1, kTakes, [] { return WaitFor(kPort, 100, "ATZ\r", "OK"); }},
    {"WaitForTable", -1, kTakes, [] { return WaitForTable(kPort, 100, "", kReplies); }},
    {"WaitForFixed", -1, kTakes, [] { return WaitForFixed(kPort, 100, kOk, kOk, 0, 2); }},
    {"WaitForTableFixed", -1, kTakes,
     [] { return WaitForTableFixed(kPort, 100, kOk, kOkTable, 2, kOkLength); }},
    {"WaitForPeek", -1, kChecks, [] { return WaitForPeek(kPort, 100, "", "OK"); }},
    {"WaitForPeekTable", -1, kChecks,
     [] { return WaitForPeekTable(kPort, 100, "AT\r", kReplies); }},
    {"WaitForPeekFixed", -1, kChecks, [] { return WaitForPeekFixed(kPort, 100, kOk, kOk, 0, 2); }},
    {"WaitForPeekTableFixed", -1, kChecks,
     [] { return WaitForPeekTableFixed(kPort, 100, kOk, kOkTable, 2, kOkLength); }},
    {"WaitForData", -1, kTakes,
     [] {
       WaitForDataSetString(kPort, kOk, 2);
       return WaitForData(kPort, 100);
     }},
    {"WaitForDataPeek", -1, kChecks,
     [] {
       WaitForDataSetString(kPort, kOk, 2);
       return WaitForDataPeek(kPort, 100);
     }},
    {"GetNumber", -1, kTakes,
     [] { return GetNumber(kPort, 12, reinterpret_cast<char*>(g_buffer)); }},
    {"ModemSendCommand", -1, kTakes, [] { return ModemSendCommand(kPort, "Z"); }},
    {"ModemAttention", -1, kTakes, [] { return ModemAttention(kPort); }},
    {"ModemCommandState", -1, kTakes, [] { return ModemCommandState(kPort); }},
    {"ModemInit", -1, kTakes, [] { return ModemInit(kPort); }},
    {"ModemHangup", -1, kTakes, [] { return ModemHangup(kPort); }},
    {"Dial", -1, kTakes, [] { return Dial(kPort, 1, "5551234"); }},
    {"ModemConnect", -1, kTakes, [] { return ModemConnect(kPort); }},
    {"ModemForceAnswer", -1, kTakes, [] { return ModemForceAnswer(kPort); }},
    {"ModemOnline", -1, kChecks, [] { return ModemOnline(kPort); }},
    {"ModemOffHook", -1, kTakes, [] { return ModemOffHook(kPort); }},
    {"ModemGetSRegister", -1, kTakes, [] { return ModemGetSRegister(kPort, 0); }},
    {"ModemSetSRegister", -1, kTakes, [] { return ModemSetSRegister(kPort, 0, 2); }},
    {"ModemAnswerMode", -1, kTakes, [] { return ModemAnswerMode(kPort, 2); }},
    {"ModemSpeaker", -1, kTakes, [] { return ModemSpeaker(kPort, 1); }},
    {"ModemVolume", -1, kTakes, [] { return ModemVolume(kPort, 1); }},
    {"ModemWaitForCall", -1, kTakes | kPoll,
     [] { return ModemWaitForCall(kPort, 1, 1, &PollCallback); }},
    // The modem never confirms the auto-answer command, so the wait for a call never begins.
    {"ModemWaitForCallAutoAnswer", -1, kTakes,
     [] { return ModemWaitForCall(kPort, 1, 0, &PollCallback); }},
    {"ModemWaitForRing", -1, kTakes, [] { return ModemWaitForRing(kPort, 2, 100); }},
    {"IsRing", 0, kTimeout, [] { return IsRing(kPort); }},
};

struct Case {
  const Waiter* waiter;
  Kind kind;
  Action action;
};

std::string NameOf(const testing::TestParamInfo<Case>& info) {
  const char* kinds[] = {"", "Timeout", "Window", "", "DataStream", "", "", "", "Poll"};
  const char* actions[] = {"Close", "ReopenLarger", "ReopenSmaller"};
  return std::string(info.param.waiter->name) + "_" + kinds[info.param.kind] + "_" +
         actions[static_cast<int>(info.param.action)];
}

std::vector<Case> AllCases() {
  std::vector<Case> cases;
  for (const Waiter& waiter : kWaiters) {
    for (Kind kind : {kTimeout, kWindow, kDataStream, kPoll}) {
      if ((waiter.kinds & kind) == 0) continue;
      for (Action action : {Action::kClose, Action::kReopenLarger, Action::kReopenSmaller})
        cases.push_back({&waiter, kind, action});
    }
  }
  return cases;
}

class CallbackCloseTest : public SimPortTest, public testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    SimPortTest::SetUp();
    Open("sim:line", kBufferSize, kBufferSize);
    ASSERT_EQ(0, SetTimeout(kPort, 100));
    far_end_.wake = &SendByteEachTick;
    ASSERT_EQ(0, SiroloSimSetFarEnd(kPort, &far_end_, nullptr));
    ASSERT_EQ(0, SiroloSimWake(kPort, TicksToUs(1)));
    g_armed = true;
    g_action = GetParam().action;
    g_kind = GetParam().kind;
    g_acted_at = -1;
    switch (g_kind) {
      case kTimeout:
        ASSERT_EQ(0, SiroSetTimeoutFunction(kPort, &TimeoutCallback));
        break;
      case kWindow:
        window_ = PlatformCreateWindow(&WindowCallback);
        ASSERT_EQ(0, PlatformPostMessage(window_, PLATFORM_WM_USER, 0, 0));
        break;
      case kDataStream:
        ASSERT_EQ(0, SetDataStreamFunction(kPort, &DataStreamCallback));
        break;
      case kPoll:
        break;
    }
  }
  void TearDown() override {
    g_armed = false;
    if (window_ != 0) PlatformDestroyWindow(window_);
    DrainMessages();
    SimPortTest::TearDown();
  }

  PlatformWindow window_ = 0;
  SiroloFarEnd far_end_{};
};

TEST_P(CallbackCloseTest, EndsWithTheFailureValueAndLeavesTheNewOpeningAlone) {
  const Case& c = GetParam();
  const int32_t result = c.waiter->call();
  ASSERT_FALSE(g_armed) << "the callback never ran";
  EXPECT_EQ(result, c.waiter->failure);
  EXPECT_EQ(NowTicks(), g_acted_at) << "the call went on waiting after the port had gone";
  if (c.action == Action::kClose) {
    EXPECT_EQ(1, IsPortAvailable(kPort));
    return;
  }
  // The port opened again is not the one the call began on: nothing of it taken, nothing sent,
  // no setting of the first opening put back onto it.
  const Reopen reopen = ReopenOf(c.action);
  EXPECT_EQ(ReceiveBufferSize(kPort), static_cast<int32_t>(reopen.size));
  EXPECT_EQ(BytesInReceiveBuffer(kPort), reopen.delivered);
  EXPECT_EQ(BytesInTransmitBuffer(kPort), 0);
  uint8_t sent[16];
  EXPECT_EQ(SiroloSimTake(kPort, sent, sizeof sent, nullptr), 0);
  EXPECT_EQ(GetPaceTime(kPort), 0);
  EXPECT_EQ(GetTimeout(kPort), 0);
  EXPECT_EQ(ConfigOf(kPort).break_word, 0);
  EXPECT_EQ(SiroloSimGetControlLines(kPort) & SIROLO_LINE_DTR, SIROLO_LINE_DTR);
}

INSTANTIATE_TEST_SUITE_P(Waits, CallbackCloseTest, testing::ValuesIn(AllCases()), NameOf);

}  // namespace
}  // namespace siro::test
