// Bad input to every one of the 95 functions: port ids that name no port (-2, -1, 256, 65535,
// INT_MIN, INT_MAX) and ports that are not open, then null pointers, zero, negative and huge
// sizes and counts, bad indices and selectors on an open port. Each gives the failure value its
// header states, writes nothing into the caller's buffers (exact-size heap blocks, so that the
// sanitizer sees any access beyond them), and changes nothing: a witness port, open with settings,
// registered strings and bytes waiting, is compared before and after every call, as are the
// clock, the tick and the live blocks.
//
// Every function that takes a port and a pointer is called again for the ids that name no open
// port with each pointer aimed at memory that faults when touched: such a call returns its
// failure value at once, so it neither reads, writes nor calls through what it was given.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/host.h"
#include "tests/support/sim_port.h"

namespace siro::test {
namespace {

// The tests below pass this id, while the fixture opens its own kPort. The static_assert in SetUp
// ties the two together, so changing one alone does not compile.
constexpr int32_t kWitness = 3;
// The device index given to InitializePort. OpenComPort gets kDevice + 1, which is 8, because it
// takes a number one higher than the index.
constexpr int32_t kDevice = 7;
// Ids that name no port, and ids of ports that are not open.
constexpr int32_t kNoPortIds[] = {-2, -1, 256, 65535, INT_MIN, INT_MAX};
// 4 comes right after the witness, 3, so a call that reached the neighbouring port by mistake
// would show in the snapshot. 255 stands right below 256, the first id above the range in the list
// before. Ports 0 and 4 are also the ones that some cases try to open, so they must be closed
// again before the next case runs.
constexpr int32_t kClosedIds[] = {0, 4, 255};
// Not zero, so that a stray terminator or a cleared buffer is noticed as well as copied data.
constexpr uint8_t kUntouched = 0x5A;

// An exact-size block of n bytes, filled with kUntouched; Untouched tells whether it still is.
struct Block {
  // The fill covers the n bytes asked for. For n = 0 one byte is allocated but not filled, so u()
  // and c() still give a pointer that is not null.
  explicit Block(size_t n) : size(n), bytes(new unsigned char[n == 0 ? 1 : n]) {
    std::memset(bytes.get(), kUntouched, n);
  }
  // Compares the size bytes that were asked for and stops at the first difference. A block of size
  // 0 has nothing to compare and gives true.
  bool Untouched() const {
    for (size_t i = 0; i < size; ++i)
      if (bytes[i] != kUntouched) return false;
    return true;
  }
  // The block keeps ownership. The pointer is good for as long as the Block lives, which in the
  // cases below is the body of one lambda.
  unsigned char* u() { return bytes.get(); }
  char* c() { return reinterpret_cast<char*>(bytes.get()); }
  size_t size;
  std::unique_ptr<unsigned char[]> bytes;
};

// A zero-terminated text in a block of exactly its size.
std::unique_ptr<char[]> Text(const char* s) {
  // The terminator is counted, so "OK" takes 3 bytes and a read of a fourth is outside the block.
  // Callers write Text("OK").get() inside the call's argument list: the temporary owner lives
  // until that full expression ends, so the text outlasts the call but must not be kept after it.
  size_t n = std::strlen(s) + 1;
  auto text = std::make_unique<char[]>(n);
  std::memcpy(text.get(), s, n);
  return text;
}

// A callback with a valid address for the rows where the port id is the thing that is wrong.
int32_t SIRO_CALL Stop(int32_t) {
  return 0;
}
int32_t SIRO_CALL Ignore(int32_t, int32_t, unsigned char*) {
  return 0;
}
// 9 is a value that no ModemWaitForCall case wants, so a call that ran this and passed its result
// on would not match the wanted -1.
int32_t SIRO_CDECL Poll(int32_t) {
  return 9;
}

// Everything a call could change that the test can see.
struct State {
  std::string config;  // the configuration record up to the live fields
  // Index 0 is the receive buffer's count and index 1 the transmit buffer's. They are kept apart
  // from config, which stops before the live fields.
  int32_t counts[2] = {};
  // Raw bytes of the extension from offset 176 to its end. It stays empty when the port has no
  // control block.
  std::string extension;
  // A copy of what the profile pointer leads to, or empty for a null pointer, so a call that
  // creates a profile shows up just as one that edits it.
  std::string profile;
  std::string strings;
  std::string waiting;
  int32_t pending = 0;  // bytes sent that the far end has not taken
  int32_t lines = 0;
  int64_t clock = 0;
  int32_t tick = 0;
  int64_t blocks = 0;
  // The defaulted comparison takes in each member, so a field added here is compared without
  // further work. Snapshot must fill it, or both sides hold the same default and the comparison
  // says nothing.
  bool operator==(const State&) const = default;
};

// Copies the state out by value, so that a later call cannot alter what was recorded. It must
// leave the port as it found it, since Expect runs it on both sides of the call under test and
// would blame the call for a change made here.
State Snapshot(int32_t port) {
  State s;
  // Zeroed first, so that a failed read leaves the same bytes each time instead of whatever was on
  // the stack.
  PortControlBlock c{};
  LowGetPortConfig(port, &c);
  // Stops at the offset of state. The fields from there on change as the port works, and a byte
  // comparison of them could differ without the call having done anything.
  s.config.assign(reinterpret_cast<const char*>(&c), offsetof(PortControlBlock, state));
  s.counts[0] = BytesInReceiveBuffer(port);
  s.counts[1] = BytesInTransmitBuffer(port);
  // For a port without a control block the extension and the profile stay empty, and nothing is
  // read through a null pointer.
  if (PortControlBlock* pcb = SiroGetPcb(port)) {
    const PortExtension* ext = pcb->extension;
    s.extension.assign(reinterpret_cast<const char*>(ext) + 176, sizeof(PortExtension) - 176);
    // The profile lies behind a pointer, so the bytes of the extension could at most show that the
    // pointer changed. The contents are copied as well to catch an edit in place.
    if (ext->profile != nullptr)
      s.profile.assign(reinterpret_cast<const char*>(ext->profile), sizeof(ModemProfile));
  }
  // User slot 2 holds the address of the list of registered strings. Both 0 and -1 mean that there
  // is no list to follow, so neither may be cast and read.
  if (intptr_t slot = LowGetUserSlot(port, 2); slot != 0 && slot != -1) {
    // The entries carry lengths and are copied by them, not up to a zero. The separator keeps the
    // boundaries visible: "ACK" alone gives "ACK;", while "AC" and "K" would give "AC;K;" and so
    // compare as different.
    auto* list = reinterpret_cast<DataStringList*>(slot);
    for (int32_t k = 0; k < list->count; ++k)
      s.strings += std::string(reinterpret_cast<const char*>(list->pointers[k]),
                               static_cast<size_t>(list->lengths[k])) +
                   ";";
  }
  // The count can be -1 for a port that is not open, and converting that to size_t would ask for
  // an enormous string. The bytes are peeked rather than taken, so they are still there for the
  // next snapshot.
  if (s.counts[0] > 0) {
    s.waiting.resize(static_cast<size_t>(s.counts[0]));
    LowPeekBlock(port, s.counts[0], reinterpret_cast<uint8_t*>(s.waiting.data()));
  }
  s.pending = SiroloSimPending(port);
  s.lines = SiroloSimGetControlLines(port);
  // The simulator's clock. A call that waited would move it, which is how Expect tells a call that
  // fails at once from one that fails after its time limit.
  s.clock = SiroloClockNow();
  s.tick = LowGetTimerResolution();
  // The number of live allocations. A call that fails halfway and keeps a block leaves this higher
  // than before, and one that frees something of the witness leaves it lower.
  s.blocks = LiveBlocks();
  return s;
}

// One function of the table: a call with every argument sound but the port id, the value it must
// give for a port that is not open (or an id that names none), and the bad arguments to try on an
// open port with what each must give.
struct Case {
  // Labels the case in failure messages, which would otherwise name just the function.
  std::string what;
  // Receives the witness port. Cases about opening ignore it and name another port themselves, as
  // the ones that try port 4 do.
  std::function<int64_t(int32_t port)> call;
  int64_t want;
  // Runs after the call with the same port argument. The opening cases use it to confirm that the
  // port they failed to open is still available, which the witness's snapshot cannot tell.
  std::function<bool(int32_t port)> check = nullptr;  // more that must hold afterwards
};
// Binds a function's name to its calls. The part with call and want covers ids without an open
// port; bad covers wrong arguments on the open witness. A function without a port has call and
// want null and is tested through bad alone.
struct Row {
  // Also serves as the name of the generated test and as the key that is compared with the export
  // list, so it must be spelled exactly like the function and appear in one row.
  const char* name;
  std::function<int64_t(int32_t port)> call;  // null: the function takes no port
  std::function<int64_t(int32_t port)> want;  // for an id that names no port or is not open
  std::vector<Case> bad = {};                 // on the open witness port
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Row.
// Without it a parameter would be printed as raw bytes.
void PrintTo(const Row& row, std::ostream* out) {
  *out << row.name;
}

// Reduces a returned pointer to null or not null, since the address itself differs from run to run
// and cannot be written in the table.
int64_t Ptr(const void* p) {
  return p == nullptr ? 0 : 1;
}

// The driver's codes for an id beyond its ports and for a port that is not open.
int64_t DriverCode(int32_t port) {
  // For example -1 and 256 give SIROLO_E_PORT_ID, while 4, a port that exists but is closed, gives
  // SIROLO_E_NOT_OPEN.
  return port < 0 || port >= SIROLO_MAX_PORTS ? SIROLO_E_PORT_ID : SIROLO_E_NOT_OPEN;
}
// The configuration functions: 2 for a port that is not open, the driver's code for an id that
// names no port.
int64_t WrongState(int32_t port) {
  // For example SetBaud on 256 must give SIROLO_E_PORT_ID and on 4 SIRO_WRONG_STATE. For the
  // setters these are the two early returns of EditConfig: the driver's code handed on as it is,
  // and the failed check for an open port.
  return port < 0 || port >= SIROLO_MAX_PORTS ? SIROLO_E_PORT_ID : SIRO_WRONG_STATE;
}
// Wraps a result that is the same for each id in the form that Row::want needs. v is captured by
// copy, because the returned lambda outlives this call.
auto Value(int64_t v) {
  return [v](int32_t) { return v; };
}

// Builds the table without calling any of the functions in it: the entries are lambdas that run
// later, inside the tests. It is called several times, by the suite setup, by each pointer test,
// by the table check and by the final count, so building it must have no side effects.
std::vector<Row> Rows() {
  // Two bytes with no terminator, so a function that takes a length must keep to 2. This array and
  // the four after it are static because the lambdas that use them are returned to the caller and
  // run after Rows has ended.
  static const unsigned char kOk[] = {'O', 'K'};
  // The null pointer ends the table. kLengths runs parallel to it, with 2 for "OK" and 0 beside
  // the end mark.
  static const unsigned char* const kFixed[] = {kOk, nullptr};
  static const int32_t kLengths[] = {2, 0};
  static const char* const kTable[] = {"OK", nullptr};
  // A table with nothing but its end mark, so that in the negative limit case no pattern can match
  // and -1 cannot be confused with an entry's result.
  static const char* const kEmpty[] = {nullptr};
  // The cases shared by WaitForTable and WaitForPeekTable, which take the same arguments. The
  // function pointer is captured by copy, as the parameter is gone by the time the cases run.
  auto text_wait = [](auto wait) {
    return std::vector<Case>{
        {"null command", [wait](int32_t p) { return wait(p, 3, nullptr, kTable); }, -1},
        {"null table", [wait](int32_t p) { return wait(p, 3, "", nullptr); }, -1},
        {"negative limit", [wait](int32_t p) { return wait(p, INT_MIN, "", kEmpty); }, -1},
    };
  };
  // The same for the two waits with explicit lengths. The data length comes after the table: in
  // the first case 5 is the length of the null data, not a table size. The last two cases pass
  // length 0, so that the data is in order and the null table or null lengths is the one thing
  // wrong.
  auto fixed_wait = [](auto wait) {
    return std::vector<Case>{
        {"null data, positive length",
         [wait](int32_t p) { return wait(p, 3, nullptr, kFixed, 5, kLengths); }, -1},
        {"negative data length",
         [wait](int32_t p) { return wait(p, 3, kOk, kFixed, -1, kLengths); }, -1},
        {"huge negative data length",
         [wait](int32_t p) { return wait(p, 3, kOk, kFixed, INT_MIN, kLengths); }, -1},
        {"null table", [wait](int32_t p) { return wait(p, 3, kOk, nullptr, 0, kLengths); }, -1},
        {"null lengths", [wait](int32_t p) { return wait(p, 3, kOk, kFixed, 0, nullptr); }, -1},
    };
  };
  // Calls that must send nothing and take nothing on the open witness (its state is compared).
  std::vector<Row> rows = {
      // ---- Lookup and buffers
      {"SiroGetPcb", [](int32_t p) { return Ptr(SiroGetPcb(p)); }, Value(0)},
      {"IsPortAvailable", [](int32_t p) { return IsPortAvailable(p); }, Value(1)},
      {"BytesInReceiveBuffer", [](int32_t p) { return BytesInReceiveBuffer(p); }, Value(-1)},
      {"BytesInTransmitBuffer", [](int32_t p) { return BytesInTransmitBuffer(p); }, Value(-1)},
      {"ReceiveBufferSize", [](int32_t p) { return ReceiveBufferSize(p); }, Value(-1)},
      {"TransmitBufferSize", [](int32_t p) { return TransmitBufferSize(p); }, Value(-1)},
      {"SpaceInReceiveBuffer", [](int32_t p) { return SpaceInReceiveBuffer(p); }, Value(-1)},
      {"SpaceInTransmitBuffer", [](int32_t p) { return SpaceInTransmitBuffer(p); }, Value(-1)},
      {"SpaceTransmitBuffer", [](int32_t p) { return SpaceTransmitBuffer(p); }, Value(-1)},
      {"IsReceiveBufferEmpty", [](int32_t p) { return IsReceiveBufferEmpty(p); }, Value(1)},
      {"IsTransmitBufferEmpty", [](int32_t p) { return IsTransmitBufferEmpty(p); }, Value(1)},
      {"FlushReceiveBuffer", [](int32_t p) { return FlushReceiveBuffer(p); }, Value(-1)},
      {"FlushTransmitBuffer", [](int32_t p) { return FlushTransmitBuffer(p); }, Value(-1)},
      // ---- Opening and closing
      // A port that is not open, it opens: that is its success (closed again at once).
      {"InitializePort",
       [](int32_t p) -> int64_t {
         // An open that succeeds is undone here, because Expect compares the live blocks straight
         // afterwards. For port 4 a clean pair gives 0; a failed close gives -98, which no row
         // wants. For -1 the open fails, so the close is not tried and the driver's code is
         // returned.
         int32_t r = InitializePort(p, kDevice, 0, 0, 0, 0, 16, 16, 0);
         return r == 0 && UnInitializePort(p) != 0 ? -98 : r;
       },
       [](int32_t p) -> int64_t { return p < 0 || p >= SIROLO_MAX_PORTS ? SIROLO_E_PORT_ID : 0; },
       {{"open already",
         [](int32_t p) { return InitializePort(p, kDevice, 0, 0, 0, 0, 16, 16, 0); },
         SIRO_WRONG_STATE},
        {"receive size + 1 beyond 32 bits",
         [](int32_t) { return InitializePort(4, kDevice, 0, 0, 0, 0, UINT32_MAX, 16, 0); },
         SIRO_NO_MEMORY, [](int32_t) { return IsPortAvailable(4) == 1; }},
        {"transmit size + 1 beyond 32 bits",
         [](int32_t) { return InitializePort(4, kDevice, 0, 0, 0, 0, 16, UINT32_MAX, 0); },
         SIRO_NO_MEMORY, [](int32_t) { return IsPortAvailable(4) == 1; }},
        {"a device index that names nothing",
         [](int32_t) { return InitializePort(4, 200, 0, 0, 0, 0, 16, 16, 0) != 0 ? -9 : 0; }, -9,
         [](int32_t) { return IsPortAvailable(4) == 1; }}}},
      {"UnInitializePort", [](int32_t p) { return UnInitializePort(p); }, WrongState},
      {"OpenComPort", nullptr, nullptr,
       {{"number -2", [](int32_t) { return OpenComPort(-2, 16, 16); }, -SIROLO_E_ARGUMENT},
        {"number -1", [](int32_t) { return OpenComPort(-1, 16, 16); }, -SIROLO_E_ARGUMENT},
        {"number 257", [](int32_t) { return OpenComPort(257, 16, 16); }, -SIROLO_E_ARGUMENT},
        {"number 65535", [](int32_t) { return OpenComPort(65535, 16, 16); }, -SIROLO_E_ARGUMENT},
        {"number INT_MIN", [](int32_t) { return OpenComPort(INT_MIN, 16, 16); },
         -SIROLO_E_ARGUMENT},
        {"number INT_MAX", [](int32_t) { return OpenComPort(INT_MAX, 16, 16); },
         -SIROLO_E_ARGUMENT},
        {"size -1 (2^32 - 1)", [](int32_t) { return OpenComPort(kDevice + 1, -1, 16); },
         -SIRO_NO_MEMORY, [](int32_t) { return IsPortAvailable(0) == 1; }}}},
      {"CloseComPort", [](int32_t p) { return CloseComPort(p); }, WrongState},
      // ---- Settings and lines
      {"SetBaud", [](int32_t p) { return SetBaud(p, 7); }, WrongState,
       {{"code -1", [](int32_t p) { return SetBaud(p, -1); }, SIROLO_E_CONFIG},
        {"code INT_MAX", [](int32_t p) { return SetBaud(p, INT_MAX); }, SIROLO_E_CONFIG},
        {"code INT_MIN", [](int32_t p) { return SetBaud(p, INT_MIN); }, SIROLO_E_CONFIG}}},
      {"SetPortCharacteristics", [](int32_t p) { return SetPortCharacteristics(p, 7, 0, 3, 0, 4); },
       WrongState,
       {{"parity 5", [](int32_t p) { return SetPortCharacteristics(p, 7, 5, 3, 0, 4); },
         SIROLO_E_CONFIG},
        {"data bits 4", [](int32_t p) { return SetPortCharacteristics(p, 7, 0, 4, 0, 4); },
         SIROLO_E_CONFIG},
        {"stop bits 2", [](int32_t p) { return SetPortCharacteristics(p, 7, 0, 3, 2, 4); },
         SIROLO_E_CONFIG},
        {"speed -1", [](int32_t p) { return SetPortCharacteristics(p, -1, 0, 3, 0, 4); },
         SIROLO_E_CONFIG}}},
      {"SetFlowControlCharacters",
       [](int32_t p) { return SetFlowControlCharacters(p, 0x11, 0x13, 0, 0); }, WrongState},
      {"SetFlowControlThreshold", [](int32_t p) { return SetFlowControlThreshold(p, 4, 8); },
       WrongState},
      {"SendBreak", [](int32_t p) { return SendBreak(p, 1); }, Value(-1)},
      {"DtrOn", [](int32_t p) { return DtrOn(p); }, Value(-1)},
      {"DtrOff", [](int32_t p) { return DtrOff(p); }, Value(-1)},
      {"RtsOn", [](int32_t p) { return RtsOn(p); }, Value(-1)},
      {"RtsOff", [](int32_t p) { return RtsOff(p); }, Value(-1)},
      // ---- Status
      {"IsCarrierDetect", [](int32_t p) { return IsCarrierDetect(p); }, Value(0)},
      {"IsCts", [](int32_t p) { return IsCts(p); }, Value(0)},
      {"IsDsr", [](int32_t p) { return IsDsr(p); }, Value(0)},
      {"IsBreak", [](int32_t p) { return IsBreak(p); }, Value(0)},
      {"IsFramingError", [](int32_t p) { return IsFramingError(p); }, Value(0)},
      {"IsInputOverrun", [](int32_t p) { return IsInputOverrun(p); }, Value(0)},
      {"IsOverrunError", [](int32_t p) { return IsOverrunError(p); }, Value(0)},
      {"IsParityError", [](int32_t p) { return IsParityError(p); }, Value(0)},
      {"IsAllDataOut", [](int32_t p) { return IsAllDataOut(p); }, Value(-1)},
      {"IsRing", [](int32_t p) { return IsRing(p); }, Value(0)},
      // ---- Timers and settings
      {"SiroSetTime",
       [](int32_t p) {
         // The record lives just for this call. For SIRO_NO_PORT the call is expected to succeed
         // with 0, and the timer in the record is then dropped with it; for the other ids the
         // wanted result is -1.
         TimerRecord t{};
         return SiroSetTime(p, 5, &t);
       },
       [](int32_t p) -> int64_t { return p == SIRO_NO_PORT ? 0 : -1; },
       {{"null record", [](int32_t p) { return SiroSetTime(p, 5, nullptr); }, -1}}},
      {"SiroCheckTime", nullptr, nullptr,
       {{"null record", [](int32_t) { return SiroCheckTime(nullptr); }, 0}}},
      {"SiroDelay", [](int32_t p) { return SiroDelay(p, 0); }, Value(0),
       {{"negative ticks", [](int32_t p) { return SiroDelay(p, INT_MIN); }, 0}}},
      {"SiroSetTimeoutFunction", [](int32_t p) { return SiroSetTimeoutFunction(p, &Stop); },
       [](int32_t p) -> int64_t { return p == SIRO_NO_PORT ? 0 : -1; }},
      {"SiroSetTimerResolution", nullptr, nullptr,
       {{"negative", [](int32_t) { return SiroSetTimerResolution(0, -1); }, 0},
        {"INT_MIN", [](int32_t) { return SiroSetTimerResolution(INT_MAX, INT_MIN); }, 0}}},
      {"GetTimeout", [](int32_t p) { return GetTimeout(p); }, Value(65535)},
      {"GetPaceTime", [](int32_t p) { return GetPaceTime(p); }, Value(65535)},
      {"SetTimeout", [](int32_t p) { return SetTimeout(p, 3); }, Value(-1)},
      {"SetPaceTime", [](int32_t p) { return SetPaceTime(p, 3); }, Value(-1)},
      {"SetSpecialBehavior", [](int32_t p) { return SetSpecialBehavior(p, 1, 1, nullptr); },
       Value(-1),
       {{"type -1", [](int32_t p) { return SetSpecialBehavior(p, -1, 1, nullptr); }, -1},
        {"type 5", [](int32_t p) { return SetSpecialBehavior(p, 5, 1, nullptr); }, -1},
        {"type INT_MIN", [](int32_t p) { return SetSpecialBehavior(p, INT_MIN, 0, nullptr); }, -1},
        {"value 2", [](int32_t p) { return SetSpecialBehavior(p, 2, 2, nullptr); }, -2},
        {"value -1", [](int32_t p) { return SetSpecialBehavior(p, 4, -1, nullptr); }, -2},
        {"value INT_MAX", [](int32_t p) { return SetSpecialBehavior(p, 1, INT_MAX, nullptr); },
         -2}}},
      // ---- Receiving
      {"GetByte", [](int32_t p) { return GetByte(p); }, Value(-1)},
      {"PeekChar", [](int32_t p) { return PeekChar(p); }, Value(-1)},
      {"GetPacket",
       [](int32_t p) {
         // The block is as long as the count passed, so the arguments are sound apart from the
         // port. A changed buffer turns the result into -99, which no row wants, so one comparison
         // covers both the return value and the buffer.
         Block b(4);
         int32_t r = GetPacket(p, 4, b.u());
         return b.Untouched() ? r : -99;
       },
       Value(-1),
       {{"null buffer", [](int32_t p) { return GetPacket(p, 3, nullptr); }, -1},
        {"count 0, null buffer", [](int32_t p) { return GetPacket(p, 0, nullptr); }, 0},
        {"count -1",
         [](int32_t p) {
           // A count below zero is treated as nothing to do, so the wanted result is 0 and not -1.
           // Since 0 is also the good result, the buffer check is folded into it.
           Block b(1);
           return GetPacket(p, -1, b.u()) == 0 && b.Untouched() ? 0 : -99;
         },
         0},
        {"count INT_MIN",
         [](int32_t p) {
           // INT_MIN has no positive counterpart in 32 bits, so it can behave differently from -1
           // in code that negates a count or subtracts from it.
           Block b(1);
           return GetPacket(p, INT_MIN, b.u()) == 0 && b.Untouched() ? 0 : -99;
         },
         0}}},
      {"GetString",
       [](int32_t p) {
         // GetString reports failure as 0 rather than -1, and it must not even write a terminator
         // into the buffer of a port that is not open.
         Block b(8);
         int32_t r = GetString(p, 8, b.c());
         return b.Untouched() ? r : -99;
       },
       Value(0),
       {{"null buffer", [](int32_t p) { return GetString(p, 8, nullptr); }, 0},
        {"size 1",
         [](int32_t p) {
           // One byte has room for a terminator and no text. The wanted outcome is 0 with that
           // byte unchanged, so the terminator is not written either.
           Block b(1);
           return GetString(p, 1, b.c()) == 0 && b.Untouched() ? 0 : -99;
         },
         0},
        {"size 0",
         [](int32_t p) {
           // Block(0) has no bytes to compare, so Untouched is true here and the return value
           // decides the case.
           Block b(0);
           return GetString(p, 0, b.c()) == 0 && b.Untouched() ? 0 : -99;
         },
         0},
        {"size INT_MIN",
         [](int32_t p) {
           // A size converted to an unsigned type would turn INT_MIN into 2147483648, far beyond
           // the single byte supplied.
           Block b(1);
           return GetString(p, INT_MIN, b.c()) == 0 && b.Untouched() ? 0 : -99;
         },
         0}}},
      {"DataStreamGetByte",
       [](int32_t p) {
         // The data stream functions hand back the driver's own codes, so the wanted value depends
         // on the id and comes from DriverCode instead of a fixed -1.
         Block b(1);
         int32_t r = DataStreamGetByte(p, b.u());
         return b.Untouched() ? r : -99;
       },
       DriverCode,
       {{"null byte", [](int32_t p) { return DataStreamGetByte(p, nullptr); },
         SIROLO_E_ARGUMENT}}},
      {"DataStreamGetPacket",
       [](int32_t p) {
         // Count and block are both 2, which leaves the port id as the one bad argument.
         Block b(2);
         int32_t r = DataStreamGetPacket(p, 2, b.u());
         return b.Untouched() ? r : -99;
       },
       DriverCode,
       {{"null buffer", [](int32_t p) { return DataStreamGetPacket(p, 2, nullptr); },
         SIROLO_E_ARGUMENT},
        {"count -1",
         [](int32_t p) {
           // Unlike GetPacket, which gives 0 for a negative count, this function is to refuse it
           // as a bad argument.
           Block b(1);
           int32_t r = DataStreamGetPacket(p, -1, b.u());
           return b.Untouched() ? r : -99;
         },
         SIROLO_E_ARGUMENT},
        {"count INT_MAX, more than waiting",
         [](int32_t p) {
           // The request is refused as a whole: no partial packet may reach the one-byte block.
           // That nothing was taken from the receive buffer either is seen by Expect, which
           // compares the waiting bytes.
           Block b(1);
           int32_t r = DataStreamGetPacket(p, INT_MAX, b.u());
           return b.Untouched() ? r : -99;
         },
         SIROLO_E_EMPTY}}},
      {"SetDataStreamFunction", [](int32_t p) { return SetDataStreamFunction(p, &Ignore); },
       Value(-1)},
      // ---- Transmitting
      {"PutByte", [](int32_t p) { return PutByte(p, 'x'); }, Value(-1)},
      {"PutPacket",
       [](int32_t p) {
         // The block is data to send here, so it is not checked afterwards. Its contents do not
         // matter, as nothing may be sent.
         Block b(3);
         return PutPacket(p, 3, b.u());
       },
       Value(-1),
       {{"null data", [](int32_t p) { return PutPacket(p, 3, nullptr); }, -1},
        {"count 0, null data", [](int32_t p) { return PutPacket(p, 0, nullptr); }, 0},
        {"count -1",
         [](int32_t p) {
           // The result 0 alone would not show a byte that was sent. The transmit count and the
           // pending bytes in the snapshot do.
           Block b(1);
           return PutPacket(p, -1, b.u());
         },
         0},
        {"count INT_MIN",
         [](int32_t p) {
           // The block holds one byte, so any loop or copy that took this count as a large
           // unsigned length would run out of it at once.
           Block b(1);
           return PutPacket(p, INT_MIN, b.u());
         },
         0}}},
      {"PutString", [](int32_t p) { return PutString(p, Text("hello").get()); }, Value(0),
       {{"null string", [](int32_t p) { return PutString(p, nullptr); }, 0}}},
      {"SiroReturnStringAddress", nullptr, nullptr,
       {{"null", [](int32_t) { return Ptr(SiroReturnStringAddress(nullptr)); }, 0}}},
      // ---- Waits
      {"WaitForTable", [](int32_t p) { return WaitForTable(p, 3, "", kTable); }, Value(-1),
       text_wait(&WaitForTable)},
      {"WaitFor", [](int32_t p) { return WaitFor(p, 3, "", "OK"); }, Value(-1),
       {{"null command", [](int32_t p) { return WaitFor(p, 3, nullptr, "OK"); }, -1},
        {"null pattern", [](int32_t p) { return WaitFor(p, 3, "", nullptr); }, -1}}},
      {"WaitForTableFixed",
       [](int32_t p) { return WaitForTableFixed(p, 3, kOk, kFixed, 0, kLengths); }, Value(-1),
       fixed_wait(&WaitForTableFixed)},
      {"WaitForFixed", [](int32_t p) { return WaitForFixed(p, 3, kOk, kOk, 0, 2); }, Value(-1),
       {{"null data, positive length",
         [](int32_t p) { return WaitForFixed(p, 3, nullptr, kOk, 5, 2); },
         -1},
        {"negative data length", [](int32_t p) { return WaitForFixed(p, 3, kOk, kOk, -1, 2); }, -1},
        {"null pattern", [](int32_t p) { return WaitForFixed(p, 3, kOk, nullptr, 0, 2); }, -1}}},
      {"WaitForPeekTable", [](int32_t p) { return WaitForPeekTable(p, 3, "", kTable); },
       Value(-1), text_wait(&WaitForPeekTable)},
      {"WaitForPeek", [](int32_t p) { return WaitForPeek(p, 3, "", "OK"); }, Value(-1),
       {{"null command", [](int32_t p) { return WaitForPeek(p, 3, nullptr, "OK"); }, -1},
        {"null pattern", [](int32_t p) { return WaitForPeek(p, 3, "", nullptr); }, -1}}},
      {"WaitForPeekTableFixed",
       [](int32_t p) { return WaitForPeekTableFixed(p, 3, kOk, kFixed, 0, kLengths); }, Value(-1),
       fixed_wait(&WaitForPeekTableFixed)},
      {"WaitForPeekFixed", [](int32_t p) { return WaitForPeekFixed(p, 3, kOk, kOk, 0, 2); },
       Value(-1),
       {{"null data, positive length",
         [](int32_t p) { return WaitForPeekFixed(p, 3, nullptr, kOk, 5, 2); }, -1},
        {"negative data length", [](int32_t p) { return WaitForPeekFixed(p, 3, kOk, kOk, -1, 2); },
         -1},
        {"null pattern", [](int32_t p) { return WaitForPeekFixed(p, 3, kOk, nullptr, 0, 2); },
         -1}}},
      {"WaitForData", [](int32_t p) { return WaitForData(p, 3); }, Value(-1)},
      {"WaitForDataPeek", [](int32_t p) { return WaitForDataPeek(p, 3); }, Value(-1)},
      {"WaitForDataSetString", [](int32_t p) { return WaitForDataSetString(p, kOk, 2); },
       Value(-1),
       {{"null data", [](int32_t p) { return WaitForDataSetString(p, nullptr, 2); }, -1},
        {"length -1", [](int32_t p) { return WaitForDataSetString(p, kOk, -1); }, -1},
        {"length INT_MIN", [](int32_t p) { return WaitForDataSetString(p, kOk, INT_MIN); }, -1}}},
      {"WaitForDataClearStrings", [](int32_t p) { return WaitForDataClearStrings(p); }, Value(-1)},
      // ---- Modem profile
      {"ModemModifyString", [](int32_t p) { return ModemModifyString(p, 8, Text("OK").get()); },
       Value(-1),
       {{"index -1", [](int32_t p) { return ModemModifyString(p, -1, Text("x").get()); }, -1},
        {"index 26", [](int32_t p) { return ModemModifyString(p, 26, Text("x").get()); }, -1},
        {"index INT_MIN", [](int32_t p) { return ModemModifyString(p, INT_MIN, Text("x").get()); },
         -1},
        {"index INT_MAX", [](int32_t p) { return ModemModifyString(p, INT_MAX, Text("x").get()); },
         -1},
        {"null text", [](int32_t p) { return ModemModifyString(p, 8, nullptr); }, -1},
        {"text as long as its field",
         [](int32_t p) { return ModemModifyString(p, 0, Text("ATAT").get()); }, -1}}},
      {"ModemGetString", [](int32_t p) { return Ptr(ModemGetString(p, 8)); }, Value(0),
       {{"index -1", [](int32_t p) { return Ptr(ModemGetString(p, -1)); }, 0},
        {"index 26", [](int32_t p) { return Ptr(ModemGetString(p, 26)); }, 0},
        {"index INT_MIN", [](int32_t p) { return Ptr(ModemGetString(p, INT_MIN)); }, 0}}},
      {"ModemModifyValue", [](int32_t p) { return ModemModifyValue(p, 2, 10); }, Value(-1),
       {{"index -1", [](int32_t p) { return ModemModifyValue(p, -1, 10); }, -1},
        {"index 8", [](int32_t p) { return ModemModifyValue(p, 8, 10); }, -1},
        {"index INT_MAX", [](int32_t p) { return ModemModifyValue(p, INT_MAX, 10); }, -1}}},
      {"ModemGetValue", [](int32_t p) { return ModemGetValue(p, 2); }, Value(-1),
       {{"index -1", [](int32_t p) { return ModemGetValue(p, -1); }, -1},
        {"index 8", [](int32_t p) { return ModemGetValue(p, 8); }, -1},
        {"index INT_MIN", [](int32_t p) { return ModemGetValue(p, INT_MIN); }, -1}}},
      // ---- Modem commands
      {"ModemSendCommand", [](int32_t p) { return ModemSendCommand(p, Text("Z").get()); },
       Value(-1), {{"null command", [](int32_t p) { return ModemSendCommand(p, nullptr); }, -1}}},
      {"ModemAttention", [](int32_t p) { return ModemAttention(p); }, Value(-1)},
      {"ModemCommandState", [](int32_t p) { return ModemCommandState(p); }, Value(-1)},
      {"GetNumber",
       [](int32_t p) {
         // A buffer of 8 with the matching size. The function must fail with -1 before it waits,
         // which the unchanged clock shows.
         Block b(8);
         int32_t r = GetNumber(p, 8, b.c());
         return b.Untouched() ? r : -99;
       },
       Value(-1),
       {{"null buffer", [](int32_t p) { return GetNumber(p, 8, nullptr); }, -1},
        {"size 0",
         [](int32_t p) {
           // No room even for a terminator. The size is refused with -1, where GetString gives 0
           // for the same size.
           Block b(0);
           return GetNumber(p, 0, b.c());
         },
         -1},
        {"size INT_MIN",
         [](int32_t p) {
           // Success and failure are folded the other way round from GetString: -1 is the wanted
           // value here, and -99 stands for another result or a changed buffer.
           Block b(1);
           return GetNumber(p, INT_MIN, b.c()) == -1 && b.Untouched() ? -1 : -99;
         },
         -1}}},
      {"Dial", [](int32_t p) { return Dial(p, 1, Text("5551234").get()); }, Value(-1),
       {{"null number", [](int32_t p) { return Dial(p, 1, nullptr); }, -1}}},
      {"ModemConnect", [](int32_t p) { return ModemConnect(p); }, Value(-1)},
      {"ModemGetCarrierSpeed", [](int32_t p) { return ModemGetCarrierSpeed(p); }, Value(-1)},
      {"ModemGetConnectSpeed", [](int32_t p) { return ModemGetConnectSpeed(p); }, Value(-1)},
      {"ModemHangup", [](int32_t p) { return ModemHangup(p); }, Value(-1)},
      {"ModemInit", [](int32_t p) { return ModemInit(p); }, Value(-1)},
      {"ModemOnline", [](int32_t p) { return ModemOnline(p); }, Value(-1)},
      {"ModemOffHook", [](int32_t p) { return ModemOffHook(p); }, Value(-1)},
      {"ModemAnswerMode", [](int32_t p) { return ModemAnswerMode(p, 2); }, Value(-1)},
      {"ModemWaitForCall", [](int32_t p) { return ModemWaitForCall(p, 1, 0, &Poll); }, Value(-1),
       {{"mode 2", [](int32_t p) { return ModemWaitForCall(p, 1, 2, &Poll); }, -1},
        {"mode -1", [](int32_t p) { return ModemWaitForCall(p, 1, -1, &Poll); }, -1},
        {"mode INT_MAX", [](int32_t p) { return ModemWaitForCall(p, 1, INT_MAX, nullptr); }, -1}}},
      {"ModemForceAnswer", [](int32_t p) { return ModemForceAnswer(p); }, Value(-1)},
      {"ModemWaitForRing", [](int32_t p) { return ModemWaitForRing(p, 1, 3); }, Value(-1)},
      {"ModemGetSRegister", [](int32_t p) { return ModemGetSRegister(p, 7); }, Value(-1),
       {{"register -1", [](int32_t p) { return ModemGetSRegister(p, -1); }, -1},
        {"register INT_MIN", [](int32_t p) { return ModemGetSRegister(p, INT_MIN); }, -1}}},
      {"ModemSetSRegister", [](int32_t p) { return ModemSetSRegister(p, 7, 45); }, Value(-1),
       {{"register -1", [](int32_t p) { return ModemSetSRegister(p, -1, 45); }, -1},
        {"value -1", [](int32_t p) { return ModemSetSRegister(p, 7, -1); }, -1},
        {"value INT_MIN", [](int32_t p) { return ModemSetSRegister(p, 7, INT_MIN); }, -1}}},
      {"ModemSpeaker", [](int32_t p) { return ModemSpeaker(p, 1); }, Value(-1),
       {{"2", [](int32_t p) { return ModemSpeaker(p, 2); }, -1},
        {"-1", [](int32_t p) { return ModemSpeaker(p, -1); }, -1},
        {"INT_MIN", [](int32_t p) { return ModemSpeaker(p, INT_MIN); }, -1}}},
      {"ModemVolume", [](int32_t p) { return ModemVolume(p, 1); }, Value(-1),
       {{"3", [](int32_t p) { return ModemVolume(p, 3); }, -1},
        {"-1", [](int32_t p) { return ModemVolume(p, -1); }, -1},
        {"INT_MAX", [](int32_t p) { return ModemVolume(p, INT_MAX); }, -1}}},
      // ---- Checksums
      {"SiroCrc16", nullptr, nullptr,
       {{"length 0", [](int32_t) { return SiroCrc16(0, kOk); }, 0},
        {"length -1", [](int32_t) { return SiroCrc16(-1, kOk); }, 0},
        {"length INT_MIN", [](int32_t) { return SiroCrc16(INT_MIN, kOk); }, 0},
        {"null data", [](int32_t) { return SiroCrc16(5, nullptr); }, 0}}},
      {"SiroCrc32", nullptr, nullptr,
       {{"length 0", [](int32_t) { return SiroCrc32(0, kOk); }, 0xFFFFFFFFu},
        {"length -1", [](int32_t) { return SiroCrc32(-1, kOk); }, 0xFFFFFFFFu},
        {"length INT_MIN", [](int32_t) { return SiroCrc32(INT_MIN, kOk); }, 0xFFFFFFFFu},
        {"null data", [](int32_t) { return SiroCrc32(5, nullptr); }, 0xFFFFFFFFu}}},
  };
  return rows;
}

// A row of Rows() by its name, or null.
const Row* RowNamed(const std::vector<Row>& rows, const std::string& name) {
  // Comparing a std::string with the name compares the text, not the addresses. The result points
  // into rows, so the caller has to keep that vector alive while it uses the row.
  for (const Row& row : rows)
    if (name == row.name) return &row;
  // Reached when a name in PointerRows is misspelled or has no row in Rows. The caller asserts on
  // it before using the pointer.
  return nullptr;
}

// Any pointer, to data or to a function, aimed at memory that faults when it is touched.
struct Faulting {
  // The compiler deduces T from the parameter that the object is passed to, so the same kFault
  // serves as a char buffer, a table of strings, a record or a callback. A function pointer works
  // too, with T as the function's type.
  template <typename T>
  operator T*() const {
    // The address is fetched at each conversion, that is, when a row is called and not when the
    // table is built.
    return reinterpret_cast<T*>(NoAccessAddress());
  }
};
// Has no state of its own, so one object can be shared by all the rows.
constexpr Faulting kFault{};

// A function that takes a port and pointers, called with every pointer faulting and its other
// arguments sound; for a port that is not open it must give the value that its row of Rows()
// wants, touching none of them. uses: the ids for which the function is to use its pointers.
struct PointerRow {
  // Must match the name of a row in Rows, because the wanted value is looked up there and not
  // repeated here.
  const char* name;
  std::function<int64_t(int32_t port)> call;
  // Ids listed here are skipped for this function, since following the pointer is the right thing
  // for it to do and would end the test program.
  std::vector<int32_t> uses = {};
};

void PrintTo(const PointerRow& row, std::ostream* out) {
  *out << row.name;
}

std::vector<PointerRow> PointerRows() {
  // The lengths and counts are positive where a function takes them, for instance 3 for PutPacket
  // and 2 for the data of WaitForFixed. With 0 a function would have no reason to touch its
  // pointer, and the row would prove nothing.
  return {
      // SIRO_NO_PORT starts a timer of no port in the record, which is then the caller's to give.
      {"SiroSetTime", [](int32_t p) { return SiroSetTime(p, 5, kFault); }, {SIRO_NO_PORT}},
      {"SiroSetTimeoutFunction", [](int32_t p) { return SiroSetTimeoutFunction(p, kFault); }},
      {"SetSpecialBehavior",
       [](int32_t p) { return SetSpecialBehavior(p, SIRO_BEHAVIOR_TERMINATORS, 2, kFault); }},
      {"GetPacket", [](int32_t p) { return GetPacket(p, 4, kFault); }},
      {"GetString", [](int32_t p) { return GetString(p, 8, kFault); }},
      {"DataStreamGetByte", [](int32_t p) { return DataStreamGetByte(p, kFault); }},
      {"DataStreamGetPacket", [](int32_t p) { return DataStreamGetPacket(p, 2, kFault); }},
      {"SetDataStreamFunction", [](int32_t p) { return SetDataStreamFunction(p, kFault); }},
      {"PutPacket", [](int32_t p) { return PutPacket(p, 3, kFault); }},
      {"PutString", [](int32_t p) { return PutString(p, kFault); }},
      {"WaitForTable", [](int32_t p) { return WaitForTable(p, 3, kFault, kFault); }},
      {"WaitFor", [](int32_t p) { return WaitFor(p, 3, kFault, kFault); }},
      {"WaitForTableFixed",
       [](int32_t p) { return WaitForTableFixed(p, 3, kFault, kFault, 2, kFault); }},
      {"WaitForFixed", [](int32_t p) { return WaitForFixed(p, 3, kFault, kFault, 2, 2); }},
      {"WaitForPeekTable", [](int32_t p) { return WaitForPeekTable(p, 3, kFault, kFault); }},
      {"WaitForPeek", [](int32_t p) { return WaitForPeek(p, 3, kFault, kFault); }},
      {"WaitForPeekTableFixed",
       [](int32_t p) { return WaitForPeekTableFixed(p, 3, kFault, kFault, 2, kFault); }},
      {"WaitForPeekFixed", [](int32_t p) { return WaitForPeekFixed(p, 3, kFault, kFault, 2, 2); }},
      {"WaitForDataSetString", [](int32_t p) { return WaitForDataSetString(p, kFault, 2); }},
      {"ModemModifyString", [](int32_t p) { return ModemModifyString(p, 8, kFault); }},
      {"ModemSendCommand", [](int32_t p) { return ModemSendCommand(p, kFault); }},
      {"GetNumber", [](int32_t p) { return GetNumber(p, 8, kFault); }},
      {"Dial", [](int32_t p) { return Dial(p, 1, kFault); }},
      {"ModemWaitForCall", [](int32_t p) { return ModemWaitForCall(p, 1, 0, kFault); }},
  };
}

// The witness port, and the check that a call changed nothing.
class WitnessTest : public SimPortTest {
 protected:
  // Brings the witness to a state with something in many of the fields that Snapshot records, so
  // that a call which clears or overwrites one makes a visible difference.
  void SetUp() override {
    SimPortTest::SetUp();
    // Open is given no port id and uses the fixture's own port, while the lines after it name
    // kWitness. If the two differed, the settings would go to a port that is not open.
    static_assert(kWitness == kPort && kDevice == SimPortTest::kDevice);
    Open("sim:line", 64, 64);
    // The witness: settings, a string, bytes waiting, a byte on its way out.
    ASSERT_EQ(0, SetTimeout(kWitness, 4));
    ASSERT_EQ(0, SetPaceTime(kWitness, 0));
    // The length 3 leaves out the terminator, so the registered string is the three bytes of "ACK"
    // and appears in the snapshot as "ACK;".
    ASSERT_EQ(0, WaitForDataSetString(kWitness, reinterpret_cast<const unsigned char*>("ACK"), 3));
    ASSERT_EQ(0, SetSpecialBehavior(kWitness, SIRO_BEHAVIOR_YIELD, 1, nullptr));
    Send("abc");
    // The clock is moved before the first snapshot. Within Expect nothing but the call under test
    // may move it.
    ASSERT_EQ(0, SiroloClockAdvance(TicksToUs(1)));
  }
  // Closes what a failed opening case may have left open on ports 0 and 4, so that one failure
  // does not carry over into later tests. This comes before the base class takes down what the
  // ports rely on.
  void TearDown() override {
    for (int32_t p : {0, 4})
      if (IsPortAvailable(p) == 0) UnInitializePort(p);
    SimPortTest::TearDown();
  }

