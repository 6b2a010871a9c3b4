// The pattern waits held against the reference model in tests/support/wait_model.h: a table of
// worked cases, then many thousands of random ones on the virtual clock, from short streams and a
// few patterns to long streams and tables of 32 and more. Every case runs twice: with a
// data-stream function on the port, which sees every byte taken (the wait takes them one at a
// time), and without one (the wait takes them in blocks), where what was taken shows in what is
// left. A disagreement is shrunk to a minimal case and printed with its seed, ready to become a
// unit test.
//
// SIRO_WAIT_MODEL_SEED=<n> runs the random cases from seed n instead of the fixed seeds, and
// SIRO_WAIT_MODEL_CASES=<n> sets how many cases each seed runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/support/sim_port.h"
#include "tests/support/wait_model.h"

namespace siro::test {
namespace {

std::string g_stream;  // every byte the data-stream function was shown
int32_t g_stream_calls = 0;
int32_t SIRO_CALL RecordStream(int32_t, int32_t count, unsigned char* bytes) {
  g_stream.append(reinterpret_cast<char*>(bytes), static_cast<size_t>(count));
  ++g_stream_calls;
  return 0;
}

// The port's time-out function counts the timer checks. A wait that runs away (on the virtual
// clock, one that keeps checking without time ever moving) is ended after kCheckBudget checks.
constexpr int32_t kCheckBudget = 100000;
int32_t g_checks = 0;
int32_t SIRO_CALL CountCheck(int32_t) {
  return ++g_checks <= kCheckBudget ? 1 : 0;
}

// A scenario and the entry point it goes through: the one-pattern forms (WaitFor, WaitForFixed,
// WaitForPeek, WaitForPeekFixed) or the table forms.
struct Case {
  WaitScenario s;
  bool single = false;
};

// Whether the port has a data-stream function while the wait runs.
enum class Stream { kShown, kNotShown };

const char* EntryName(const Case& c) {
  static const char* const kNames[2][2][2] = {
      {{"WaitForTable", "WaitFor"}, {"WaitForTableFixed", "WaitForFixed"}},
      {{"WaitForPeekTable", "WaitForPeek"}, {"WaitForPeekTableFixed", "WaitForPeekFixed"}}};
  return kNames[c.s.peek][c.s.fixed][c.single];
}

// What the library did in one call.
struct Observed {
  WaitOutcome outcome;
  int64_t clock_us = 0;     // the exact virtual time at return
  int64_t blocks_kept = 0;  // blocks still allocated after the call that were not before
  int32_t stream_calls = 0;
};

// Heap copies of exactly the bytes a call may read, so that the sanitizer sees any read beyond.
std::unique_ptr<char[]> CString(const std::string& text) {
  auto copy = std::make_unique<char[]>(text.size() + 1);
  std::memcpy(copy.get(), text.data(), text.size());
  return copy;
}
std::unique_ptr<unsigned char[]> Bytes(const std::string& bytes) {
  auto copy = std::make_unique<unsigned char[]>(bytes.size());  // non-null also for 0 bytes
  std::memcpy(copy.get(), bytes.data(), bytes.size());
  return copy;
}

class WaitModelTest : public SimPortTest {
 protected:
  void SetUp() override {
    SimPortTest::SetUp();
    ASSERT_EQ(0, SiroloMapDevice(kDevice, "sim:line"));
  }

