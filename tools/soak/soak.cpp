// siro-soak: long runs that the test command leaves out (tools/soak.sh runs this).
//
//   siro-soak [--mib N] [--ports N] [--cycles N] [--vanish N]
//
// 1. N MiB each way (1024 at start) through one pseudo-terminal pair with 1 KiB rings, once with
//    hardware flow control set and once with XON/XOFF (whose data leaves out the two characters);
// 2. as much again spread over 64 ports at once, each on a pseudo-terminal of its own;
// 3. 10,000 open and close cycles on a pseudo-terminal, the loopback plug and an emulated modem;
// 4. far ends that vanish in the middle of a transfer (the pty's master closed, a simulated line
//    unplugged), each call then ending and the port closing.
// It prints the bytes moved and the bytes wrong, and the open descriptors, threads and live
// blocks of the library before and after; its exit status is 1 when a byte was wrong, a call did
// not end, or anything was left over.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "siro.h"
#include "sirolo.h"
#include "util/memory.h"

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int64_t> g_moved{0};
std::atomic<int64_t> g_wrong{0};
std::atomic<int64_t> g_stuck{0};

int64_t Count(const char* dir) {
  int64_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n - (std::strcmp(dir, "/proc/self/fd") == 0 ? 1 : 0);  // the directory's own
}

struct Resources {
  int64_t fds, threads, blocks;
  static Resources Now() {
    return {Count("/proc/self/fd"), Count("/proc/self/task"), siro::LiveBlocks()};
  }
};

// Data for direction seed at offset i; with xon_xoff the flow-control characters never occur.
uint8_t Byte(uint64_t i, uint64_t seed, bool xon_xoff) {
  uint64_t x = (i + 1) * 0x9E3779B97F4A7C15ull ^ seed;
  x ^= x >> 29;
  uint8_t b = static_cast<uint8_t>(x * 0xBF58476D1CE4E5B9ull >> 56);
  if (xon_xoff && (b == 0x11 || b == 0x13)) b = static_cast<uint8_t>(b + 1);
  return b;
}

// A pseudo-terminal pair: the master for the far end, the slave's path for the port.
struct Pty {
  int master = -1;
  std::string slave;
  bool Open() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
        ptsname_r(master, name, sizeof name) != 0)
      return false;
    slave = name;
    return true;
  }
  void Close() {
    if (master >= 0) close(master);
    master = -1;
  }
};

// The far end on a pty master: writes `bytes` of direction 1 and reads (and with verify checks)
// `bytes` of direction 2, until both are done or the master is told to stop. XON and XOFF that
// the port's kernel sends are not data.
void FarEnd(int fd, int64_t bytes, bool xon_xoff, std::atomic<bool>* stop, bool verify) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  int64_t sent = 0, got = 0;
  std::vector<uint8_t> out(4096), in(4096);
  while ((sent < bytes || got < bytes) && !stop->load()) {
    pollfd p{fd, static_cast<short>(POLLIN | (sent < bytes ? POLLOUT : 0)), 0};
    if (poll(&p, 1, 100) <= 0) continue;
    if (p.revents & POLLIN) {
      ssize_t n = read(fd, in.data(), in.size());
      if (n <= 0 && errno != EAGAIN) break;
      for (ssize_t i = 0; i < n; ++i) {
        if (xon_xoff && (in[i] == 0x11 || in[i] == 0x13)) continue;
        if (verify && in[i] != Byte(static_cast<uint64_t>(got), 2, xon_xoff)) ++g_wrong;
        ++got;
      }
    }
    if ((p.revents & POLLOUT) && sent < bytes) {
      size_t n = static_cast<size_t>(std::min<int64_t>(out.size(), bytes - sent));
      for (size_t i = 0; i < n; ++i) out[i] = Byte(static_cast<uint64_t>(sent) + i, 1, xon_xoff);
      ssize_t w = write(fd, out.data(), n);
      if (w > 0) sent += w;
    }
  }
}

// The port's side: sends `bytes` of direction 2 on one thread while another reads and checks
// `bytes` of direction 1.
void PortEnd(int32_t port, int64_t bytes, bool xon_xoff) {
  std::thread sender([&] {
    std::vector<uint8_t> out(8192);
    for (int64_t sent = 0; sent < bytes;) {
      int32_t n = static_cast<int32_t>(std::min<int64_t>(out.size(), bytes - sent));
      for (int32_t i = 0; i < n; ++i)
        out[static_cast<size_t>(i)] = Byte(static_cast<uint64_t>(sent + i), 2, xon_xoff);
      int32_t r = PutPacket(port, n, out.data());
      if (r <= 0) {
        ++g_stuck;
        return;
      }
      sent += r;
      g_moved += r;
      if (r < n) {
        ++g_stuck;
        return;
      }
    }
  });
  std::vector<uint8_t> in(8192);
  for (int64_t got = 0; got < bytes;) {
    int32_t n = static_cast<int32_t>(std::min<int64_t>(in.size(), bytes - got));
    int32_t r = GetPacket(port, n, in.data());
    if (r <= 0) {
      ++g_stuck;
      break;
    }
    for (int32_t i = 0; i < r; ++i)
      if (in[static_cast<size_t>(i)] != Byte(static_cast<uint64_t>(got + i), 1, xon_xoff))
        ++g_wrong;
    got += r;
    g_moved += r;
  }
  sender.join();
}

