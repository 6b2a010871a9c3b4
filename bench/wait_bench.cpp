// What waiting and taking bytes cost, each beside what it is measured against, in one binary and
// run, followed by rows of the performance table (what, siro, peer, ratio):
//
// - wait_table: WaitForTable with 4 and 32 patterns over a stream that never matches, beside an
//   Aho-Corasick scan (a full 256-column automaton built once, outside the timing) and one memmem
//   pass per pattern. siro's time includes compiling its patterns, which it does at every call.
// - get_byte: GetByte and DataStreamGetByte per byte of a filled receive buffer, beside a plain
//   single-producer ring read of one byte.
// - close_guard: what the guard that lets a close wait for the calls inside a port costs per
//   driver call: its steps alone, beside a whole LowPeekBlock of one byte.
// - idle_cpu: the processor a 5 s GetString time-out takes on an idle pty, with the default
//   settings and with the busy poll, beside a thread blocked in poll() for as long.
// - wake: how soon a byte ends an idle GetByte on the real clock (p50, p99), beside a condition
//   variable's hand-over between two threads.
//
// All on the real clock. --benchmark_filter picks groups as usual.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "siro.h"
#include "sirolo.h"

namespace {

using Clock = std::chrono::steady_clock;

// All siro benchmarks below share this one port id and device index, so each must close the port
// and unmap the device before the next one starts.
constexpr int32_t kPort = 12;
constexpr int32_t kDevice = 12;

// Converts to a double count of seconds, the unit that SetIterationTime expects.
double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// A port on "sim:line" on the real clock, whose far end the benchmark fills.
class LinePort {
 public:
  // The caller chooses the receive ring, since it must hold a whole round of bytes at once; the
  // other ring stays at 256 because nothing here transmits. The clock is set to real time first,
  // as the timings would mean nothing on a virtual one.
  explicit LinePort(uint32_t ring) {
    SiroloClockSetVirtual(0);
    SiroloMapDevice(kDevice, "sim:line");
    ok_ = InitializePort(kPort, kDevice, 0, 0, 0, 0, ring, 256, 0) == 0;
  }
  // A port that failed to open is not closed, but the device mapping was made either way and is
  // removed in both cases, after the port that used it.
  ~LinePort() {
    if (ok_) UnInitializePort(kPort);
    SiroloMapDevice(kDevice, nullptr);
  }
  bool ok() const { return ok_; }
  // Puts bytes into the receive buffer at once.
  bool Fill(const std::vector<uint8_t>& bytes) {
    // The second test compares the whole buffer count with this fill alone, so the buffer must be
    // empty beforehand. With 4096 bytes sent and one left over from the last round, the count is
    // 4097 and Fill returns false. Fill also fails when the ring cannot take everything.
    return SiroloSimSend(kPort, bytes.data(), static_cast<int32_t>(bytes.size()), 0) == 0 &&
           BytesInReceiveBuffer(kPort) == static_cast<int32_t>(bytes.size());
  }