  static int32_t Call(const Case& c) {
    const WaitScenario& s = c.s;
    const size_t n = s.patterns.size();
    if (!s.fixed) {
      std::vector<std::unique_ptr<char[]>> owned;
      auto table = std::make_unique<const char*[]>(n + 1);
      for (size_t i = 0; i < n; ++i) {
        owned.push_back(CString(s.patterns[i]));
        table[i] = owned.back().get();
      }
      table[n] = nullptr;
      auto command = CString(s.command);
      if (c.single) {
        return s.peek ? WaitForPeek(kPort, s.ticks, command.get(), table[0])
                      : WaitFor(kPort, s.ticks, command.get(), table[0]);
      }
      return s.peek ? WaitForPeekTable(kPort, s.ticks, command.get(), table.get())
                    : WaitForTable(kPort, s.ticks, command.get(), table.get());
    }
    std::vector<std::unique_ptr<unsigned char[]>> owned;
    auto table = std::make_unique<const unsigned char*[]>(n + 1);
    auto lengths = std::make_unique<int32_t[]>(n);
    for (size_t i = 0; i < n; ++i) {
      owned.push_back(Bytes(s.patterns[i]));
      table[i] = owned.back().get();
      lengths[i] = s.lengths[i];
    }
    table[n] = nullptr;
    auto data = Bytes(s.command);
    auto data_length = static_cast<int32_t>(s.command.size());
    if (c.single) {
      return s.peek
                 ? WaitForPeekFixed(kPort, s.ticks, data.get(), table[0], data_length, lengths[0])
                 : WaitForFixed(kPort, s.ticks, data.get(), table[0], data_length, lengths[0]);
    }
    return s.peek ? WaitForPeekTableFixed(kPort, s.ticks, data.get(), table.get(), data_length,
                                          lengths.get())
                  : WaitForTableFixed(kPort, s.ticks, data.get(), table.get(), data_length,
                                      lengths.get());
  }

  // Opens a port with the scenario's receive buffer on a clock at 0, schedules the line, makes
  // the call, reads back what it left, and closes the port again.
  Observed Run(const Case& c, Stream stream) {
    const WaitScenario& s = c.s;
    Observed o;
    SiroloClockSetVirtual(1);
    EXPECT_EQ(
        0, InitializePort(kPort, kDevice, 0, 0, 0, 0, static_cast<uint32_t>(s.capacity), 256, 0));
    SiroloSimSetInstant(kPort, 1);
    if (stream == Stream::kShown) SetDataStreamFunction(kPort, &RecordStream);
    SiroSetTimeoutFunction(kPort, &CountCheck);
    if (!s.waiting.empty()) Send(s.waiting);
    for (const Arrival& a : s.arrivals) Send(a.bytes, TicksToUs(a.tick));
    g_stream.clear();
    g_stream_calls = 0;
    g_checks = 0;
    const int64_t blocks = LiveBlocks();

    o.outcome.result = Call(c);

    o.clock_us = SiroloClockNow();
    o.outcome.end_tick = NowTicks();
    o.blocks_kept = LiveBlocks() - blocks;
    o.outcome.taken = g_stream;
    o.stream_calls = g_stream_calls;
    o.outcome.checks = g_checks;
    SetDataStreamFunction(kPort, nullptr);
    SiroSetTimeoutFunction(kPort, nullptr);
    // The port's time-out is 0: this takes what is waiting and moves no clock.
    std::vector<unsigned char> left(static_cast<size_t>(BytesInReceiveBuffer(kPort)));
    int32_t got = GetPacket(kPort, static_cast<int32_t>(left.size()), left.data());
    o.outcome.left.assign(reinterpret_cast<char*>(left.data()),
                          static_cast<size_t>(std::max(got, 0)));
    o.outcome.sent = Sent();
    // Lands whatever is still scheduled, so that no event outlives the case.
    SiroloClockAdvance(TicksToUs(1000));
    EXPECT_EQ(0, UnInitializePort(kPort));
    return o;
  }