bool OpenOnPty(int32_t port, const Pty& pty, uint32_t ring, uint32_t c4) {
  if (SiroloMapDevice(port, pty.slave.c_str()) != 0) return false;
  if (InitializePort(port, port, 0, 0, 0, 0, ring, ring, 0) != 0) return false;
  SetPortCharacteristics(port, SIRO_SPEED_115200, 0, 3, 0, c4);
  SetTimeout(port, 20000);  // ticks of 1 ms: a stall of 20 s is a stuck transfer
  return true;
}

void Transfer(int64_t mib) {
  for (uint32_t c4 : {SIRO_C4_RTS_CTS | SIRO_C4_HANG_UP, SIRO_C4_XON_XOFF | SIRO_C4_HANG_UP}) {
    const bool xon_xoff = (c4 & SIRO_C4_XON_XOFF) != 0;
    const int64_t bytes = mib << 20;
    const Clock::time_point start = Clock::now();
    Pty pty;
    if (!pty.Open() || !OpenOnPty(1, pty, 1024, c4)) {
      std::printf("  cannot open a pty port\n");
      ++g_stuck;
      return;
    }
    std::atomic<bool> stop{false};
    std::thread far(FarEnd, pty.master, bytes, xon_xoff, &stop, true);
    PortEnd(1, bytes, xon_xoff);
    far.join();
    UnInitializePort(1);
    SiroloMapDevice(1, nullptr);
    pty.Close();
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("  one pty, 1 KiB rings, %s: %lld MiB each way in %.1f s\n",
                xon_xoff ? "XON/XOFF" : "RTS/CTS", static_cast<long long>(mib), s);
  }
}

void ManyPorts(int32_t ports, int64_t mib) {
  if (ports <= 0) return;
  const int64_t bytes = (mib << 20) / ports;
  const Clock::time_point start = Clock::now();
  std::vector<Pty> ptys(static_cast<size_t>(ports));
  std::vector<std::thread> threads;
  std::atomic<bool> stop{false};
  for (int32_t i = 0; i < ports; ++i) {
    Pty& pty = ptys[static_cast<size_t>(i)];
    const int32_t port = 100 + i;
    if (!pty.Open() || !OpenOnPty(port, pty, 1024, SIRO_C4_RTS_CTS | SIRO_C4_HANG_UP)) {
      std::printf("  cannot open port %d\n", port);
      ++g_stuck;
      continue;
    }
    threads.emplace_back(FarEnd, pty.master, bytes, false, &stop, true);
    threads.emplace_back(PortEnd, port, bytes, false);
  }
  for (std::thread& t : threads) t.join();
  for (int32_t i = 0; i < ports; ++i) {
    UnInitializePort(100 + i);
    SiroloMapDevice(100 + i, nullptr);
    ptys[static_cast<size_t>(i)].Close();
  }
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("  %d ptys at once, 1 KiB rings: %lld KiB each way on each in %.1f s\n", ports,
              static_cast<long long>(bytes >> 10), s);
}

void Cycles(int32_t cycles) {
  Pty pty;
  if (!pty.Open()) return;
  const char* devices[] = {pty.slave.c_str(), "sim:loopback", "sim:modem"};
  int32_t refused = 0;
  const Clock::time_point start = Clock::now();
  for (int32_t i = 0; i < cycles; ++i) {
    const char* device = devices[i % 3];
    SiroloMapDevice(2, device);
    if (InitializePort(2, 2, 0, 0, 0, 0, 64 + i % 512, 64, 0) != 0) {
      ++refused;
      continue;
    }
    // A second opener of the same device is refused with its own code.
    if (i % 3 == 0 && i % 100 == 0) {
      SiroloMapDevice(3, device);
      if (InitializePort(3, 3, 0, 0, 0, 0, 64, 64, 0) == 0) {
        std::printf("  a second opener of %s was not refused\n", device);
        ++g_stuck;
        UnInitializePort(3);
      }
      SiroloMapDevice(3, nullptr);
    }
    PutString(2, "AT\r");
    if (UnInitializePort(2) != 0) ++refused;
  }
  SiroloMapDevice(2, nullptr);
  pty.Close();
  g_stuck += refused;
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("  %d open/close cycles (pty, loopback, emulated modem) in %.1f s, %d refused\n",
              cycles, s, refused);
}