 private:
  bool ok_ = false;
};

// ---- wait_table ------------------------------------------------------------------------------

// Replies of the kind modems and devices give, 32 of them; the first 4 are the small table.
const std::vector<std::string>& Patterns() {
  // The order matters: a benchmark with count 4 takes the first four entries, and a count above 32
  // would read past the end. The vector is static, so the c_str() pointers put into a pattern
  // table stay valid. Some entries overlap on purpose of the scan, such as RING within RINGING and
  // CARRIER at the end of NO CARRIER.
  static const std::vector<std::string> patterns = {"NO CARRIER",
                                                    "CONNECT",
                                                    "BUSY",
                                                    "OK",
                                                    "ERROR",
                                                    "RING",
                                                    "NO DIALTONE",
                                                    "NO ANSWER",
                                                    "CONNECT 1200",
                                                    "CONNECT 2400",
                                                    "CONNECT 9600",
                                                    "CARRIER",
                                                    "PROTOCOL: LAPM",
                                                    "COMPRESSION: V42BIS",
                                                    "DELAYED",
                                                    "BLACKLISTED",
                                                    "+CME ERROR:",
                                                    "+CMS ERROR:",
                                                    "RINGING",
                                                    "VOICE",
                                                    "FAX",
                                                    "DATA",
                                                    "+FCON",
                                                    "NO DIAL TONE",
                                                    "CONNECT 14400",
                                                    "CONNECT 28800",
                                                    "CONNECT 33600",
                                                    "CONNECT 57600",
                                                    "READY",
                                                    "LOGIN:",
                                                    "PASSWORD:",
                                                    "STARTED"};
  return patterns;
}

// A stream that never holds a pattern but is made of their letters, so that every scan keeps
// finding beginnings of patterns that do not go on.
std::vector<uint8_t> NonMatchingStream(size_t n, size_t pattern_count) {
  // The fixed seed gives the same stream for the same length and pattern count, so the three
  // wait_table contenders scan identical bytes.
  std::mt19937 random(12);
  const std::string letters = "ABCDEFGHIKLMNOPRSTUVWXY0123456789 :+";
  std::vector<uint8_t> stream(n);
  for (uint8_t& b : stream) b = static_cast<uint8_t>(letters[random() % letters.size()]);
  // Random letters can form a short pattern by chance. A pass breaks the first occurrence of each
  // pattern by turning its last byte into z, so OK becomes Oz, and passes repeat until one finds
  // nothing. No pattern contains z, so a replacement cannot create a new match and each one
  // removes a match for good. A new pattern that ended in z would keep this loop running forever.
  for (bool changed = true; changed;) {
    changed = false;
    for (size_t i = 0; i < pattern_count; ++i) {
      const std::string& p = Patterns()[i];
      auto at = std::search(stream.begin(), stream.end(), p.begin(), p.end());
      if (at != stream.end()) {
        *(at + static_cast<std::ptrdiff_t>(p.size()) - 1) = 'z';
        changed = true;
      }
    }
  }
  return stream;
}

// A textbook Aho-Corasick automaton: 256 columns, a state number per entry, and an output flag.
class AhoCorasick {
 public:
  // Builds a trie first, then walks it breadth first to fill in the missing transitions, so that
  // Scan needs one table look-up per byte and never steps back. State 0 is the root, and its row
  // and output flag exist before any pattern is added.
  explicit AhoCorasick(const std::vector<std::string>& patterns) {
    next_.assign(256, 0);
    out_.assign(1, 0);
    for (const std::string& p : patterns) {
      int32_t s = 0;
      for (unsigned char c : p) {
        // Zero means no edge yet, which is unambiguous because no trie edge leads back to the
        // root. A new state takes the next free number, out_.size(), and gets a row of 256 zeros
        // and a clear flag, so next_ always holds 256 entries per state. With the first four
        // patterns, NO CARRIER takes states 1 to 10, CONNECT 11 to 17, BUSY 18 to 21 and OK 22 and
        // 23.
        if (next_[static_cast<size_t>(s) * 256 + c] == 0) {
          next_[static_cast<size_t>(s) * 256 + c] = static_cast<int32_t>(out_.size());
          next_.resize(next_.size() + 256, 0);
          out_.push_back(0);
        }
        s = next_[static_cast<size_t>(s) * 256 + c];
      }
      out_[static_cast<size_t>(s)] = 1;
    }
    // fail[s] is the state for the longest proper suffix of s that is also the beginning of a
    // pattern. For states one byte deep that is the root, so they enter the queue with the initial
    // 0.
    std::vector<int32_t> fail(out_.size(), 0), queue;
    for (int c = 0; c < 256; ++c)
      if (next_[static_cast<size_t>(c)] != 0) queue.push_back(next_[static_cast<size_t>(c)]);
    // The queue hands out states by depth, and a fail state is always shallower than its own
    // state. Its row and flag are therefore complete by the time they are read here; a depth-first
    // order would copy unfinished rows.
    for (size_t head = 0; head < queue.size(); ++head) {
      const int32_t s = queue[head];
      // A pattern that ends inside a longer one must be reported too, so a state inherits the
      // output flag of its fail state.
      out_[static_cast<size_t>(s)] |= out_[static_cast<size_t>(fail[static_cast<size_t>(s)])];
      for (int c = 0; c < 256; ++c) {
        // This reference stays valid because next_ no longer grows in this phase.
        int32_t& t = next_[static_cast<size_t>(s) * 256 + static_cast<size_t>(c)];
        const int32_t f =
            next_[static_cast<size_t>(fail[static_cast<size_t>(s)]) * 256 + static_cast<size_t>(c)];
        // A real edge passes f on as the fail state of its target, and a missing edge is replaced
        // by f itself. With the first four patterns, state 2 (NO) fails to state 22 (O), so its
        // missing K entry becomes 23, and the bytes NOK are found to contain OK without rereading
        // the O.
        if (t != 0) {
          fail[static_cast<size_t>(t)] = f;
          queue.push_back(t);
        } else {
          t = f;
        }
      }
    }
  }
  // True when a pattern occurs in the bytes.
  bool Scan(const uint8_t* bytes, size_t n) const {
    // The scan starts at the root on every call, so a pattern split over two calls is not found.
    // It stops at the first match, and a stream without one costs the full n look-ups.
    int32_t s = 0;
    for (size_t i = 0; i < n; ++i) {
      s = next_[static_cast<size_t>(s) * 256 + bytes[i]];
      if (out_[static_cast<size_t>(s)]) return true;
    }
    return false;
  }

