// The pattern waits and GetString over streams, pattern tables and terminator sets decoded from
// the input, on a simulated line on the virtual clock.
//
// The oracle, beyond "no crash, no leak, no undefined behaviour, no read or write outside the
// caller's exact-size blocks":
// - a wait (consuming or peeking, text or Fixed, one pattern or a table) gives what the reference
//   model of tests/support/wait_model.h gives: the index, the tick it returns at, the bytes sent,
//   taken and left, and the number of timer checks; every byte taken is shown to the data-stream
//   function once;
// - GetString gives what a plain reading of its rules gives (ModelGetString below): the count,
//   the string, the bytes taken and left and the tick it returns at, and writes nothing beyond
//   the zero that ends the string;
// - no call keeps a block of the library.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_port.h"
#include "siro.h"
#include "tests/support/wait_model.cpp"

namespace {

using siro::fuzz::Check;
using siro::fuzz::Input;
using siro::test::Arrival;
using siro::test::Describe;
using siro::test::Quote;
using siro::test::WaitOutcome;
using siro::test::WaitScenario;

constexpr int32_t kPort = 3;
constexpr int32_t kDevice = 7;

std::string g_stream;  // every byte the data-stream function was shown
int32_t g_stream_calls = 0;
int32_t SIRO_CALL RecordStream(int32_t, int32_t count, unsigned char* bytes) {
  g_stream.append(reinterpret_cast<char*>(bytes), static_cast<size_t>(count));
  ++g_stream_calls;
  return 0;
}

// Counts the timer checks; a wait that keeps checking without the clock ever moving is ended.
constexpr int32_t kCheckBudget = 20000;
int32_t g_checks = 0;
int32_t SIRO_CALL CountCheck(int32_t) {
  return ++g_checks <= kCheckBudget ? 1 : 0;
}

std::string WithoutZeros(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
  return text;
}

// The line: bytes waiting at the call, then up to six deliveries on rising ticks.
void DecodeLine(Input& in, WaitScenario* s) {
  s->capacity = 1 + static_cast<int32_t>(in.Below(64));
  s->ticks = static_cast<int32_t>(in.Below(24)) - 2;
  s->waiting = in.Bytes(24);
  int32_t tick = 0;
  for (uint32_t n = in.Below(7); n > 0; --n) {
    tick = std::max<int32_t>(1, tick + static_cast<int32_t>(in.Below(4)));
    std::string bytes = in.Bytes(12);
    if (!bytes.empty()) s->arrivals.push_back({tick, bytes});  // a delivery of nothing is none
  }
}

// ---- GetString --------------------------------------------------------------------------------

struct StringCase {
  WaitScenario line;        // its patterns, command and peek are unused
  std::string terminators;  // the set's bytes
  int32_t count = 0;        // the count given with them (may be negative)
  int32_t size = 2;         // of the buffer
};

struct StringOutcome {
  int32_t result = 0;
  std::string buffer;  // the buffer's bytes up to and with the zero that ends the string
  int64_t end_tick = 0;
  std::string taken;
  std::string left;
  bool operator==(const StringOutcome&) const = default;
};

std::string Describe(const StringOutcome& o) {
  return "result " + std::to_string(o.result) + " buffer " + Quote(o.buffer) + " at tick " +
         std::to_string(o.end_tick) + ", taken " + Quote(o.taken) + ", left " + Quote(o.left);
}

// The line as GetString sees it, with the virtual clock's rules of the reference model: time
// moves only at a timer check, which lands one pending delivery, or does nothing at all when
// bytes were taken since the last check.
class Line {
 public:
  explicit Line(const WaitScenario& s) : s_(s) { Deliver(s.waiting); }
  bool CheckTimer() {
    if (now_ >= s_.ticks) return false;
    if (worked_) {
      worked_ = false;
      return true;
    }
    if (next_ < s_.arrivals.size() && s_.arrivals[next_].tick < s_.ticks) {
      now_ = std::max<int64_t>(now_, s_.arrivals[next_].tick);
      Deliver(s_.arrivals[next_++].bytes);
      return true;
    }
    now_ = s_.ticks;
    return false;
  }
  bool Waiting() const { return !buffer_.empty(); }
  char Take() {
    char byte = buffer_.front();
    buffer_.erase(0, 1);
    taken_ += byte;
    worked_ = true;
    return byte;
  }
  StringOutcome Finish(int32_t result, std::string buffer) const {
    return {result, std::move(buffer), now_, taken_, buffer_};
  }