// The far end vanishes in the middle of a transfer: every call must end, the port close.
void Vanish(int32_t times) {
  int32_t ended = 0;
  for (int32_t i = 0; i < times; ++i) {
    const bool pty_end = i % 2 == 0;
    Pty pty;
    int32_t port = 4;
    std::atomic<bool> stop{false};
    std::thread far;
    if (pty_end) {
      if (!pty.Open() || !OpenOnPty(port, pty, 1024, SIRO_C4_RTS_CTS | SIRO_C4_HANG_UP)) continue;
      far = std::thread(FarEnd, pty.master, int64_t{1} << 30, false, &stop, false);
    } else {
      for (int32_t p : {port, 5}) {
        SiroloMapDevice(p, "sim:null-modem:9");
        InitializePort(p, p, 0, 0, 0, 0, 1024, 1024, 0);
        SetBaud(p, SIRO_SPEED_921600);
        SetTimeout(p, 200);
      }
      far = std::thread([] {
        std::vector<uint8_t> b(4096, 0x55);
        while (PutPacket(5, 4096, b.data()) == 4096 && GetPacket(5, 4096, b.data()) > 0) {
        }
      });
    }
    const Clock::time_point start = Clock::now();
    // The far end goes between 20 and 60 ms in: the pty's master closes, or the line's device
    // is unplugged.
    std::thread killer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20 + i % 40));
      if (pty_end) {
        stop = true;
        far.join();
        pty.Close();
      } else {
        SiroloSimUnplug(port, 0);
      }
    });
    // Moves data until the far end has gone; every call must come back.
    std::vector<uint8_t> b(4096, 0xAA);
    while (Clock::now() - start < std::chrono::seconds(10)) {
      if (PutPacket(port, 4096, b.data()) != 4096) break;
      if (GetPacket(port, 4096, b.data()) <= 0) break;
    }
    killer.join();
    if (Clock::now() - start < std::chrono::seconds(15) && UnInitializePort(port) == 0) ++ended;
    if (!pty_end) {
      far.join();  // its calls on port 5 end at their time-out: only then is port 5 closed
      UnInitializePort(5);
      SiroloMapDevice(5, nullptr);
    }
    SiroloMapDevice(port, nullptr);
  }
  g_stuck += times - ended;
  std::printf("  %d transfers whose far end vanished: %d ended and closed\n", times, ended);
}

}  // namespace

int main(int argc, char** argv) {
  int64_t mib = 1024;
  int32_t ports = 64, cycles = 10000, vanish = 100;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    long value = std::strtol(argv[i + 1], nullptr, 10);
    if (flag == "--mib")
      mib = value;
    else if (flag == "--ports")
      ports = static_cast<int32_t>(value);
    else if (flag == "--cycles")
      cycles = static_cast<int32_t>(value);
    else if (flag == "--vanish")
      vanish = static_cast<int32_t>(value);
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  SiroSetTimerResolution(0, 1);
  // Resources once the driver is up: the simulated lines' one thread, which the first event on
  // the real clock starts and which then stays for the process, counts from here.
  SiroloMapDevice(0, "sim:loopback");
  InitializePort(0, 0, 0, 0, 0, 0, 16, 16, 0);
  PutString(0, "x");
  UnInitializePort(0);
  SiroloMapDevice(0, nullptr);
  const Resources before = Resources::Now();

  std::printf("siro soak\n");
  Transfer(mib);
  ManyPorts(ports, mib);
  Cycles(cycles);
  Vanish(vanish);

  // Threads of closed ports end soon after the close.
  Resources after = Resources::Now();
  for (int i = 0; i < 200 && after.threads != before.threads; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    after = Resources::Now();
  }
  std::printf("bytes moved: %lld\n", static_cast<long long>(g_moved.load()));
  std::printf("bytes wrong: %lld\n", static_cast<long long>(g_wrong.load()));
  std::printf("calls that did not end or were refused: %lld\n",
              static_cast<long long>(g_stuck.load()));
  std::printf("descriptors: %lld before, %lld after\n", static_cast<long long>(before.fds),
              static_cast<long long>(after.fds));
  std::printf("threads: %lld before, %lld after\n", static_cast<long long>(before.threads),
              static_cast<long long>(after.threads));
  std::printf("blocks leaked: %lld\n", static_cast<long long>(after.blocks - before.blocks));
  const bool ok = g_wrong == 0 && g_stuck == 0 && after.fds == before.fds &&
                  after.threads == before.threads && after.blocks == before.blocks;
  std::printf("%s\n", ok ? "soak passed" : "soak FAILED");
  return ok ? 0 : 1;
}