 private:
  std::vector<int32_t> next_;
  std::vector<uint8_t> out_;
};

void BM_WaitTableSiro(benchmark::State& state) {
  const auto count = static_cast<size_t>(state.range(0));
  const auto length = static_cast<size_t>(state.range(1));
  LinePort port(static_cast<uint32_t>(length));
  const std::vector<uint8_t> stream = NonMatchingStream(length, count);
  // The table holds pointers into the static pattern strings and ends with a null pointer, which
  // marks its length for WaitForTable.
  std::vector<const char*> table;
  for (size_t i = 0; i < count; ++i) table.push_back(Patterns()[i].c_str());
  table.push_back(nullptr);
  if (!port.ok()) return state.SkipWithError("cannot open the port");
  for (auto _ : state) {
    // Filling happens before the clock starts, so only the wait is timed. The ring was opened with
    // exactly the stream's length, so each round needs the buffer the last wait left empty.
    if (!port.Fill(stream)) return state.SkipWithError("the stream did not fit");
    const Clock::time_point start = Clock::now();
    const int32_t result = WaitForTable(kPort, 0, "", table.data());
    state.SetIterationTime(Seconds(Clock::now() - start));
    // A wait that matched or left bytes behind would have done less work than the byte count
    // claims, so either ends the benchmark with an error instead of a flattering rate.
    if (result != -1 || BytesInReceiveBuffer(kPort) != 0)
      return state.SkipWithError("the wait did not take the whole stream");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * length));
}

void BM_WaitTableAhoCorasick(benchmark::State& state) {
  const auto count = static_cast<size_t>(state.range(0));
  const auto length = static_cast<size_t>(state.range(1));
  const std::vector<uint8_t> stream = NonMatchingStream(length, count);
  // The automaton is built once, before the loop, and only Scan is timed, whereas the siro
  // contender pays for compiling its patterns in every iteration.
  const AhoCorasick automaton(
      std::vector<std::string>(Patterns().begin(), Patterns().begin() + static_cast<long>(count)));
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    const bool found = automaton.Scan(stream.data(), stream.size());
    state.SetIterationTime(Seconds(Clock::now() - start));
    if (found) return state.SkipWithError("the stream matched");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * length));
}

void BM_WaitTableMemmem(benchmark::State& state) {
  const auto count = static_cast<size_t>(state.range(0));
  const auto length = static_cast<size_t>(state.range(1));
  const std::vector<uint8_t> stream = NonMatchingStream(length, count);
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    bool found = false;
    // Each pattern gets its own pass over the whole stream, with no early exit, so the time grows
    // with the number of patterns: 32 passes for the large table. Using found afterwards also
    // keeps the searches from being optimised away.
    for (size_t i = 0; i < count; ++i) {
      const std::string& p = Patterns()[i];
      found |= memmem(stream.data(), stream.size(), p.data(), p.size()) != nullptr;
    }
    state.SetIterationTime(Seconds(Clock::now() - start));
    if (found) return state.SkipWithError("the stream matched");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * length));
}

