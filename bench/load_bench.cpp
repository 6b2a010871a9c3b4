// A quiet port among busy ones: what an idle wait on it costs and how soon a byte ends it while
// 200 or 1000 other pty ports receive at full speed, each fed by a writer thread of its own and
// emptied by the application, beside a thread of its own blocked on a pty in the same run; and
// with no busy port at all, for what the waits cost by themselves.
//
//   load/idle_cpu: the waiting thread's processor time (getrusage of the thread) over a 2 s wait
//     on the quiet port: LowTimerCheck polled by hand (what the library's waits do on a driver
//     without its extensions), GetByte's own wait, and poll() on an idle pty;
//   load/latency: the quiet port's far end writes a byte every 2 ms, p50 and p99 of the time
//     from its write to GetByte's return, beside a blocking read() on a pty.
//
// A driver serves ports 0 to 255, so the 1000 busy ports are 250 in this process (ids 1 to 250,
// the quiet port 0) and 250 in each of three helper processes, forked at the start, before any
// thread or port exists. Each process's busy ports are emptied by two threads of its own.
//
//   build/release/bench/load_bench [--benchmark_filter=/200$]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "siro.h"
#include "sirolo.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t kQuiet = 0;
constexpr int kPerProcess = 250;  // busy ports one process holds at most
constexpr int kHelpers = 3;
constexpr uint32_t kRing = 4096;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double ThreadCpu() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A pseudo-terminal pair, its master non-blocking; the slave is named, not opened.
class Pty {
 public:
  Pty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    char name[128];
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 ||
        ptsname_r(master_, name, sizeof name) != 0) {
      if (master_ >= 0) close(master_);
      master_ = -1;
      return;
    }
    slave_ = name;
  }
  ~Pty() {
    if (master_ >= 0) close(master_);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  bool ok() const { return master_ >= 0; }
  int master() const { return master_; }
  const std::string& slave() const { return slave_; }

 private:
  int master_ = -1;
  std::string slave_;
};

int OpenRawSlave(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  termios t{};
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  tcsetattr(fd, TCSANOW, &t);
  return fd;
}

// count siro ports on ptys of their own (ids first to first + count - 1), each fed by a writer
// thread at full speed and emptied by one of two reader threads.
class BusyPorts {
 public:
  BusyPorts(int32_t first, int count) {
    for (int i = 0; i < count && ok_; ++i) {
      const int32_t id = first + i;
      auto pty = std::make_unique<Pty>();
      if (!pty->ok() || SiroloMapDevice(id, pty->slave().c_str()) != 0 ||
          InitializePort(id, id, 0, 0, 0, 0, kRing, 256, 0) != 0) {
        ok_ = false;
        break;
      }
      ids_.push_back(id);
      ptys_.push_back(std::move(pty));
    }
    if (!ok_) return;
    for (auto& pty : ptys_) {
      const int master = pty->master();
      threads_.emplace_back([this, master] {
        std::vector<uint8_t> chunk(4096, 0x55);
        while (!stop_.load(std::memory_order_relaxed)) {
          pollfd p{master, POLLOUT, 0};
          if (poll(&p, 1, 50) > 0 && write(master, chunk.data(), chunk.size()) < 0 &&
              errno != EAGAIN)
            break;
        }
      });
    }
    for (int half = 0; half < 2; ++half) {
      threads_.emplace_back([this, half] {
        std::vector<uint8_t> buffer(kRing);
        while (!stop_.load(std::memory_order_relaxed)) {
          bool any = false;
          for (size_t i = static_cast<size_t>(half); i < ids_.size(); i += 2) {
            const int32_t waiting = BytesInReceiveBuffer(ids_[i]);
            if (waiting <= 0) continue;
            any = true;
            GetPacket(ids_[i], waiting, buffer.data());
            received_.fetch_add(static_cast<uint64_t>(waiting), std::memory_order_relaxed);
          }
          if (!any) std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
      });
    }
  }
  ~BusyPorts() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
    for (int32_t id : ids_) {
      UnInitializePort(id);
      SiroloMapDevice(id, nullptr);
    }
  }
  bool ok() const { return ok_; }
  uint64_t received() const { return received_.load(std::memory_order_relaxed); }

