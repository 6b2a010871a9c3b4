// The tty backend on pseudo-terminals: the port opens the slave side, the test plays the far end
// on the master side and reads the slave's settings as the kernel keeps them (termios2).
//
// Waits are bounded loops on a condition (poll() on the master, or the port's counts), never
// fixed sleeps.
#include <asm/termbits.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "driver/tty/input_marks.h"
#include "siro.h"
#include "sirolo.h"
#include "tests/support/mark_reference.h"
#include "tests/support/sim_port.h"

#if defined(__SANITIZE_THREAD__)
#define SIRO_UNDER_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SIRO_UNDER_THREAD_SANITIZER 1
#endif
#endif
#ifndef SIRO_UNDER_THREAD_SANITIZER
#define SIRO_UNDER_THREAD_SANITIZER 0
#endif

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

constexpr auto kPatience = std::chrono::seconds(20);

// Spins (yielding) until done() or the deadline; the last answer of done().
bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds patience = kPatience) {
  Clock::time_point deadline = Clock::now() + patience;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Reads exactly n bytes from fd, waiting with poll(); fewer when the deadline passes or the
// other side hangs up.
Bytes ReadFrom(int fd, size_t n) {
  Bytes out;
  Clock::time_point deadline = Clock::now() + kPatience;
  uint8_t chunk[4096];
  while (out.size() < n && Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t got = read(fd, chunk, std::min(sizeof chunk, n - out.size()));
    if (got <= 0) break;
    out.insert(out.end(), chunk, chunk + got);
  }
  return out;
}

void WriteTo(int fd, const Bytes& data) {
  size_t done = 0;
  Clock::time_point deadline = Clock::now() + kPatience;
  while (done < data.size() && Clock::now() < deadline) {
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    ssize_t put = write(fd, data.data() + done, data.size() - done);
    ASSERT_GT(put, 0) << std::strerror(errno);
    done += static_cast<size_t>(put);
  }
  ASSERT_EQ(done, data.size());
}

// A reproducible stream of bytes of every value, 0xFF and the flow characters included.
uint8_t StreamByte(uint64_t seed, uint64_t index) {
  uint64_t z = seed + index * 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return static_cast<uint8_t>(z ^ (z >> 31));
}

int ThreadCount() {
  int n = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir))
      if (entry->d_name[0] != '.') ++n;
    closedir(dir);
  }
  return n;
}

// The driver's tty I/O threads, by their name.
int IoThreads() {
  int n = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      char name[32] = {};
      std::string path = std::string("/proc/self/task/") + entry->d_name + "/comm";
      int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      ssize_t got = read(fd, name, sizeof name - 1);
      close(fd);
      if (got > 0 && std::string(name, static_cast<size_t>(got)) == "sirolo-tty\n") ++n;
    }
    closedir(dir);
  }
  return n;
}

uint32_t LatchedFlags(int32_t port) {
  PortControlBlock* pcb = SiroGetPcb(port);
  return std::atomic_ref<uint32_t>(pcb->extension->flags).load(std::memory_order_acquire);
}

uint8_t ModemStatus(int32_t port) {
  PortControlBlock* pcb = SiroGetPcb(port);
  return std::atomic_ref<uint8_t>(pcb->modem_status).load(std::memory_order_acquire);
}

// Marks the port asks for on a pty, which has no line conditions and gets none by default: the
// decoder and the way marking starts at open are the same as on a serial device.
class ForcedMarks {
 public:
  ForcedMarks() { setenv("SIROLO_TTY_MARKS", "always", 1); }
  ~ForcedMarks() { unsetenv("SIROLO_TTY_MARKS"); }
};

class PtyTest : public siro::test::LeakCheckedTest {
 protected:
  static constexpr int32_t kPort = 5;
  static constexpr int32_t kOtherPort = 6;
  static constexpr int32_t kDevice = 9;
  static constexpr int32_t kOtherDevice = 10;

  void SetUp() override {
    LeakCheckedTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(NewPair());
  }

  // A fresh pseudo-terminal pair in place of the one before, mapped to both devices.
  void NewPair() {
    CloseMaster();
    if (slave_ >= 0) close(slave_);
    slave_ = -1;
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(master_, 0) << std::strerror(errno);
    ASSERT_EQ(0, grantpt(master_));
    ASSERT_EQ(0, unlockpt(master_));
    char name[128];
    ASSERT_EQ(0, ptsname_r(master_, name, sizeof name));
    // The test's own descriptor on the slave, opened before the port takes the device
    // exclusively: the slave's settings are read through it, and it holds the pair together
    // while no port has the slave open.
    slave_ = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(slave_, 0) << std::strerror(errno);
    ASSERT_EQ(0, SiroloMapDevice(kDevice, name));
    ASSERT_EQ(0, SiroloMapDevice(kOtherDevice, name));
  }

  void TearDown() override {
    for (int32_t port : {kPort, kOtherPort}) {
      if (IsPortAvailable(port) == 0) {
        EXPECT_EQ(0, UnInitializePort(port));
      }
    }
    SiroloMapDevice(kDevice, nullptr);
    SiroloMapDevice(kOtherDevice, nullptr);
    CloseMaster();
    if (slave_ >= 0) close(slave_);
    LeakCheckedTest::TearDown();
  }

  std::string SlavePath() const {
    char name[128] = {};
    return ptsname_r(master_, name, sizeof name) == 0 ? name : "";
  }

  int32_t OpenPort(uint32_t receive_size = 256, uint32_t transmit_size = 256, int32_t port = kPort,
                   int32_t device = kDevice) {
    return InitializePort(port, device, 0, 0, 0, 0, receive_size, transmit_size, 0);
  }

  void CloseMaster() {
    if (master_ >= 0) close(master_);
    master_ = -1;
  }

  termios2 SlaveSettings() {
    termios2 t{};
    EXPECT_EQ(0, ioctl(slave_, TCGETS2, &t)) << std::strerror(errno);
    return t;
  }

  // Changes the port's configuration as the library does: a copy out, changed, handed back.
  int32_t Configure(const std::function<void(PortControlBlock&)>& change) {
    PortControlBlock config;
    if (int32_t code = LowGetPortConfig(kPort, &config)) return code;
    change(config);
    return LowSetPortConfig(kPort, &config);
  }

  // Takes n bytes out of the port's receive ring once they are there.
  Bytes Receive(size_t n) {
    if (!WaitUntil([&] { return BytesInReceiveBuffer(kPort) >= static_cast<int32_t>(n); }))
      return {};
    Bytes out(n);
    EXPECT_EQ(0, LowGetBlock(kPort, static_cast<int32_t>(n), out.data()));
    return out;
  }