// Gives four runs per contender, with names such as wait_table/siro/4/1024/manual_time.
// WaitTableRows builds the same names from the same counts and lengths, so a change here needs one
// there. Manual time makes the library use the SetIterationTime values, which leave out the
// filling.
void WaitTableArgs(benchmark::internal::Benchmark* b) {
  for (int64_t count : {4, 32})
    for (int64_t length : {1024, 64 * 1024}) b->Args({count, length});
  b->UseManualTime();
}
BENCHMARK(BM_WaitTableSiro)->Name("wait_table/siro")->Apply(WaitTableArgs);
BENCHMARK(BM_WaitTableAhoCorasick)->Name("wait_table/aho_corasick")->Apply(WaitTableArgs);
BENCHMARK(BM_WaitTableMemmem)->Name("wait_table/memmem")->Apply(WaitTableArgs);

// ---- get_byte --------------------------------------------------------------------------------

constexpr size_t kBytesPerRound = 4096;

// One template covers both calls, and if constexpr picks the call at compile time, so the timed
// loop has no extra branch for the choice.
template <bool kDataStream>
void BM_GetByteSiro(benchmark::State& state) {
  LinePort port(kBytesPerRound);
  if (!port.ok()) return state.SkipWithError("cannot open the port");
  const std::vector<uint8_t> bytes(kBytesPerRound, 0x5A);
  for (auto _ : state) {
    if (!port.Fill(bytes)) return state.SkipWithError("the bytes did not fit");
    const Clock::time_point start = Clock::now();
    int32_t sum = 0;
    // Each byte is 0x5A, or 90, so a full round adds up to 4096 * 90 = 368640. A failed
    // DataStreamGetByte adds -1000 instead of 90, which throws the sum off. Checking the sum once
    // after the clock stops avoids a test for every byte inside the timing.
    for (size_t i = 0; i < kBytesPerRound; ++i) {
      if constexpr (kDataStream) {
        unsigned char byte = 0;
        sum += DataStreamGetByte(kPort, &byte) == 0 ? byte : -1000;
      } else {
        sum += GetByte(kPort);
      }
    }
    state.SetIterationTime(Seconds(Clock::now() - start));
    if (sum != static_cast<int32_t>(kBytesPerRound) * 0x5A)
      return state.SkipWithError("a byte went missing");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBytesPerRound));
}

// A single-producer, single-consumer byte ring as plain as one can be: a count published with
// release order, read with acquire order.
class PlainRing {
 public:
  explicit PlainRing(size_t capacity) : buffer_(capacity) {}
  // Fills the whole capacity without looking at the count, so the ring must be empty or unread
  // bytes are overwritten. The count is raised last, with release order, so that a reader who sees
  // it also sees the bytes. Since a full capacity is added, tail_ comes back to where it was.
  void Fill(uint8_t value) {
    for (size_t i = 0; i < buffer_.size(); ++i) buffer_[(tail_ + i) % buffer_.size()] = value;
    tail_ = (tail_ + buffer_.size()) % buffer_.size();
    count_.fetch_add(static_cast<int32_t>(buffer_.size()), std::memory_order_release);
  }
  // Returns -1 when the ring is empty, which no byte value from 0 to 255 can be mistaken for. The
  // acquire load comes before the buffer is read, so the bytes written ahead of the matching
  // release in Fill are visible.
  int32_t Take() {
    if (count_.load(std::memory_order_acquire) == 0) return -1;
    const uint8_t byte = buffer_[head_];
    head_ = (head_ + 1) % buffer_.size();
    count_.fetch_sub(1, std::memory_order_release);
    return byte;
  }

 private:
  std::vector<uint8_t> buffer_;
  size_t head_ = 0;
  size_t tail_ = 0;
  std::atomic<int32_t> count_{0};
};

void BM_GetByteRing(benchmark::State& state) {
  PlainRing ring(kBytesPerRound);
  for (auto _ : state) {
    ring.Fill(0x5A);
    const Clock::time_point start = Clock::now();
    int32_t sum = 0;
    for (size_t i = 0; i < kBytesPerRound; ++i) sum += ring.Take();
    // Keeps the compiler from dropping the reads, since nothing else uses the sum.
    benchmark::DoNotOptimize(sum);
    state.SetIterationTime(Seconds(Clock::now() - start));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBytesPerRound));
}

BENCHMARK(BM_GetByteSiro<false>)->Name("get_byte/siro")->UseManualTime();
BENCHMARK(BM_GetByteSiro<true>)->Name("get_byte/data_stream_get_byte")->UseManualTime();
BENCHMARK(BM_GetByteRing)->Name("get_byte/plain_ring")->UseManualTime();

