// siro on pseudo-terminals beside the plain system calls on the same kind of pty, in one binary
// and run, followed by a Markdown table of the ratios:
//   - bulk receive, 64 KiB GetPacket, beside a blocking read() loop; with 1, 64 and 256 ports open;
//   - bulk transmit, 64 KiB PutPacket until the far end has it all, beside a write() loop;
//   - a byte's way from the far end to GetByte, p50 and p99, and the processor the process used
//     meanwhile, beside a thread blocked in read(); with 1, 64 and 256 ports open;
//   - the processor an idle one-second GetByte wait uses, beside poll() waiting as long;
//   - opening a port (InitializePort) with 0, 63 and 255 others open, beside open() and the
//     termios calls a raw line needs.
//
//   build/release/bench/tty_bench --benchmark_repetitions=5
//
// Each row of the table takes the median of the repetitions. The far end is a thread of this
// process on the pty's master side; sizes and counts are chosen so that one repetition of every
// contender takes about a second.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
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

constexpr int32_t kPort = 0;
constexpr size_t kBlock = 64 * 1024;  // bytes one bulk iteration moves

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Processor time of the whole process so far, in seconds.
double ProcessCpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A pseudo-terminal pair; the slave is named, not opened.
class Pty {
 public:
  Pty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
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

// The slave opened by hand as a blocking raw line: the plain contender.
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

// A siro port on a pty of its own, on port id port and device index port.
class PtyPort {
 public:
  PtyPort(int32_t port, uint32_t ring) : port_(port) {
    if (!pty_.ok()) return;
    SiroloMapDevice(port, pty_.slave().c_str());
    ok_ = InitializePort(port, port, 0, 0, 0, 0, ring, ring, 0) == 0;
    if (ok_) SetTimeout(port, 60000);  // far beyond any run
  }
  ~PtyPort() {
    if (ok_) UnInitializePort(port_);
    SiroloMapDevice(port_, nullptr);
  }
  bool ok() const { return ok_; }
  Pty& pty() { return pty_; }

 private:
  Pty pty_;
  int32_t port_;
  bool ok_ = false;
};

// A far end on a pty's master side, on a thread of its own: sending without pause, or taking
// everything and counting it.
class FarEnd {
 public:
  FarEnd(int master, bool sending) {
    thread_ = std::thread([this, master, sending] {
      std::vector<uint8_t> chunk(kBlock, 0x55);
      while (!stop_.load(std::memory_order_relaxed)) {
        pollfd p{master, static_cast<short>(sending ? POLLOUT : POLLIN), 0};
        if (poll(&p, 1, 20) <= 0) continue;
        if (sending) {
          ssize_t ignored = write(master, chunk.data(), chunk.size());
          (void)ignored;
        } else {
          ssize_t got = read(master, chunk.data(), chunk.size());
          if (got > 0) taken_.fetch_add(static_cast<uint64_t>(got), std::memory_order_release);
        }
      }
    });
  }
  ~FarEnd() {
    stop_ = true;
    thread_.join();
  }
  uint64_t taken() const { return taken_.load(std::memory_order_acquire); }
  void WaitFor(uint64_t total) const {
    while (taken() < total) std::this_thread::yield();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> taken_{0};
  std::thread thread_;
};

// ---- Bulk ----------------------------------------------------------------------------------

// Ports opened on ptys of their own on ids 1 to count - 1, idle while another is measured.
class IdlePorts {
 public:
  explicit IdlePorts(int count) {
    for (int32_t id = 1; id < count; ++id) {
      ports_.push_back(std::make_unique<PtyPort>(id, 256));
      if (!ports_.back()->ok()) ok_ = false;
    }
  }
  bool ok() const { return ok_; }