  // Sends total bytes each way at once through rings of 64 and 128 bytes, both streams of every
  // byte value, and checks each byte and that no line event was latched.
  void MoveEachWay(uint64_t total) {
    constexpr uint64_t kToFar = 1;    // seed of the bytes the port sends
    constexpr uint64_t kFromFar = 2;  // seed of the bytes the far end sends
    ASSERT_EQ(0, OpenPort(64, 128));

    std::atomic<uint64_t> far_received{0};
    std::atomic<uint64_t> far_mismatch_at{UINT64_MAX};
    std::thread far_end([&] {
      uint64_t written = 0;
      uint64_t read_count = 0;
      uint8_t chunk[4096];
      Clock::time_point deadline = Clock::now() + std::chrono::seconds(120);
      while ((written < total || read_count < total) && Clock::now() < deadline) {
        pollfd p{master_, static_cast<short>(POLLIN | (written < total ? POLLOUT : 0)), 0};
        if (poll(&p, 1, 100) <= 0) continue;
        if (p.revents & POLLIN) {
          ssize_t got = read(master_, chunk, sizeof chunk);
          if (got <= 0) break;
          for (ssize_t i = 0; i < got; ++i, ++read_count)
            if (chunk[i] != StreamByte(kToFar, read_count) && far_mismatch_at == UINT64_MAX)
              far_mismatch_at = read_count;
          far_received = read_count;
        }
        if ((p.revents & POLLOUT) && written < total) {
          size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof chunk, total - written));
          for (size_t i = 0; i < n; ++i) chunk[i] = StreamByte(kFromFar, written + i);
          ssize_t put = write(master_, chunk, n);
          if (put < 0 && errno != EAGAIN) break;
          if (put > 0) written += static_cast<uint64_t>(put);
        }
      }
    });

    Clock::time_point start = Clock::now();
    Clock::time_point deadline = start + std::chrono::seconds(120);
    uint64_t sent = 0;
    uint64_t received = 0;
    uint64_t mismatch_at = UINT64_MAX;
    uint8_t chunk[256];
    while ((sent < total || received < total) && Clock::now() < deadline) {
      bool moved = false;
      int32_t space = SpaceInTransmitBuffer(kPort);
      if (sent < total && space > 0) {
        auto n =
            static_cast<int32_t>(std::min<uint64_t>({sizeof chunk, uint64_t(space), total - sent}));
        for (int32_t i = 0; i < n; ++i) chunk[i] = StreamByte(kToFar, sent + uint64_t(i));
        ASSERT_EQ(0, LowPutBlock(kPort, n, chunk));
        sent += uint64_t(n);
        moved = true;
      }
      int32_t waiting = BytesInReceiveBuffer(kPort);
      if (waiting > 0) {
        int32_t n = std::min<int32_t>(waiting, sizeof chunk);
        ASSERT_EQ(0, LowGetBlock(kPort, n, chunk));
        for (int32_t i = 0; i < n; ++i, ++received)
          if (chunk[i] != StreamByte(kFromFar, received) && mismatch_at == UINT64_MAX)
            mismatch_at = received;
        moved = true;
      }
      if (!moved) std::this_thread::yield();
    }
    ASSERT_TRUE(WaitUntil([&] { return far_received.load() >= total; }));
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    far_end.join();

    EXPECT_EQ(sent, total);
    EXPECT_EQ(received, total);
    EXPECT_EQ(far_received.load(), total);
    EXPECT_EQ(mismatch_at, UINT64_MAX) << "first wrong byte from the far end";
    EXPECT_EQ(far_mismatch_at.load(), UINT64_MAX) << "first wrong byte at the far end";
    EXPECT_EQ(LatchedFlags(kPort) & 0x3Fu, 0u) << "data read as line events";
    RecordProperty("MiB_per_second_each_way", std::to_string(double(total >> 20) / seconds));
  }

  // Takes n bytes out of the port's receive ring as they come, in pieces as small as the ring.
  Bytes ReceiveAll(size_t n) {
    Bytes out;
    WaitUntil([&] {
      int32_t waiting = BytesInReceiveBuffer(kPort);
      if (waiting > 0) {
        size_t take = std::min(static_cast<size_t>(waiting), n - out.size());
        Bytes piece(take);
        EXPECT_EQ(0, LowGetBlock(kPort, static_cast<int32_t>(take), piece.data()));
        out.insert(out.end(), piece.begin(), piece.end());
      }
      return out.size() >= n;
    });
    return out;
  }

  int master_ = -1;
  int slave_ = -1;
};

// ---- Moving bytes ----

// Small rings keep both of them filling and running dry all the time: the I/O loop must stop
// reading when the receive ring is full and be woken when the application takes bytes, and must
// be woken for every byte queued into an empty transmit ring.
TEST_F(PtyTest, MovesSixteenMebibytesEachWayUnchangedThroughSmallRings) {
  MoveEachWay(uint64_t{16} << 20);
}

// The same with the kernel marking the input: every FF doubled, decoded through rings as small.
TEST_F(PtyTest, MovesFourMebibytesEachWayUnchangedWithMarks) {
  ForcedMarks marks;
  MoveEachWay(uint64_t{4} << 20);
}

// A process that forks again and again while its port moves data (each child ends at once): the
// fork waits for the I/O loop between two services of the port and lets it go on, and not a byte
// is lost or changed.
TEST_F(PtyTest, PortMovesDataUnchangedWhileTheProcessForks) {
  std::atomic<bool> done{false};
  std::atomic<int> forks{0};
  std::thread forker([&] {
    while (!done.load()) {
      pid_t child = fork();
      if (child == 0) _exit(0);
      if (child > 0 && waitpid(child, nullptr, 0) == child) ++forks;
    }
  });
  MoveEachWay(uint64_t{1} << 20);
  done = true;
  forker.join();
  EXPECT_GT(forks.load(), 0);
}

// With PARMRK the kernel doubles a data byte 0xFF; data that looks like a mark (FF 00 00 is how
// a break reads) must come through as data and latch nothing.
TEST_F(PtyTest, BytesThatLookLikeMarksArriveAsData) {
  for (bool forced : {true, false}) {
    SCOPED_TRACE(forced ? "marks forced on" : "pty default");
    std::optional<ForcedMarks> marks;
    if (forced) marks.emplace();
    ASSERT_EQ(0, OpenPort());
    const Bytes data = {0xFF, 0x00, 0x00, 0x41, 0xFF, 0xFF, 0x00, 0x7E, 0xFF, 0x00, 0xFF, 0xFF};
    WriteTo(master_, data);
    EXPECT_EQ(Receive(data.size()), data);
    EXPECT_EQ(BytesInReceiveBuffer(kPort), 0);
    EXPECT_EQ(LatchedFlags(kPort) & 0x3Fu, 0u);
    ASSERT_EQ(0, UnInitializePort(kPort));
  }
}

// Settings made on a pty's master side are the slave's: a far end that puts its side raw
// switches the port's input marking off, and from then on FF 00 x is data, not a mark.
TEST_F(PtyTest, MarkingSwitchedOffByTheFarEndLosesNoBytes) {
  ForcedMarks marks;
  ASSERT_EQ(0, OpenPort());
  termios2 raw{};
  ASSERT_EQ(0, ioctl(master_, TCGETS2, &raw));
  raw.c_iflag &= ~static_cast<tcflag_t>(PARMRK | IGNBRK | BRKINT | INPCK | ISTRIP);
  ASSERT_EQ(0, ioctl(master_, TCSETS2, &raw));
  WriteTo(master_, {0xFF, 0x00, 0x41, 0x42, 0xFF});
  EXPECT_EQ(Receive(5), (Bytes{0xFF, 0x00, 0x41, 0x42, 0xFF}));
  EXPECT_EQ(LatchedFlags(kPort) & 0x3Fu, 0u);
}

// A flush drops what waits in the ring, but not what the kernel took already: on a pty that is
// the far end's input, and flushing the kernel's queue would discard it. The far end stops the
// port's output with XOFF, so that queued bytes stay in the ring for certain.
TEST_F(PtyTest, FlushDropsTheRingButNotWhatTheDeviceTook) {
  constexpr uint8_t kXon = 0x11;
  constexpr uint8_t kXoff = 0x13;
  ASSERT_EQ(0, OpenPort());
  ASSERT_EQ(0, Configure([](PortControlBlock& c) {
              c.characteristic4 = SIROLO_C4_XON_XOFF | SIROLO_C4_HANG_UP;
            }));
  const Bytes before = {'p', 'r', 'e'};
  ASSERT_EQ(0, LowPutBlock(kPort, 3, before.data()));
  ASSERT_TRUE(WaitUntil([&] { return BytesInTransmitBuffer(kPort) == 0; }));

  // The kernel handles XOFF before the byte after it, so once that byte is in, output is stopped.
  WriteTo(master_, {kXoff, 'z'});
  ASSERT_EQ(Receive(1), Bytes{'z'});
  const Bytes dropped(200, '-');
  ASSERT_EQ(0, LowPutBlock(kPort, 200, dropped.data()));
  ASSERT_EQ(0, LowFlushBuffer(kPort, 1));
  EXPECT_EQ(BytesInTransmitBuffer(kPort), 0);
  const Bytes after = {'E', 'N', 'D'};
  ASSERT_EQ(0, LowPutBlock(kPort, 3, after.data()));
  WriteTo(master_, {kXon});

  EXPECT_EQ(ReadFrom(master_, 6), (Bytes{'p', 'r', 'e', 'E', 'N', 'D'}));
  ASSERT_TRUE(WaitUntil([&] { return BytesInTransmitBuffer(kPort) == 0; }));
  uint8_t stray = 0;
  EXPECT_EQ(-1, read(master_, &stray, 1)) << "a flushed byte came through";
}

// A receive flush drops what the kernel still holds for the port too: with the ring full the I/O
// loop stops reading, so the rest of the far end's bytes wait in the kernel until the flush. Bytes
// queued before an opening that changed the marking wait in the driver instead, and go as well.
TEST_F(PtyTest, ReceiveFlushDropsWhatTheKernelHolds) {
  for (bool queued_at_open : {false, true}) {
    SCOPED_TRACE(queued_at_open ? "queued before the open, marks forced on" : "sent after");
    ASSERT_NO_FATAL_FAILURE(NewPair());
    std::optional<ForcedMarks> marks;
    if (queued_at_open) {
      marks.emplace();
      termios2 t = SlaveSettings();
      t.c_iflag = 0;
      t.c_lflag = 0;
      ASSERT_EQ(0, ioctl(slave_, TCSETS2, &t));
      WriteTo(master_, Bytes(64, 'x'));
      ASSERT_TRUE(WaitUntil([&] {
        int n = 0;
        return ioctl(slave_, FIONREAD, &n) == 0 && n == 64;
      }));
    }
    ASSERT_EQ(0, OpenPort(4, 64));
    if (!queued_at_open) WriteTo(master_, Bytes(64, 'x'));
    ASSERT_TRUE(WaitUntil([&] { return BytesInReceiveBuffer(kPort) == 4; }));
    ASSERT_EQ(0, FlushReceiveBuffer(kPort));
    WriteTo(master_, {'Z'});
    EXPECT_EQ(Receive(1), Bytes{'Z'});
    EXPECT_EQ(BytesInReceiveBuffer(kPort), 0);
    ASSERT_EQ(0, UnInitializePort(kPort));
  }
}