// ---- close_guard -----------------------------------------------------------------------------

void BM_PeekCall(benchmark::State& state) {
  LinePort port(64);
  // Eight bytes are put in once and never refilled, so the loop depends on a peek leaving them in
  // place. Every iteration then finds a byte to return.
  if (!port.ok() || !port.Fill(std::vector<uint8_t>(8, 1)))
    return state.SkipWithError("cannot open the port");
  uint8_t byte = 0;
  for (auto _ : state) benchmark::DoNotOptimize(LowPeekBlock(kPort, 1, &byte));
}

// The guard's steps as the driver takes them around a data call: note the port in the thread's
// next slot with a plain store (a close makes up for the missing fence with a process-wide
// barrier), read the backend; then clear the slot with a release store.
struct Slots {
  std::atomic<const void*> ports[16];
  uint32_t depth;
};
thread_local Slots t_slots __attribute__((tls_model("initial-exec"))) = {};
std::atomic<void*> g_backend{&t_slots};

void BM_GuardSteps(benchmark::State& state) {
  for (auto _ : state) {
    Slots& slots = t_slots;
    slots.ports[slots.depth++].store(&g_backend, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    benchmark::DoNotOptimize(g_backend.load(std::memory_order_relaxed));
    slots.ports[--slots.depth].store(nullptr, std::memory_order_release);
  }
}

BENCHMARK(BM_PeekCall)->Name("close_guard/low_peek_block");
BENCHMARK(BM_GuardSteps)->Name("close_guard/guard_alone");

// ---- idle_cpu --------------------------------------------------------------------------------

constexpr int64_t kIdleSeconds = 5;

// Adds user and system time of the whole process, all threads included, so work done on a helper
// thread counts too and a share above 100 percent is possible.
double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A pty pair with its slave open raw and idle: nothing ever arrives.
class IdlePty {
 public:
  IdlePty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 ||
        ptsname_r(master_, name_, sizeof name_) != 0)
      master_ = -1;
  }
  ~IdlePty() {
    if (master_ >= 0) close(master_);
  }
  // Null stands for a pair that could not be set up, and both benchmarks test for it before using
  // the name.
  const char* name() const { return master_ >= 0 ? name_ : nullptr; }

 private:
  int master_ = -1;
  char name_[128] = {};
};

// Does nothing but return 1, so the added processor time is the cost of asking and not of the
// function.
int32_t SIRO_CALL GoOn(int32_t) { return 1; }

// Ways to wait: the idle wait mode, and whether the port has a time-out function (which every
// check asks, so that a sleeping check wakes every millisecond to ask it).
constexpr int64_t kDefault = 0;
constexpr int64_t kBusyPoll = 1;
constexpr int64_t kWithTimeoutFunction = 2;

// The share of one processor a GetString time-out of kIdleSeconds takes on an idle pty.
void BM_IdleGetString(benchmark::State& state) {
  const int64_t way = state.range(0);
  // Only kBusyPoll spins. The run with a time-out function uses the same blocking mode as the
  // default, so the two differ in the function alone.
  const int32_t mode = way == kBusyPoll ? SIROLO_IDLE_SPIN : SIROLO_IDLE_BLOCK;
  IdlePty pty;
  if (pty.name() == nullptr) return state.SkipWithError("no pty");
  SiroloClockSetVirtual(0);
  SiroloMapDevice(kDevice, pty.name());
  if (InitializePort(kPort, kDevice, 0, 0, 0, 0, 256, 256, 0) != 0)
    return state.SkipWithError("cannot open the pty");
  // With the timer resolution at 1 ms, the time-out below is 5 * 1000 = 5000 counts, or five
  // seconds.
  SiroSetTimerResolution(0, 1);
  SetTimeout(kPort, static_cast<int32_t>(kIdleSeconds * 1000));
  if (way == kWithTimeoutFunction) SiroSetTimeoutFunction(kPort, &GoOn);
  SiroloSetIdleWait(mode);
  char line[64];
  for (auto _ : state) {
    const double cpu = CpuSeconds();
    const Clock::time_point start = Clock::now();
    const int32_t got = GetString(kPort, sizeof line, line);
    const double wall = Seconds(Clock::now() - start);
    state.SetIterationTime(wall);
    // The processor time used during the wait over its real length: 0.05 s of processor time in a
    // 5 s wait gives 1 percent.
    state.counters["cpu_percent"] = 100 * (CpuSeconds() - cpu) / wall;
    // There is no return here, so the settings below are put back even when a byte arrived.
    if (got != 0) state.SkipWithError("something arrived");
  }
  // The idle mode and timer resolution are set back because later benchmarks run in the same
  // process.
  SiroloSetIdleWait(SIROLO_IDLE_BLOCK);
  SiroSetTimerResolution(0, 0);
  UnInitializePort(kPort);
  SiroloMapDevice(kDevice, nullptr);
}