 private:
  std::vector<std::unique_ptr<PtyPort>> ports_;
  bool ok_ = true;
};

// Arguments: the size of both rings, the ports open (this one included).
void ReceiveSiro(benchmark::State& state) {
  IdlePorts others(static_cast<int>(state.range(1)));
  PtyPort port(kPort, static_cast<uint32_t>(state.range(0)));
  if (!port.ok() || !others.ok()) return state.SkipWithError("no pty port");
  FarEnd far(port.pty().master(), true);
  std::vector<unsigned char> buffer(kBlock);
  for (auto _ : state) {
    if (GetPacket(kPort, kBlock, buffer.data()) != static_cast<int32_t>(kBlock))
      return state.SkipWithError("GetPacket fell short");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}

void ReceiveRead(benchmark::State& state) {
  IdlePorts others(static_cast<int>(state.range(1)));
  Pty pty;
  int fd = pty.ok() ? OpenRawSlave(pty.slave()) : -1;
  if (fd < 0 || !others.ok()) return state.SkipWithError("no pty");
  FarEnd far(pty.master(), true);
  std::vector<unsigned char> buffer(kBlock);
  for (auto _ : state) {
    size_t got = 0;
    while (got < kBlock) {
      ssize_t n = read(fd, buffer.data() + got, kBlock - got);
      if (n <= 0) return state.SkipWithError("read failed");
      got += static_cast<size_t>(n);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
  close(fd);
}

void TransmitSiro(benchmark::State& state) {
  PtyPort port(kPort, static_cast<uint32_t>(state.range(0)));
  if (!port.ok()) return state.SkipWithError("no pty port");
  FarEnd far(port.pty().master(), false);
  std::vector<unsigned char> data(kBlock, 0xAA);
  uint64_t sent = 0;
  for (auto _ : state) {
    if (PutPacket(kPort, kBlock, data.data()) != static_cast<int32_t>(kBlock))
      return state.SkipWithError("PutPacket fell short");
    sent += kBlock;
    far.WaitFor(sent);  // counted once the far end has it all
  }
  state.SetBytesProcessed(static_cast<int64_t>(sent));
}

void TransmitWrite(benchmark::State& state) {
  Pty pty;
  int fd = pty.ok() ? OpenRawSlave(pty.slave()) : -1;
  if (fd < 0) return state.SkipWithError("no pty");
  FarEnd far(pty.master(), false);
  std::vector<unsigned char> data(kBlock, 0xAA);
  uint64_t sent = 0;
  for (auto _ : state) {
    size_t put = 0;
    while (put < kBlock) {
      ssize_t n = write(fd, data.data() + put, kBlock - put);
      if (n <= 0) return state.SkipWithError("write failed");
      put += static_cast<size_t>(n);
    }
    sent += kBlock;
    far.WaitFor(sent);
  }
  state.SetBytesProcessed(static_cast<int64_t>(sent));
  close(fd);
}

// ---- A byte's way, and the processor meanwhile -----------------------------------------------

constexpr int kSamples = 1000;
constexpr auto kGap = std::chrono::microseconds(500);  // the reader waits idle between bytes

// The far end sends one byte, notes the time and waits until the reader has it; receive() is
// the reader, which returns the byte's arrival time. Sets p50_us, p99_us and cpu_percent (of one
// processor, the whole process, over the run).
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
    double cpu_before = ProcessCpu();
    Clock::time_point start = Clock::now();
    const uint8_t byte = 'L';
    for (int i = 0; i < kSamples && !failed; ++i) {
      std::this_thread::sleep_for(kGap);
      int64_t now = Clock::now().time_since_epoch().count();
      if (write(master, &byte, 1) != 1) failed = true;
      sent_at = now;
      while (sent_at.load() != 0 && !failed) std::this_thread::yield();
    }
    reader.join();
    double wall = Seconds(Clock::now() - start);
    double cpu = ProcessCpu() - cpu_before;
    if (failed || latencies.size() != kSamples) return state.SkipWithError("a byte went missing");
    std::sort(latencies.begin(), latencies.end());
    state.counters["p50_us"] = latencies[kSamples / 2];
    state.counters["p99_us"] = latencies[kSamples * 99 / 100];
    // The far end's own share (it yields while the reader works) is the same for both.
    state.counters["cpu_percent"] = 100 * cpu / wall;
  }
}

void LatencySiro(benchmark::State& state) {
  IdlePorts others(static_cast<int>(state.range(0)));
  PtyPort port(kPort, 4096);
  if (!port.ok() || !others.ok()) return state.SkipWithError("no pty ports");
  MeasureLatency(state, port.pty().master(), [](Clock::time_point* got) {
    int32_t byte = GetByte(kPort);
    *got = Clock::now();
    return byte == 'L';
  });
}

void LatencyRead(benchmark::State& state) {
  IdlePorts others(static_cast<int>(state.range(0)));
  Pty pty;
  int fd = pty.ok() ? OpenRawSlave(pty.slave()) : -1;
  if (fd < 0 || !others.ok()) return state.SkipWithError("no pty");
  MeasureLatency(state, pty.master(), [fd](Clock::time_point* got) {
    uint8_t byte = 0;
    ssize_t n = read(fd, &byte, 1);
    *got = Clock::now();
    return n == 1 && byte == 'L';
  });
  close(fd);
}

// A wait that sees nothing for about a second: the processor it costs, in percent of one.
void IdleSiro(benchmark::State& state) {
  PtyPort port(kPort, 256);
  if (!port.ok()) return state.SkipWithError("no pty port");
  SetTimeout(kPort, 18);  // 18 ticks of 55 ms
  for (auto _ : state) {
    double cpu_before = ProcessCpu();
    Clock::time_point start = Clock::now();
    if (GetByte(kPort) != -1) return state.SkipWithError("a byte came");
    state.counters["cpu_percent"] =
        100 * (ProcessCpu() - cpu_before) / Seconds(Clock::now() - start);
  }
}

void IdlePoll(benchmark::State& state) {
  Pty pty;
  int fd = pty.ok() ? OpenRawSlave(pty.slave()) : -1;
  if (fd < 0) return state.SkipWithError("no pty");
  for (auto _ : state) {
    double cpu_before = ProcessCpu();
    Clock::time_point start = Clock::now();
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 990) != 0) return state.SkipWithError("a byte came");
    state.counters["cpu_percent"] =
        100 * (ProcessCpu() - cpu_before) / Seconds(Clock::now() - start);
  }
  close(fd);
}

// ---- Opening a port ---------------------------------------------------------------------------

// InitializePort alone is timed; UnInitializePort's time is the close_us counter.
void OpenSiro(benchmark::State& state) {
  IdlePorts others(static_cast<int>(state.range(0)));
  Pty pty;
  if (!pty.ok() || !others.ok()) return state.SkipWithError("no pty ports");
  // The test's own descriptor keeps the pair alive between the port's openings.
  int keep = open(pty.slave().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  SiroloMapDevice(kPort, pty.slave().c_str());
  double closing = 0;
  for (auto _ : state) {
    Clock::time_point a = Clock::now();
    int32_t code = InitializePort(kPort, kPort, 0, 0, 0, 0, 256, 256, 0);
    Clock::time_point b = Clock::now();
    if (code != 0) return state.SkipWithError("InitializePort failed");
    UnInitializePort(kPort);
    closing += Seconds(Clock::now() - b);
    state.SetIterationTime(Seconds(b - a));
  }
  state.counters["close_us"] = 1e6 * closing / static_cast<double>(state.iterations());
  SiroloMapDevice(kPort, nullptr);
  close(keep);
}

void OpenTermios(benchmark::State& state) {
  IdlePorts others(static_cast<int>(state.range(0)));
  Pty pty;
  if (!pty.ok() || !others.ok()) return state.SkipWithError("no pty ports");
  int keep = open(pty.slave().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  double closing = 0;
  for (auto _ : state) {
    Clock::time_point a = Clock::now();
    int fd = open(pty.slave().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios saved{};
    termios t{};
    if (fd < 0 || tcgetattr(fd, &saved) != 0) return state.SkipWithError("open failed");
    t = saved;
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    Clock::time_point b = Clock::now();
    tcsetattr(fd, TCSANOW, &saved);
    close(fd);
    closing += Seconds(Clock::now() - b);
    state.SetIterationTime(Seconds(b - a));
  }
  state.counters["close_us"] = 1e6 * closing / static_cast<double>(state.iterations());
  close(keep);
}

// ---- The table --------------------------------------------------------------------------------

struct Result {
  double ns = 0;  // adjusted real time per iteration
  std::map<std::string, double> counters;
};

// Collects the median (or only) run of each benchmark and prints the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
      if (run.error_occurred || !(median || single)) continue;
      Result& r = results_[run.run_name.function_name + "/" + run.run_name.args];
      r.ns = run.GetAdjustedRealTime();
      for (const auto& [name, counter] : run.counters) r.counters[name] = counter.value;
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n| what | siro | plain system calls | ratio |\n|---|---|---|---|\n");
    for (const char* ring : {"4096", "65536"}) {
      Bulk("bulk receive through one pty, 64 KiB GetPacket, ring " + std::string(ring),
           "receive/siro/" + std::string(ring) + "/1", "receive/read/0/1", "read()");
      Bulk("bulk transmit through one pty, 64 KiB PutPacket, ring " + std::string(ring),
           "transmit/siro/" + std::string(ring), "transmit/write/0", "write()");
    }
    for (const char* ports : {"64", "256"})
      Bulk("bulk receive, 64 KiB GetPacket, ring 65536, " + std::string(ports) + " ports open",
           "receive/siro/65536/" + std::string(ports), "receive/read/0/" + std::string(ports),
           "read()");
    for (const char* ports : {"1", "64", "256"})
      Latency(ports, "latency/siro/" + std::string(ports), "latency/read/" + std::string(ports));
    if (const Result* siro = Find("idle/siro/0"); siro != nullptr) {
      const Result* peer = Find("idle/poll/0");
      std::printf("| CPU of an idle 1 s GetByte wait on a pty | %.2f %% | poll(): %.2f %% | — |\n",
                  siro->counters.at("cpu_percent"),
                  peer != nullptr ? peer->counters.at("cpu_percent") : 0.0);
    }
    for (const char* ports : {"1", "64", "256"}) {
      const Result* siro = Find("open/siro/" + std::string(ports));
      const Result* peer = Find("open/termios/" + std::string(ports));
      if (siro == nullptr || peer == nullptr) continue;
      std::printf(
          "| opening a pty port, %s port(s) open then | %.1f µs (close %.1f µs) | open+termios "
          "%.1f µs (close %.1f µs) | %.2f |\n",
          ports, siro->ns / 1e3, siro->counters.at("close_us"), peer->ns / 1e3,
          peer->counters.at("close_us"), peer->ns / siro->ns);
    }
  }

 private:
  const Result* Find(const std::string& name) const {
    auto it = results_.find(name);
    return it == results_.end() ? nullptr : &it->second;
  }

  void Bulk(const std::string& what, const std::string& siro_name, const std::string& peer_name,
            const char* peer_label) {
    const Result* siro = Find(siro_name);
    const Result* peer = Find(peer_name);
    if (siro == nullptr || peer == nullptr) return;
    const double mib = static_cast<double>(kBlock) / (1 << 20);
    std::printf("| %s | %.0f MiB/s | %s %.0f MiB/s | %.2f |\n", what.c_str(),
                mib / (siro->ns / 1e9), peer_label, mib / (peer->ns / 1e9), peer->ns / siro->ns);
  }

  void Latency(const char* ports, const std::string& siro_name, const std::string& peer_name) {
    const Result* siro = Find(siro_name);
    const Result* peer = Find(peer_name);
    if (siro == nullptr || peer == nullptr) return;
    auto c = [](const Result* r, const char* name) { return r->counters.at(name); };
    std::printf(
        "| pty byte → GetByte latency p50 / p99, %s port(s) open | %.0f / %.0f µs at %.1f %% CPU "
        "| blocking read(): %.0f / %.0f µs at %.1f %% CPU | %.2f / %.2f |\n",
        ports, c(siro, "p50_us"), c(siro, "p99_us"), c(siro, "cpu_percent"), c(peer, "p50_us"),
        c(peer, "p99_us"), c(peer, "cpu_percent"), c(siro, "p50_us") / c(peer, "p50_us"),
        c(siro, "p99_us") / c(peer, "p99_us"));
  }

  std::map<std::string, Result> results_;
};

void Register() {
  auto bulk = [](const char* name, void (*fn)(benchmark::State&), std::vector<int64_t> rings) {
    auto* b = benchmark::RegisterBenchmark(name, fn)->UseRealTime()->MinTime(0.5);
    for (int64_t ring : rings) b->Arg(ring);
  };
  auto receive = [](const char* name, void (*fn)(benchmark::State&),
                    std::vector<std::pair<int64_t, int64_t>> args) {
    auto* b = benchmark::RegisterBenchmark(name, fn)->UseRealTime()->MinTime(0.5);
    for (auto [ring, ports] : args) b->Args({ring, ports});
  };
  receive("receive/siro", ReceiveSiro, {{4096, 1}, {65536, 1}, {65536, 64}, {65536, 256}});
  receive("receive/read", ReceiveRead, {{0, 1}, {0, 64}, {0, 256}});
  bulk("transmit/siro", TransmitSiro, {4096, 65536});
  bulk("transmit/write", TransmitWrite, {0});
  for (int64_t ports : {1, 64, 256}) {
    benchmark::RegisterBenchmark("latency/siro", LatencySiro)
        ->Arg(ports)
        ->Iterations(1)
        ->UseRealTime();
    benchmark::RegisterBenchmark("latency/read", LatencyRead)
        ->Arg(ports)
        ->Iterations(1)
        ->UseRealTime();
  }
  benchmark::RegisterBenchmark("idle/siro", IdleSiro)->Arg(0)->Iterations(1)->UseRealTime();
  benchmark::RegisterBenchmark("idle/poll", IdlePoll)->Arg(0)->Iterations(1)->UseRealTime();
  for (int64_t ports : {1, 64, 256}) {
    benchmark::RegisterBenchmark("open/siro", OpenSiro)->Arg(ports)->UseManualTime()->MinTime(0.3);
    benchmark::RegisterBenchmark("open/termios", OpenTermios)
        ->Arg(ports)
        ->UseManualTime()
        ->MinTime(0.3);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Register();
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
