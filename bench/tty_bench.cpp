// Throughput of the tty backend through a pseudo-terminal pair: a port on the slave side, a far
// end on the master side that sends or takes bytes as fast as the pty lets it. The argument is
// the size of both rings.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "siro.h"
#include "sirolo.h"

namespace {

constexpr int32_t kPort = 0;
constexpr int32_t kDevice = 0;
constexpr size_t kBlock = 64 * 1024;  // bytes the port moves per iteration

// A pty pair with a port open on its slave, for one benchmark run.
class PtyPort {
 public:
  explicit PtyPort(uint32_t ring) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    char name[128];
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 ||
        ptsname_r(master_, name, sizeof name) != 0)
      return;
    SiroloMapDevice(kDevice, name);
    ok_ = InitializePort(kPort, kDevice, 0, 0, 0, 0, ring, ring, 0) == 0;
  }
  ~PtyPort() {
    stop_ = true;
    if (far_end_.joinable()) far_end_.join();
    if (ok_) UnInitializePort(kPort);
    SiroloMapDevice(kDevice, nullptr);
    if (master_ >= 0) close(master_);
  }
  bool ok() const { return ok_; }

  // Runs the far end: sending without pause (sending true) or taking everything.
  void StartFarEnd(bool sending) {
    far_end_ = std::thread([this, sending] {
      std::vector<uint8_t> chunk(4096, 0x55);
      while (!stop_) {
        pollfd p{master_, static_cast<short>(sending ? POLLOUT : POLLIN), 0};
        if (poll(&p, 1, 20) <= 0) continue;
        if (sending) {
          ssize_t ignored = write(master_, chunk.data(), chunk.size());
          (void)ignored;
        } else {
          ssize_t got = read(master_, chunk.data(), chunk.size());
          if (got > 0) taken_ += static_cast<uint64_t>(got);
        }
      }
    });
  }
  uint64_t taken() const { return taken_; }

 private:
  int master_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> taken_{0};
  std::thread far_end_;
};

void BM_TtyReceive(benchmark::State& state) {
  PtyPort pty(static_cast<uint32_t>(state.range(0)));
  if (!pty.ok()) {
    state.SkipWithError("no pty");
    return;
  }
  pty.StartFarEnd(true);
  std::vector<uint8_t> buffer(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    size_t got = 0;
    while (got < kBlock) {
      int32_t waiting = BytesInReceiveBuffer(kPort);
      if (waiting <= 0) {
        std::this_thread::yield();
        continue;
      }
      LowGetBlock(kPort, waiting, buffer.data());
      got += static_cast<size_t>(waiting);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
}

void BM_TtyTransmit(benchmark::State& state) {
  PtyPort pty(static_cast<uint32_t>(state.range(0)));
  if (!pty.ok()) {
    state.SkipWithError("no pty");
    return;
  }
  pty.StartFarEnd(false);
  std::vector<uint8_t> buffer(static_cast<size_t>(state.range(0)), 0xAA);
  uint64_t sent = 0;
  for (auto _ : state) {
    size_t put = 0;
    while (put < kBlock) {
      int32_t space = SpaceInTransmitBuffer(kPort);
      if (space <= 0) {
        std::this_thread::yield();
        continue;
      }
      LowPutBlock(kPort, space, buffer.data());
      put += static_cast<size_t>(space);
    }
    sent += put;
  }
  // Counted once the far end has everything, so that bytes still in the ring do not count.
  while (pty.taken() < sent) std::this_thread::yield();
  state.SetBytesProcessed(static_cast<int64_t>(sent));
}

BENCHMARK(BM_TtyReceive)->Arg(64)->Arg(256)->Arg(4096)->Arg(65536)->UseRealTime();
BENCHMARK(BM_TtyTransmit)->Arg(64)->Arg(256)->Arg(4096)->Arg(65536)->UseRealTime();

}  // namespace