// What the I/O loop does between a read from the device and the publication of what it read: the
// driver calls this there when a test defines it.
std::atomic<void (*)(int32_t)> g_after_read{nullptr};

}  // namespace

// Visible to the driver's library, which looks it up when it is loaded.
extern "C" __attribute__((visibility("default"))) void sirolo_tty_after_read(int32_t port) {
  if (void (*look)(int32_t) = g_after_read.load()) look(port);
}

namespace {

// A receive flush that comes while the I/O loop holds bytes it has read but not yet published
// drops them too: they came before the flush. The loop is held just there until the flush has
// returned, or for a while if it cannot return before the loop goes on.
TEST_F(PtyTest, ReceiveFlushBetweenTheLoopsReadAndItsPublicationDropsWhatWasRead) {
  static std::atomic<int> stage{0};  // 1 armed, 2 bytes read, 3 flushing, 4 flushed, 5 done
  for (bool marked : {false, true}) {
    SCOPED_TRACE(marked ? "marks forced on" : "unmarked");
    ASSERT_NO_FATAL_FAILURE(NewPair());
    std::optional<ForcedMarks> marks;
    if (marked) marks.emplace();
    ASSERT_EQ(0, OpenPort());
    stage = 1;
    g_after_read = [](int32_t port) {
      int armed = 1;
      if (port != kPort || !stage.compare_exchange_strong(armed, 2)) return;
      WaitUntil([] { return stage.load() >= 3; });
      const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(300);
      while (stage.load() < 4 && Clock::now() < deadline) std::this_thread::yield();
      stage = 5;
    };
    WriteTo(master_, {'A', 'B', 'C'});
    ASSERT_TRUE(WaitUntil([] { return stage.load() == 2; }));
    stage = 3;
    EXPECT_EQ(0, LowFlushBuffer(kPort, 0));
    if (stage.load() == 3) stage = 4;
    ASSERT_TRUE(WaitUntil([] { return stage.load() == 5; }));
    g_after_read = nullptr;
    WriteTo(master_, {'Z'});
    EXPECT_EQ(Receive(1), Bytes{'Z'}) << "bytes read before the flush came through it";
    EXPECT_EQ(BytesInReceiveBuffer(kPort), 0);
    ASSERT_EQ(0, UnInitializePort(kPort));
  }
}

// ---- Settings ----

struct SettingsCase {
  const char* name;
  int32_t speed_code;
  uint16_t parity, data_bits_less_5, stop_bits_code, c4;
  uint8_t xon, xoff;
  tcflag_t format;  // CSIZE, PARENB, PARODD, CMSPAR, CSTOPB, CRTSCTS as the line must have them
  tcflag_t speed;   // the CBAUD code
  uint32_t bit_rate;
  tcflag_t flow_input;  // IXON | IXOFF when software flow control is on
};

// Applied one after another to one port, so that each row also proves that what the row before
// set (stick parity, two stop bits, flow control) is taken away again.
const SettingsCase kSettings[] = {
    {"9600 8N1, hang up on close", 7, 0, 3, 0, 4, 0x11, 0x13, CS8, B9600, 9600, 0},
    {"115200 7E1 RTS/CTS", 11, 2, 2, 0, 1 | 4, 0x11, 0x13, CS7 | PARENB | CRTSCTS, B115200, 115200,
     0},
    {"14400 8O2, a rate without a B constant", 12, 1, 3, 1, 4, 0x11, 0x13,
     CS8 | PARENB | PARODD | CSTOPB, BOTHER, 14400, 0},
    {"28800 7 mark 1", 13, 3, 2, 0, 4, 0x11, 0x13, CS7 | PARENB | PARODD | CMSPAR, BOTHER, 28800,
     0},
    {"921600 5 space 1, XON/XOFF with own characters, no hang-up", 16, 4, 0, 0, 2, 'Q', 'S',
     CS5 | PARENB | CMSPAR, B921600, 921600, IXON | IXOFF},
    {"230400 6N2", 14, 0, 1, 1, 4, 0x11, 0x13, CS6 | CSTOPB, B230400, 230400, 0},
};

TEST_F(PtyTest, SettingsReachTheLine) {
  // A pty carries bytes without framing, and recent kernels keep it at CS8 without parity
  // whatever is asked. What the pty keeps is compared; the rest cannot reach its line.
  tcflag_t kept = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS;
  termios2 probe = SlaveSettings();
  probe.c_cflag = (probe.c_cflag & ~CSIZE) | CS7 | PARENB;
  ASSERT_EQ(0, ioctl(slave_, TCSETS2, &probe));
  probe = SlaveSettings();
  if ((probe.c_cflag & CSIZE) != CS7) kept &= ~CSIZE;
  if ((probe.c_cflag & PARENB) == 0) kept &= ~PARENB;

  ASSERT_EQ(0, OpenPort());
  for (const SettingsCase& c : kSettings) {
    if (&c == &kSettings[3]) {
      // From here on with marks, as a serial device has them.
      ASSERT_EQ(0, UnInitializePort(kPort));
      ForcedMarks marks;
      ASSERT_EQ(0, OpenPort());
    }
    const bool marked = &c >= &kSettings[3];
    SCOPED_TRACE(c.name);
    ASSERT_EQ(0, Configure([&](PortControlBlock& config) {
                config.speed_code = c.speed_code;
                config.characteristic1 = c.parity;
                config.characteristic2 = c.data_bits_less_5;
                config.characteristic3 = c.stop_bits_code;
                config.characteristic4 = c.c4;
                config.flow_char1 = c.xon;
                config.flow_char2 = c.xoff;
              }));
    termios2 t = SlaveSettings();
    EXPECT_EQ(t.c_cflag & kept, c.format & kept);
    EXPECT_EQ(t.c_cflag & CBAUD, c.speed);
    if (c.speed == BOTHER) {
      EXPECT_EQ(t.c_ospeed, c.bit_rate);
    }
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY), c.flow_input);
    if (c.flow_input != 0) {
      EXPECT_EQ(t.c_cc[VSTART], c.xon);
      EXPECT_EQ(t.c_cc[VSTOP], c.xoff);
    }
    EXPECT_EQ((t.c_cflag & HUPCL) != 0, (c.c4 & SIROLO_C4_HANG_UP) != 0);
    // Raw: nothing translated, echoed, buffered by line or turned into signals; line events
    // marked where asked for; the carrier cannot hang the port up.
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP | IGNBRK | BRKINT | IGNPAR), 0u);
    EXPECT_EQ(t.c_iflag & (PARMRK | INPCK), marked ? PARMRK | INPCK : 0u)
        << "a pty has no line events to mark";
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), CLOCAL | CREAD);
    EXPECT_EQ(t.c_cc[VMIN], 1);
  }
}

// Whatever the port set, the device gets its own settings back at close, HUPCL included, with
// the port hanging up on close or not: HUPCL outlives the port on the device, and the next
// program's close drops the lines or not as the device was set.
TEST_F(PtyTest, CloseRestoresTheSettingsFoundAtOpen) {
  for (bool hang_up : {true, false}) {
    for (bool hupcl : {true, false}) {
      SCOPED_TRACE(std::string(hang_up ? "hang up on close" : "lines kept at close") +
                   (hupcl ? ", HUPCL found set" : ", HUPCL found clear"));
      termios2 before = SlaveSettings();
      before.c_iflag = ICRNL | IXON;
      before.c_oflag = OPOST | ONLCR;
      before.c_lflag = ICANON | ECHO | ISIG;
      before.c_cflag = (before.c_cflag & ~(CBAUD | CSIZE | HUPCL)) | B4800 | CS7 | PARENB | CREAD |
                       (hupcl ? HUPCL : 0);
      ASSERT_EQ(0, ioctl(slave_, TCSETS2, &before));
      before = SlaveSettings();

      ASSERT_EQ(0, OpenPort());
      ASSERT_EQ(SlaveSettings().c_lflag & ICANON, 0u);
      ASSERT_EQ(0, Configure([&](PortControlBlock& config) {
                  config.speed_code = 11;
                  config.characteristic4 = hang_up ? SIROLO_C4_HANG_UP : 0;
                }));
      ASSERT_EQ((SlaveSettings().c_cflag & HUPCL) != 0, hang_up) << "while open: as the port asks";
      ASSERT_EQ(0, UnInitializePort(kPort));

      termios2 after = SlaveSettings();
      EXPECT_EQ(after.c_iflag, before.c_iflag);
      EXPECT_EQ(after.c_oflag, before.c_oflag);
      EXPECT_EQ(after.c_lflag, before.c_lflag);
      EXPECT_EQ(after.c_cflag, before.c_cflag);
      EXPECT_EQ(0, std::memcmp(after.c_cc, before.c_cc, sizeof after.c_cc));
    }
  }
}