 private:
  bool ok_ = true;
  std::vector<int32_t> ids_;
  std::vector<std::unique_ptr<Pty>> ptys_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> received_{0};
};

// ---- Helper processes --------------------------------------------------------------------------

// A helper reads a count from its pipe: that many busy ports are opened (0: closed again), and it
// answers one byte once they run. At the end of the pipe it exits.
struct Helper {
  pid_t pid = -1;
  int to = -1;
  int from = -1;
};
std::vector<Helper> g_helpers;

[[noreturn]] void HelperMain(int in, int out) {
  std::unique_ptr<BusyPorts> busy;
  int32_t count = 0;
  while (read(in, &count, sizeof count) == sizeof count) {
    busy.reset();
    if (count > 0) busy = std::make_unique<BusyPorts>(1, count);
    const char ok = busy == nullptr || busy->ok() ? 'y' : 'n';
    if (write(out, &ok, 1) != 1) break;
  }
  busy.reset();
  _exit(0);
}

void StartHelpers() {
  for (int i = 0; i < kHelpers; ++i) {
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0) return;
    pid_t pid = fork();
    if (pid == 0) {
      close(down[1]);
      close(up[0]);
      // The pipes of the helpers before: held here, their ends would never be seen.
      for (Helper& h : g_helpers) {
        close(h.to);
        close(h.from);
      }
      HelperMain(down[0], up[1]);
    }
    close(down[0]);
    close(up[1]);
    g_helpers.push_back({pid, down[1], up[0]});
  }
}

bool TellHelpers(int32_t each) {
  bool ok = true;
  for (Helper& h : g_helpers) ok &= write(h.to, &each, sizeof each) == sizeof each;
  for (Helper& h : g_helpers) {
    char answer = 'n';
    ok &= read(h.from, &answer, 1) == 1 && answer == 'y';
  }
  return ok;
}

void StopHelpers() {
  for (Helper& h : g_helpers) {
    close(h.to);
    int status = 0;
    waitpid(h.pid, &status, 0);
    close(h.from);
  }
  g_helpers.clear();
}