  // Runs call, then checks its result and that the witness and everything else are as they were.
  void Expect(const std::string& what, const std::function<int64_t(int32_t)>& call, int32_t port,
              int64_t want, const std::function<bool(int32_t)>& check = nullptr) {
    // Adds the label to each failure reported below, in this call of Expect alone.
    SCOPED_TRACE(what);
    // The snapshot is of the witness even when the call goes to another id, since a bad id that is
    // mapped onto a real port would damage a port other than the one named.
    const State before = Snapshot(kWitness);
    const int64_t got = call(port);
    EXPECT_EQ(want, got);
    // An empty check converts to false and is skipped. It runs before the second snapshot, so a
    // check that disturbed the witness would be reported as well.
    if (check) {
      EXPECT_TRUE(check(port));
    }
    const State after = Snapshot(kWitness);
    // This one comparison decides whether anything changed. The lines after it repeat single
    // fields so that the message shows which one and with what values; a change in the extension,
    // the profile or the control lines is reported by this line alone.
    EXPECT_TRUE(after == before) << "something changed";
    EXPECT_EQ(after.config, before.config);
    EXPECT_EQ(after.waiting, before.waiting);
    EXPECT_EQ(after.strings, before.strings);
    // The waits are called with limits such as 3 and must still fail without letting any time
    // pass.
    EXPECT_EQ(after.clock, before.clock) << "the call waited";
    EXPECT_EQ(after.blocks, before.blocks);
  }
};

// GoogleTest makes one test for each Row, with the witness opened afresh in SetUp, so a row that
// damages the port does not affect the next one.
class BadInputTest : public WitnessTest, public ::testing::WithParamInterface<Row> {
 public:
  // Static, because each test gets a new fixture object and the total must outlast them. Public,
  // because Count reads it after the last test.
  static int64_t g_inputs;
};
int64_t BadInputTest::g_inputs = 0;

// A suite of its own, as its parameter type is PointerRow, but with the same witness and the same
// checks through Expect.
class UntouchedPointerTest : public WitnessTest, public ::testing::WithParamInterface<PointerRow> {
 public:
  static int64_t g_inputs;
};
int64_t UntouchedPointerTest::g_inputs = 0;

TEST_P(BadInputTest, GivesItsFailureValueAndChangesNothing) {
  const Row& row = GetParam();
  // Empty for functions that take no port. Calling an empty std::function would throw, so such a
  // row goes straight to its bad arguments.
  if (row.call) {
    // The wanted value is worked out for each id, because functions such as SetBaud give one code
    // for 256 and another for 4.
    for (int32_t id : kNoPortIds) Expect("id " + std::to_string(id), row.call, id, row.want(id));
    for (int32_t id : kClosedIds)
      Expect("port " + std::to_string(id) + ", not open", row.call, id, row.want(id));
    // Adds 6 + 3 = 9 calls. With its three bad arguments, SetBaud therefore counts for 12.
    g_inputs += std::size(kNoPortIds) + std::size(kClosedIds);
  }
  // The expectations in Expect do not end the test, so the remaining cases still run after one has
  // failed.
  for (const Case& c : row.bad) Expect(c.what, c.call, kWitness, c.want, c.check);
  g_inputs += static_cast<int64_t>(row.bad.size());
}

TEST_P(UntouchedPointerTest, NotOpenGivesItsFailureValueAndTouchesNoPointer) {
  const PointerRow& row = GetParam();
  // Kept in a local variable because plain points into it until the end of the test.
  const std::vector<Row> rows = Rows();
  const Row* plain = RowNamed(rows, row.name);
  // Stops here if the row is absent or belongs to a function without a port, whose want is empty
  // and would throw when called below.
  ASSERT_TRUE(plain != nullptr && plain->want) << row.name << " has no row with a port";
  // The same nine ids as in the other suite, in one list so that the ids a function may use can be
  // filtered in one place.
  std::vector<int32_t> ids(std::begin(kNoPortIds), std::end(kNoPortIds));
  ids.insert(ids.end(), std::begin(kClosedIds), std::end(kClosedIds));
  for (int32_t id : ids) {
    // For SiroSetTime, SIRO_NO_PORT is left out: with that id the call succeeds and writes to the
    // record, which would fault here.
    if (std::find(row.uses.begin(), row.uses.end(), id) != row.uses.end()) continue;
    // No separate check for the pointers is needed. A read, a write or a call through one of them
    // faults and ends the run, so coming back at all shows that they were left alone.
    Expect("id " + std::to_string(id) + ", pointers that fault", row.call, id, plain->want(id));
    // Counted one at a time, since skipped ids must not be included.
    ++g_inputs;
  }
}

// The rows are copied into the suite when the tests are registered, so later calls of Rows do not
// affect them.
INSTANTIATE_TEST_SUITE_P(Functions, BadInputTest, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row>& row) {
                           // The function's name becomes the last part of the test's name, which
                           // lets one function be chosen with a filter. GoogleTest accepts
                           // letters, digits and underscores here and needs the names to be
                           // unique.
                           return std::string(row.param.name);
                         });
INSTANTIATE_TEST_SUITE_P(Functions, UntouchedPointerTest, ::testing::ValuesIn(PointerRows()),
                         [](const ::testing::TestParamInfo<PointerRow>& row) {
                           // The same name can occur in both suites, because the suite's name
                           // keeps the tests apart.
                           return std::string(row.param.name);
                         });

// The table holds every exported function, once.
TEST(BadInputTable, CoversEveryFunction) {
  // Goes up from this source file to tests and from there to the folder above, so the list is
  // found whatever the working directory, provided the source tree is where it was at build time.
  std::ifstream exports(std::filesystem::path(__FILE__).parent_path().parent_path() /
                        "include/siro.exports");
  std::set<std::string> listed;
  // Blank lines and lines that begin with # are skipped. Other lines are taken whole, so a
  // trailing space would become part of the name and fail the comparison.
  for (std::string line; std::getline(exports, line);)
    if (!line.empty() && line[0] != '#') listed.insert(line);
  std::set<std::string> covered;
  // insert reports false in second when the name is already there. The set by itself would hide a
  // duplicate row.
  for (const Row& row : Rows()) EXPECT_TRUE(covered.insert(row.name).second) << row.name;
  // Also catches a list that could not be opened, which reads as empty. A new export needs this
  // number changed as well as a new row.
  EXPECT_EQ(95u, listed.size());
  // Fails in both directions: for an export without a row and for a row whose function is not
  // exported.
  EXPECT_EQ(listed, covered);
}

// The functions that siro.h declares with a port id first and a pointer (data, a buffer, a
// record, a callback) among their arguments; into without_port those with a pointer and no port.
std::set<std::string> PointerTakers(std::set<std::string>* without_port) {
  // The header is read as text, so the result follows its declarations and not a second list kept
  // by hand.
  std::ifstream header(std::filesystem::path(__FILE__).parent_path().parent_path() /
                       "include/siro.h");
  std::stringstream text;
  text << header.rdbuf();
  // A named string, because the regex iterator keeps positions within it and would be left
  // dangling by a temporary.
  const std::string declarations = text.str();
  // Group 1 is the function's name and group 2 its arguments. \s* lets a declaration run over
  // several lines. The arguments end at the first closing parenthesis, so a callback must be
  // declared through a named type; one spelled out in place would not match.
  static const std::regex declaration(R"(SIRO_API\([^()]*\)\s*(\w+)\s*\(([^)]*)\)\s*;)");
  // Callback types have no star in the argument list, so names of the form Siro...Function count
  // as pointers too.
  static const std::regex pointer(R"(\*|Siro\w*Function)");
  std::set<std::string> takers;
  size_t declared = 0;
  for (auto it = std::sregex_iterator(declarations.begin(), declarations.end(), declaration);
       it != std::sregex_iterator(); ++it) {
    // Counted before the filter on pointers, so that the total covers the functions without any.
    ++declared;
    const std::string arguments = (*it)[2];
    if (!std::regex_search(arguments, pointer)) continue;
    // rfind with position 0 tests whether the arguments start with this text. It is matched
    // literally: a first argument under another name or type puts the function into without_port.
    if (arguments.rfind("int32_t port", 0) == 0) {
      takers.insert((*it)[1]);
    } else {
      without_port->insert((*it)[1]);
    }
  }
  // Guards the result against a header that was not found or declarations that the pattern does
  // not match; these would otherwise just be absent from the returned set.
  EXPECT_EQ(95u, declared) << "siro.h read in part";
  return takers;
}

// Every function with a port and a pointer has its row of faulting pointers, and only those; the
// functions with pointers and no port (timer checks of the caller's record, checksums over the
// caller's data, the pointer handed back) use their pointers whatever the port.
TEST(BadInputTable, CoversEveryFunctionWithAPortAndAPointer) {
  std::set<std::string> without_port;
  // Fills without_port as well, so this has to run before that set is compared below.
  const std::set<std::string> takers = PointerTakers(&without_port);
  std::set<std::string> covered;
  for (const PointerRow& row : PointerRows())
    EXPECT_TRUE(covered.insert(row.name).second) << row.name;
  // A function that gains a pointer argument in the header fails here until it has a row, and so
  // does a row whose function no longer takes one.
  EXPECT_EQ(takers, covered);
  // The exact set is named so that a new function with a pointer and no port cannot slip past the
  // pointer tests unnoticed.
  EXPECT_EQ(without_port, (std::set<std::string>{"SiroCheckTime", "SiroCrc16", "SiroCrc32",
                                                 "SiroReturnStringAddress"}));
}

// Prints the totals once at the end of the run, after the tests of both suites have added to their
// counters.
class Count : public ::testing::Environment {
 public:
  void TearDown() override {
    // The call counts reflect the tests that ran, so a filter lowers them. The numbers of
    // functions come from the full tables and stay the same. The casts match %lld, as int64_t need
    // not be long long.
    std::printf(
        "bad input: %lld calls over %zu functions, %lld of them with pointers that fault "
        "over %zu functions\n",
        static_cast<long long>(BadInputTest::g_inputs + UntouchedPointerTest::g_inputs),
        Rows().size(), static_cast<long long>(UntouchedPointerTest::g_inputs),
        PointerRows().size());
  }
};
// Registered while the program's globals are initialised, before the tests start. GoogleTest takes
// ownership of the object, so it must not be deleted here; the variable exists to have the call
// made.
const auto* const g_count = ::testing::AddGlobalTestEnvironment(new Count);

}  // namespace
}  // namespace siro::test