// ---- Exclusive use ----

TEST_F(PtyTest, SecondPortOnTheSameDeviceIsRefused) {
  ASSERT_EQ(0, OpenPort());
  EXPECT_EQ(SIROLO_E_DEVICE_BUSY, OpenPort(256, 256, kOtherPort, kOtherDevice));
  EXPECT_EQ(1, IsPortAvailable(kOtherPort));
  // The first port is untouched by the attempt.
  const uint8_t byte = 'x';
  ASSERT_EQ(0, LowPutByte(kPort, &byte));
  EXPECT_EQ(ReadFrom(master_, 1), Bytes{'x'});
}

// Another program holds the device with a lock, or with TIOCEXCL alone (which a privileged
// opener passes): refused, and the device's settings and exclusive flag are as they were.
TEST_F(PtyTest, DeviceHeldByAnotherProgramIsRefusedAndLeftAlone) {
  struct Hold {
    const char* how;
    std::function<void(int)> take, give_back;
  };
  const Hold holds[] = {
      {"flock", [](int fd) { ASSERT_EQ(0, flock(fd, LOCK_EX | LOCK_NB)); },
       [](int fd) { ASSERT_EQ(0, flock(fd, LOCK_UN)); }},
      {"TIOCEXCL", [](int fd) { ASSERT_EQ(0, ioctl(fd, TIOCEXCL)); },
       [](int fd) { ASSERT_EQ(0, ioctl(fd, TIOCNXCL)); }},
  };
  for (const Hold& hold : holds) {
    SCOPED_TRACE(hold.how);
    hold.take(slave_);
    termios2 before = SlaveSettings();
    int exclusive_before = 0;
    ASSERT_EQ(0, ioctl(slave_, TIOCGEXCL, &exclusive_before));

    EXPECT_EQ(SIROLO_E_DEVICE_BUSY, OpenPort());
    EXPECT_EQ(1, IsPortAvailable(kPort));
    EXPECT_EQ(EBUSY, SiroloLastSystemError(kPort));
    // The lock names its holder, this process; TIOCEXCL names nobody.
    EXPECT_EQ(std::string(hold.how) == "flock" ? getpid() : 0,
              SiroloDeviceHolder(SlavePath().c_str()));
    termios2 after = SlaveSettings();
    EXPECT_EQ(0, std::memcmp(&before, &after, sizeof before));
    int exclusive_after = 0;
    ASSERT_EQ(0, ioctl(slave_, TIOCGEXCL, &exclusive_after));
    EXPECT_EQ(exclusive_after, exclusive_before);

    hold.give_back(slave_);
    ASSERT_EQ(0, OpenPort());
    ASSERT_EQ(0, UnInitializePort(kPort));
  }
}

// The errno with which a plain open() of path by a user other than root fails, or 0 when it
// opens (closed again at once). Run as root, the open runs in a child that has become nobody.
int OpenAsAnotherUser(const std::string& path) {
  auto open_once = [&] {
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno;
    close(fd);
    return 0;
  };
  if (geteuid() != 0) return open_once();
  pid_t child = fork();
  if (child == 0) {
    constexpr uid_t kNobody = 65534;
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(255);
    _exit(open_once());
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A process of its own that opens port on device and then waits inside a call of the library
// for far longer than any test, as a program does in the field until it is stopped. Its id once
// the port is open, or -1.
pid_t HoldPortInChild(int32_t port, int32_t device) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return -1;
  pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    // As a program started from a terminal has them, whatever this test was started with.
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) std::signal(signal, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    char opened = InitializePort(port, device, 0, 0, 0, 0, 256, 256, 0) == 0 ? 'y' : 'n';
    if (write(ready[1], &opened, 1) != 1 || opened != 'y') _exit(1);
    SiroloClockSetVirtual(0);  // a wait of its own on the real clock, as a program has it
    SiroDelay(port, INT32_MAX);
    _exit(2);
  }
  close(ready[1]);
  char opened = 'n';
  if (child > 0 && (read(ready[0], &opened, 1) != 1 || opened != 'y')) {
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    child = -1;
  }
  close(ready[0]);
  return child;
}

// A program killed while it holds a port leaves nothing of it behind: the device opens again at
// once, from the library and with a plain open() by another user, as picocom or minicom opens it.
TEST_F(PtyTest, DeviceOfAProgramKilledWhileHoldingItOpensAgain) {
#if SIRO_UNDER_THREAD_SANITIZER
  GTEST_SKIP() << "ThreadSanitizer follows no child that starts threads after a fork from threads "
                  "(the holder opens a port); the other builds run this";
#endif
  ASSERT_EQ(0, fchmod(slave_, 0666));
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGKILL}) {
    SCOPED_TRACE(strsignal(signal));
    const pid_t holder = HoldPortInChild(kPort, kDevice);
    ASSERT_GT(holder, 0);
    EXPECT_EQ(SIROLO_E_DEVICE_BUSY, OpenPort()) << "held while the program lives";
    EXPECT_EQ(holder, SiroloDeviceHolder(SlavePath().c_str()));
    ASSERT_EQ(0, kill(holder, signal));
    int status = 0;
    ASSERT_EQ(holder, waitpid(holder, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << "status " << status;

    EXPECT_EQ(0, OpenAsAnotherUser(SlavePath())) << std::strerror(OpenAsAnotherUser(SlavePath()));
    EXPECT_EQ(0, SiroloDeviceHolder(SlavePath().c_str()));
    ASSERT_EQ(0, OpenPort());
    EXPECT_EQ(0, OpenAsAnotherUser(SlavePath())) << "the port keeps no other program out but by lock";
    ASSERT_EQ(0, UnInitializePort(kPort));
  }
}

// A TIOCEXCL left set by a program that died before it could clear it keeps nobody out once no
// descriptor has the device open: the port clears it. Only a privileged opener gets past the flag
// to see it, so the test needs root.
TEST_F(PtyTest, ExclusiveFlagThatNoLiveDescriptorCanHaveSetIsCleared) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root: only a privileged opener passes TIOCEXCL";
  ASSERT_EQ(0, fchmod(slave_, 0666));
  ASSERT_EQ(0, ioctl(slave_, TIOCEXCL));
  close(slave_);  // the master keeps the pair, and the flag with it
  slave_ = -1;
  ASSERT_EQ(EBUSY, OpenAsAnotherUser(SlavePath()));
  ASSERT_EQ(0, OpenPort());
  EXPECT_EQ(0, OpenAsAnotherUser(SlavePath()));
  ASSERT_EQ(0, UnInitializePort(kPort));
}

// ---- Devices that cannot be used or that go away ----