void BM_IdlePoll(benchmark::State& state) {
  IdlePty pty;
  if (pty.name() == nullptr) return state.SkipWithError("no pty");
  const int fd = open(pty.name(), O_RDWR | O_NOCTTY);
  if (fd < 0) return state.SkipWithError("cannot open the pty");
  for (auto _ : state) {
    const double cpu = CpuSeconds();
    const Clock::time_point start = Clock::now();
    pollfd p{fd, POLLIN, 0};
    // The wait is as long as the GetString time-out and measured the same way, so the two
    // percentages compare directly. A result of 0 means the time ran out with nothing to read.
    const int ready = poll(&p, 1, static_cast<int>(kIdleSeconds * 1000));
    const double wall = Seconds(Clock::now() - start);
    state.SetIterationTime(wall);
    state.counters["cpu_percent"] = 100 * (CpuSeconds() - cpu) / wall;
    if (ready != 0) state.SkipWithError("something arrived");
  }
  close(fd);
}

// One iteration already lasts five seconds, so the count is fixed at 1. That and the manual time
// become part of the reported name, as in idle_cpu/siro/0/iterations:1/manual_time, which IdleRows
// looks up word for word.
BENCHMARK(BM_IdleGetString)
    ->Name("idle_cpu/siro")
    ->Arg(kDefault)
    ->Arg(kBusyPoll)
    ->Arg(kWithTimeoutFunction)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_IdlePoll)
    ->Name("idle_cpu/poll")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// ---- wake ------------------------------------------------------------------------------------

constexpr int kWakeSamples = 2000;

// p50 and p99 of microsecond samples, as counters.
void SetPercentiles(benchmark::State& state, std::vector<double> us) {
  // Works on its own copy, since sorting reorders the samples, and needs at least one. With 2000
  // samples the counters take indexes 1000 and 1980.
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
}

// A thread waits in GetByte (time-out 10 s) on an idle line; another sends it a byte after a
// pause long enough that the waiter sleeps in the driver: the time from the send to the return.
void BM_WakeSiro(benchmark::State& state) {
  const auto mode = static_cast<int32_t>(state.range(0));
  LinePort port(64);
  if (!port.ok()) return state.SkipWithError("cannot open the port");
  SiroSetTimerResolution(0, 1);
  SetTimeout(kPort, 10'000);
  SiroloSetIdleWait(mode);
  std::vector<double> samples;
  for (auto _ : state) {
    for (int i = 0; i < kWakeSamples; ++i) {
      std::atomic<int64_t> sent_at{0};
      // A new thread for each sample keeps its start-up out of the result, because the time is
      // noted after its pause. It is noted before the send, so the cost of SiroloSimSend is part
      // of the latency.
      std::thread sender([&] {
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        sent_at = Clock::now().time_since_epoch().count();
        SiroloSimSend(kPort, "x", 1, 0);
      });
      const int32_t byte = GetByte(kPort);
      const int64_t now = Clock::now().time_since_epoch().count();
      // The join comes before the early return because destroying a joinable thread ends the
      // program, and the thread also refers to sent_at on this stack.
      sender.join();
      if (byte != 'x') return state.SkipWithError("no byte");
      samples.push_back(static_cast<double>(now - sent_at.load()) / 1000.0);
    }
  }
  SetPercentiles(state, samples);
  SiroloSetIdleWait(SIROLO_IDLE_BLOCK);
  SiroSetTimerResolution(0, 0);
}

void BM_WakeCondition(benchmark::State& state) {
  std::vector<double> samples;
  for (auto _ : state) {
    for (int i = 0; i < kWakeSamples; ++i) {
      std::mutex mutex;
      std::condition_variable ready;
      bool sent = false;
      int64_t sent_at = 0;
      std::thread sender([&] {
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        // The time is noted with the mutex held and the waiter needs that mutex to return, so the
        // sample includes the lock's hand-over as well as the wake-up.
        std::lock_guard lock(mutex);
        sent_at = Clock::now().time_since_epoch().count();
        sent = true;
        ready.notify_one();
      });
      std::unique_lock lock(mutex);
      // The predicate covers a spurious wake-up and also a sender that finished before the wait
      // began, when the notification would otherwise be lost.
      ready.wait(lock, [&] { return sent; });
      const int64_t now = Clock::now().time_since_epoch().count();
      lock.unlock();
      // The mutex, condition variable and flag belong to this iteration, so the sender must have
      // finished with them before they are destroyed.
      sender.join();
      samples.push_back(static_cast<double>(now - sent_at) / 1000.0);
    }
  }
  SetPercentiles(state, samples);
}

BENCHMARK(BM_WakeSiro)
    ->Name("wake/siro")
    ->Arg(SIROLO_IDLE_BLOCK)
    ->Arg(SIROLO_IDLE_SPIN)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WakeCondition)
    ->Name("wake/condition_variable")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// ---- The rows of the table -------------------------------------------------------------------

