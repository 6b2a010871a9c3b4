// The library's API as a sequence of calls decoded from the input: opening and closing ports on
// simulated lines (a scripted line, the loopback plug, a null-modem cable, an emulated modem),
// moving bytes, waits of every kind, breaks, control lines, settings, registered strings, timers,
// the modem layer, and callbacks (time-out function, data-stream function, window procedure,
// poll function) that go on, end the wait, close the port, or close it and open it again.
// Every buffer a call is given is a heap block of exactly the size the call may use.
//
// The oracle, beyond "no crash, no leak, no undefined behaviour, no access outside the caller's
// blocks":
// - an open port's counts stay within its buffers' sizes, and a port's open state is the same
//   whichever function is asked (IsPortAvailable, SiroGetPcb, the driver's configuration);
// - every port closes at the end, and then every block the library took is released.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_port.h"
#include "siro.h"
#include "siro_emulator.h"

namespace {

using siro::fuzz::Check;
using siro::fuzz::Input;

// Port 0 is OpenComPort's; the others are opened by InitializePort.
constexpr int32_t kPorts[] = {0, 2, 5};
// Device indices and the devices they name. OpenComPort's number is the index plus 1.
constexpr int32_t kFirstDevice = 10;
// Entries 2 and 4 name the same cable, so two ports opened on different device indices can share
// it.
const char* const kDevices[] = {"sim:line", "sim:loopback", "sim:null-modem:1", "sim:modem",
                                "sim:null-modem:1"};
// Every draw from this table uses Below(7), so the two must change together.
constexpr uint32_t kSizes[] = {0, 1, 2, 7, 16, 64, 300};

// A callback ends a run-away wait after this many calls within one operation of the sequence.
constexpr int32_t kBudget = 400;

// What the callbacks do, decoded from the input.
enum Action : uint8_t { kGoOn, kEnd, kClose, kReopen };
// The four callbacks each have one plan. Decoding a new plan replaces the whole struct, so its
// call count starts again at 0.
struct Plan {
  Action action = kGoOn;
  // With after = 3 the first three calls go on and the fourth takes the action. So does each later
  // call, because calls is never set back.
  int32_t after = 0;  // calls that go on first
  int32_t calls = 0;
};
// A callback is given only a port number, so the plans are global and shared by all ports: a plan
// decoded for one port also changes what the callback does on the others.
Plan g_timeout_plan, g_stream_plan, g_window_plan, g_poll_plan;
// One count for all four callbacks together, set to 0 before each step.
int32_t g_calls_this_op = 0;
// A reopened port gets this as its receive size and half of it, rounded down, as its transmit
// size: 300 gives 300 and 150, 1 gives 1 and 0.
uint32_t g_reopen_size = 16;

// The blocks registered with ports (terminator sets), which must outlive every use.
std::vector<std::unique_ptr<unsigned char[]>> g_kept;

// Declared ahead because the two depend on each other: Open registers this function, and through
// Act it can call Open.
int32_t SIRO_CALL TimeoutFunction(int32_t port);

// Device is an index into kDevices, not a driver number. Any nonzero code from InitializePort is
// handed back and no time-out function is set.
int32_t Open(int32_t port, int32_t device, uint32_t receive, uint32_t transmit) {
  int32_t code = InitializePort(port, kFirstDevice + device, 0, 0, 0, 0, receive, transmit, 0);
  // Every port has a time-out function that ends a wait which would never end.
  if (code == 0) SiroSetTimeoutFunction(port, &TimeoutFunction);
  return code;
}

// Carries out the plan's action for this call: 1 to go on, 0 to end.
int32_t Act(Plan& plan, int32_t port) {
  // This comes before the plan is looked at, so from call 401 of a step the answer is 0 and no
  // port is closed or reopened, whatever the action.
  if (++g_calls_this_op > kBudget) return 0;
  if (plan.calls++ < plan.after) return 1;
  switch (plan.action) {
    case kGoOn:
      return 1;
    case kEnd:
      return 0;
    case kClose:
      // The port is closed from inside a call that may still be using it, and the answer 1 then
      // sends that call on, so the library has to notice the closing by itself.
      UnInitializePort(port);
      return 1;
    case kReopen:
      UnInitializePort(port);
      // Port 2 comes back on device index 2 and ports 0 and 5 on index 0, which need not be the
      // device they had before. If opening fails, the result is dropped and the port stays closed.
      Open(port, port == 0 ? 0 : port % 5, g_reopen_size, g_reopen_size / 2);
      return 1;
  }
  return 1;
}

int32_t SIRO_CALL TimeoutFunction(int32_t port) {
  return Act(g_timeout_plan, port);
}
// The bytes are checked before Act, which may close the port they came from. Act's answer is
// dropped, so kEnd has the same effect here as kGoOn.
int32_t SIRO_CALL StreamFunction(int32_t port, int32_t count, unsigned char* bytes) {
  Check(count >= 0 && (count == 0 || bytes != nullptr),
        "the data-stream function was shown no bytes");
  Act(g_stream_plan, port);
  return 0;
}
// The sense is turned round for this callback: Act's 1 becomes 0 to go on polling, and its 0
// becomes a nonzero code that ends the wait.
int32_t SIRO_CDECL PollFunction(int32_t port) {
  return Act(g_poll_plan, port) ? 0 : 7;
}
// The port number travels in the message and was chosen when it was posted, so the port may have
// been closed or reopened since. As in StreamFunction, Act's answer is not used.
intptr_t WindowProc(PlatformWindow, uint32_t message, uintptr_t port, intptr_t) {
  if (message == PLATFORM_WM_USER) Act(g_window_plan, static_cast<int32_t>(port));
  return 0;
}

Plan DecodePlan(Input& in) {
  Plan plan;
  // The bound 4 is the number of enumerators and keeps the cast in range; a new action needs it
  // raised.
  plan.action = static_cast<Action>(in.Below(4));
  plan.after = static_cast<int32_t>(in.Below(8));
  return plan;
}

// An empty string still gives a block, of one byte, so the pointer is never null.
std::unique_ptr<unsigned char[]> Block(const std::string& bytes) {
  return siro::fuzz::CBytes(bytes);
}

// A count for a block of n bytes: mostly n, sometimes one of the values a careless caller gives.
int32_t CountFor(Input& in, size_t n) {
  // Two of the eight draws give -1 and 0, the other six n. The count never exceeds n, since a
  // larger one would let a correct library read past the block and raise a false alarm.
  switch (in.Below(8)) {
    case 0:
      return -1;
    case 1:
      return 0;
    default:
      return static_cast<int32_t>(n);
  }
}

// Gives -1 to 10. A used-up input reads as 0 and so gives -1.
int32_t Ticks(Input& in) {
  return static_cast<int32_t>(in.Below(12)) - 1;
}

// Up to three patterns and a command of at most six bytes each, then the ticks, are read before
// the form is looked at. Forms 0 to 3 take zero-terminated text, forms 4 to 7 take counts.
void Wait(Input& in, int32_t port) {
  const uint32_t n = in.Below(4);
  std::vector<std::string> patterns;
  for (uint32_t i = 0; i < n; ++i) patterns.push_back(in.Bytes(6));
  const std::string command = in.Bytes(6);
  const int32_t ticks = Ticks(in);
  const uint32_t form = in.Below(8);
  if (form < 4) {
    // Text forms: zero-terminated copies.
    std::vector<std::unique_ptr<char[]>> owned;
    // The extra slot holds the null that ends the table, as these forms are given no count of
    // patterns.
    auto table = std::make_unique<const char*[]>(n + 1);
    for (uint32_t i = 0; i < n; ++i) {
      // Cutting at the first zero keeps the block exact: "ab\0cd" becomes a block of 3 bytes, so a
      // read past the terminator leaves the block instead of landing on leftover bytes. With no
      // zero, find gives npos and the whole pattern stays.
      owned.push_back(siro::fuzz::CText(patterns[i].substr(0, patterns[i].find('\0'))));
      table[i] = owned.back().get();
    }
    table[n] = nullptr;
    auto text = siro::fuzz::CText(command.substr(0, command.find('\0')));
    // With no patterns the single-pattern forms are given a null pointer, which is a case of its
    // own.
    const char* one = n > 0 ? table[0] : nullptr;
    switch (form) {
      case 0:
        WaitForTable(port, ticks, text.get(), table.get());
        break;
      case 1:
        WaitFor(port, ticks, text.get(), one);
        break;
      case 2:
        WaitForPeekTable(port, ticks, text.get(), table.get());
        break;
      default:
        WaitForPeek(port, ticks, text.get(), one);
        break;
    }
    return;
  }
  // The table holds bare pointers, so this vector must keep the blocks alive until the wait
  // returns.
  std::vector<std::unique_ptr<unsigned char[]>> owned;
  auto table = std::make_unique<const unsigned char*[]>(n + 1);
  auto lengths = std::make_unique<int32_t[]>(n + 1);
  for (uint32_t i = 0; i < n; ++i) {
    owned.push_back(Block(patterns[i]));
    table[i] = owned.back().get();
    // Each length is drawn separately, so one table can mix true lengths with 0 and -1 beside
    // valid pointers.
    lengths[i] = CountFor(in, patterns[i].size());
  }
  table[n] = nullptr;
  auto data = Block(command);
  const int32_t data_length = CountFor(in, command.size());
  const unsigned char* one = n > 0 ? table[0] : nullptr;
  const int32_t one_length = n > 0 ? lengths[0] : 0;
  switch (form) {
    case 4:
      WaitForTableFixed(port, ticks, data.get(), table.get(), data_length, lengths.get());
      break;
    case 5:
      WaitForFixed(port, ticks, data.get(), one, data_length, one_length);
      break;
    case 6:
      WaitForPeekTableFixed(port, ticks, data.get(), table.get(), data_length, lengths.get());
      break;
    default:
      WaitForPeekFixed(port, ticks, data.get(), one, data_length, one_length);
      break;
  }
}

// The results are ignored here; the main loop judges the outcome by running CheckPort on the ports
// after the step.
void Modem(Input& in, int32_t port) {
  switch (in.Below(16)) {
    case 0: {
      auto text = siro::fuzz::CText(in.Bytes(8));
      ModemSendCommand(port, text.get());
      break;
    }
    case 1:
      ModemAttention(port);
      break;
    case 2:
      ModemInit(port);
      break;
    case 3: {
      auto number = siro::fuzz::CText(in.Flag() ? "5550101" : in.Bytes(8));
      Dial(port, in.Below(2), number.get());
      break;
    }
    case 4:
      ModemConnect(port);
      break;
    case 5:
      ModemHangup(port);
      break;
    case 6:
      ModemGetSRegister(port, static_cast<int32_t>(in.Below(20)) - 1);
      break;
    case 7:
      // Registers run from -1 to 18 and values from 0 to 299, so both go past a plausible range,
      // the value beyond one byte.
      ModemSetSRegister(port, static_cast<int32_t>(in.Below(20)) - 1, in.Below(300));
      break;
    case 8: {
      const int32_t index = static_cast<int32_t>(in.Below(28)) - 1;
      auto text = siro::fuzz::CText(in.Bytes(16));
      ModemModifyString(port, index, text.get());
      // Reading the field just written up to its zero touches each of its bytes, so a string left
      // without a terminator shows up as a bad read.
      if (const char* field = ModemGetString(port, index)) (void)std::strlen(field);
      break;
    }
    case 9:
      ModemModifyValue(port, static_cast<int32_t>(in.Below(10)) - 1, Ticks(in));
      break;
    case 10:
      ModemWaitForRing(port, static_cast<int32_t>(in.Below(3)), Ticks(in));
      break;
    case 11:
      IsRing(port);
      break;
    case 12:
      // The plan has to be in place before the call, because the poll function runs inside it.
      g_poll_plan = DecodePlan(in);
      ModemWaitForCall(port, static_cast<int32_t>(in.Below(3)), static_cast<int32_t>(in.Below(3)),
                       &PollFunction);
      break;
    case 13:
      ModemOnline(port);
      break;
    case 14:
      ModemSpeaker(port, static_cast<int32_t>(in.Below(3)));
      break;
    default:
      ModemCommandState(port);
      break;
  }
}

void FarEnd(Input& in, int32_t port) {
  // A delay of 0 to 3 ticks; 3 ticks at 55 ms are 165,000 microseconds.
  const int64_t delay = siro::fuzz::TicksToUs(in.Below(4));
  switch (in.Below(6)) {
    case 0: {
      std::string bytes = in.Bytes(32);
      SiroloSimSend(port, bytes.data(), static_cast<int32_t>(bytes.size()), delay);
      break;
    }
    case 1:
      SiroloSimSetModemLines(port, in.Byte() & 0xF0u, 0xF0u, delay);
      break;
    case 2:
      SiroloSimRing(port, delay);
      break;
    case 3:
      SiroloSimLatch(port, in.Byte() & 0x1Bu, delay);
      break;
    case 4:
      SiroloSimSetInstant(port, in.Below(2));
      break;
    default:
      // An unplug needs a second draw to come out 0, so it is much rarer than the other events.
      if (in.Below(8) == 0) SiroloSimUnplug(port, delay);
      break;
  }
}

void Settings(Input& in, int32_t port) {
  switch (in.Below(10)) {
    case 0:
      SetBaud(port, static_cast<int32_t>(in.Below(24)) - 1);
      break;
    case 1:
      SetPortCharacteristics(port, static_cast<int32_t>(in.Below(18)), in.Below(6), in.Below(5),
                             in.Below(3), in.Below(8));
      break;
    case 2:
      SetFlowControlCharacters(port, in.Byte(), in.Byte(), in.Byte(), in.Byte());
      break;
    case 3:
      SetFlowControlThreshold(port, in.Below(80), in.Below(80));
      break;
    case 4:
      SetTimeout(port, Ticks(in));
      break;
    case 5:
      SetPaceTime(port, static_cast<int32_t>(in.Below(3)) - 1);
      break;
    case 6: {
      // Terminators are kept, not copied: the block stays until the input ends.
      std::string set = in.Bytes(4);
      // The vector may move its pointers as it grows, but the heap blocks stay where they are, so
      // sets registered earlier remain valid.
      g_kept.push_back(Block(set));
      SetSpecialBehavior(port, 0, CountFor(in, set.size()), g_kept.back().get());
      break;
    }
    case 7:
      // Here the set is null while the count runs from -1 to 2, so a positive count can come
      // without any bytes.
      SetSpecialBehavior(port, static_cast<int32_t>(in.Below(7)) - 1,
                         static_cast<int32_t>(in.Below(4)) - 1, nullptr);
      break;
    case 8:
      g_timeout_plan = DecodePlan(in);
      SiroSetTimeoutFunction(port, &TimeoutFunction);
      break;
    default:
      // The plan is replaced even when the next draw removes the function from this port; other
      // ports that still have it follow the new plan.
      g_stream_plan = DecodePlan(in);
      SetDataStreamFunction(port, in.Flag() ? &StreamFunction : nullptr);
      break;
  }
}

void Data(Input& in, int32_t port) {
  switch (in.Below(12)) {
    case 0:
      PutByte(port, in.Byte());
      break;
    case 1: {
      std::string bytes = in.Bytes(40);
      auto data = Block(bytes);
      PutPacket(port, CountFor(in, bytes.size()), data.get());
      break;
    }
    case 2: {
      std::string text = in.Bytes(40);
      auto copy = siro::fuzz::CText(text.substr(0, text.find('\0')));
      PutString(port, copy.get());
      break;
    }
    case 3:
      GetByte(port);
      break;
    case 4:
      PeekChar(port);
      break;
    case 5: {
      const size_t n = in.Below(40);
      // The buffer has exactly n bytes, possibly none, so one byte written too many falls outside
      // the block.
      auto buffer = std::make_unique<unsigned char[]>(n);
      GetPacket(port, CountFor(in, n), buffer.get());
      break;
    }
    case 6: {
      const size_t n = in.Below(24);
      auto buffer = std::make_unique<char[]>(n);
      GetString(port, static_cast<int32_t>(n), buffer.get());
      break;
    }
    case 7: {
      unsigned char byte = 0;
      // A closed port reports -1 waiting bytes, so this test skips closed ports as well as empty
      // ones.
      if (BytesInReceiveBuffer(port) > 0) DataStreamGetByte(port, &byte);
      break;
    }
    case 8: {
      const int32_t waiting = BytesInReceiveBuffer(port);
      // With 5 bytes waiting n is 0 to 5, never more than can be taken at once. A closed or empty
      // port gives 0, and the call is still made.
      const size_t n = waiting > 0 ? in.Below(static_cast<uint32_t>(waiting) + 1) : 0;
      auto buffer = std::make_unique<unsigned char[]>(n);
      DataStreamGetPacket(port, static_cast<int32_t>(n), buffer.get());
      break;
    }
    case 9: {
      std::string bytes = in.Bytes(8);
      auto data = Block(bytes);
      // The block is freed when this case ends, unlike the terminators in g_kept, so a later read
      // of it by the library would be a use after free.
      WaitForDataSetString(port, data.get(), CountFor(in, bytes.size()));
      break;
    }
    case 10:
      WaitForDataClearStrings(port);
      break;
    default:
      if (in.Flag())
        WaitForData(port, Ticks(in));
      else
        WaitForDataPeek(port, Ticks(in));
      break;
  }
}

void Lines(Input& in, int32_t port) {
  switch (in.Below(8)) {
    case 0:
      DtrOn(port);
      break;
    case 1:
      DtrOff(port);
      break;
    case 2:
      RtsOn(port);
      break;
    case 3:
      RtsOff(port);
      break;
    case 4:
      FlushReceiveBuffer(port);
      break;
    case 5:
      FlushTransmitBuffer(port);
      break;
    case 6:
      SendBreak(port, static_cast<int32_t>(in.Below(4)) - 1);
      break;
    default:
      IsAllDataOut(port);
      break;
  }
}

// What every query says must agree with the port's state.
void CheckPort(int32_t port) {
  const bool open = IsPortAvailable(port) == 0;
  Check(open == (SiroGetPcb(port) != nullptr), "IsPortAvailable and SiroGetPcb disagree");
  PortControlBlock config{};
  // This must succeed for a closed port too, since the state bit it returns is compared in both
  // cases.
  Check(LowGetPortConfig(port, &config) == 0, "the configuration cannot be read");
  Check(open == ((config.state & SIRO_STATE_OPEN) != 0), "the driver disagrees on the open state");
  if (!open) {
    Check(BytesInReceiveBuffer(port) == -1 && IsReceiveBufferEmpty(port) == 1,
          "a closed port has counts");
    return;
  }
  const int32_t size = ReceiveBufferSize(port);
  const int32_t waiting = BytesInReceiveBuffer(port);
  Check(waiting >= 0 && waiting <= size, "more bytes waiting than the buffer holds");
  // The two queries must add up exactly: a 64-byte buffer with 10 waiting has to report 54 free.
  Check(SpaceInReceiveBuffer(port) == size - waiting, "space and count disagree");
  const int32_t queued = BytesInTransmitBuffer(port);
  Check(queued >= 0 && queued <= TransmitBufferSize(port), "more queued than the buffer holds");
  Check(SpaceTransmitBuffer(port) == SpaceInTransmitBuffer(port), "the space queries disagree");
  for (int32_t (*query)(int32_t) : {&IsCarrierDetect, &IsCts, &IsDsr, &IsBreak, &IsFramingError,
                                    &IsInputOverrun, &IsOverrunError, &IsParityError}) {
    const int32_t answer = query(port);
    Check(answer == 0 || answer == 1, "a predicate gave neither 0 nor 1");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  siro::fuzz::ResetDriver();
  SiroEmulatorReset();
  // The mapping comes before the block count is taken and is undone only after the final
  // comparison, so anything it allocates is on both sides of it.
  for (int32_t d = 0; d < 5; ++d) SiroloMapDevice(kFirstDevice + d, kDevices[d]);
  const int64_t blocks = siro::LiveBlocks();
  // Plans left by the input before would make a run depend on its predecessors, and a crash could
  // then not be repeated from its input alone.
  g_timeout_plan = g_stream_plan = g_window_plan = g_poll_plan = Plan{};
  const PlatformWindow window = PlatformCreateWindow(&WindowProc);

  Input in(data, size);
  // A step that begins with input left may use it up midway; its remaining draws then read as
  // zero.
  for (int step = 0; step < 48 && !in.empty(); ++step) {
    const int32_t port = kPorts[in.Below(3)];
    g_calls_this_op = 0;
    // Drawn in every step, used or not, because any operation may run a callback that reopens a
    // port.
    g_reopen_size = kSizes[in.Below(7)];
    switch (in.Below(14)) {
      case 0:
        // Any of the three ports can be drawn, open or not, so opening a port a second time is
        // covered too.
        Open(port, static_cast<int32_t>(in.Below(5)), kSizes[in.Below(7)], kSizes[in.Below(7)]);
        break;
      case 1:
        UnInitializePort(port);
        break;
      case 2:
        // Numbers 11 to 15 stand for device indices 10 to 14. The port drawn above plays no part:
        // this opens port 0.
        if (OpenComPort(kFirstDevice + 1 + static_cast<int32_t>(in.Below(5)),
                        static_cast<int32_t>(kSizes[in.Below(7)]),
                        static_cast<int32_t>(kSizes[in.Below(7)])) == 0)
          SiroSetTimeoutFunction(0, &TimeoutFunction);
        break;
      case 3:
      case 4:
        Data(in, port);
        break;
      case 5:
      case 6:
        Wait(in, port);
        break;
      case 7:
        Lines(in, port);
        break;
      case 8:
        Settings(in, port);
        break;
      case 9:
        FarEnd(in, port);
        break;
      case 10:
        Modem(in, port);
        break;
      case 11:
        g_window_plan = DecodePlan(in);
        // The message is only queued here; WindowProc runs when a later call dispatches it, and by
        // then a newer plan may have replaced this one.
        PlatformPostMessage(window, PLATFORM_WM_USER, static_cast<uintptr_t>(port), 0);
        if (in.Flag()) PlatformPostQuitMessage(0);
        break;
      case 12: {
        if (in.Flag()) {
          SiroDelay(port, Ticks(in));
        } else {
          TimerRecord timer;
          // The record is read only if setting it succeeded, and eight checks are the limit, so a
          // timer that does not run out cannot hold up the run.
          if (SiroSetTime(in.Flag() ? port : SIRO_NO_PORT, Ticks(in), &timer) == 0)
            for (int k = 0; k < 8 && SiroCheckTime(&timer) != 0; ++k) {
            }
        }
        break;
      }
      default: {
        // Up to 39 ticks pass, so a draw of 3 or more goes beyond every delay FarEnd can give.
        SiroloClockAdvance(siro::fuzz::TicksToUs(in.Below(40)));
        std::string bytes = in.Bytes(16);
        auto block = Block(bytes);
        const int32_t n = CountFor(in, bytes.size());
        // The checksums are not compared with anything; the calls are here for their memory
        // accesses, with counts of -1 and 0 among them.
        SiroCrc16(n, block.get());
        SiroCrc32(n, block.get());
        break;
      }
    }
    // All three ports are checked, not just the one drawn, because a posted message can act on a
    // different port.
    for (int32_t p : kPorts) CheckPort(p);
  }

  PlatformDestroyWindow(window);
  siro::fuzz::DrainMessages();
  PlatformSetSleepFunction(&siro::fuzz::NoSleep);
  SiroloFailClear();
  for (int32_t p : kPorts) {
    if (IsPortAvailable(p) == 0) {
      FlushTransmitBuffer(p);
      Check(UnInitializePort(p) == 0, "a port does not close");
    }
  }
  // The ports are closed by now, so none of them can still use a registered terminator set.
  g_kept.clear();
  // The counts must be equal, so a block released twice over in the accounting fails just as a
  // leaked one does.
  Check(siro::LiveBlocks() == blocks, "blocks outlived their ports");
  for (int32_t d = 0; d < 5; ++d) SiroloMapDevice(kFirstDevice + d, nullptr);
  return 0;
}