TEST_F(PtyTest, PathsThatAreNoUsableTtyGiveTheirCodes) {
  struct Case {
    const char* path;
    int32_t code;
    int32_t system_error;
  };
  const Case cases[] = {
      {"/dev/null", SIROLO_E_NOT_TTY, ENOTTY},
      {"/tmp", SIROLO_E_NOT_TTY, EISDIR},
      {"/nonexistent/ttyS0", SIROLO_E_NO_DEVICE, ENOENT},
      {"/dev/null/ttyS0", SIROLO_E_NO_DEVICE, ENOTDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_EQ(0, SiroloMapDevice(kOtherDevice, c.path));
    EXPECT_EQ(c.code, OpenPort(256, 256, kPort, kOtherDevice));
    EXPECT_EQ(1, IsPortAvailable(kPort));
    EXPECT_EQ(c.system_error, SiroloLastSystemError(kPort));
    EXPECT_EQ(0, SiroloDeviceHolder(c.path));
  }
  EXPECT_EQ(0, SiroloDeviceHolder(nullptr));
  EXPECT_EQ(0, SiroloDeviceHolder("sim:loopback"));
}

// A device whose mode shuts the user out is refused as such, the device left as it was. Root
// passes every permission check, so there the open runs with this thread's file-system user set
// to nobody, which also drops root's power to override file modes.
TEST_F(PtyTest, DeviceThatMayNotBeOpenedIsRefusedWithPermissionDenied) {
  struct stat st {};
  ASSERT_EQ(0, fstat(slave_, &st));
  ASSERT_EQ(0, fchmod(slave_, 0));
  const bool as_root = geteuid() == 0;
  if (as_root) setfsuid(65534);
  int32_t code = OpenPort();
  if (as_root) setfsuid(0);
  ASSERT_EQ(0, fchmod(slave_, st.st_mode & 07777));
  EXPECT_EQ(SIROLO_E_PERMISSION, code);
  EXPECT_EQ(1, IsPortAvailable(kPort));
  EXPECT_EQ(EACCES, SiroloLastSystemError(kPort));
  EXPECT_EQ(std::string("permission denied"), SiroloErrorText(code));
  ASSERT_EQ(0, OpenPort()) << "the device is usable again once its mode lets us in";
}

// Ports share one I/O thread, which ends soon after the last of them closes.
TEST_F(PtyTest, PortsShareOneIoThreadThatEndsAfterTheLastClose) {
  ASSERT_TRUE(WaitUntil([] { return IoThreads() == 0; })) << "left by the tests before";
  const int before = ThreadCount();
  int other_master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(other_master, 0);
  char name[128];
  ASSERT_EQ(0, grantpt(other_master));
  ASSERT_EQ(0, unlockpt(other_master));
  ASSERT_EQ(0, ptsname_r(other_master, name, sizeof name));
  ASSERT_EQ(0, SiroloMapDevice(kOtherDevice, name));

  ASSERT_EQ(0, OpenPort());
  EXPECT_EQ(IoThreads(), 1);
  ASSERT_EQ(0, OpenPort(256, 256, kOtherPort, kOtherDevice));
  EXPECT_EQ(IoThreads(), 1);
  EXPECT_EQ(ThreadCount(), before + 1);
  const uint8_t byte = 'o';
  ASSERT_EQ(0, LowPutByte(kOtherPort, &byte));
  EXPECT_EQ(ReadFrom(other_master, 1), Bytes{'o'});
  ASSERT_EQ(0, UnInitializePort(kPort));
  ASSERT_EQ(0, UnInitializePort(kOtherPort));
  EXPECT_TRUE(WaitUntil([&] { return IoThreads() == 0 && ThreadCount() == before; }));
  close(other_master);
}

// The far end closing hangs the slave up: what arrived before stays readable, then every call
// that needs the device reports it gone, the lines read down, and the port still closes.
TEST_F(PtyTest, FarEndClosingIsReportedAndThePortStillCloses) {
  ASSERT_EQ(0, OpenPort());
  WriteTo(master_, {'a', 'b', 'c'});
  ASSERT_TRUE(WaitUntil([&] { return BytesInReceiveBuffer(kPort) == 3; }));

  CloseMaster();
  const uint8_t byte = 'x';
  ASSERT_TRUE(WaitUntil([&] { return LowPutByte(kPort, &byte) == SIROLO_E_DEVICE_GONE; }));
  EXPECT_TRUE(WaitUntil([&] { return ModemStatus(kPort) == 0; }));

  uint8_t got[3] = {};
  EXPECT_EQ(0, LowGetBlock(kPort, 3, got));
  EXPECT_EQ(Bytes(got, got + 3), (Bytes{'a', 'b', 'c'}));
  EXPECT_EQ(SIROLO_E_DEVICE_GONE, LowGetByte(kPort, got));
  uint8_t status[2] = {};
  EXPECT_EQ(SIROLO_E_DEVICE_GONE, LowGetLineStatus(kPort, status));
  EXPECT_EQ(SIROLO_E_DEVICE_GONE, Configure([](PortControlBlock& c) { c.speed_code = 11; }));
  EXPECT_EQ(SIROLO_E_DEVICE_GONE, LowDtrOff(kPort));
  EXPECT_EQ(BytesInReceiveBuffer(kPort), 0);

  EXPECT_EQ(0, UnInitializePort(kPort));
  EXPECT_TRUE(WaitUntil([&] { return IoThreads() == 0; }));
}

// ---- Closing ----

// Bytes queued and closed at once all reach the far end: the close hands the ring to the device
// before it lets go of it.
TEST_F(PtyTest, ClosingAtOnceLosesNoQueuedByte) {
  for (size_t n : {1, 2, 10, 300, 3000}) {
    SCOPED_TRACE(n);
    ASSERT_EQ(0, OpenPort(256, 4096));
    Bytes data(n);
    for (size_t i = 0; i < n; ++i) data[i] = StreamByte(n, i);
    ASSERT_EQ(0, LowPutBlock(kPort, static_cast<int32_t>(n), data.data()));
    ASSERT_EQ(0, UnInitializePort(kPort));
    EXPECT_EQ(ReadFrom(master_, n), data);
  }
}

// A far end that holds the port with XOFF for ever cannot hold the close for ever: after the
// bound the rest is dropped, and XON later brings nothing.
TEST_F(PtyTest, AFarEndHoldingXoffCannotHoldTheClose) {
  ASSERT_EQ(0, OpenPort());
  ASSERT_EQ(0, Configure([](PortControlBlock& c) {
              c.speed_code = 11;
              c.characteristic4 = SIROLO_C4_XON_XOFF;
            }));
  constexpr uint8_t kXon = 0x11;
  constexpr uint8_t kXoff = 0x13;
  WriteTo(master_, {kXoff, 'z'});
  ASSERT_EQ(Receive(1), Bytes{'z'});
  ASSERT_EQ(0, LowPutBlock(kPort, 100, Bytes(100, 'h').data()));
  ASSERT_EQ(0, UnInitializePort(kPort));
  WriteTo(master_, {kXon});
  uint8_t stray = 0;
  pollfd p{master_, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 200), 0);
  EXPECT_EQ(-1, read(master_, &stray, 1)) << "a byte held back came through after the close";
}

// A far end that holds the port with XOFF for ever holds a close for the stall time, not for the
// bound (here 100 s: 3000 bytes at 300 bit/s). Calls from another thread meanwhile answer at
// once, and a transmit flush from there ends the wait.
TEST_F(PtyTest, ACloseHeldByXoffEndsAtTheStallTimeOrAFlush) {
  constexpr uint8_t kXon = 0x11;
  constexpr uint8_t kXoff = 0x13;
  for (bool flush : {false, true}) {
    SCOPED_TRACE(flush ? "flushed from another thread" : "the stall time");
    ASSERT_NO_FATAL_FAILURE(NewPair());
    ASSERT_EQ(0, SiroloSetCloseStallTime(flush ? 600'000 : 200));
    ASSERT_EQ(0, OpenPort(256, 4096));
    ASSERT_EQ(0, Configure([](PortControlBlock& c) {
                c.speed_code = 2;
                c.characteristic4 = SIROLO_C4_XON_XOFF;
              }));
    WriteTo(master_, {kXoff, 'z'});
    ASSERT_EQ(Receive(1), Bytes{'z'});
    ASSERT_EQ(0, LowPutBlock(kPort, 3000, Bytes(3000, 'h').data()));
    const Clock::time_point start = Clock::now();
    std::atomic<bool> closed{false};
    std::thread closer([&] {
      EXPECT_EQ(0, UnInitializePort(kPort));
      closed = true;
    });
    // The close has begun once the port's operations answer "not open".
    uint8_t status[2];
    EXPECT_TRUE(WaitUntil([&] { return LowGetLineStatus(kPort, status) == SIROLO_E_NOT_OPEN; }));
    if (flush) {
      PortControlBlock record{};
      EXPECT_EQ(0, LowGetPortConfig(kPort, &record));
      EXPECT_EQ(SIROLO_E_NOT_OPEN, LowDtrOff(kPort));
      const uint8_t byte = 'x';
      EXPECT_EQ(SIROLO_E_NOT_OPEN, LowPutByte(kPort, &byte));
      EXPECT_FALSE(closed.load()) << "the calls waited for the close";
      EXPECT_EQ(0, LowFlushBuffer(kPort, 1));
    }
    closer.join();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30)) << "the close waited for its bound";
    WriteTo(master_, {kXon});
    pollfd p{master_, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 200), 0) << "a byte held back came through after the close";
  }
  SiroloSetCloseStallTime(1000);
}

// ---- A device that went away ----

// The test's end of the pty, for a time-out function: the first check of a wait closes it (or the
// first with the transmit buffer full, when asked), and a wait that goes on for ten seconds after
// is ended by the guard.
int* g_master = nullptr;
bool g_close_when_full = false;
Clock::time_point g_guard_from;
bool g_guard_ended = false;
int32_t SIRO_CALL CloseTheFarEndThenGuard(int32_t port) {
  if (*g_master >= 0 && (!g_close_when_full || SpaceInTransmitBuffer(port) == 0)) {
    close(*g_master);
    *g_master = -1;
    g_guard_from = Clock::now();
  }
  if (Clock::now() - g_guard_from < std::chrono::seconds(10)) return 1;
  g_guard_ended = true;
  return 0;
}