 private:
  void Deliver(const std::string& bytes) {
    size_t room = static_cast<size_t>(s_.capacity) - buffer_.size();
    buffer_ += bytes.substr(0, std::min(room, bytes.size()));
  }
  const WaitScenario& s_;
  std::string buffer_;
  std::string taken_;
  int64_t now_ = 0;
  size_t next_ = 0;
  bool worked_ = false;
};

// Terminators before the first character are taken and dropped; then characters are stored up
// to a terminator (taken, not stored), a full buffer (size - 1 characters) or a pause that the
// time-out ends. The timer is checked after each dropped terminator and in each pause.
StringOutcome ModelGetString(const StringCase& c) {
  Line line(c.line);
  if (c.size < 2) return line.Finish(0, "");  // refused; the buffer untouched
  const std::string set = c.terminators.substr(0, static_cast<size_t>(std::max(c.count, 0)));
  auto is_terminator = [&](char byte) { return set.find(byte) != std::string::npos; };
  std::string stored;
  for (;;) {
    if (line.Waiting()) {
      char byte = line.Take();
      if (!is_terminator(byte)) {
        stored += byte;
        break;
      }
    }
    if (!line.CheckTimer()) return line.Finish(0, std::string(1, '\0'));
  }
  if (c.size == 2) return line.Finish(1, stored + '\0');
  for (;;) {
    if (line.Waiting()) {
      char byte = line.Take();
      if (is_terminator(byte)) break;
      stored += byte;
      if (static_cast<int32_t>(stored.size()) == c.size - 1) break;
      continue;
    }
    if (!line.CheckTimer()) break;
  }
  return line.Finish(static_cast<int32_t>(stored.size()), stored + '\0');
}

// ---- Running the library ----------------------------------------------------------------------

// Opens the port with the scenario's receive buffer and schedules its line.
void OpenLine(const WaitScenario& s) {
  siro::fuzz::ResetDriver();
  SiroloMapDevice(kDevice, "sim:line");
  Check(InitializePort(kPort, kDevice, 0, 0, 0, 0, static_cast<uint32_t>(s.capacity), 256, 0) == 0,
        "the port does not open");
  SiroloSimSetInstant(kPort, 1);
  SetDataStreamFunction(kPort, &RecordStream);
  SiroSetTimeoutFunction(kPort, &CountCheck);
  if (!s.waiting.empty())
    SiroloSimSend(kPort, s.waiting.data(), static_cast<int32_t>(s.waiting.size()), 0);
  for (const Arrival& a : s.arrivals)
    SiroloSimSend(kPort, a.bytes.data(), static_cast<int32_t>(a.bytes.size()),
                  siro::fuzz::TicksToUs(a.tick));
  g_stream.clear();
  g_stream_calls = 0;
  g_checks = 0;
}

// Reads back what the call left and closes the port.
void CloseLine(std::string* left) {
  SetDataStreamFunction(kPort, nullptr);
  SiroSetTimeoutFunction(kPort, nullptr);
  *left = siro::fuzz::Drain(kPort);
  SiroloClockAdvance(siro::fuzz::TicksToUs(1000));  // no event outlives the case
  Check(UnInitializePort(kPort) == 0, "the port does not close");
}

int32_t CallWait(const WaitScenario& s, bool single) {
  const size_t n = s.patterns.size();
  if (!s.fixed) {
    std::vector<std::unique_ptr<char[]>> owned;
    auto table = std::make_unique<const char*[]>(n + 1);
    for (size_t i = 0; i < n; ++i) {
      owned.push_back(siro::fuzz::CText(s.patterns[i]));
      table[i] = owned.back().get();
    }
    table[n] = nullptr;
    auto command = siro::fuzz::CText(s.command);
    if (single)
      return s.peek ? WaitForPeek(kPort, s.ticks, command.get(), table[0])
                    : WaitFor(kPort, s.ticks, command.get(), table[0]);
    return s.peek ? WaitForPeekTable(kPort, s.ticks, command.get(), table.get())
                  : WaitForTable(kPort, s.ticks, command.get(), table.get());
  }
  std::vector<std::unique_ptr<unsigned char[]>> owned;
  auto table = std::make_unique<const unsigned char*[]>(n + 1);
  auto lengths = std::make_unique<int32_t[]>(n + 1);
  for (size_t i = 0; i < n; ++i) {
    owned.push_back(siro::fuzz::CBytes(
        s.patterns[i].substr(0, static_cast<size_t>(std::max(s.lengths[i], 0)))));
    table[i] = owned.back().get();
    lengths[i] = s.lengths[i];
  }
  table[n] = nullptr;
  auto data = siro::fuzz::CBytes(s.command);
  const auto data_length = static_cast<int32_t>(s.command.size());
  if (single)
    return s.peek ? WaitForPeekFixed(kPort, s.ticks, data.get(), table[0], data_length, lengths[0])
                  : WaitForFixed(kPort, s.ticks, data.get(), table[0], data_length, lengths[0]);
  return s.peek ? WaitForPeekTableFixed(kPort, s.ticks, data.get(), table.get(), data_length,
                                        lengths.get())
                : WaitForTableFixed(kPort, s.ticks, data.get(), table.get(), data_length,
                                    lengths.get());
}

void FuzzWait(Input& in) {
  WaitScenario s;
  s.peek = in.Flag();
  s.fixed = in.Flag();
  const uint32_t count = in.Below(5);
  const bool single = count == 1 && in.Flag();
  for (uint32_t i = 0; i < count; ++i) {
    std::string p = in.Bytes(8);
    if (s.fixed) {
      // A length of 0 or less is an empty pattern; the table's bytes are never read beyond it.
      int32_t length = static_cast<int32_t>(in.Below(12)) - 2;
      if (length > static_cast<int32_t>(p.size())) length = static_cast<int32_t>(p.size());
      s.lengths.push_back(length);
    } else {
      p = WithoutZeros(p);
    }
    s.patterns.push_back(p);
  }
  s.command = s.fixed ? in.Bytes(6) : WithoutZeros(in.Bytes(6));
  DecodeLine(in, &s);
  if (single && s.patterns.empty()) return;

  const WaitOutcome want = siro::test::ModelWait(s);
  const int64_t blocks = siro::LiveBlocks();
  OpenLine(s);
  const int64_t open_blocks = siro::LiveBlocks();
  WaitOutcome got;
  got.result = CallWait(s, single);
  got.end_tick = siro::fuzz::NowTicks();
  const int64_t us = SiroloClockNow();
  got.taken = g_stream;
  got.checks = g_checks;
  const int32_t stream_calls = g_stream_calls;
  const int64_t kept = siro::LiveBlocks() - open_blocks;
  got.sent = siro::fuzz::FarTake(kPort);
  CloseLine(&got.left);

  const std::string where =
      Describe(s) + "\n  model:   " + Describe(want) + "\n  library: " + Describe(got);
  Check(got.checks <= kCheckBudget, "the wait ran away\n" + where);
  Check(got == want, "the wait and the model disagree\n" + where);
  Check(us == siro::fuzz::TicksToUs(want.end_tick), "returned between ticks\n" + where);
  Check(stream_calls == static_cast<int32_t>(got.taken.size()),
        "each byte taken is shown once\n" + where);
  Check(kept == 0, "the wait kept a block\n" + where);
  Check(siro::LiveBlocks() == blocks, "the port's blocks outlived it\n" + where);
}

void FuzzGetString(Input& in) {
  StringCase c;
  c.terminators = in.Bytes(4);
  // A count of -1 or 0 matches nothing; a larger one reaches no further than the set's bytes.
  c.count =
      std::min(static_cast<int32_t>(in.Below(7)) - 1, static_cast<int32_t>(c.terminators.size()));
  c.size = static_cast<int32_t>(in.Below(12));
  const int32_t timeout = static_cast<int32_t>(in.Below(24)) - 2;
  DecodeLine(in, &c.line);
  c.line.ticks = timeout;

  const StringOutcome want = ModelGetString(c);
  const int64_t blocks = siro::LiveBlocks();
  OpenLine(c.line);
  // The set is kept, not copied: an exact-size block of the bytes the count reaches, at most.
  auto set = siro::fuzz::CBytes(c.terminators);
  SetSpecialBehavior(kPort, SIRO_BEHAVIOR_TERMINATORS, c.count, set.get());
  SetTimeout(kPort, timeout);
  const size_t size = static_cast<size_t>(std::max(c.size, 0));
  constexpr char kUntouched = '\x5A';
  auto buffer = std::make_unique<char[]>(size + (size == 0 ? 1 : 0));
  std::fill(buffer.get(), buffer.get() + size, kUntouched);

  StringOutcome got;
  got.result = GetString(kPort, c.size, size == 0 ? nullptr : buffer.get());
  got.end_tick = siro::fuzz::NowTicks();
  got.taken = g_stream;
  const int32_t stream_calls = g_stream_calls;
  SetSpecialBehavior(kPort, SIRO_BEHAVIOR_TERMINATORS, 0, nullptr);
  CloseLine(&got.left);
  // The buffer up to the zero after the characters counted (which may be zero bytes
  // themselves); the rest must be as it was.
  if (c.size >= 2)
    got.buffer.assign(buffer.get(),
                      std::min(static_cast<size_t>(std::max(got.result, 0)) + 1, size));
  for (size_t i = got.buffer.size(); i < size; ++i)
    Check(buffer[i] == kUntouched, "GetString wrote beyond the end of its string");

  std::string where = Describe(c.line) + "\n  terminators " + Quote(c.terminators) + " count " +
                      std::to_string(c.count) + ", buffer " + std::to_string(c.size) +
                      "\n  model:   " + Describe(want) + "\n  library: " + Describe(got);
  Check(got == want, "GetString and its rules disagree\n" + where);
  Check(stream_calls == static_cast<int32_t>(got.taken.size()), "one byte per take\n" + where);
  Check(siro::LiveBlocks() == blocks, "a block outlived the port\n" + where);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  if (in.Byte() % 4 == 3)
    FuzzGetString(in);
  else
    FuzzWait(in);
  return 0;
}