  // Why the library and the model disagree on c, either way the stream is shown; nothing when
  // they agree.
  std::optional<std::string> Disagreement(const Case& c) {
    const WaitOutcome want = ModelWait(c.s);
    std::string why;
    for (Stream stream : {Stream::kShown, Stream::kNotShown}) {
      Observed got = Run(c, stream);
      std::string here;
      if (stream == Stream::kNotShown) {
        // Nothing saw the bytes go: what was taken is what the model says unless what is left
        // tells otherwise.
        if (got.stream_calls != 0) here += "\n  data-stream calls without a data-stream function";
        got.outcome.taken = want.taken;
      }
      if (got.outcome.checks > kCheckBudget)
        here += "\n  ran away: ended after " + std::to_string(kCheckBudget) + " timer checks";
      if (got.outcome != want)
        here += "\n  model:   " + Describe(want) + "\n  library: " + Describe(got.outcome);
      if (got.clock_us != TicksToUs(want.end_tick)) {
        here += "\n  returned at " + std::to_string(got.clock_us) + " us, not on tick " +
                std::to_string(want.end_tick);
      }
      if (got.blocks_kept != 0) here += "\n  " + std::to_string(got.blocks_kept) + " block(s) kept";
      if (stream == Stream::kShown &&
          got.stream_calls != static_cast<int32_t>(got.outcome.taken.size())) {
        here += "\n  " + std::to_string(got.stream_calls) + " data-stream calls for " +
                std::to_string(got.outcome.taken.size()) + " bytes";
      }
      if (!here.empty()) {
        why += stream == Stream::kShown ? "\n  with a data-stream function:"
                                        : "\n  without a data-stream function:";
        why += here;
      }
    }
    if (why.empty()) return std::nullopt;
    return why;
  }
};

// ---- Worked cases ------------------------------------------------------------------------------

WaitScenario Text(std::vector<std::string> patterns, std::string waiting, int32_t ticks,
                  std::vector<Arrival> arrivals = {}, int32_t capacity = 256) {
  WaitScenario s;
  s.patterns = std::move(patterns);
  s.waiting = std::move(waiting);
  s.ticks = ticks;
  s.arrivals = std::move(arrivals);
  s.capacity = capacity;
  return s;
}
WaitScenario Fixed(std::vector<std::string> patterns, std::vector<int32_t> lengths,
                   std::string waiting, int32_t ticks) {
  WaitScenario s = Text(std::move(patterns), std::move(waiting), ticks);
  s.fixed = true;
  s.lengths = std::move(lengths);
  return s;
}
WaitScenario Command(std::string command, WaitScenario s) {
  s.command = std::move(command);
  return s;
}
WaitScenario Peek(WaitScenario s) {
  s.peek = true;
  return s;
}
const std::string kZero(1, '\0');
// A pattern too long for the automaton to be worth building: such tables are compared the old way.
const std::string kVeryLong(300'000, 'a');

struct WorkedCase {
  const char* name;
  Case c;
  WaitOutcome want;  // result, end tick, sent, taken, left, timer checks
};

const WorkedCase kWorked[] = {
    {"OkOverCrLfLeavesCrLf",
     {Text({"OK"}, "\r\nOK\r\n", 0), true},
     {0, 0, "", "\r\nOK", "\r\n", 0}},
    {"LowestIndexAmongTails",
     {Text({"CONNECT", "NO CARRIER", "CARRIER"}, "NO CARRIERx", 5)},
     {1, 0, "", "NO CARRIER", "x", 0}},
    {"EmptyPatternMatchesAtTheFirstByte", {Text({"OK", ""}, "xyz", 5)}, {1, 0, "", "x", "yz", 0}},
    {"EmptyPatternOnAnIdleLine", {Text({""}, "", 3), true}, {-1, 3, "", "", "", 1}},
    {"RunOutLimitStillTakesWaitingBytes",
     {Text({"OK"}, "abOKc", 0), true},
     {0, 0, "", "abOK", "c", 0}},
    {"NegativeLimitTakesEverythingWaiting", {Text({"OK"}, "ab", -5)}, {-1, 0, "", "ab", "", 1}},
    {"ArrivalAtTheDeadlineComesTooLate",
     {Text({"zz"}, "", 2, {{1, "abc"}, {2, "d"}})},
     {-1, 2, "", "abc", "", 3}},
    {"GapsOnTheClock",
     {Text({"ab"}, "", 9, {{2, "a"}, {5, "b"}, {6, "c"}})},
     {0, 5, "", "ab", "", 3}},
    {"NoTextMatchOverAZero",
     {Text({"ab"}, "a" + kZero + "b", 0)},
     {-1, 0, "", "a" + kZero + "b", "", 1}},
    {"FixedLeadingZeroMatchesTheFirstByte",
     {Fixed({kZero + "A"}, {2}, "A", 0), true},
     {0, 0, "", "A", "", 0}},
    {"FixedZeroInsideAPattern",
     {Command(kZero + "\x01", Fixed({"\x10" + kZero + "\x03"}, {3}, "\x10" + kZero + "\x03", 0))},
     {0, 0, kZero + "\x01", "\x10" + kZero + "\x03", "", 1}},
    {"FixedNegativeLengthIsEmpty", {Fixed({"q", ""}, {1, -2}, "pq", 0)}, {1, 0, "", "p", "q", 0}},
    {"ConsumingWaitTakesTheFirstReplyToEnd",
     {Text({"OK", "ERROR"}, "ERROR\r\nOK", 0)},
     {1, 0, "", "ERROR", "\r\nOK", 0}},
    {"EmptyTableRefusedBeforeSending",
     {Command("AT", Text({}, "ab", 3))},
     {-1, 0, "", "", "ab", 0}},
    {"PeekTableOrderOverPosition",
     {Peek(Text({"OK", "ERROR"}, "ERROR\r\nOK", 0))},
     {0, 0, "", "", "ERROR\r\nOK", 0}},
    {"PeekLeavesEveryByte",
     {Peek(Text({"RING"}, "AT\r\nRING\r\n", 0)), true},
     {0, 0, "", "", "AT\r\nRING\r\n", 0}},
    {"PeekSeesPastAZero", {Peek(Text({"OK"}, kZero + "OK", 0))}, {0, 0, "", "", kZero + "OK", 0}},
    {"PeekFixedLoneByteIsNoMatch",
     {Peek(Fixed({kZero + "A"}, {2}, "A", 2)), true},
     {-1, 2, "", "", "A", 2}},
    {"PeekFixedBothBytes",
     {Peek(Fixed({kZero + "A"}, {2}, kZero + "A", 2))},
     {0, 0, "", "", kZero + "A", 0}},
    {"PeekEmptyPatternWaitsForAByte",
     {Peek(Text({""}, "", 10, {{3, "x"}})), true},
     {0, 3, "", "", "x", 1}},
    {"PeekEmptyTableRunsToTheLimit",
     {Peek(Command("AT", Text({}, "ab", 4, {{1, "c"}})))},
     {-1, 4, "AT", "", "abc", 3}},
    {"PeekFullBufferEndsTheWait",
     {Peek(Text({"zz"}, "ab", 10, {{2, "cd"}, {3, "zz"}}, 4))},
     {-1, 2, "", "", "abcd", 3}},
    {"PeekEmptyTableOverAFullBuffer",
     {Peek(Text({}, "abcd", 10, {{3, "e"}}, 4))},
     {-1, 3, "", "", "abcd", 1}},
    {"PeekSearchesEachDeliveryOfATick",
     {Peek(Text({"b", "a"}, "", 5, {{1, "a"}, {1, "b"}}))},
     {1, 1, "", "", "a", 1}},
    {"VeryLongPatternComparedInAWindow",
     {Text({kVeryLong, "ab"}, "aabx", 0)},
     {1, 0, "", "aab", "x", 0}},
    {"VeryLongFixedPatternComparedInAWindow",
     {Fixed({kVeryLong, kZero + "b"}, {300'000, 2}, "xb" + kZero + "by", 0)},
     {1, 0, "", "xb" + kZero + "b", "y", 0}},
    {"VeryLongPatternSearchedPatternByPattern",
     {Peek(Text({kVeryLong, "ab"}, "aab", 0))},
     {1, 0, "", "", "aab", 0}},
    {"CommandSentFirst",
     {Command("AT\r", Text({"OK"}, "", 3, {{1, "OK"}}))},
     {0, 1, "AT\r", "OK", "", 2}},
};

class WorkedCaseTest : public WaitModelTest, public ::testing::WithParamInterface<WorkedCase> {};

TEST_P(WorkedCaseTest, ModelAndLibraryGiveTheExpectedOutcome) {
  const WorkedCase& w = GetParam();
  EXPECT_EQ(ModelWait(w.c.s), w.want)
      << Describe(w.c.s) << "\n  model: " << Describe(ModelWait(w.c.s));
  if (auto why = Disagreement(w.c))
    ADD_FAILURE() << EntryName(w.c) << ": " << Describe(w.c.s) << *why;
}

INSTANTIATE_TEST_SUITE_P(Waits, WorkedCaseTest, ::testing::ValuesIn(kWorked),
                         [](const auto& row) { return std::string(row.param.name); });

// ---- Random cases ------------------------------------------------------------------------------

class Rng {
 public:
  explicit Rng(uint64_t seed) : engine_(seed) {}
  // 0 to n - 1; mt19937_64's output is fixed by the standard, so a seed means the same everywhere.
  size_t Below(size_t n) { return static_cast<size_t>(engine_() % n); }
  bool Chance(int percent) { return Below(100) < static_cast<size_t>(percent); }
  template <typename T>
  const T& Pick(const std::vector<T>& from) {
    return from[Below(from.size())];
  }

 private:
  std::mt19937_64 engine_;
};

// A case of its own from (seed, index), so that any one case can be made again alone.
Case Generate(uint64_t seed, uint64_t index) {
  Rng r(seed * 0x9E3779B97F4A7C15ull + index);
  Case c;
  WaitScenario& s = c.s;
  s.peek = r.Chance(50);
  s.fixed = r.Chance(50);
  // Alphabets small enough that patterns occur often, zero bytes and a high byte among them.
  const std::string letters = std::string("abc").substr(0, 1 + r.Below(3));
  const int zeros = s.fixed ? 20 : 10;
  auto byte = [&] {
    size_t k = r.Below(100);
    if (k < static_cast<size_t>(zeros)) return '\0';
    if (k < static_cast<size_t>(zeros) + 3) return '\xff';
    return letters[r.Below(letters.size())];
  };
  auto run = [&](size_t lo, size_t hi) {
    std::string out;
    for (size_t n = lo + r.Below(hi - lo + 1); n > 0; --n) out += byte();
    return out;
  };

  const bool long_stream = r.Chance(10);
  if (r.Chance(60)) s.waiting = long_stream ? run(10, 30) : run(1, 6);
  int32_t tick = 0;
  for (size_t n = r.Below(5); n > 0; --n) {
    tick = std::max<int32_t>(1, tick + static_cast<int32_t>(r.Below(3)));  // equal ticks too
    s.arrivals.push_back({tick, run(1, 4)});
  }
  std::string stream = s.waiting;
  for (const Arrival& a : s.arrivals) stream += a.bytes;

  const size_t count = r.Chance(5) ? 0 : 1 + r.Below(4);
  for (size_t i = 0; i < count; ++i) {
    std::string p;
    switch (r.Below(5)) {
      case 0:  // anything, mostly short, now and then empty or long
        p = r.Chance(15) ? "" : r.Chance(10) ? run(5, 12) : run(1, 4);
        break;
      case 1:  // a piece of the stream, so that it matches somewhere
        if (!stream.empty()) {
          size_t at = r.Below(stream.size());
          p = stream.substr(at, 1 + r.Below(r.Chance(10) ? 12 : 4));
        }
        break;
      case 2: {  // repeats: "aa", "aab", "abab"
        std::string unit = run(1, 2);
        for (size_t k = 1 + r.Below(3); k > 0; --k) p += unit;
        if (r.Chance(50)) p += byte();
        break;
      }
      default:  // tails of each other, as "NO CARRIER" and "CARRIER"
        if (!s.patterns.empty()) {
          const std::string& other = r.Pick(s.patterns);
          p = r.Chance(50) ? other.substr(r.Below(other.size() + 1)) : run(1, 2) + other;
        } else {
          p = run(1, 3);
        }
        break;
    }
    if (!s.fixed) {
      for (char& ch : p) {
        if (ch == '\0') ch = letters[0];
      }
    }
    int32_t length = static_cast<int32_t>(p.size());
    if (s.fixed && r.Chance(10)) {
      p.clear();
      length = -static_cast<int32_t>(r.Below(4));  // 0 to -3
    }
    s.patterns.push_back(p);
    s.lengths.push_back(length);
  }
  if (!s.fixed) s.lengths.clear();

  if (r.Chance(20)) {
    s.command = run(1, 3);
    if (!s.fixed) {
      for (char& ch : s.command) {
        if (ch == '\0') ch = 'A';
      }
    }
  }
  s.ticks = r.Pick(std::vector<int32_t>{-3, -1, 0, 0, 1, 2, 3, 4, 5, 7, 10});
  if (s.peek) {
    s.capacity = r.Chance(50) ? static_cast<int32_t>(1 + r.Below(10)) : 256;
  } else {
    s.capacity = r.Chance(15) ? static_cast<int32_t>(1 + r.Below(4)) : 256;
  }
  c.single = count == 1 && r.Chance(50);
  return c;
}

// A case of the large kind from (seed, index): tables of 32 to 48 patterns over long streams, so
// that the automaton has many states, bytes arrive past the size of one block take, and most
// streams match late or never.
Case GenerateLarge(uint64_t seed, uint64_t index) {
  Rng r(seed * 0xD1B54A32D192ED03ull + index);
  Case c;
  WaitScenario& s = c.s;
  s.peek = r.Chance(50);
  s.fixed = r.Chance(50);
  // More than one block take's worth waiting, over letters enough that the patterns, longer
  // here, occur only where they were cut from the stream: late in it.
  const bool very_long = r.Chance(15);
  const std::string letters = std::string("abcdef").substr(0, (very_long ? 4 : 2) + r.Below(3));
  auto byte = [&] {
    size_t k = r.Below(100);
    if (k < (s.fixed ? 8u : 4u)) return '\0';
    if (k < 10) return '\xff';
    return letters[r.Below(letters.size())];
  };
  auto run = [&](size_t lo, size_t hi) {
    std::string out;
    for (size_t n = lo + r.Below(hi - lo + 1); n > 0; --n) out += byte();
    return out;
  };

  s.waiting = very_long ? run(1100, 1500) : run(0, 300);
  int32_t tick = 0;
  for (size_t n = r.Below(9); n > 0; --n) {
    tick = std::max<int32_t>(1, tick + static_cast<int32_t>(r.Below(3)));
    s.arrivals.push_back({tick, run(1, 64)});
  }
  std::string stream = s.waiting;
  for (const Arrival& a : s.arrivals) stream += a.bytes;

  // Patterns that occur now and then: pieces of the stream (rarely, and long enough to be rare),
  // bytes of the alphabet at random, tails and extensions of each other.
  const size_t count = 32 + r.Below(17);
  for (size_t i = 0; i < count; ++i) {
    std::string p;
    const size_t kind = r.Below(100);
    if (very_long && kind < 8) {
      // Across the thousandth byte or so, where a wait that takes in blocks of a power of two
      // has to carry its state from one block to the next.
      size_t at = std::min(stream.size() - 8,
                           (r.Chance(50) ? 1010 : 1000) + r.Below(r.Chance(50) ? 20 : 400));
      p = stream.substr(at, 8 + r.Below(6));
    } else if (very_long) {
      p = run(10, 14);
    } else if (kind < 8 && !stream.empty()) {
      size_t at = r.Below(stream.size());
      p = stream.substr(at, 3 + r.Below(6));
    } else if (kind < 25 && !s.patterns.empty()) {
      const std::string& other = r.Pick(s.patterns);
      p = r.Chance(50) ? other.substr(r.Below(other.size() + 1)) : run(1, 2) + other;
    } else if (kind < 26) {
      p = "";
    } else {
      p = run(4, 9);
    }
    if (!s.fixed) {
      for (char& ch : p) {
        if (ch == '\0') ch = letters[0];
      }
    }
    int32_t length = static_cast<int32_t>(p.size());
    if (s.fixed && !very_long && r.Chance(3)) {
      p.clear();
      length = -1;
    }
    s.patterns.push_back(p);
    s.lengths.push_back(length);
  }
  if (!s.fixed) s.lengths.clear();
  s.ticks = r.Pick(std::vector<int32_t>{-1, 0, 1, 3, 6, 10, 20});
  s.capacity = r.Chance(20) ? static_cast<int32_t>(16 + r.Below(200)) : very_long ? 2048 : 512;
  return c;
}

// Each case a step simpler than c: fewer patterns, shorter patterns, a shorter stream, fewer
// gaps, a limit nearer 0, a larger buffer, plainer bytes. Every step shrinks some measure that no
// other step grows, so shrinking ends.
std::vector<Case> Simpler(const Case& c) {
  std::vector<Case> out;
  auto with = [&](auto change) {
    Case d = c;
    change(d.s);
    out.push_back(d);
  };
  const WaitScenario& s = c.s;
  // Large steps first, so that a long case shrinks in a few rounds: half the patterns, an eighth
  // of a long stretch of bytes.
  if (!c.single && s.patterns.size() >= 4) {
    const auto half = static_cast<std::ptrdiff_t>(s.patterns.size() / 2);
    for (bool first : {true, false}) {
      with([&](WaitScenario& d) {
        auto from = first ? d.patterns.begin() : d.patterns.begin() + half;
        d.patterns.erase(from, from + (first ? half : d.patterns.end() - from));
        if (d.fixed) {
          auto at = first ? d.lengths.begin() : d.lengths.begin() + half;
          d.lengths.erase(at, at + (first ? half : d.lengths.end() - at));
        }
      });
    }
  }
  auto eighths = [&](auto pick) {
    WaitScenario copy = s;
    const size_t size = pick(copy).size();
    if (size < 16) return;
    for (size_t k = 0; k < 8; ++k) {
      with([&](WaitScenario& d) { pick(d).erase(k * (size / 8), size / 8); });
    }
  };
  eighths([](WaitScenario& d) -> std::string& { return d.waiting; });
  for (size_t i = 0; i < s.arrivals.size(); ++i) {
    eighths([i](WaitScenario& d) -> std::string& { return d.arrivals[i].bytes; });
  }
  for (size_t i = 0; i < s.patterns.size(); ++i) {
    if (c.single) break;
    with([&](WaitScenario& d) {
      d.patterns.erase(d.patterns.begin() + static_cast<std::ptrdiff_t>(i));
      if (d.fixed) d.lengths.erase(d.lengths.begin() + static_cast<std::ptrdiff_t>(i));
    });
  }
  if (!s.command.empty()) with([](WaitScenario& d) { d.command.clear(); });
  if (!s.waiting.empty()) with([](WaitScenario& d) { d.waiting.clear(); });
  for (size_t i = 0; i < s.arrivals.size(); ++i) {
    auto at = static_cast<std::ptrdiff_t>(i);
    with([&](WaitScenario& d) { d.arrivals.erase(d.arrivals.begin() + at); });
    with([&](WaitScenario& d) {  // one gap fewer: into the delivery before it
      (i == 0 ? d.waiting : d.arrivals[i - 1].bytes) += d.arrivals[i].bytes;
      d.arrivals.erase(d.arrivals.begin() + at);
    });
    const int32_t floor = i == 0 ? 1 : s.arrivals[i - 1].tick;
    if (s.arrivals[i].tick > floor) with([&](WaitScenario& d) { --d.arrivals[i].tick; });
  }
  for (size_t i = 0; i < s.patterns.size(); ++i) {
    if (s.fixed && s.lengths[i] < 0) with([&](WaitScenario& d) { d.lengths[i] = 0; });
    for (size_t k = 0; k < s.patterns[i].size(); ++k) {
      with([&](WaitScenario& d) {
        d.patterns[i].erase(k, 1);
        if (d.fixed) d.lengths[i] = static_cast<int32_t>(d.patterns[i].size());
      });
    }
  }
  auto bytes_of = [&](std::string WaitScenario::*field) {
    for (size_t k = 0; k < (s.*field).size(); ++k) {
      with([&](WaitScenario& d) { (d.*field).erase(k, 1); });
    }
  };
  bytes_of(&WaitScenario::waiting);
  bytes_of(&WaitScenario::command);
  for (size_t i = 0; i < s.arrivals.size(); ++i) {
    for (size_t k = 0; k + 1 < s.arrivals[i].bytes.size(); ++k) {
      with([&](WaitScenario& d) { d.arrivals[i].bytes.erase(k, 1); });
    }
  }
  if (s.ticks > 0) with([](WaitScenario& d) { --d.ticks; });
  if (s.ticks < 0) with([](WaitScenario& d) { ++d.ticks; });
  if (s.capacity < 256) with([](WaitScenario& d) { d.capacity = 256; });
  // Plainer bytes: any byte that is not 'a' becomes 'a'.
  auto plainer = [&](auto pick) {
    WaitScenario copy = s;
    const std::string& text = pick(copy);
    for (size_t k = 0; k < text.size(); ++k) {
      if (text[k] != 'a') with([&](WaitScenario& d) { pick(d)[k] = 'a'; });
    }
  };
  plainer([](WaitScenario& d) -> std::string& { return d.waiting; });
  plainer([](WaitScenario& d) -> std::string& { return d.command; });
  for (size_t i = 0; i < s.patterns.size(); ++i) {
    plainer([i](WaitScenario& d) -> std::string& { return d.patterns[i]; });
  }
  for (size_t i = 0; i < s.arrivals.size(); ++i) {
    plainer([i](WaitScenario& d) -> std::string& { return d.arrivals[i].bytes; });
  }
  return out;
}

uint64_t EnvNumber(const char* name, uint64_t otherwise) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 0) : otherwise;
}

using Generator = Case (*)(uint64_t seed, uint64_t index);

constexpr int kShrinkTries = 2000;

class RandomWaitModelTest : public WaitModelTest {
 protected:
  // Runs cases from generate over the fixed seeds (or SIRO_WAIT_MODEL_SEED), reporting each
  // disagreement shrunk to a minimal form.
  void RunCases(Generator generate, uint64_t default_cases) {
    std::vector<uint64_t> seeds = {1, 2, 3, 4};
    if (const char* chosen = std::getenv("SIRO_WAIT_MODEL_SEED"); chosen != nullptr && *chosen) {
      seeds = {std::strtoull(chosen, nullptr, 0)};
    }
    const uint64_t cases = EnvNumber("SIRO_WAIT_MODEL_CASES", default_cases);
    // Different random cases often shrink to the same minimal one: each is reported once, and
    // the search stops after a few.
    std::set<std::string> reported;
    uint64_t ran = 0;
    int failures = 0;
    for (uint64_t seed : seeds) {
      for (uint64_t index = 0; index < cases && reported.size() < 3 && failures < 20; ++index) {
        Case c = generate(seed, index);
        ++ran;
        std::optional<std::string> why = Disagreement(c);
        if (!why) continue;
        ++failures;
        // A long case can take very many steps to shrink all the way: after a budget of tries the
        // smallest form found so far is reported.
        int tries = 0;
        for (bool smaller = true; smaller && tries < kShrinkTries;) {
          smaller = false;
          for (const Case& d : Simpler(c)) {
            if (++tries > kShrinkTries) break;
            if (auto still = Disagreement(d)) {
              c = d;
              why = still;
              smaller = true;
              break;
            }
          }
        }
        std::string minimal = std::string(EntryName(c)) + ", " + Describe(c.s) + *why;
        if (reported.insert(minimal).second) {
          ADD_FAILURE() << "seed " << seed << ", case " << index << ", minimal form: " << minimal;
        }
      }
    }
    RecordProperty("cases", std::to_string(ran));
    std::printf("%llu random cases\n", static_cast<unsigned long long>(ran));
  }
};

TEST_F(RandomWaitModelTest, RandomCasesAgreeWithTheModel) { RunCases(&Generate, 3000); }

TEST_F(RandomWaitModelTest, ManyPatternsOverLongStreamsAgreeWithTheModel) {
  RunCases(&GenerateLarge, 150);
}

}  // namespace
}  // namespace siro::test