// Waits on a pty whose far end closed during the wait end at a check soon after, with the value
// of a time-out: the driver marks the port's device gone, which ends the waits, those that never
// expire included.
TEST_F(PtyTest, WaitsEndOnceTheFarEndHasClosed) {
  ASSERT_EQ(0, SiroloClockSetVirtual(0));  // a real device's waits run on the real clock
  unsigned char buffer[16];
  const Bytes data(1 << 20, 'p');
  struct Case {
    const char* what;
    std::function<int32_t()> wait;
    std::function<bool(int32_t)> ok;
  };
  const Case cases[] = {
      {"GetByte", [] { return GetByte(kPort); }, [](int32_t r) { return r == -1; }},
      {"GetByte that never expires",
       [] {
         SetSpecialBehavior(kPort, 2, 1, nullptr);
         return GetByte(kPort);
       },
       [](int32_t r) { return r == -1; }},
      {"GetPacket", [&] { return GetPacket(kPort, 16, buffer); }, [](int32_t r) { return r == 0; }},
      {"WaitFor", [] { return WaitFor(kPort, 60000, "", "OK"); },
       [](int32_t r) { return r == -1; }},
      // The far end reads nothing: the kernel's buffer fills, then the ring, before it closes.
      {"PutPacket",
       [&] {
         g_close_when_full = true;
         return PutPacket(kPort, static_cast<int32_t>(data.size()), data.data());
       },
       [&](int32_t r) { return r > 0 && r < static_cast<int32_t>(data.size()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(NewPair());
    ASSERT_EQ(0, OpenPort(256, 256));
    ASSERT_EQ(0, SetTimeout(kPort, 60000));  // 55 minutes
    g_master = &master_;
    g_guard_ended = false;
    g_close_when_full = false;
    ASSERT_EQ(0, SiroSetTimeoutFunction(kPort, &CloseTheFarEndThenGuard));
    EXPECT_TRUE(c.ok(c.wait())) << "the wait's result";
    EXPECT_FALSE(g_guard_ended) << "the wait went on after the device had gone";
    EXPECT_EQ(master_, -1) << "the wait ended before its first check";
    EXPECT_NE(SiroGetPcb(kPort)->state & SIRO_STATE_DEVICE_GONE, 0u);
    EXPECT_EQ(IsCarrierDetect(kPort), 0);
    EXPECT_EQ(IsAllDataOut(kPort), -1);
    ASSERT_EQ(0, UnInitializePort(kPort));
  }
}

// ---- Waits that read their device ----

// A timer of port, its checks asked to sleep up to 60 s: a wake-up that never comes shows as a
// wait that does not end.
class LongSleepTimer {
 public:
  LongSleepTimer(int32_t port, int32_t ms) {
    record_.port = static_cast<uint16_t>(port);
    LowTimerSet(ms, &record_);  // 1 ms ticks
  }
  bool Check() { return SiroloTimerCheckBounded(&record_, 60'000'000) != 0; }

 private:
  TimerRecord record_{};
};

// A thread waits on the port round after round, sleeping on the device itself, for a byte the far
// end writes after a random pause or for a message posted meanwhile; another pty port beside it
// receives all along. Every byte arrives once and in order, every round's event ends its sleep,
// the other port's traffic wakes it no more than a few times a round, and a byte that comes
// between the waits is received all the same.
TEST_F(PtyTest, AWaitOnThePortsDeviceMissesNothingAndSleepsThroughAnotherPort) {
  ASSERT_EQ(0, SiroloClockSetVirtual(0));
  SiroSetTimerResolution(0, 1);
  ASSERT_EQ(0, OpenPort(256, 256));
  int other_master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(other_master, 0);
  char other_name[128];
  ASSERT_EQ(0, grantpt(other_master));
  ASSERT_EQ(0, unlockpt(other_master));
  ASSERT_EQ(0, ptsname_r(other_master, other_name, sizeof other_name));
  ASSERT_EQ(0, SiroloMapDevice(kOtherDevice, other_name));
  ASSERT_EQ(0, OpenPort(256, 256, kOtherPort, kOtherDevice));
  std::atomic<bool> stop{false};
  std::thread traffic([&] {
    const uint8_t chunk[64] = {};
    while (!stop.load()) {
      ssize_t ignored = write(other_master, chunk, sizeof chunk);
      (void)ignored;
      FlushReceiveBuffer(kOtherPort);
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  constexpr int kRounds = 400;
  std::mt19937 random(5);
  std::atomic<uint32_t> posted{0};
  int most_returns = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const bool post = round % 4 == 3;
    const uint32_t posted_before = posted.load();
    const auto pause = std::chrono::microseconds(random() % 300);
    const auto byte = static_cast<uint8_t>(round);
    std::thread maker([&] {
      std::this_thread::sleep_for(pause);
      if (post) {
        posted.fetch_add(1);
        SiroloWakeWaiters();
      } else {
        ASSERT_EQ(1, write(master_, &byte, 1));
      }
    });
    auto happened = [&] {
      return post ? posted.load() != posted_before : BytesInReceiveBuffer(kPort) > 0;
    };
    LongSleepTimer timer(kPort, 20'000);
    int returns = 0;
    bool seen = happened();
    while (!seen && timer.Check()) {
      ++returns;
      seen = happened();
    }
    maker.join();
    ASSERT_TRUE(seen) << (post ? "the posted message" : "the byte") << " did not end the sleep";
    if (!post) {
      EXPECT_EQ(byte, GetByte(kPort));
    }
    most_returns = std::max(most_returns, returns);
    // The I/O thread, which left the input to the waits, takes it back once none waits: a byte
    // that comes now reaches the ring with no wait at all.
    if (round % 8 == 7) {
      const uint8_t unwaited = 0xA5;
      ASSERT_EQ(1, write(master_, &unwaited, 1));
      ASSERT_TRUE(WaitUntil([&] { return BytesInReceiveBuffer(kPort) > 0; }))
          << "a byte that came while no wait was on the port was never received";
      EXPECT_EQ(unwaited, GetByte(kPort));
    }
  }
  stop = true;
  traffic.join();
  EXPECT_EQ(0, BytesInReceiveBuffer(kPort));
  EXPECT_LE(most_returns, 5) << "the other port's traffic woke the wait";
  EXPECT_EQ(0, UnInitializePort(kOtherPort));
  close(other_master);
  SiroSetTimerResolution(0, 0);
}

// A close while a wait sleeps on the device inside the driver wakes it and does not wait for its
// bound (60 s here) to pass.
TEST_F(PtyTest, ACloseWakesAWaitSleepingOnTheDevice) {
  ASSERT_EQ(0, SiroloClockSetVirtual(0));
  SiroSetTimerResolution(0, 1);
  ASSERT_EQ(0, OpenPort(256, 256));
  std::atomic<bool> waiting{false};
  std::thread waiter([&] {
    LongSleepTimer timer(kPort, 60'000);
    waiting = true;
    while (IsPortAvailable(kPort) == 0 && timer.Check()) {
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return waiting.load(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let it fall asleep
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    EXPECT_EQ(0, UnInitializePort(kPort));
    closed = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return closed.load(); }, std::chrono::seconds(30)))
      << "the close waited for the sleeping wait";
  closer.join();
  waiter.join();
  SiroSetTimerResolution(0, 0);
}

// ---- Lines, break, flow control on a device without modem lines ----

// A pty has no modem lines: setting them is no error, and the port sees a three-wire cable with
// its handshake lines up. Break succeeds (the far end sees nothing of it on a pty), and once the
// far end has every byte the transmitter reads empty.
TEST_F(PtyTest, LinesBreakAndTransmitterStateOnAPty) {
  ASSERT_EQ(0, OpenPort());
  EXPECT_EQ(ModemStatus(kPort), SIRO_MSR_CTS | SIRO_MSR_DSR | SIRO_MSR_DCD);
  EXPECT_EQ(0, LowDtrOff(kPort));
  EXPECT_EQ(0, LowRtsOff(kPort));
  EXPECT_EQ(0, LowDtrOn(kPort));
  EXPECT_EQ(0, LowRtsOn(kPort));
  EXPECT_EQ(0, Configure([](PortControlBlock& c) { c.break_word = 1; }));
  EXPECT_EQ(0, Configure([](PortControlBlock& c) { c.break_word = 0; }));

  const Bytes hello = {'h', 'e', 'l', 'l', 'o'};
  ASSERT_EQ(0, LowPutBlock(kPort, 5, hello.data()));
  EXPECT_EQ(ReadFrom(master_, 5), hello);
  uint8_t status[2] = {};
  ASSERT_TRUE(WaitUntil([&] {
    EXPECT_EQ(0, LowGetLineStatus(kPort, status));
    return (status[1] & (SIRO_LSR_THRE | SIRO_LSR_TEMT)) == (SIRO_LSR_THRE | SIRO_LSR_TEMT);
  }));
}

// With XON/XOFF the far end is stopped when free space in the receive ring falls below the first
// threshold and let go once it rises above the second (16 and 32 of 64 after opening).
TEST_F(PtyTest, XonXoffFollowsTheReceiveThresholds) {
  constexpr uint8_t kXon = 0x11;
  constexpr uint8_t kXoff = 0x13;
  ASSERT_EQ(0, OpenPort(64, 64));
  ASSERT_EQ(0, Configure([](PortControlBlock& c) {
              c.characteristic4 = SIROLO_C4_XON_XOFF | SIROLO_C4_HANG_UP;
            }));
  WriteTo(master_, Bytes(60, 'a'));  // 4 free
  EXPECT_EQ(ReadFrom(master_, 1), Bytes{kXoff});

  EXPECT_EQ(Receive(20), Bytes(20, 'a'));  // 24 free: not yet above 32
  // Two more bytes, the second sent once the first is in: the thread has weighed the ring at
  // least once since the application took the 20.
  for (int32_t count : {41, 42}) {
    WriteTo(master_, {'b'});
    ASSERT_TRUE(WaitUntil([&] { return BytesInReceiveBuffer(kPort) == count; }));
  }
  uint8_t stray = 0;
  EXPECT_EQ(-1, read(master_, &stray, 1)) << "sent " << int(stray) << " while still held";

  EXPECT_EQ(Receive(11).size(), 11u);  // 33 free
  EXPECT_EQ(ReadFrom(master_, 1), Bytes{kXon});
}

// After the ring filled, the far end is let go only once the I/O loop reads the device again:
// the bytes the kernel held come into the ring first, and XON follows once, with them in, more
// than threshold 2 is free. (Let go while the driver does not read, a UART's far end would
// overrun the kernel's buffer.)
TEST_F(PtyTest, TheFarEndIsLetGoOnlyOnceTheRingTakesBytesAgain) {
  constexpr uint8_t kXon = 0x11;
  constexpr uint8_t kXoff = 0x13;
  constexpr int32_t kRing = 16384;
  ASSERT_EQ(0, OpenPort(kRing, 256));
  ASSERT_EQ(0, Configure([](PortControlBlock& c) {
              c.characteristic4 = SIROLO_C4_XON_XOFF | SIROLO_C4_HANG_UP;
              c.flow_threshold1 = 1024;
              c.flow_threshold2 = 2048;
            }));
  Bytes sent(kRing + 2000);
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>('A' + i % 26);
  WriteTo(master_, sent);
  ASSERT_TRUE(WaitUntil([&] { return BytesInReceiveBuffer(kPort) == kRing; }));
  EXPECT_EQ(ReadFrom(master_, 1), Bytes{kXoff});

  Bytes got = Receive(3000);  // 3000 free, above threshold 2; the kernel holds 2000 more
  EXPECT_TRUE(WaitUntil([&] { return BytesInReceiveBuffer(kPort) == kRing - 1000; },
                        std::chrono::seconds(5)))
      << "the far end was let go, but the ring does not take the bytes the kernel holds";
  uint8_t stray = 0;
  EXPECT_EQ(-1, read(master_, &stray, 1)) << "let go with 1000 free only";

  Bytes more = Receive(2000);  // 3000 free again
  EXPECT_EQ(ReadFrom(master_, 1), Bytes{kXon});
  got.insert(got.end(), more.begin(), more.end());
  Bytes rest = Receive(kRing - 3000);
  got.insert(got.end(), rest.begin(), rest.end());
  EXPECT_EQ(got, sent);
}

// A slow application behind a small ring, with XON/XOFF, for a second or two: the far end stops
// at XOFF and goes on at XON, is held and let go many times, and every byte arrives, in order.
// Thresholds 16 and 32 of 256 lie below the ring's refill mark (a quarter of it), so letting go
// ends refills.
TEST_F(PtyTest, XonXoffLosesNothingWithASmallRingAndASlowApplication) {
  constexpr uint8_t kXon = 0x11;
  constexpr uint8_t kXoff = 0x13;
  constexpr uint64_t kTotal = 192 << 10;
  ASSERT_EQ(0, OpenPort(256, 64));
  ASSERT_EQ(0, Configure([](PortControlBlock& c) {
              c.characteristic4 = SIROLO_C4_XON_XOFF | SIROLO_C4_HANG_UP;
              c.flow_threshold1 = 16;
              c.flow_threshold2 = 32;
            }));
  // Every byte value but the flow characters, which the line takes for itself.
  auto data_byte = [](uint64_t i) {
    uint8_t b = StreamByte(7, i);
    return (b == kXon || b == kXoff) ? static_cast<uint8_t>(b ^ 0x40) : b;
  };
  std::atomic<int> holds{0};
  std::atomic<bool> done{false};
  std::thread far_end([&] {
    bool released = true;
    uint64_t written = 0;
    while (written < kTotal && !done.load()) {
      uint8_t said[64];
      ssize_t n = read(master_, said, sizeof said);
      for (ssize_t i = 0; i < n; ++i) {
        if (said[i] == kXoff && released) {
          released = false;
          ++holds;
        }
        if (said[i] == kXon) released = true;
      }
      if (!released) {
        pollfd p{master_, POLLIN, 0};
        poll(&p, 1, 1);
        continue;
      }
      uint8_t chunk[16];
      const size_t size = static_cast<size_t>(std::min<uint64_t>(sizeof chunk, kTotal - written));
      for (size_t i = 0; i < size; ++i) chunk[i] = data_byte(written + i);
      ssize_t put = write(master_, chunk, size);
      if (put > 0) written += static_cast<uint64_t>(put);
    }
  });
  uint64_t received = 0;
  uint64_t wrong_at = UINT64_MAX;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(60);
  for (uint64_t round = 0; received < kTotal && Clock::now() < deadline; ++round) {
    const int32_t waiting = BytesInReceiveBuffer(kPort);
    const auto want = static_cast<int32_t>(1 + round % 24);
    if (waiting < want && received + static_cast<uint64_t>(waiting) < kTotal) {
      std::this_thread::yield();
      continue;
    }
    uint8_t piece[24];
    const int32_t n = std::min(waiting, want);
    ASSERT_EQ(0, LowGetBlock(kPort, n, piece));
    for (int32_t i = 0; i < n; ++i, ++received)
      if (piece[i] != data_byte(received) && wrong_at == UINT64_MAX) wrong_at = received;
    std::this_thread::sleep_for(std::chrono::microseconds(20));  // a slow application
  }
  done = true;
  far_end.join();
  EXPECT_EQ(received, kTotal);
  EXPECT_EQ(wrong_at, UINT64_MAX) << "first wrong byte";
  EXPECT_GT(holds.load(), 10) << "the far end was hardly ever held";
  EXPECT_EQ(LatchedFlags(kPort) & SIRO_FLAG_INPUT_OVERRUN, 0u);
}

// ---- Marks ----

// Bytes the kernel took in before the port opened are data as the settings then in force made
// them: unmarked bytes that look like marks stay as they are, and bytes marked then are decoded.
// What arrives after the open is marked as the port asks. Each row runs with marks forced on and
// as a pty has them by default (none).
TEST_F(PtyTest, BytesQueuedBeforeOpenArriveAsTheyWereSent) {
  struct Case {
    const char* what;
    tcflag_t marking_before;  // PARMRK when the device marked input before the port opened
    Bytes sent;
    uint32_t ring;
  };
  const Case cases[] = {
      {"FF 00 x, no framing error", 0, {0xFF, 0x00, 0x43}, 256},
      {"FF 00 00, no break", 0, {0xFF, 0x00, 0x00}, 256},
      {"FF x landing on the ring's last free byte",
       0,
       {'1', '2', '3', '4', '5', '6', '7', 0xFF, 0x42},
       8},
      {"FF 00 FF FF x", 0, {0xFF, 0x00, 0xFF, 0xFF, 0x44}, 4},
      {"marked before the open", PARMRK, {0x41, 0xFF, 0x42, 0xFF, 0x00, 0x00, 0xFF}, 256},
      {"marked before the open, tiny ring", PARMRK, {0xFF, 0xFF, 0x00, 0xFF, 0x43}, 1},
  };
  const Bytes after = {0xFF, 0x00, 0x43, 0x45, 0xFF, 0xFF};
  for (bool forced : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message()
                   << c.what << (forced ? ", marks forced on" : ", pty default"));
      ASSERT_NO_FATAL_FAILURE(NewPair());
      termios2 t = SlaveSettings();
      t.c_iflag = c.marking_before;
      t.c_oflag = 0;
      t.c_lflag = 0;
      t.c_cc[VMIN] = 1;
      t.c_cc[VTIME] = 0;
      ASSERT_EQ(0, ioctl(slave_, TCSETS2, &t));
      WriteTo(master_, c.sent);
      size_t queued = c.sent.size();
      if (c.marking_before != 0)
        queued += static_cast<size_t>(std::count(c.sent.begin(), c.sent.end(), 0xFF));
      ASSERT_TRUE(WaitUntil([&] {
        int n = 0;
        return ioctl(slave_, FIONREAD, &n) == 0 && n == static_cast<int>(queued);
      }));

      std::optional<ForcedMarks> marks;
      if (forced) marks.emplace();
      ASSERT_EQ(0, OpenPort(c.ring, 64));
      marks.reset();
      WriteTo(master_, after);
      Bytes want = c.sent;
      want.insert(want.end(), after.begin(), after.end());
      EXPECT_EQ(ReceiveAll(want.size()), want);
      EXPECT_EQ(LatchedFlags(kPort) & 0x3Fu, 0u) << "data read as line events or lost";
      ASSERT_EQ(0, UnInitializePort(kPort));
    }
  }
}

// Feeds raw to a decoder in two reads cut at cut, each call given room bytes of output at most
// (a consumer that frees room bytes at a time), and compares every call with the whole-stream
// reference: the data, no call writing beyond its room, and each call's events exactly those of
// the marks that end in the input it consumed.
void DecodeInPieces(const Bytes& raw, size_t cut, uint32_t room) {
  using sirolo::tty::MarkDecoder;
  const siro::test::DecodedMarks whole = siro::test::DecodeMarksWhole(raw.data(), raw.size());
  MarkDecoder decoder;
  Bytes data;
  size_t at = 0;
  for (size_t end : {cut, raw.size()}) {
    while (at < end) {
      Bytes out(room + 1, 0xA5);
      uint32_t used = 0;
      uint32_t events = 0;
      uint32_t n = decoder.Decode(raw.data() + at, static_cast<uint32_t>(end - at), out.data(),
                                  room, &used, &events);
      ASSERT_LE(n, room);
      ASSERT_EQ(out[room], 0xA5) << "written beyond the room";
      ASSERT_TRUE(n > 0 || used > 0) << "no progress at " << at;
      ASSERT_LE(used, end - at);
      EXPECT_EQ(events, siro::test::EventsWithin(whole, at, at + used)) << "call at " << at;
      data.insert(data.end(), out.begin(), out.begin() + n);
      at += used;
    }
  }
  EXPECT_EQ(data, whole.data);
}

// The reference itself on the marks the kernel writes, and a byte FF that starts no mark.
TEST(MarkDecoderTest, ReferenceUndoesTheKernelsMarks) {
  using sirolo::tty::MarkDecoder;
  struct Case {
    Bytes raw, data;
    uint32_t events;
  };
  const Case cases[] = {
      {{0xFF, 0xFF}, {0xFF}, 0},
      {{0x41, 0xFF, 0x00, 0x00, 0x42}, {0x41, 0x42}, MarkDecoder::kBreak},
      {{0xFF, 0x00, 0x7E}, {0x7E}, MarkDecoder::kLineError},
      {{0xFF, 0x00, 0xFF, 0x41}, {0xFF, 0x41}, MarkDecoder::kLineError},  // error on a byte FF
      {{0xFF, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0xFF}, {0xFF, 0xFF}, MarkDecoder::kBreak},
      {{0xFF, 0x00, 0x00, 0xFF, 0x00, 0x31}, {0x31}, MarkDecoder::kBreak | MarkDecoder::kLineError},
      {{0xFF, 0x41}, {0xFF, 0x41}, 0},  // no mark: taken in while marking was off
      {{0x41, 0xFF, 0x00}, {0x41}, 0},  // unfinished: nothing yet
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
    siro::test::DecodedMarks whole = siro::test::DecodeMarksWhole(c.raw.data(), c.raw.size());
    EXPECT_EQ(whole.data, c.data);
    EXPECT_EQ(siro::test::EventsWithin(whole, 0, c.raw.size()), c.events);
  }
}

// Decodes raw in place as reads would bring it in, cut at cut and after every byte from
// single_from on: each read lands where DecodeInPlace wants it, after the data decoded so far, in
// a buffer one byte larger than the input. The data and each call's events are the reference's.
void DecodeInPlaceInPieces(const Bytes& raw, size_t cut, size_t single_from) {
  using sirolo::tty::MarkDecoder;
  const siro::test::DecodedMarks whole = siro::test::DecodeMarksWhole(raw.data(), raw.size());
  MarkDecoder decoder;
  Bytes buffer(raw.size() + 1, 0xA5);
  uint32_t decoded = 0;
  size_t at = 0;
  while (at < raw.size()) {
    const size_t end = at < cut ? cut : at < single_from ? single_from : at + 1;
    const uint32_t n = static_cast<uint32_t>(end - at);
    const uint32_t gap = decoder.Owed();
    ASSERT_LE(decoded + gap + n, buffer.size());
    std::memcpy(buffer.data() + decoded + gap, raw.data() + at, n);
    uint32_t events = 0;
    decoded += decoder.DecodeInPlace(buffer.data() + decoded, n, &events);
    EXPECT_EQ(events, siro::test::EventsWithin(whole, at, end)) << "read at " << at;
    at = end;
  }
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + decoded), whole.data);
}

// Streams of marks, plain bytes and FFs that start no mark: every pair of tokens, and longer runs.
std::vector<Bytes> MarkStreams() {
  const Bytes tokens[] = {{0xFF, 0xFF},
                          {0xFF, 0x00, 0x00},
                          {0xFF, 0x00, 0x41},
                          {0xFF, 0x00, 0xFF},
                          {0xFF, 0x42},
                          {0xFF},
                          {0x00},
                          {0x43, 0x44, 0x45}};
  std::vector<Bytes> streams;
  for (const Bytes& a : tokens)
    for (const Bytes& b : tokens) {
      Bytes s = a;
      s.insert(s.end(), b.begin(), b.end());
      streams.push_back(s);
    }
  for (uint64_t seed = 0; seed < 64; ++seed) {
    Bytes s;
    for (uint64_t k = 0; k < 16; ++k) {
      const Bytes& t = tokens[StreamByte(seed, k) % std::size(tokens)];
      s.insert(s.end(), t.begin(), t.end());
    }
    streams.push_back(s);
  }
  return streams;
}

// The decoder gives what the reference gives however reads cut the input and however little room
// each call has.
TEST(MarkDecoderTest, MatchesTheWholeStreamSplitAnywhereWithAnyRoom) {
  for (const Bytes& raw : MarkStreams()) {
    for (size_t cut = 0; cut <= raw.size(); ++cut) {
      for (uint32_t room : {1u, 2u, 3u, 5u, 64u}) {
        SCOPED_TRACE(testing::Message()
                     << "stream of " << raw.size() << " (" << int(raw[0]) << ", " << int(raw[1])
                     << ", ...), cut at " << cut << ", room " << room);
        ASSERT_NO_FATAL_FAILURE(DecodeInPieces(raw, cut, room));
      }
    }
  }
}

// In place too, as an opening takes in what the kernel held: the same data wherever a read ends,
// also just after an FF, whose byte is not to be written over the next read's first one
// (45 FF | 60 61 is 45 FF 60 61).
TEST(MarkDecoderTest, InPlaceMatchesTheWholeStreamWhereverReadsEnd) {
  std::vector<Bytes> streams = MarkStreams();
  streams.push_back({0x45, 0xFF, 0x60, 0x61});
  for (const Bytes& raw : streams) {
    for (size_t cut = 0; cut <= raw.size(); ++cut) {
      for (size_t single_from : {cut, raw.size()}) {
        SCOPED_TRACE(testing::Message()
                     << "stream of " << raw.size() << " (" << int(raw[0]) << ", " << int(raw[1])
                     << ", ...), cut at " << cut << ", single bytes from " << single_from);
        ASSERT_NO_FATAL_FAILURE(DecodeInPlaceInPieces(raw, cut, single_from));
      }
    }
  }
}

// ---- Device list ----

TEST(DeviceListTest, ListsPathsAndCutsToTheBuffer) {
  const int32_t length = SiroloListDevices(nullptr, 0);
  ASSERT_GE(length, 0);
  std::string list(static_cast<size_t>(length) + 1, '?');
  EXPECT_EQ(length, SiroloListDevices(list.data(), length + 1));
  list.resize(std::strlen(list.c_str()));
  EXPECT_EQ(list.size(), static_cast<size_t>(length));
  if (!list.empty()) {
    EXPECT_NE(list.back(), '\n');
    size_t start = 0;
    while (start < list.size()) {
      size_t end = std::min(list.find('\n', start), list.size());
      EXPECT_EQ(list.compare(start, 5, "/dev/"), 0) << list.substr(start, end - start);
      EXPECT_NE(list.compare(start, 9, "/dev/pts/"), 0) << "a pseudo-terminal is no serial line";
      start = end + 1;
    }
  }
  char small[4];
  std::memset(small, '?', sizeof small);
  EXPECT_EQ(length, SiroloListDevices(small, sizeof small));
  EXPECT_EQ(std::strlen(small), std::min<size_t>(static_cast<size_t>(length), 3));
}

}  // namespace