// The load of one row: busy ports in this process and in the helpers, and the quiet port. Kept
// from one benchmark to the next while the count stays.
class Load {
 public:
  explicit Load(int busy) : busy_(busy) {
    const int here = std::min(busy, kPerProcess);
    int rest = busy - here;
    const int each = (rest + kHelpers - 1) / kHelpers;
    if (rest > 0 && (static_cast<int>(g_helpers.size()) < kHelpers || !TellHelpers(each))) return;
    helpers_ = rest > 0;
    ports_ = std::make_unique<BusyPorts>(1, here);
    if (!ports_->ok() || !quiet_.ok()) return;
    SiroloMapDevice(kQuiet, quiet_.slave().c_str());
    if (InitializePort(kQuiet, kQuiet, 0, 0, 0, 0, kRing, 256, 0) != 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the load settles
    ok_ = busy == 0 || ports_->received() > 0;
  }
  ~Load() {
    UnInitializePort(kQuiet);
    SiroloMapDevice(kQuiet, nullptr);
    ports_.reset();
    if (helpers_) TellHelpers(0);
  }
  bool ok() const { return ok_; }
  int busy() const { return busy_; }
  Pty& quiet() { return quiet_; }

 private:
  int busy_;
  bool ok_ = false;
  bool helpers_ = false;
  Pty quiet_;
  std::unique_ptr<BusyPorts> ports_;
};

std::unique_ptr<Load> g_load;

Load* LoadOf(int busy) {
  if (g_load == nullptr || g_load->busy() != busy) {
    g_load.reset();
    g_load = std::make_unique<Load>(busy);
  }
  return g_load->ok() ? g_load.get() : nullptr;
}

// ---- The idle wait -----------------------------------------------------------------------------

constexpr int32_t kIdleMs = 2000;
constexpr int64_t kLowTimerCheck = 0;
constexpr int64_t kGetByte = 1;

// Arguments: the way to wait, the busy ports.
void IdleSiro(benchmark::State& state) {
  Load* load = LoadOf(static_cast<int>(state.range(1)));
  if (load == nullptr) return state.SkipWithError("the busy ports did not start");
  SiroSetTimerResolution(0, 1);
  SetTimeout(kQuiet, kIdleMs);
  for (auto _ : state) {
    double cpu = 0;
    double wall = 0;
    bool arrived = false;
    std::thread waiter([&] {
      const double before = ThreadCpu();
      const Clock::time_point start = Clock::now();
      if (state.range(0) == kLowTimerCheck) {
        TimerRecord timer;
        SiroSetTime(kQuiet, kIdleMs, &timer);
        while (LowTimerCheck(&timer) != 0)
          if (BytesInReceiveBuffer(kQuiet) != 0) arrived = true;
      } else {
        arrived = GetByte(kQuiet) != -1;
      }
      wall = Seconds(Clock::now() - start);
      cpu = ThreadCpu() - before;
    });
    waiter.join();
    state.SetIterationTime(wall);
    state.counters["cpu_percent"] = 100 * cpu / wall;
    if (arrived) return state.SkipWithError("a byte came");
  }
  SiroSetTimerResolution(0, 0);
}

void IdlePoll(benchmark::State& state) {
  Load* load = LoadOf(static_cast<int>(state.range(1)));
  if (load == nullptr) return state.SkipWithError("the busy ports did not start");
  Pty pty;
  const int fd = pty.ok() ? OpenRawSlave(pty.slave()) : -1;
  if (fd < 0) return state.SkipWithError("no pty");
  for (auto _ : state) {
    double cpu = 0;
    double wall = 0;
    int ready = 0;
    std::thread waiter([&] {
      const double before = ThreadCpu();
      const Clock::time_point start = Clock::now();
      pollfd p{fd, POLLIN, 0};
      ready = poll(&p, 1, kIdleMs);
      wall = Seconds(Clock::now() - start);
      cpu = ThreadCpu() - before;
    });
    waiter.join();
    state.SetIterationTime(wall);
    state.counters["cpu_percent"] = 100 * cpu / wall;
    if (ready != 0) return state.SkipWithError("a byte came");
  }
  close(fd);
}

// ---- A byte's way to the quiet port ------------------------------------------------------------

constexpr int kSamples = 500;
constexpr auto kGap = std::chrono::milliseconds(2);

// The far end writes one byte to master, notes the time and waits until receive() has it; sets
// p50_us and p99_us.
template <typename Receive>
void MeasureLatency(benchmark::State& state, int master, Receive receive) {
  for (auto _ : state) {
    std::vector<double> latencies;
    latencies.reserve(kSamples);
    std::atomic<int64_t> sent_at{0};
    std::atomic<bool> failed{false};
    std::thread reader([&] {
      for (int i = 0; i < kSamples && !failed; ++i) {
        Clock::time_point got;
        if (!receive(&got)) {
          failed = true;
          break;
        }
        int64_t sent;
        while ((sent = sent_at.exchange(0)) == 0) std::this_thread::yield();
        latencies.push_back(static_cast<double>(got.time_since_epoch().count() - sent) / 1e3);
      }
    });
    const uint8_t byte = 'L';
    for (int i = 0; i < kSamples && !failed; ++i) {
      std::this_thread::sleep_for(kGap);
      int64_t now = Clock::now().time_since_epoch().count();
      if (write(master, &byte, 1) != 1) failed = true;
      sent_at = now;
      while (sent_at.load() != 0 && !failed) std::this_thread::yield();
    }
    reader.join();
    if (failed || latencies.size() != kSamples) return state.SkipWithError("a byte went missing");
    std::sort(latencies.begin(), latencies.end());
    state.counters["p50_us"] = latencies[kSamples / 2];
    state.counters["p99_us"] = latencies[kSamples * 99 / 100];
  }
}

void LatencySiro(benchmark::State& state) {
  Load* load = LoadOf(static_cast<int>(state.range(0)));
  if (load == nullptr) return state.SkipWithError("the busy ports did not start");
  SetTimeout(kQuiet, 60'000);
  MeasureLatency(state, load->quiet().master(), [](Clock::time_point* got) {
    const int32_t byte = GetByte(kQuiet);
    *got = Clock::now();
    return byte == 'L';
  });
}

void LatencyRead(benchmark::State& state) {
  Load* load = LoadOf(static_cast<int>(state.range(0)));
  if (load == nullptr) return state.SkipWithError("the busy ports did not start");
  Pty pty;
  const int fd = pty.ok() ? OpenRawSlave(pty.slave()) : -1;
  if (fd < 0) return state.SkipWithError("no pty");
  MeasureLatency(state, pty.master(), [fd](Clock::time_point* got) {
    uint8_t byte = 0;
    const ssize_t n = read(fd, &byte, 1);
    *got = Clock::now();
    return n == 1 && byte == 'L';
  });
  close(fd);
}

// ---- The table ---------------------------------------------------------------------------------

struct Result {
  std::map<std::string, double> counters;
};

class RowReporter : public benchmark::ConsoleReporter {
 public:
  RowReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
      if (run.error_occurred || !(median || single)) continue;
      Result& r = results_[run.run_name.function_name + "/" + run.run_name.args];
      for (const auto& [name, counter] : run.counters) r.counters[name] = counter.value;
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n| what | siro | peer in the same run | ratio |\n|---|---|---|---|\n");
    for (const char* busy : {"0", "200", "1000"}) {
      const std::string n = busy;
      const Result* low = Find("load/idle_cpu/siro/" + std::to_string(kLowTimerCheck) + "/" + n);
      const Result* lib = Find("load/idle_cpu/siro/" + std::to_string(kGetByte) + "/" + n);
      const Result* poll = Find("load/idle_cpu/poll/0/" + n);
      if (lib != nullptr && poll != nullptr) {
        std::printf(
            "| CPU of the thread in an idle 2 s wait on a quiet pty port, %s other ports "
            "receiving | `GetByte` %.2f %% of a core (`LowTimerCheck` polled: %.2f %%) | `poll()` "
            "%.2f %% | target ≤ 1 %% |\n",
            busy, C(lib, "cpu_percent"), low != nullptr ? C(low, "cpu_percent") : -1.0,
            C(poll, "cpu_percent"));
      }
      const Result* siro = Find("load/latency/siro/" + n);
      const Result* read = Find("load/latency/read/" + n);
      if (siro != nullptr && read != nullptr) {
        std::printf(
            "| quiet pty port's byte → `GetByte`, p50 / p99, %s other ports receiving | %.0f / "
            "%.0f µs | blocking `read()` on its own thread %.0f / %.0f µs | %.2f / %.2f |\n",
            busy, C(siro, "p50_us"), C(siro, "p99_us"), C(read, "p50_us"), C(read, "p99_us"),
            C(siro, "p50_us") / C(read, "p50_us"), C(siro, "p99_us") / C(read, "p99_us"));
      }
    }
  }

 private:
  static double C(const Result* r, const char* name) {
    auto it = r->counters.find(name);
    return it != r->counters.end() ? it->second : 0.0;
  }
  const Result* Find(const std::string& name) const {
    auto it = results_.find(name);
    return it == results_.end() ? nullptr : &it->second;
  }
  std::map<std::string, Result> results_;
};

// No busy ports at all: what the waits cost by themselves (the plain LowTimerCheck sleeps 1 ms at
// a time, a thousand wake-ups a second), beside which the busy rows are read.
void Register() {
  for (int64_t busy : {0, 200, 1000}) {
    for (int64_t way : {kLowTimerCheck, kGetByte})
      benchmark::RegisterBenchmark("load/idle_cpu/siro", IdleSiro)
          ->Args({way, busy})
          ->Iterations(1)
          ->UseManualTime()
          ->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark("load/idle_cpu/poll", IdlePoll)
        ->Args({0, busy})
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark("load/latency/siro", LatencySiro)
        ->Arg(busy)
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("load/latency/read", LatencyRead)
        ->Arg(busy)
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Each busy port holds three descriptors (its pty's two sides and the driver's eventfd).
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  signal(SIGPIPE, SIG_IGN);
  StartHelpers();  // before any thread: a helper is a copy of this process as it starts
  Register();
  benchmark::Initialize(&argc, argv);
  RowReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  g_load.reset();
  StopHelpers();
  benchmark::Shutdown();
  return 0;
}