// Collects every run's time per item (or its counters) and prints the table's rows at the end.
class RowReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
      if (run.error_occurred || !(median || single)) continue;
      Result& r = results_[run.benchmark_name()];
      // GetAdjustedRealTime is in the unit of the benchmark, so it is brought to seconds here. A
      // run registered in milliseconds that reports 250 becomes 250 / 1e9 * 1e6 = 0.25.
      r.seconds = run.GetAdjustedRealTime() / 1e9 *
                  (run.time_unit == benchmark::kSecond        ? 1e9
                   : run.time_unit == benchmark::kMillisecond ? 1e6
                   : run.time_unit == benchmark::kMicrosecond ? 1e3
                                                              : 1);
      for (const auto& [name, counter] : run.counters) r.counters[name] = counter.value;
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf(
        "\n| what | siro | best peer / limit in the same run | ratio |\n|---|---|---|---|\n");
    WaitTableRows();
    GetByteRows();
    GuardRows();
    IdleRows();
    WakeRows();
  }

 private:
  struct Result {
    double seconds = 0;  // per iteration
    std::map<std::string, double> counters;
  };
  // Returns null for a benchmark without a stored result, such as one left out by the filter or
  // ended with an error. The row methods then drop the row or the optional part of it.
  const Result* Find(const std::string& name) const {
    auto it = results_.find(name);
    return it != results_.end() ? &it->second : nullptr;
  }

  void WaitTableRows() const {
    for (int count : {4, 32}) {
      for (int length : {1024, 64 * 1024}) {
        const std::string args = "/" + std::to_string(count) + "/" + std::to_string(length);
        const Result* siro = Find("wait_table/siro" + args + "/manual_time");
        const Result* ac = Find("wait_table/aho_corasick" + args + "/manual_time");
        const Result* mm = Find("wait_table/memmem" + args + "/manual_time");
        if (siro == nullptr || ac == nullptr) continue;
        // A call on 65536 bytes that takes 100 µs gives 655 MB/s here and 1.53 ns a byte in the
        // next line.
        auto rate = [&](const Result* r) { return length / r->seconds / 1e6; };  // MB/s
        auto ns = [&](const Result* r) { return r->seconds * 1e9 / length; };
        // The memmem figure is optional. Its temporary string lives until the whole printf call is
        // done, so passing c_str() is valid here. The ratio is the automaton's time over siro's,
        // so a value above 1 means siro is faster.
        std::printf(
            "| `WaitForTable`, %d patterns, non-matching stream, %d B a call | %.0f MB/s (%.2f ns "
            "a byte) | Aho-Corasick DFA %.0f MB/s (%.2f ns)%s | %.2f |\n",
            count, length, rate(siro), ns(siro), rate(ac), ns(ac),
            mm != nullptr
                ? (", memmem " + std::to_string(static_cast<int>(rate(mm))) + " MB/s").c_str()
                : "",
            ac->seconds / siro->seconds);
      }
    }
  }

  void GetByteRows() const {
    const Result* siro = Find("get_byte/siro/manual_time");
    const Result* stream = Find("get_byte/data_stream_get_byte/manual_time");
    const Result* ring = Find("get_byte/plain_ring/manual_time");
    if (siro == nullptr || ring == nullptr) return;
    // One iteration reads 4096 bytes, so 40960 ns for it is 10 ns a byte.
    auto ns = [](const Result* r) { return r->seconds * 1e9 / kBytesPerRound; };
    std::printf("| `GetByte`, a byte waiting | %.1f ns a byte | plain ring read %.1f ns | %.2f |\n",
                ns(siro), ns(ring), ns(ring) / ns(siro));
    if (stream != nullptr) {
      std::printf(
          "| `DataStreamGetByte`, a byte waiting | %.1f ns a byte | plain ring read %.1f ns | "
          "%.2f |\n",
          ns(stream), ns(ring), ns(ring) / ns(stream));
    }
  }

  void GuardRows() const {
    // These two loops are timed by the library itself, so their names have no manual_time suffix.
    const Result* call = Find("close_guard/low_peek_block");
    const Result* guard = Find("close_guard/guard_alone");
    if (call == nullptr || guard == nullptr) return;
    std::printf(
        "| close-race guard, per driver call | %.1f ns of a %.1f ns `LowPeekBlock` | — | %.0f %% "
        "of the call |\n",
        guard->seconds * 1e9, call->seconds * 1e9, 100 * guard->seconds / call->seconds);
  }

  void IdleRows() const {
    auto way = [&](int64_t w) {
      return Find("idle_cpu/siro/" + std::to_string(w) + "/iterations:1/manual_time");
    };
    const Result* block = way(kDefault);
    const Result* spin = way(kBusyPoll);
    const Result* asked = way(kWithTimeoutFunction);
    const Result* poll = Find("idle_cpu/poll/iterations:1/manual_time");
    if (block == nullptr || poll == nullptr) return;
    // Gives 0 for a way that was not run, so the row still prints as long as the default and
    // poll() results exist.
    auto cpu = [](const Result* r) { return r != nullptr ? r->counters.at("cpu_percent") : 0.0; };
    std::printf(
        "| CPU while a %lld s `GetString` time-out runs on an idle pty | %.2f %% of a core "
        "(with a time-out function, asked every ms: %.2f %%; busy poll, `SIROLO_IDLE_SPIN`: "
        "%.0f %%) | `poll()` %.2f %% | — |\n",
        static_cast<long long>(kIdleSeconds), cpu(block), cpu(asked), cpu(spin), cpu(poll));
  }

  void WakeRows() const {
    const Result* block = Find("wake/siro/" + std::to_string(SIROLO_IDLE_BLOCK) + "/iterations:1");
    const Result* spin = Find("wake/siro/" + std::to_string(SIROLO_IDLE_SPIN) + "/iterations:1");
    const Result* cv = Find("wake/condition_variable/iterations:1");
    if (block == nullptr || cv == nullptr) return;
    // The ratio is siro over the condition variable, so below 1 means siro wakes sooner; the
    // wait_table and get_byte rows divide the other way round. A busy-poll run that was filtered
    // out shows as 0.
    std::printf(
        "| byte from another thread → idle `GetByte`, p50 / p99 (simulated line) | %.0f / %.0f "
        "µs (busy poll: %.0f / %.0f) | condition variable %.0f / %.0f µs | %.2f / %.2f |\n",
        block->counters.at("p50_us"), block->counters.at("p99_us"),
        spin != nullptr ? spin->counters.at("p50_us") : 0.0,
        spin != nullptr ? spin->counters.at("p99_us") : 0.0, cv->counters.at("p50_us"),
        cv->counters.at("p99_us"), block->counters.at("p50_us") / cv->counters.at("p50_us"),
        block->counters.at("p99_us") / cv->counters.at("p99_us"));
  }

  std::map<std::string, Result> results_;
};

}  // namespace

// Initialize must come first, since it reads the filter and repetition flags. The library then
// calls ReportRuns as results come in and Finalize at the end, which prints the rows.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RowReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
