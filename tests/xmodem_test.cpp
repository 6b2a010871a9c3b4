// XMODEM and YMODEM over pseudo-terminal pairs: the protocol library of examples/xmodem against
// lrzsz (sx, rx, sb, rb) in both directions, against scripted far ends that damage, drop, repeat
// and cancel, and the two programs end to end.
//
// Our side opens the slave of a fresh pseudo-terminal pair through the tty backend. A scripted
// far end runs on a thread of this test on that pair's master. lrzsz runs as a child process on
// the slave of a second pair (its stdin and stdout), joined to ours master to master by a bridge
// thread, as socat would join them. Waits are bounded loops on a condition (poll, waitpid with
// WNOHANG), never fixed sleeps. lrzsz missing is a failure, not a skip: tools/install-deps.sh
// installs it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// The protocol library is compiled into this test, so that it runs in every build, also in those
// that leave the examples out (the 32-bit one). The programs themselves are run where they were
// built, beside this test; their cases skip where they were not.
#include "examples/xmodem/file_sink_posix.cpp"
#include "examples/xmodem/header.cpp"
#include "examples/xmodem/link.cpp"
#include "examples/xmodem/printable.cpp"
#include "examples/xmodem/receiver.cpp"
#include "examples/xmodem/sender.cpp"
#include "examples/xmodem/system_error_posix.cpp"
#include "examples/xmodem/wire.cpp"
#include "siro.h"
#include "sirolo.h"
#include "tests/support/sim_port.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int32_t kPort = 4;
constexpr int32_t kDevice = 12;
constexpr uint8_t kSoh = 0x01, kStx = 0x02, kEot = 0x04, kAck = 0x06, kNak = 0x15, kCan = 0x18;
constexpr size_t kMiB = size_t{1} << 20;

// ---- Data and files ------------------------------------------------------------------------

// Reproducible bytes of every value (0x1A, XON, XOFF and 0xFF included).
Bytes Data(size_t n, uint64_t seed) {
  Bytes out(n);
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = static_cast<uint8_t>(x >> 24);
  }
  return out;
}

Bytes Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Store(const fs::path& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

std::string Text(const fs::path& path) {
  Bytes b = Slurp(path);
  return std::string(b.begin(), b.end());
}

// The last line of text, without its newline.
std::string LastLine(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text.substr(text.find_last_of('\n') + 1);
}

// XMODEM keeps no length: what arrives is the file and then 0x1A up to the end of its last
// block, which is a 128- or a 1024-byte one.
::testing::AssertionResult SameUpToPadding(const Bytes& sent, const Bytes& got) {
  if (got.size() < sent.size() || got.size() % 128 != 0 || got.size() - sent.size() >= 1024)
    return ::testing::AssertionFailure()
           << "sent " << sent.size() << " bytes, received " << got.size();
  if (!std::equal(sent.begin(), sent.end(), got.begin()))
    return ::testing::AssertionFailure() << "the data differs";
  for (size_t i = sent.size(); i < got.size(); ++i)
    if (got[i] != 0x1A) return ::testing::AssertionFailure() << "padding byte " << i << " differs";
  return ::testing::AssertionSuccess();
}

// CRC-16/XMODEM bit by bit: the test's own reference, independent of the library's tables.
uint16_t ReferenceCrc(const uint8_t* data, size_t n) {
  uint16_t crc = 0;
  for (size_t i = 0; i < n; ++i) {
    crc = static_cast<uint16_t>(crc ^ (data[i] << 8));
    for (int bit = 0; bit < 8; ++bit)
      crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

// A block as a sender puts it on the line, built by the test itself.
Bytes Block(uint8_t number, const Bytes& data, size_t offset, size_t size, uint8_t pad = 0x1A) {
  Bytes frame = {size == 1024 ? kStx : kSoh, number, static_cast<uint8_t>(~number)};
  for (size_t i = 0; i < size; ++i)
    frame.push_back(offset + i < data.size() ? data[offset + i] : pad);
  uint16_t crc = ReferenceCrc(frame.data() + 3, size);
  frame.push_back(static_cast<uint8_t>(crc >> 8));
  frame.push_back(static_cast<uint8_t>(crc));
  return frame;
}

// ---- Pseudo-terminals, processes, far ends -------------------------------------------------

// A pseudo-terminal pair. Termios calls on a master act on its slave, so a far end that is
// handed a master can change our side's line settings: lrzsz gets a slave of a pair of its own,
// joined to ours by a Bridge, as socat would join them.
class PtyPair {
 public:
  PtyPair() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128] = {};
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 ||
        ptsname_r(master_, name, sizeof name) != 0) {
      ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
      return;
    }
    slave_path_ = name;
  }
  ~PtyPair() {
    CloseMaster();
    CloseSlave();
  }
  int master() const { return master_; }
  int slave() const { return slave_; }
  const std::string& slave_path() const { return slave_path_; }
  // Holds the slave open in raw mode, so that nothing sent before its user sets it up is echoed
  // or cooked.
  void HoldSlaveRaw() {
    slave_ = open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave_, 0) << std::strerror(errno);
    termios t{};
    ASSERT_EQ(0, tcgetattr(slave_, &t));
    cfmakeraw(&t);
    ASSERT_EQ(0, tcsetattr(slave_, TCSANOW, &t));
  }
  // Hands the master over to a new owner.
  int ReleaseMaster() {
    int fd = master_;
    master_ = -1;
    return fd;
  }
  // Closing the master hangs the slave up.
  void CloseMaster() {
    if (master_ >= 0) close(master_);
    master_ = -1;
  }
  void CloseSlave() {
    if (slave_ >= 0) close(slave_);
    slave_ = -1;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string slave_path_;
};

// Copies bytes both ways between the masters of two pairs on a thread of its own; it owns both
// masters. When one side hangs up (every descriptor of its slave closed) the bridge hands on
// what that side still sent and then closes the other master, so that the other side sees the
// hang-up too.
class Bridge {
 public:
  // pass_hang_up false keeps the other master open when a side hangs up, so that the other
  // side's device stays usable for a test to look at.
  Bridge(PtyPair& a, PtyPair& b, bool pass_hang_up = true)
      : fd_{a.ReleaseMaster(), b.ReleaseMaster()}, pass_hang_up_(pass_hang_up) {
    if (pipe2(stop_, O_CLOEXEC) != 0) ADD_FAILURE() << std::strerror(errno);
    for (int fd : fd_) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    thread_ = std::thread([this] { Run(); });
  }
  ~Bridge() {
    char stop = 1;
    if (write(stop_[1], &stop, 1) != 1) ADD_FAILURE() << std::strerror(errno);
    thread_.join();
    close(stop_[0]);
    close(stop_[1]);
    for (int fd : fd_)
      if (fd >= 0) close(fd);
  }
  // Whether side i (0 or 1) hung up; then the bridge closed the other side's master.
  bool HungUp(int i) const { return hung_up_[i].load(); }

 private:
  void Run() {
    Bytes pending[2];  // pending[i]: read from side i, to be written to the other side
    bool open[2] = {true, true};
    while (open[0] && open[1]) {
      pollfd p[3];
      for (int i = 0; i < 2; ++i) {
        p[i] = {fd_[i], POLLIN, 0};
        if (!pending[1 - i].empty()) p[i].events |= POLLOUT;
      }
      p[2] = {stop_[0], POLLIN, 0};
      if (poll(p, 3, 1000) < 0 && errno != EINTR) return;
      if (p[2].revents != 0) return;
      for (int i = 0; i < 2; ++i) {
        if (p[i].revents & (POLLIN | POLLHUP | POLLERR)) {
          uint8_t chunk[4096];
          ssize_t n = read(fd_[i], chunk, sizeof chunk);
          if (n > 0) {
            pending[i].insert(pending[i].end(), chunk, chunk + n);
          } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            open[i] = false;
          }
        }
        Bytes& out = pending[1 - i];
        if (!out.empty() && (p[i].revents & POLLOUT)) {
          ssize_t n = write(fd_[i], out.data(), out.size());
          if (n > 0) out.erase(out.begin(), out.begin() + n);
        }
      }
    }
    int gone = open[0] ? 1 : 0;
    int other = 1 - gone;
    // What the side that hung up sent last still goes to the other side, within reason.
    Clock::time_point deadline = Clock::now() + milliseconds(2000);
    Bytes& rest = pending[gone];
    while (!rest.empty() && Clock::now() < deadline) {
      pollfd q{fd_[other], POLLOUT, 0};
      if (poll(&q, 1, 100) <= 0) continue;
      ssize_t n = write(fd_[other], rest.data(), rest.size());
      if (n <= 0) break;
      rest.erase(rest.begin(), rest.begin() + n);
    }
    hung_up_[gone].store(true);
    if (!pass_hang_up_) return;
    close(fd_[other]);
    fd_[other] = -1;
  }

  int fd_[2];
  bool pass_hang_up_;
  int stop_[2] = {-1, -1};
  std::atomic<bool> hung_up_[2] = {false, false};
  std::thread thread_;
};

// The full path of a program on PATH, or empty.
std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

// A child process: argv[0] a full path, stdin and stdout on stdio (or /dev/null), stderr into
// log, run in dir.
class Child {
 public:
  // file_limit: the child's limit on the size of a file it writes (RLIMIT_FSIZE), when not 0.
  Child(const std::vector<std::string>& argv, int stdio, const fs::path& dir, const fs::path& log,
        rlim_t file_limit = 0) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::string dir_text = dir.string();
    std::string log_text = log.string();
    pid_ = fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls until exec: the parent has threads.
      int in = stdio >= 0 ? stdio : open("/dev/null", O_RDWR);
      int err = open(log_text.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (in < 0 || err < 0 || chdir(dir_text.c_str()) != 0 || dup2(in, 0) < 0 || dup2(in, 1) < 0 ||
          dup2(err, 2) < 0)
        _exit(126);
      if (file_limit != 0) {
        rlimit limit = {file_limit, file_limit};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
      }
      execv(args[0], args.data());
      _exit(127);
    }
    EXPECT_GT(pid_, 0) << std::strerror(errno);
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  void Signal(int signal) {
    if (pid_ > 0) kill(pid_, signal);
  }
  // The exit status; -1 for death by a signal; -2 when still running at the deadline (then it
  // is killed).
  int Wait(milliseconds patience = milliseconds(60000)) {
    Clock::time_point deadline = Clock::now() + patience;
    while (pid_ > 0) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (r < 0 || Clock::now() >= deadline) break;
      poll(nullptr, 0, 5);
    }
    return -2;
  }

 private:
  pid_t pid_ = -1;
};

// The far end played by a script: the master side of the pair, with bounded reads.
class FarEnd {
 public:
  explicit FarEnd(int fd) : fd_(fd) {}
  void Write(const Bytes& data) {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = write(fd_, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  void Write(uint8_t byte) { Write(Bytes{byte}); }
  // Up to n bytes, fewer when timeout_ms pass without the rest.
  Bytes Read(size_t n, int timeout_ms) {
    Bytes out;
    Clock::time_point deadline = Clock::now() + milliseconds(timeout_ms);
    while (out.size() < n) {
      auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
      pollfd p{fd_, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
      uint8_t chunk[2048];
      ssize_t got = read(fd_, chunk, std::min(sizeof chunk, n - out.size()));
      if (got <= 0) break;
      out.insert(out.end(), chunk, chunk + got);
    }
    return out;
  }
  int ReadByte(int timeout_ms) {
    Bytes b = Read(1, timeout_ms);
    return b.empty() ? -1 : b[0];
  }
  // Drops what arrives until the line is quiet for quiet_ms.
  void Drain(int quiet_ms) {
    while (!Read(4096, quiet_ms).empty()) {
    }
  }

 private:
  int fd_;
};

// One letter per answer a receiver gave: A ACK, N NAK, C request, X cancel, . nothing.
char Letter(int byte) {
  switch (byte) {
    case -1:
      return '.';
    case kAck:
      return 'A';
    case kNak:
      return 'N';
    case 'C':
      return 'C';
    case kCan:
      return 'X';
    default:
      return '?';
  }
}

// Rows of a table are named by their name field, in test names and in failure reports.
template <typename Row>
std::string RowName(const ::testing::TestParamInfo<Row>& row) {
  return row.param.name;
}
template <typename Row>
void PrintName(const Row& row, std::ostream* out) {
  *out << row.name;
}

// ---- Fixture -------------------------------------------------------------------------------

class XmodemTest : public siro::test::LeakCheckedTest {
 protected:
  void SetUp() override {
    LeakCheckedTest::SetUp();
    SiroloClockSetVirtual(0);
    SiroSetTimerResolution(0, 1);
    std::string name = (fs::temp_directory_path() / "siro-xmodem-XXXXXX").string();
    ASSERT_NE(nullptr, mkdtemp(name.data())) << std::strerror(errno);
    dir_ = name;
  }
  void TearDown() override {
    link_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
    LeakCheckedTest::TearDown();
  }

  // Our side on the slave, waiting as the programs do, at a rate whose character time (the
  // sender's turnaround) is short of a tick.
  void OpenLink() {
    xmodem::Link::Config config;
    config.port = kPort;
    config.device_index = kDevice;
    config.device = pty_.slave_path();
    config.bit_rate = 115200;
    std::string error;
    link_ = xmodem::Link::Open(config, &error);
    ASSERT_TRUE(link_) << error;
  }

  // The tool's path; a failure (not a skip) when lrzsz is missing.
  static std::string Lrzsz(const std::string& name) {
    std::string path = FindOnPath(name);
    EXPECT_FALSE(path.empty()) << name
                               << " not found: lrzsz is not installed "
                                  "(tools/install-deps.sh installs it)";
    return path;
  }

  // Quick, but generous enough for a loaded machine.
  static xmodem::Timing QuickTiming() {
    xmodem::Timing t;
    t.start_ms = 20000;
    t.reply_ms = 5000;
    t.eot_reply_ms = 2000;
    t.request_ms = 1000;
    t.requests = 20;
    t.block_ms = 5000;
    t.quiet_ms = 200;
    return t;
  }

  PtyPair pty_;
  std::unique_ptr<xmodem::Link> link_;
  fs::path dir_;
};

// ---- Pieces --------------------------------------------------------------------------------

// An interrupt while the transmit buffer is full (a slow line, a far end holding flow): the
// cancel still gets out. What was queued is dropped and the CANs go in its place, although the
// interrupt ends every other wait. On a simulated line at 300 bits/s, whose transmit buffer drains
// only as the virtual clock moves.
TEST_F(XmodemTest, CancelGetsOutOfAFullBufferAfterAnInterrupt) {
  xmodem::Link::Config config;
  config.port = kPort;
  config.device_index = kDevice;
  config.device = "sim:line";
  config.bit_rate = 300;
  std::string error;
  link_ = xmodem::Link::Open(config, &error);
  ASSERT_TRUE(link_) << error;
  const int32_t room = SpaceInTransmitBuffer(kPort);
  const Bytes block = Data(static_cast<size_t>(room), 1);
  ASSERT_TRUE(link_->Put(block.data(), room));
  // The line took the first byte at once: one more fills the buffer.
  for (int i = 0; i < 4 && SpaceInTransmitBuffer(kPort) > 0; ++i) ASSERT_TRUE(link_->PutByte(0));
  ASSERT_EQ(0, SpaceInTransmitBuffer(kPort));
  xmodem::InterruptAll();
  xmodem::CancelTransfer(*link_);
  xmodem::ClearInterrupt();
  SiroloClockAdvance(60'000'000);  // time for all of it to leave
  Bytes sent(static_cast<size_t>(room) + 64);
  int32_t n = SiroloSimTake(kPort, sent.data(), static_cast<int32_t>(sent.size()), nullptr);
  ASSERT_GE(n, 5);
  sent.resize(static_cast<size_t>(n));
  EXPECT_EQ(Bytes(5, kCan), Bytes(sent.end() - 5, sent.end())) << n << " bytes left";
  EXPECT_LT(static_cast<size_t>(n), block.size()) << "the queued block went out before the cancel";
}


// A sender's cancel waits for the receiver's answer only when dropping what was queued cut a
// block short, and a second interrupt ends that wait: Ctrl-C on a sender that sent nothing, or
// whose blocks all went out, ends it at once, and Ctrl-C again ends the wait. On the virtual
// clock, a simulated line at 300 bits/s whose transmit buffer a block fills.
struct SenderCancelCase {
  const char* name;
  bool cut;                 // a block fills the transmit buffer when the interrupt comes
  int64_t answer_ms;        // the receiver answers the cut block with NAK then; -1 never
  int64_t interrupt_ms;     // a second interrupt then; -1 none
  int cancel_runs;          // runs of five CANs the far end gets
  int64_t min_ms, max_ms;   // how long the cancel takes, on the virtual clock
};

void PrintTo(const SenderCancelCase& row, std::ostream* out) {
  PrintName(row, out);
}

class SenderCancelTest : public XmodemTest,
                         public ::testing::WithParamInterface<SenderCancelCase> {
 protected:
  static void Received(void* context, int32_t, const uint8_t* data, int32_t count) {
    auto* bytes = static_cast<Bytes*>(context);
    bytes->insert(bytes->end(), data, data + count);
  }
  static void Wake(void*, int32_t) { xmodem::InterruptAll(); }
};

TEST_P(SenderCancelTest, WaitsForAnAnswerOnlyToABlockCutShort) {
  const SenderCancelCase& c = GetParam();
  SiroloClockSetVirtual(1);
  xmodem::Link::Config config;
  config.port = kPort;
  config.device_index = kDevice;
  config.device = "sim:line";
  config.bit_rate = 300;
  std::string error;
  link_ = xmodem::Link::Open(config, &error);
  ASSERT_TRUE(link_) << error;
  Bytes sent;
  const SiroloFarEnd far_end = {&Received, nullptr, &Wake};
  ASSERT_EQ(0, SiroloSimSetFarEnd(kPort, &far_end, &sent));
  if (c.cut) {
    const int32_t room = SpaceInTransmitBuffer(kPort);
    const Bytes block = Data(static_cast<size_t>(room), 1);
    ASSERT_TRUE(link_->Put(block.data(), room));
  } else {
    ASSERT_EQ(0, SiroloSimSetInstant(kPort, 1));
    const Bytes block = Data(133, 1);
    ASSERT_TRUE(link_->Put(block.data(), static_cast<int32_t>(block.size())));
    ASSERT_TRUE(link_->AllSent());
  }
  if (c.answer_ms >= 0) {
    ASSERT_EQ(0, SiroloSimSend(kPort, &kNak, 1, c.answer_ms * 1000));
  }
  if (c.interrupt_ms >= 0) {
    ASSERT_EQ(0, SiroloSimWake(kPort, c.interrupt_ms * 1000));
  }
  xmodem::InterruptAll();
  const int64_t start = SiroloClockNow();
  xmodem::CancelTransfer(*link_, true);
  const int64_t took_ms = (SiroloClockNow() - start) / 1000;
  xmodem::ClearInterrupt();
  SiroloClockAdvance(10'000'000);  // time for what is queued to leave
  EXPECT_GE(took_ms, c.min_ms);
  EXPECT_LE(took_ms, c.max_ms);
  int runs = 0;
  for (size_t i = 0; i + 5 <= sent.size(); ++i)
    if (Bytes(sent.begin() + static_cast<long>(i), sent.begin() + static_cast<long>(i) + 5) ==
        Bytes(5, kCan)) {
      ++runs;
      i += 4;
    }
  EXPECT_EQ(c.cancel_runs, runs) << sent.size() << " bytes sent";
  SiroloSimSetFarEnd(kPort, nullptr, nullptr);
  link_.reset();
  SiroloClockSetVirtual(0);
}

INSTANTIATE_TEST_SUITE_P(
    Pieces, SenderCancelTest,
    ::testing::Values(SenderCancelCase{"NothingCutShort", false, -1, -1, 1, 0, 200},
                      SenderCancelCase{"CutBlockAnswered", true, 1000, -1, 2, 1000, 1500},
                      SenderCancelCase{"CutBlockUnanswered", true, -1, -1, 1, 3000, 3500},
                      SenderCancelCase{"SecondInterrupt", true, -1, 500, 1, 500, 700}),
    RowName<SenderCancelCase>);

// What a terminal might act on is written out; printable ASCII and valid UTF-8 are kept, and a
// text made printable stays as it is.
TEST(XmodemPieces, PrintableWritesOutWhatATerminalWouldActOn) {
  struct Case {
    std::string text, shown;
  };
  const Case cases[] = {
      {"plain name.bin", "plain name.bin"},
      {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},
      {"a\r\nb\tc\x7f", "a\\x0d\\x0ab\\x09c\\x7f"},
      {std::string("nul\0in", 6), "nul\\x00in"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"\xc2\x9b" "2J", "\\xc2\\x9b2J"},          // CSI as a C1 control in UTF-8
      {"\xc2\xa0", "\xc2\xa0"},                    // no-break space, the first after C1
      {"\x9b" "2J", "\\x9b2J"},                    // CSI of an 8-bit terminal
      {"\xc0\xaf", "\\xc0\\xaf"},                  // an overlong '/'
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},         // a surrogate
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // beyond U+10FFFF
      {"cut \xe2\x82", "cut \\xe2\\x82"},             // a sequence cut short
      {"\xe9t\xe9", "\\xe9t\\xe9"},                  // Latin-1
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.shown, xmodem::Printable(c.text)) << c.shown;
    EXPECT_EQ(c.shown, xmodem::Printable(c.shown)) << "printable twice";
  }
}

TEST(XmodemPieces, CrcIsCrc16XmodemMadeFromSirosCrc) {
  const char* check = "123456789";
  EXPECT_EQ(0x31C3, xmodem::Crc16Xmodem(reinterpret_cast<const uint8_t*>(check), 9));
  for (size_t n : {0, 1, 2, 128, 1024}) {
    Bytes data = Data(n, n + 7);
    EXPECT_EQ(ReferenceCrc(data.data(), n), xmodem::Crc16Xmodem(data.data(), n)) << n;
  }
}

struct NameCase {
  const char* sent;
  const char* kept;  // null: refused
};

class SafeNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(SafeNameTest, KeepsOnlyASafeBaseName) {
  std::optional<std::string> kept = xmodem::SafeBaseName(GetParam().sent);
  if (GetParam().kept == nullptr) {
    EXPECT_FALSE(kept) << *kept;
  } else {
    ASSERT_TRUE(kept);
    EXPECT_EQ(GetParam().kept, *kept);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Names, SafeNameTest,
    ::testing::Values(NameCase{"plain.bin", "plain.bin"}, NameCase{"../up.bin", "up.bin"},
                      NameCase{"../../etc/passwd", "passwd"}, NameCase{"/abs/name", "name"},
                      NameCase{"dos\\dir\\win.txt", "win.txt"}, NameCase{".hidden", ".hidden"},
                      NameCase{"..", nullptr}, NameCase{".", nullptr}, NameCase{"dir/..", nullptr},
                      NameCase{"dir/", nullptr}, NameCase{"", nullptr},
                      NameCase{"bell\ay", nullptr}, NameCase{"del\x7f", nullptr}));

TEST(XmodemPieces, LongNamesLengthenBlockZeroUntilTheyCannotFit) {
  xmodem::FileHeader header{"name.bin", 1234567, 1234567890, 0100644};
  Bytes block = xmodem::EncodeHeader(header);
  ASSERT_EQ(128u, block.size());
  const char expected[] =
      "name.bin\0"
      "1234567 11145401322 100644";  // time and mode in octal
  EXPECT_EQ(Bytes(expected, expected + sizeof expected), Bytes(block.begin(), block.begin() + 36));
  xmodem::FileHeader back = xmodem::DecodeHeader(block.data(), block.size());
  EXPECT_EQ("name.bin", back.name);
  EXPECT_EQ(1234567u, back.size.value_or(0));
  EXPECT_EQ(1234567890, back.mtime.value_or(0));
  EXPECT_EQ(0100644u, back.mode);

  header.name = std::string(200, 'n');
  EXPECT_EQ(1024u, xmodem::EncodeHeader(header).size());
  header.name = std::string(1100, 'n');
  EXPECT_TRUE(xmodem::EncodeHeader(header).empty());
  EXPECT_EQ(Bytes(128, 0), xmodem::EncodeHeader(xmodem::FileHeader{}));
  // A name alone, as some senders give it: no size, so nothing is cut.
  uint8_t bare[128] = {'x', 0};
  EXPECT_FALSE(xmodem::DecodeHeader(bare, sizeof bare).size);
}

// ---- Against lrzsz -------------------------------------------------------------------------

enum class Way { kSend, kReceive };  // what our side does
enum class Kind { kXmodem, kXmodem1k, kYmodem, kYmodem1k };

// XMODEM moves one file a session; YMODEM moves every size in one batch (which is quicker too:
// rb waits a second for the line to fall quiet before each of its answers at the ends of files).
struct LrzszCase {
  Way way;
  Kind kind;
  std::vector<size_t> sizes;
};

const std::vector<size_t> kSizes = {0, 1, 127, 128, 129, kMiB};

std::string CaseName(const ::testing::TestParamInfo<LrzszCase>& info) {
  static const char* kKinds[] = {"Xmodem", "Xmodem1k", "Ymodem", "Ymodem1k"};
  const LrzszCase& c = info.param;
  bool ymodem = c.kind >= Kind::kYmodem;
  std::string peer =
      c.way == Way::kSend ? (ymodem ? "ToRb" : "ToRx") : (ymodem ? "FromSb" : "FromSx");
  return peer + "_" + kKinds[static_cast<int>(c.kind)] + "_" +
         (ymodem ? std::string("Batch") : std::to_string(c.sizes[0]));
}

void PrintTo(const LrzszCase& c, std::ostream* out) {
  *out << (c.way == Way::kSend ? "send " : "receive ") << static_cast<int>(c.kind) << ", "
       << c.sizes.size() << " file(s)";
}

class LrzszTest : public XmodemTest, public ::testing::WithParamInterface<LrzszCase> {};

TEST_P(LrzszTest, FilesComeThroughIntact) {
  const LrzszCase& c = GetParam();
  bool ymodem = c.kind >= Kind::kYmodem;
  bool one_k = c.kind == Kind::kXmodem1k || c.kind == Kind::kYmodem1k;
  fs::path ours = dir_ / "ours";
  fs::path theirs = dir_ / "theirs";
  fs::create_directories(ours);
  fs::create_directories(theirs);
  std::vector<std::string> names;
  std::vector<Bytes> contents;
  for (size_t size : c.sizes) {
    names.push_back("file-" + std::to_string(size) + ".bin");
    contents.push_back(Data(size, size * 3 + static_cast<size_t>(c.kind)));
    Store((c.way == Way::kSend ? ours : theirs) / names.back(), contents.back());
  }

  std::vector<std::string> argv;
  if (c.way == Way::kSend) {
    argv = ymodem ? std::vector<std::string>{Lrzsz("rb"), "-q"}
                  : std::vector<std::string>{Lrzsz("rx"), "-q", "-c", names[0]};
  } else {
    argv = {Lrzsz(ymodem ? "sb" : "sx"), "-q"};
    if (one_k) argv.push_back("-k");
    argv.insert(argv.end(), names.begin(), names.end());
  }
  ASSERT_FALSE(argv[0].empty());

  ASSERT_NO_FATAL_FAILURE(OpenLink());
  PtyPair far;
  ASSERT_NO_FATAL_FAILURE(far.HoldSlaveRaw());
  Child peer(argv, far.slave(), theirs, dir_ / "peer.log");
  far.CloseSlave();
  Bridge bridge(pty_, far);

  xmodem::SendOptions options{one_k, QuickTiming(), {}};
  std::vector<xmodem::ReceivedFile> files;
  xmodem::Outcome outcome;
  if (c.way == Way::kSend) {
    std::vector<std::string> paths;
    for (const std::string& name : names) paths.push_back((ours / name).string());
    outcome = ymodem ? xmodem::SendYmodem(*link_, paths, options)
                     : xmodem::SendXmodem(*link_, paths[0], options);
  } else {
    outcome = ymodem ? xmodem::ReceiveYmodem(*link_, ours.string(), options.timing, &files)
                     : xmodem::ReceiveXmodem(*link_, (ours / names[0]).string(), options.timing);
  }
  int status = peer.Wait();
  EXPECT_TRUE(outcome.ok()) << outcome.error;
  EXPECT_EQ(0, status) << Text(dir_ / "peer.log");
  RecordProperty("repeats", outcome.repeats);

  for (size_t i = 0; i < names.size(); ++i) {
    fs::path got = (c.way == Way::kSend ? theirs : ours) / names[i];
    ASSERT_TRUE(fs::exists(got)) << names[i] << "\n" << Text(dir_ / "peer.log");
    if (ymodem) {
      EXPECT_TRUE(Slurp(got) == contents[i]) << names[i] << ": got " << fs::file_size(got);
    } else {
      EXPECT_TRUE(SameUpToPadding(contents[i], Slurp(got)));
    }
  }
  if (c.way == Way::kReceive && ymodem) {
    ASSERT_EQ(names.size(), files.size());
    for (size_t i = 0; i < names.size(); ++i) {
      EXPECT_EQ(names[i], files[i].name);
      EXPECT_EQ(c.sizes[i], files[i].bytes);
    }
  }
}

std::vector<LrzszCase> LrzszCases() {
  std::vector<LrzszCase> cases;
  for (Way way : {Way::kSend, Way::kReceive}) {
    for (Kind kind : {Kind::kXmodem, Kind::kXmodem1k})
      for (size_t size : kSizes) cases.push_back({way, kind, {size}});
    for (Kind kind : {Kind::kYmodem, Kind::kYmodem1k}) cases.push_back({way, kind, kSizes});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Lrzsz, LrzszTest, ::testing::ValuesIn(LrzszCases()), CaseName);

// ---- Our receiver against a scripted sender ------------------------------------------------

enum class Damage {
  kNone,
  kLateStart,      // the first request goes unheard
  kFlipData,       // block 2 arrives with a data byte changed
  kFlipCrc,        // ... with its CRC changed
  kBadComplement,  // ... with a number whose complement does not match
  kCutShort,       // ... cut off after 60 bytes
  kNoise,          // line noise before block 2
  kRepeat,         // block 2 comes again after its ACK
  kSkip,           // block 2 never comes: block 3 follows block 1
  kCancel,         // the sender cancels instead of sending block 2
  kVanish,         // the sender falls silent after block 1
};

struct DamageCase {
  const char* name;
  Damage damage;
  const char* answers;  // what the receiver answered, one letter each (see Letter)
  const char* error;    // null: the file arrives
};

void PrintTo(const DamageCase& row, std::ostream* out) {
  PrintName(row, out);
}

class DamagedSenderTest : public XmodemTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DamagedSenderTest, ReceiverRecoversOrStops) {
  const DamageCase& c = GetParam();
  Bytes data = Data(300, 11);  // blocks 1 and 2 full, block 3 partly padding
  ASSERT_NO_FATAL_FAILURE(OpenLink());
  std::string answers;
  std::thread script([&] {
    FarEnd far(pty_.master());
    auto answer = [&](int timeout_ms) {
      int b = far.ReadByte(timeout_ms);
      answers += Letter(b);
      return b;
    };
    if (answer(3000) != 'C') return;
    if (c.damage == Damage::kLateStart && answer(3000) != 'C') return;
    for (uint8_t number = 1; number <= 3; ++number) {
      Bytes frame = Block(number, data, (number - 1) * size_t{128}, 128);
      if (number == 2) {
        Bytes bad = frame;
        switch (c.damage) {
          case Damage::kFlipData:
            bad[3 + 7] ^= 0x20;
            break;
          case Damage::kFlipCrc:
            bad.back() ^= 0x01;
            break;
          case Damage::kBadComplement:
            bad[2] ^= 0x01;
            break;
          case Damage::kCutShort:
            bad.resize(60);
            break;
          case Damage::kNoise:
            far.Write(Bytes{'+', '+', '+', 'A', 'T', '\r', 0x11, 0x13});
            break;
          case Damage::kSkip:
            continue;
          case Damage::kCancel:
            far.Write(Bytes{kCan, kCan});
            return;
          case Damage::kVanish:
            for (int i = 0; i < 4 && answer(2000) != kCan; ++i) {
            }
            return;
          default:
            break;
        }
        if (bad != frame) {
          far.Write(bad);
          if (answer(3000) != kNak) return;
        }
      }
      far.Write(frame);
      if (answer(3000) != kAck) return;
      if (number == 2 && c.damage == Damage::kRepeat) {
        far.Write(frame);
        if (answer(3000) != kAck) return;
      }
    }
    far.Write(kEot);
    answer(3000);
  });

  xmodem::Timing timing = QuickTiming();
  timing.request_ms = 300;
  timing.block_ms = 300;
  timing.quiet_ms = 100;
  timing.tries = 3;
  fs::path out = dir_ / "out.bin";
  xmodem::Outcome outcome = xmodem::ReceiveXmodem(*link_, out.string(), timing);
  script.join();

  EXPECT_EQ(c.answers, answers);
  if (c.error == nullptr) {
    EXPECT_TRUE(outcome.ok()) << outcome.error;
    EXPECT_TRUE(SameUpToPadding(data, Slurp(out)));
    EXPECT_EQ(384u, fs::file_size(out));  // a repeated block is not written twice
  } else {
    EXPECT_NE(std::string::npos, outcome.error.find(c.error)) << outcome.error;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Script, DamagedSenderTest,
    ::testing::Values(DamageCase{"Clean", Damage::kNone, "CAAAA", nullptr},
                      DamageCase{"FirstRequestUnheard", Damage::kLateStart, "CCAAAA", nullptr},
                      DamageCase{"DataByteFlipped", Damage::kFlipData, "CANAAA", nullptr},
                      DamageCase{"CrcFlipped", Damage::kFlipCrc, "CANAAA", nullptr},
                      DamageCase{"ComplementWrong", Damage::kBadComplement, "CANAAA", nullptr},
                      DamageCase{"BlockCutShort", Damage::kCutShort, "CANAAA", nullptr},
                      DamageCase{"NoiseBetweenBlocks", Damage::kNoise, "CAAAA", nullptr},
                      DamageCase{"BlockRepeated", Damage::kRepeat, "CAAAAA", nullptr},
                      DamageCase{"BlockDropped", Damage::kSkip, "CAX", "out of order"},
                      DamageCase{"SenderCancels", Damage::kCancel, "CA", "cancelled by the sender"},
                      DamageCase{"SenderVanishes", Damage::kVanish, "CANNX", "fell silent"}),
    RowName<DamageCase>);

// ---- Our sender against a scripted receiver ------------------------------------------------

enum class Refusal {
  kNone,
  kNakOnce,       // NAK for block 2 the first time
  kSilentOnce,    // no answer to block 2 the first time
  kNoiseThenAck,  // noise before the ACK of block 2
  kCancel,        // CAN CAN for block 2
  kNakAlways,     // NAK for block 1, every time
  kNakFirstEot,   // NAK for the first end of file
  kSilentEot,     // no answer to any end of file
  kHangUpAtEot,   // closes the line on the end of file
  kChecksum,      // asks for the 8-bit checksum
  kAsksTwice,     // two requests before the first block
  kOneK,          // 1024-byte blocks requested of our side
};

struct RefusalCase {
  const char* name;
  Refusal refusal;
  const char* seen;   // blocks the receiver saw: number, k for a 1024-byte one, E end of file
  const char* error;  // null: success
  bool note;          // success with a note (an end of file never acknowledged)
};

void PrintTo(const RefusalCase& row, std::ostream* out) {
  PrintName(row, out);
}

class RefusingReceiverTest : public XmodemTest,
                             public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusingReceiverTest, SenderRetriesOrStops) {
  const RefusalCase& c = GetParam();
  Bytes data = Data(c.refusal == Refusal::kOneK ? 1124 : 300, 5);
  fs::path in = dir_ / "in.bin";
  Store(in, data);
  ASSERT_NO_FATAL_FAILURE(OpenLink());
  std::string seen;
  Bytes taken;
  std::thread script([&] {
    FarEnd far(pty_.master());
    bool crc = c.refusal != Refusal::kChecksum;
    far.Write(c.refusal == Refusal::kAsksTwice ? Bytes{'C', 'C'}
                                               : Bytes{crc ? uint8_t{'C'} : kNak});
    int block2 = 0, eots = 0;
    uint8_t next = 1;
    for (int frames = 0; frames < 20; ++frames) {
      int head = far.ReadByte(3000);
      if (head == kEot) {
        seen += "E";
        ++eots;
        if (c.refusal == Refusal::kHangUpAtEot) {
          pty_.CloseMaster();
          return;
        }
        if (c.refusal == Refusal::kSilentEot) {
          if (eots == 3) return;
          continue;
        }
        far.Write(c.refusal == Refusal::kNakFirstEot && eots == 1 ? kNak : kAck);
        if (c.refusal != Refusal::kNakFirstEot || eots == 2) return;
        continue;
      }
      if (head == kCan) {
        seen += "X";
        far.Drain(100);
        return;
      }
      if (head != kSoh && head != kStx) return;
      size_t size = head == kStx ? 1024 : 128;
      Bytes body = far.Read(2 + size + (crc ? 2 : 1), 3000);
      if (body.size() != 2 + size + (crc ? 2 : 1)) return;
      uint8_t number = body[0];
      seen += std::to_string(number) + (size == 1024 ? "k" : "");
      bool intact = static_cast<uint8_t>(body[0] ^ body[1]) == 0xFF;
      if (crc) {
        intact = intact &&
                 ReferenceCrc(body.data() + 2, size) == ((body[size + 2] << 8) | body[size + 3]);
      } else {
        uint8_t sum = 0;
        for (size_t i = 0; i < size; ++i) sum = static_cast<uint8_t>(sum + body[2 + i]);
        intact = intact && sum == body[size + 2];
      }
      if (!intact) {
        far.Write(kNak);
        continue;
      }
      if (number == 2 && block2++ == 0) {
        if (c.refusal == Refusal::kNakOnce) {
          far.Write(kNak);
          continue;
        }
        if (c.refusal == Refusal::kSilentOnce) continue;
        if (c.refusal == Refusal::kNoiseThenAck) far.Write(Bytes{'z', 'z', kSoh, 'C'});
        if (c.refusal == Refusal::kCancel) {
          far.Write(Bytes{kCan, kCan});
          return;
        }
      }
      if (c.refusal == Refusal::kNakAlways) {
        far.Write(kNak);
        continue;
      }
      if (number == next) {
        taken.insert(taken.end(), body.begin() + 2, body.begin() + 2 + static_cast<long>(size));
        ++next;
      }
      far.Write(kAck);
    }
  });

  xmodem::SendOptions options{c.refusal == Refusal::kOneK, QuickTiming(), {}};
  options.timing.reply_ms = 300;
  options.timing.eot_reply_ms = 300;
  options.timing.tries = 4;
  // Long enough that only the hang-up, not the end of the retries, can end the wait in time.
  if (c.refusal == Refusal::kHangUpAtEot) options.timing.eot_reply_ms = 5000;
  Clock::time_point start = Clock::now();
  xmodem::Outcome outcome = xmodem::SendXmodem(*link_, in.string(), options);
  auto took = Clock::now() - start;
  script.join();

  EXPECT_EQ(c.seen, seen);
  if (c.error == nullptr) {
    EXPECT_TRUE(outcome.ok()) << outcome.error;
    EXPECT_EQ(c.note, !outcome.notes.empty());
    EXPECT_TRUE(SameUpToPadding(data, taken));
  } else {
    EXPECT_NE(std::string::npos, outcome.error.find(c.error)) << outcome.error;
  }
  // A far end that hangs up ends the wait for its answer at once, not after the retries.
  if (c.refusal == Refusal::kHangUpAtEot) {
    EXPECT_LT(took, milliseconds(2500));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Script, RefusingReceiverTest,
    ::testing::Values(
        RefusalCase{"Clean", Refusal::kNone, "123E", nullptr, false},
        RefusalCase{"NakOnce", Refusal::kNakOnce, "1223E", nullptr, false},
        RefusalCase{"SilentOnce", Refusal::kSilentOnce, "1223E", nullptr, false},
        RefusalCase{"NoiseBeforeAck", Refusal::kNoiseThenAck, "123E", nullptr, false},
        RefusalCase{"ReceiverCancels", Refusal::kCancel, "12", "cancelled by the receiver", false},
        RefusalCase{"NakForever", Refusal::kNakAlways, "1111X", "not acknowledged after 4", false},
        RefusalCase{"EotRefusedOnce", Refusal::kNakFirstEot, "123EE", nullptr, false},
        RefusalCase{"EotNeverAnswered", Refusal::kSilentEot, "123EEE", nullptr, true},
        RefusalCase{"HangUpAtEot", Refusal::kHangUpAtEot, "123E", nullptr, true},
        RefusalCase{"Checksum", Refusal::kChecksum, "123E", nullptr, false},
        RefusalCase{"AsksTwice", Refusal::kAsksTwice, "123E", nullptr, false},
        RefusalCase{"OneK", Refusal::kOneK, "1k2E", nullptr, false}),
    RowName<RefusalCase>);

// ---- YMODEM names against a scripted sender ------------------------------------------------

struct HeaderCase {
  const char* name;
  std::string sent;  // the name in block 0 ({dir} stands for the test's directory)
  const char* kept;  // null: the file is refused
  bool twice;        // block 0 comes again, as after a lost ACK
  bool symlink;      // the directory holds a symbolic link of that name
};

void PrintTo(const HeaderCase& row, std::ostream* out) {
  PrintName(row, out);
}

class HeaderTest : public XmodemTest, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(HeaderTest, FileLandsUnderItsSafeNameOrIsRefused) {
  const HeaderCase& c = GetParam();
  fs::path in = dir_ / "in";
  fs::create_directories(in);
  std::string sent = c.sent;
  if (size_t at = sent.find("{dir}"); at != std::string::npos) sent.replace(at, 5, dir_.string());
  Store(dir_ / "target.bin", Bytes{'k', 'e', 'e', 'p'});
  if (c.symlink) fs::create_symlink(dir_ / "target.bin", in / c.kept);
  ASSERT_NO_FATAL_FAILURE(OpenLink());

  const Bytes hello = {'h', 'e', 'l', 'l', 'o'};
  const int64_t mtime = 1234567890;
  std::string answers;
  std::thread script([&] {
    FarEnd far(pty_.master());
    auto answer = [&](int timeout_ms) {
      int b = far.ReadByte(timeout_ms);
      answers += Letter(b);
      return b;
    };
    if (answer(3000) != 'C') return;
    Bytes header(sent.begin(), sent.end());
    header.push_back(0);
    std::string info = "5 " + (std::stringstream() << std::oct << mtime).str() + " 100644";
    header.insert(header.end(), info.begin(), info.end());
    for (int round = 0; round < (c.twice ? 2 : 1); ++round) {
      far.Write(Block(0, header, 0, 128, 0));
      if (answer(3000) != kAck || answer(3000) != 'C') return;
    }
    far.Write(Block(1, hello, 0, 128));
    if (answer(3000) != kAck) return;
    far.Write(kEot);
    if (answer(3000) != kAck || answer(3000) != 'C') return;
    far.Write(Block(0, Bytes{}, 0, 128, 0));
    answer(3000);
  });
  std::vector<xmodem::ReceivedFile> files;
  xmodem::Timing timing = QuickTiming();
  timing.request_ms = 300;
  timing.requests = 5;
  timing.block_ms = 1000;
  timing.quiet_ms = 100;
  xmodem::Outcome outcome = xmodem::ReceiveYmodem(*link_, in.string(), timing, &files);
  script.join();

  EXPECT_EQ(Bytes({'k', 'e', 'e', 'p'}), Slurp(dir_ / "target.bin"));
  if (c.kept == nullptr || c.symlink) {
    EXPECT_EQ("CX", answers);
    EXPECT_FALSE(outcome.ok());
    EXPECT_TRUE(files.empty());
    size_t entries = static_cast<size_t>(std::distance(fs::directory_iterator(in), {}));
    EXPECT_EQ(c.symlink ? 1u : 0u, entries);
    return;
  }
  EXPECT_EQ(c.twice ? "CACACAACA" : "CACAACA", answers);
  EXPECT_TRUE(outcome.ok()) << outcome.error;
  EXPECT_EQ(sent != c.kept, !outcome.notes.empty());
  ASSERT_EQ(1u, files.size());
  EXPECT_EQ(c.kept, files[0].name);
  EXPECT_EQ(hello, Slurp(in / c.kept));  // cut to the size sent, not the block
  struct stat st {};
  ASSERT_EQ(0, stat((in / c.kept).c_str(), &st));
  EXPECT_EQ(mtime, st.st_mtime);
  // Only the one file, in the directory it was meant for.
  EXPECT_EQ(1, std::distance(fs::directory_iterator(in), {}));
  EXPECT_EQ(2, std::distance(fs::directory_iterator(dir_), {}));  // in and target.bin
}

INSTANTIATE_TEST_SUITE_P(
    Script, HeaderTest,
    ::testing::Values(HeaderCase{"Plain", "plain.bin", "plain.bin", false, false},
                      HeaderCase{"HeaderRepeated", "again.bin", "again.bin", true, false},
                      HeaderCase{"ParentDirectory", "../up.bin", "up.bin", false, false},
                      HeaderCase{"AbsolutePath", "{dir}/abs.bin", "abs.bin", false, false},
                      HeaderCase{"DotDot", "..", nullptr, false, false},
                      HeaderCase{"EndsInDotDot", "sub/..", nullptr, false, false},
                      HeaderCase{"ControlCharacter", "a\x1b[2Jb", nullptr, false, false},
                      HeaderCase{"SymbolicLink", "link.bin", "link.bin", false, true}),
    RowName<HeaderCase>);

// ---- The programs --------------------------------------------------------------------------

struct ProgramCase {
  const char* name;
  const char* program;              // xmodem-send or xmodem-recv
  std::vector<std::string> ours;    // its arguments: {dev} the device, {files} the files, {dir}
  std::vector<std::string> theirs;  // the lrzsz command, empty for none; {files} as above
  std::vector<size_t> sizes;        // the files moved, from the sender's directory
  bool ymodem;                      // the files arrive byte for byte, under their names
  int status;                       // our program's exit status
  const char* reason;               // in the one line on stderr of a failure
};

void PrintTo(const ProgramCase& row, std::ostream* out) {
  PrintName(row, out);
}

// A program of this build: examples/ beside this test's own directory, or the siro tool, whose
// send and recv are the same programs.
fs::path Program(const char* name) {
  std::error_code error;
  fs::path build = fs::read_symlink("/proc/self/exe", error).parent_path().parent_path();
  if (std::string(name) == "siro") return build / "tools" / "siro" / "siro";
  return build / "examples" / name;
}

class ProgramTest : public XmodemTest, public ::testing::WithParamInterface<ProgramCase> {};

TEST_P(ProgramTest, RunsToItsExitStatus) {
  const ProgramCase& c = GetParam();
  fs::path program = Program(c.program);
  if (access(program.c_str(), X_OK) != 0)
    GTEST_SKIP() << program << " is not built in this configuration";
  bool we_send = std::string(c.program) == "xmodem-send" ||
                 (std::string(c.program) == "siro" && c.ours.front() == "send");
  fs::path ours = dir_ / "ours";
  fs::path theirs = dir_ / "theirs";
  fs::create_directories(ours);
  fs::create_directories(theirs);
  std::vector<std::string> names;
  std::vector<Bytes> contents;
  for (size_t size : c.sizes) {
    names.push_back("p-" + std::to_string(size) + ".bin");
    contents.push_back(Data(size, size + 99));
    Store((we_send ? ours : theirs) / names.back(), contents.back());
  }
  auto expand = [&](const std::vector<std::string>& pattern, const fs::path& home) {
    std::vector<std::string> argv;
    for (const std::string& arg : pattern) {
      if (arg == "{files}") {
        for (const std::string& name : names) argv.push_back((home / name).string());
      } else if (arg == "{dev}") {
        argv.push_back(pty_.slave_path());
      } else if (arg == "{dir}") {
        argv.push_back(ours.string());
      } else {
        argv.push_back(arg);
      }
    }
    return argv;
  };

  ASSERT_NO_FATAL_FAILURE(pty_.HoldSlaveRaw());
  std::unique_ptr<Child> peer;
  std::unique_ptr<Bridge> bridge;
  PtyPair far;
  if (!c.theirs.empty()) {
    std::vector<std::string> argv = expand(c.theirs, theirs);
    argv[0] = Lrzsz(argv[0]);
    ASSERT_FALSE(argv[0].empty());
    ASSERT_NO_FATAL_FAILURE(far.HoldSlaveRaw());
    peer = std::make_unique<Child>(argv, far.slave(), theirs, dir_ / "peer.log");
    far.CloseSlave();
    bridge = std::make_unique<Bridge>(pty_, far);
  }
  std::vector<std::string> argv = expand(c.ours, ours);
  argv.insert(argv.begin(), program.string());
  Child us(argv, -1, ours, dir_ / "ours.log");
  int status = us.Wait();
  std::string log = Text(dir_ / "ours.log");
  EXPECT_EQ(c.status, status) << log;
  if (peer) {
    int peer_status = peer->Wait();
    if (c.status == 0) {
      EXPECT_EQ(0, peer_status) << Text(dir_ / "peer.log");
    }
  }
  if (c.status != 0) {
    // The reason on a line of its own: the last one, or the first before the usage.
    ASSERT_FALSE(log.empty());
    std::string reason = c.status == 2 ? log.substr(0, log.find('\n')) : LastLine(log);
    EXPECT_NE(std::string::npos, reason.find(c.reason)) << log;
    EXPECT_EQ(0u, reason.rfind(c.program, 0)) << log;
    return;
  }
  for (size_t i = 0; i < names.size(); ++i) {
    fs::path got = (we_send ? theirs : ours) / names[i];
    if (!c.ymodem && !we_send) got = ours / "received.bin";
    ASSERT_TRUE(fs::exists(got)) << names[i] << "\n" << log;
    if (c.ymodem) {
      EXPECT_TRUE(Slurp(got) == contents[i]) << names[i] << ": got " << fs::file_size(got);
    } else {
      EXPECT_TRUE(SameUpToPadding(contents[i], Slurp(got)));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Run, ProgramTest,
    ::testing::Values(ProgramCase{"YmodemBatchToRb",
                                  "xmodem-send",
                                  {"--ymodem", "--1k", "--device", "{dev}", "{files}"},
                                  {"rb", "-q"},
                                  {kMiB, 129},
                                  true,
                                  0,
                                  nullptr},
                      ProgramCase{"YmodemBatchFromSb",
                                  "xmodem-recv",
                                  {"--ymodem", "--device", "{dev}", "--dir", "{dir}"},
                                  {"sb", "-q", "-k", "{files}"},
                                  {kMiB, 0, 1},
                                  true,
                                  0,
                                  nullptr},
                      ProgramCase{"XmodemToRx",
                                  "xmodem-send",
                                  {"--device", "{dev}", "{files}"},
                                  {"rx", "-q", "-c", "p-1000.bin"},
                                  {1000},
                                  false,
                                  0,
                                  nullptr},
                      ProgramCase{"Xmodem1kFromSx",
                                  "xmodem-recv",
                                  {"--device", "{dev}", "received.bin"},
                                  {"sx", "-q", "-k", "{files}"},
                                  {5000},
                                  false,
                                  0,
                                  nullptr},
                      ProgramCase{"XmodemReceiverMeetsYmodemSender",
                                  "xmodem-recv",
                                  {"--device", "{dev}", "received.bin"},
                                  {"sb", "-q", "{files}"},
                                  {10},
                                  false,
                                  1,
                                  "block 0 where block 1 was due"},
                      ProgramCase{"MissingFile",
                                  "xmodem-send",
                                  {"--device", "{dev}", "nosuch.bin"},
                                  {},
                                  {},
                                  false,
                                  1,
                                  "nosuch.bin: No such file or directory"},
                      ProgramCase{"NoSuchDevice",
                                  "xmodem-recv",
                                  {"--device", "/nonexistent/tty", "out.bin"},
                                  {},
                                  {},
                                  false,
                                  3,
                                  "/nonexistent/tty: No such file or directory"},
                      ProgramCase{"NoFileGiven",
                                  "xmodem-send",
                                  {"--device", "{dev}"},
                                  {},
                                  {},
                                  false,
                                  2,
                                  "no file to send"},
                      ProgramCase{"XmodemTakesOneFile",
                                  "xmodem-send",
                                  {"--device", "{dev}", "a", "b"},
                                  {},
                                  {},
                                  false,
                                  2,
                                  "XMODEM sends one file"},
                      ProgramCase{"SiroSendsYmodemToRb",
                                  "siro",
                                  {"send", "--ymodem", "--1k", "{dev}", "{files}"},
                                  {"rb", "-q"},
                                  {20000, 5},
                                  true,
                                  0,
                                  nullptr},
                      ProgramCase{"SiroReceivesXmodemFromSx",
                                  "siro",
                                  {"recv", "{dev}", "received.bin"},
                                  {"sx", "-q", "-k", "{files}"},
                                  {3000},
                                  false,
                                  0,
                                  nullptr},
                      ProgramCase{"SendHelp", "xmodem-send", {"--help"}, {}, {}, false, 0, nullptr},
                      ProgramCase{"ReceiveHelp", "xmodem-recv", {"-h"}, {}, {}, false, 0, nullptr},
                      ProgramCase{"UnknownOption",
                                  "xmodem-recv",
                                  {"--bogus", "--device", "{dev}", "x.bin"},
                                  {},
                                  {},
                                  false,
                                  2,
                                  "unknown option --bogus"},
                      ProgramCase{"NameForYmodem",
                                  "xmodem-recv",
                                  {"--ymodem", "--device", "{dev}", "x.bin"},
                                  {},
                                  {},
                                  false,
                                  2,
                                  "give --dir"}),
    RowName<ProgramCase>);

// With stderr on a terminal the sender says it waits for the receiver, then redraws a progress
// line in place (bytes of the size, rate, time left) and ends with the file's outcome.
TEST_F(XmodemTest, ProgramShowsProgressOnATerminal) {
  fs::path program = Program("xmodem-send");
  if (access(program.c_str(), X_OK) != 0)
    GTEST_SKIP() << program << " is not built in this configuration";
  const std::string rb = Lrzsz("rb");
  ASSERT_FALSE(rb.empty());
  fs::path theirs = dir_ / "theirs";
  fs::create_directories(theirs);
  const Bytes data = Data(256 * 1024, 5);
  Store(dir_ / "big.bin", data);

  ASSERT_NO_FATAL_FAILURE(pty_.HoldSlaveRaw());
  PtyPair far;
  ASSERT_NO_FATAL_FAILURE(far.HoldSlaveRaw());
  Child peer({rb, "-q"}, far.slave(), theirs, dir_ / "peer.log");
  far.CloseSlave();
  Bridge bridge(pty_, far);
  PtyPair terminal;  // the program's stderr
  std::string shown;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      pollfd p{terminal.master(), POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char chunk[512];
      ssize_t n = read(terminal.master(), chunk, sizeof chunk);
      if (n > 0) shown.append(chunk, static_cast<size_t>(n));
    }
  });
  Child us({program.string(), "--ymodem", "--1k", "--device", pty_.slave_path(),
            (dir_ / "big.bin").string()},
           -1, dir_, terminal.slave_path());
  int status = us.Wait();
  EXPECT_EQ(0, peer.Wait());
  done.store(true);
  reader.join();
  EXPECT_EQ(0, status) << shown;
  EXPECT_TRUE(Slurp(theirs / "big.bin") == data);

  EXPECT_EQ(0u, shown.find("xmodem-send: waiting for the receiver (up to 60 s)\r\n")) << shown;
  EXPECT_NE(std::string::npos, shown.find("\rbig.bin  ")) << "no progress line: " << shown;
  EXPECT_NE(std::string::npos, shown.find(" of 256.0 KiB")) << shown;
  EXPECT_NE(std::string::npos, shown.find("KiB/s")) << shown;
  EXPECT_NE(std::string::npos, shown.find(" left")) << shown;
  EXPECT_NE(std::string::npos, shown.find("xmodem-send: sent big.bin: 262144 bytes in ")) << shown;
}

// A hostile sender's names reach the screen printable, through lrzsz's sb: a refused name
// that would set the terminal's title, and a path with a colour sequence whose file is kept
// under its base name, with a note.
struct HostileNameCase {
  const char* name;
  std::string folder;  // made in the sender's directory, the file inside it
  std::string file;
  bool full_path;      // sb -f: the path sent whole
  int status;
  std::string said;    // on stderr ({dir} the sender's directory)
};

void PrintTo(const HostileNameCase& row, std::ostream* out) {
  PrintName(row, out);
}

class HostileNameTest : public XmodemTest,
                        public ::testing::WithParamInterface<HostileNameCase> {};

TEST_P(HostileNameTest, NamesFromTheSenderArePrintedPrintable) {
  const HostileNameCase& c = GetParam();
  fs::path program = Program("siro");
  if (access(program.c_str(), X_OK) != 0)
    GTEST_SKIP() << program << " is not built in this configuration";
  const std::string sb = Lrzsz("sb");
  ASSERT_FALSE(sb.empty());
  fs::path theirs = dir_ / "theirs";
  fs::path ours = dir_ / "ours";
  fs::create_directories(theirs / c.folder);
  fs::create_directories(ours);
  const fs::path sent = c.folder.empty() ? fs::path(c.file) : fs::path(c.folder) / c.file;
  Store(theirs / sent, Bytes{'x'});

  ASSERT_NO_FATAL_FAILURE(pty_.HoldSlaveRaw());
  PtyPair far;
  ASSERT_NO_FATAL_FAILURE(far.HoldSlaveRaw());
  std::vector<std::string> peer_argv = {sb, "-q"};
  if (c.full_path) peer_argv.push_back("-f");
  peer_argv.push_back(c.full_path ? (theirs / sent).string() : sent.string());
  Child peer(peer_argv, far.slave(), theirs, dir_ / "peer.log");
  far.CloseSlave();
  Bridge bridge(pty_, far);
  Child us({program.string(), "recv", "--ymodem", pty_.slave_path(), "--dir", ours.string()}, -1,
           ours, dir_ / "ours.log");
  EXPECT_EQ(c.status, us.Wait());
  peer.Wait();
  std::string log = Text(dir_ / "ours.log");
  std::string said = c.said;
  if (size_t at = said.find("{dir}"); at != std::string::npos) said.replace(at, 5, theirs.string());
  EXPECT_NE(std::string::npos, log.find(said)) << log;
  EXPECT_TRUE(std::none_of(log.begin(), log.end(), [](char ch) {
    return static_cast<unsigned char>(ch) < 0x20 && ch != '\n';
  })) << "a control character reached the screen: " << log;
}

INSTANTIATE_TEST_SUITE_P(
    Lrzsz, HostileNameTest,
    ::testing::Values(
        HostileNameCase{"TitleInARefusedName", "", "e\x1b]0;PWNED\x07z", false, 1,
                        "siro recv: refused the file name \"e\\x1b]0;PWNED\\x07z\"\n"},
        HostileNameCase{"ColourInAPath", "d\x1b[31mRED", "ok.txt", true, 0,
                        "siro recv: note: \"{dir}/d\\x1b[31mRED/ok.txt\" stored as \"ok.txt\"\n"}),
    RowName<HostileNameCase>);

// A receiver whose sender never starts says that it waits, and for how long, then gives up.
TEST_F(XmodemTest, ProgramSaysItWaitsForTheSender) {
  fs::path program = Program("xmodem-recv");
  if (access(program.c_str(), X_OK) != 0)
    GTEST_SKIP() << program << " is not built in this configuration";
  ASSERT_NO_FATAL_FAILURE(pty_.HoldSlaveRaw());
  Child us(
      {program.string(), "--wait", "1", "--device", pty_.slave_path(), (dir_ / "out.bin").string()},
      -1, dir_, dir_ / "ours.log");
  FarEnd far(pty_.master());
  EXPECT_EQ('C', far.ReadByte(10000));
  EXPECT_EQ(1, us.Wait());
  std::string log = Text(dir_ / "ours.log");
  EXPECT_EQ(0u, log.find("xmodem-recv: waiting for the sender (up to 1 s)\n")) << log;
  EXPECT_EQ("xmodem-recv: no answer to 1 request", LastLine(log)) << log;
}

// A signal ends a transfer under way: the far end is told with CAN, the port is closed (its
// settings put back) and the program fails with the reason.
TEST_F(XmodemTest, ProgramCancelsWhenInterrupted) {
  fs::path program = Program("xmodem-recv");
  if (access(program.c_str(), X_OK) != 0)
    GTEST_SKIP() << program << " is not built in this configuration";
  ASSERT_NO_FATAL_FAILURE(pty_.HoldSlaveRaw());
  termios before{};
  ASSERT_EQ(0, tcgetattr(pty_.slave(), &before));
  Child us({program.string(), "--device", pty_.slave_path(), (dir_ / "out.bin").string()}, -1, dir_,
           dir_ / "ours.log");
  FarEnd far(pty_.master());
  ASSERT_EQ('C', far.ReadByte(10000)) << "no request from the receiver";
  us.Signal(SIGTERM);
  bool cancelled = false;
  for (int i = 0; i < 64 && !cancelled; ++i) {
    int b = far.ReadByte(2000);
    if (b < 0) break;
    cancelled = b == kCan;
  }
  EXPECT_TRUE(cancelled) << "no CAN from the interrupted receiver";
  EXPECT_EQ(1, us.Wait());
  EXPECT_EQ("xmodem-recv: interrupted", LastLine(Text(dir_ / "ours.log")));
  termios now{};
  ASSERT_EQ(0, tcgetattr(pty_.slave(), &now));
  EXPECT_EQ(before.c_iflag, now.c_iflag);
  EXPECT_EQ(before.c_lflag, now.c_lflag);
}

}  // namespace

namespace {

// ---- The programs in the field: existing files, interrupts, full disks ----------------------

// What the directory holds, by name, sorted.
std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The device is the test's again as it was: nobody holds it exclusive or locked, and its
// settings are those it had before the program opened it.
void ExpectPutBack(const PtyPair& pty, const termios& before) {
  int exclusive = -1;
  ASSERT_EQ(0, ioctl(pty.slave(), TIOCGEXCL, &exclusive));
  EXPECT_EQ(0, exclusive) << "the device was left exclusive";
  int fd = open(pty.slave_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  EXPECT_EQ(0, flock(fd, LOCK_EX | LOCK_NB)) << "the device was left locked";
  close(fd);
  termios now{};
  ASSERT_EQ(0, tcgetattr(pty.slave(), &now));
  EXPECT_EQ(before.c_iflag, now.c_iflag);
  EXPECT_EQ(before.c_oflag, now.c_oflag);
  EXPECT_EQ(before.c_lflag, now.c_lflag);
}

// The programs against lrzsz on a pty of their own, bridged to ours, as in ProgramTest.
class FieldTest : public XmodemTest {
 protected:
  void SetUp() override {
    XmodemTest::SetUp();
    ours_ = dir_ / "ours";
    theirs_ = dir_ / "theirs";
    fs::create_directories(ours_);
    fs::create_directories(theirs_);
    ASSERT_NO_FATAL_FAILURE(pty_.HoldSlaveRaw());
    ASSERT_EQ(0, tcgetattr(pty_.slave(), &before_));
  }
  void TearDown() override {
    peer_.reset();
    bridge_.reset();
    XmodemTest::TearDown();
  }
  // lrzsz's argv[0] (a name) with its arguments, run in theirs_.
  void StartPeer(std::vector<std::string> argv) {
    argv[0] = Lrzsz(argv[0]);
    ASSERT_FALSE(argv[0].empty());
    ASSERT_NO_FATAL_FAILURE(far_.HoldSlaveRaw());
    peer_ = std::make_unique<Child>(argv, far_.slave(), theirs_, dir_ / "peer.log");
    far_.CloseSlave();
    bridge_ = std::make_unique<Bridge>(pty_, far_, false);
  }
  // siro with args ({dev} is our device) in ours_.
  std::unique_ptr<Child> StartSiro(std::vector<std::string> args, rlim_t file_limit = 0) {
    for (std::string& arg : args)
      if (arg == "{dev}") arg = pty_.slave_path();
    args.insert(args.begin(), Program("siro").string());
    return std::make_unique<Child>(args, -1, ours_, dir_ / "ours.log", file_limit);
  }
  // Waits until some file in dir has more than bytes: true when one came in time.
  static bool Grows(const fs::path& dir, uintmax_t bytes) {
    const Clock::time_point deadline = Clock::now() + milliseconds(30000);
    while (Clock::now() < deadline) {
      std::error_code error;
      for (const fs::directory_entry& entry : fs::directory_iterator(dir, error))
        if (entry.is_regular_file(error) && entry.file_size(error) > bytes) return true;
      poll(nullptr, 0, 5);
    }
    return false;
  }
  bool Built() const { return access(Program("siro").c_str(), X_OK) == 0; }

  fs::path ours_;
  fs::path theirs_;
  termios before_{};
  PtyPair far_;
  std::unique_ptr<Child> peer_;
  std::unique_ptr<Bridge> bridge_;
};

// What becomes of a file that is there already, or of one that the transfer was to make.
struct ExistingCase {
  const char* name;
  bool exists;      // keep.txt holds "precious data" at the start
  bool overwrite;   // --overwrite given
  bool sender;      // sx sends a file
  int status;
  const char* said;                // in the last line, for a failure
  std::vector<std::string> after;  // what ours holds at the end
  bool replaced;                   // keep.txt holds what was sent
};

void PrintTo(const ExistingCase& row, std::ostream* out) {
  PrintName(row, out);
}

class ExistingFileTest : public FieldTest, public ::testing::WithParamInterface<ExistingCase> {};

TEST_P(ExistingFileTest, ReceivingNeverDestroysWhatWasThere) {
  const ExistingCase& c = GetParam();
  if (!Built()) GTEST_SKIP() << "siro is not built in this configuration";
  const std::string precious = "precious data\n";
  // An unusual mode, which a file that replaces it keeps.
  const fs::perms mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read;
  if (c.exists) {
    Store(ours_ / "keep.txt", Bytes(precious.begin(), precious.end()));
    fs::permissions(ours_ / "keep.txt", mode);
  }
  const Bytes sent = Data(3000, 7);
  Store(theirs_ / "sent.bin", sent);
  if (c.sender) {
    ASSERT_NO_FATAL_FAILURE(StartPeer({"sx", "-q", "-k", "sent.bin"}));
  }
  std::vector<std::string> args = {"recv", "--wait", "1", "{dev}", "keep.txt"};
  if (c.overwrite) args.insert(args.begin() + 1, "--overwrite");
  std::unique_ptr<Child> us = StartSiro(args);
  EXPECT_EQ(c.status, us->Wait());
  const std::string log = Text(dir_ / "ours.log");
  if (c.said != nullptr) {
    EXPECT_NE(std::string::npos, LastLine(log).find(c.said)) << log;
  }
  EXPECT_EQ(c.after, Entries(ours_));
  if (c.replaced) {
    EXPECT_TRUE(SameUpToPadding(sent, Slurp(ours_ / "keep.txt")));
  } else if (c.exists) {
    EXPECT_EQ(precious, Text(ours_ / "keep.txt"));
  }
  if (c.exists) {
    EXPECT_EQ(mode, fs::status(ours_ / "keep.txt").permissions() & fs::perms::all);
  }
  if (peer_) peer_->Wait();
  ExpectPutBack(pty_, before_);
}

INSTANTIATE_TEST_SUITE_P(
    Field, ExistingFileTest,
    ::testing::Values(
        ExistingCase{"RefusedWithoutOverwrite", true, false, false, 1,
                     "keep.txt: exists; --overwrite replaces it", {"keep.txt"}, false},
        ExistingCase{"KeptWhenNoSenderCame", true, true, false, 1, "no answer to 1 request",
                     {"keep.txt"}, false},
        ExistingCase{"ReplacedOnceComplete", true, true, true, 0, nullptr, {"keep.txt"}, true},
        ExistingCase{"NoPartialFileLeft", false, false, false, 1, "no answer to 1 request", {},
                     false},
        ExistingCase{"NewFileReceived", false, false, true, 0, nullptr, {"keep.txt"}, true}),
    RowName<ExistingCase>);

// A FILE that cannot be written is refused before the device is opened: the sender, which
// would otherwise send the whole file for nothing, is never asked to start.
struct TargetCase {
  const char* name;
  std::string target;  // FILE, in ours; "tdir" is a directory there, "link.txt" a symbolic link
  bool overwrite;
  const char* said;
};

void PrintTo(const TargetCase& row, std::ostream* out) {
  PrintName(row, out);
}

class TargetTest : public FieldTest, public ::testing::WithParamInterface<TargetCase> {};

TEST_P(TargetTest, WhatCannotBeWrittenIsRefusedFirst) {
  const TargetCase& c = GetParam();
  if (!Built()) GTEST_SKIP() << "siro is not built in this configuration";
  fs::create_directories(ours_ / "tdir");
  Store(ours_ / "keep.txt", Bytes{'k', 'e', 'p', 't'});
  fs::create_symlink("keep.txt", ours_ / "link.txt");
  Store(theirs_ / "sent.bin", Data(3000, 7));
  ASSERT_NO_FATAL_FAILURE(StartPeer({"sx", "-q", "-k", "sent.bin"}));
  std::vector<std::string> args = {"recv", "{dev}", c.target};
  if (c.overwrite) args.insert(args.begin() + 1, "--overwrite");
  std::unique_ptr<Child> us = StartSiro(args);
  EXPECT_EQ(1, us->Wait());
  const std::string log = Text(dir_ / "ours.log");
  EXPECT_EQ(std::string("siro recv: ") + c.said, LastLine(log)) << log;
  EXPECT_EQ(std::string::npos, log.find("waiting")) << "the device was opened: " << log;
  EXPECT_EQ((std::vector<std::string>{"keep.txt", "link.txt", "tdir"}), Entries(ours_));
  EXPECT_TRUE(fs::is_empty(ours_ / "tdir"));
  EXPECT_EQ("kept", Text(ours_ / "keep.txt"));
  ExpectPutBack(pty_, before_);
}

INSTANTIATE_TEST_SUITE_P(
    Field, TargetTest,
    ::testing::Values(
        TargetCase{"DirectorysSlash", "tdir/", true,
                   "tdir/: names a directory; name the file to write"},
        TargetCase{"Dot", ".", false, ".: names a directory; name the file to write"},
        TargetCase{"DotDot", "tdir/..", true,
                   "tdir/..: names a directory; name the file to write"},
        TargetCase{"Directory", "tdir", false, "tdir: a directory; name the file to write"},
        TargetCase{"DirectoryOverwritten", "tdir", true,
                   "tdir: a directory; name the file to write"},
        TargetCase{"SymbolicLink", "link.txt", true,
                   "link.txt: a symbolic link, which is not written through"},
        TargetCase{"ExistingFile", "keep.txt", false,
                   "keep.txt: exists; --overwrite replaces it once a transfer is complete"}),
    RowName<TargetCase>);

// A signal in the middle of a transfer ends it on both sides: the far end (lrzsz) is told and
// ends of itself within seconds, far inside its own patience (ten tries of ten seconds), with
// its own message; our side fails with "interrupted", leaves no partial file and puts the device
// back.
struct InterruptCase {
  const char* name;
  bool we_send;
  int signal;
};

void PrintTo(const InterruptCase& row, std::ostream* out) {
  PrintName(row, out);
}

class InterruptTest : public FieldTest, public ::testing::WithParamInterface<InterruptCase> {};

TEST_P(InterruptTest, EndsTheTransferOnBothSides) {
  const InterruptCase& c = GetParam();
  if (!Built()) GTEST_SKIP() << "siro is not built in this configuration";
  const Bytes data = Data(8 * kMiB, 3);
  Store((c.we_send ? ours_ : theirs_) / "big.bin", data);
  if (c.we_send) {
    ASSERT_NO_FATAL_FAILURE(StartPeer({"rb"}));
  } else {
    ASSERT_NO_FATAL_FAILURE(StartPeer({"sb", "-k", "big.bin"}));
  }
  std::unique_ptr<Child> us =
      StartSiro(c.we_send ? std::vector<std::string>{"send", "--ymodem", "--1k", "{dev}", "big.bin"}
                          : std::vector<std::string>{"recv", "--ymodem", "{dev}"});
  // Under way: the receiver has written part of the file.
  ASSERT_TRUE(Grows(c.we_send ? theirs_ : ours_, 64 * 1024)) << Text(dir_ / "ours.log");
  us->Signal(c.signal);
  EXPECT_EQ(1, us->Wait(milliseconds(10000)));
  EXPECT_EQ(std::string(c.we_send ? "siro send" : "siro recv") + ": interrupted",
            LastLine(Text(dir_ / "ours.log")));
  int peer = peer_->Wait(milliseconds(5000));
  EXPECT_NE(-2, peer) << "the far end was not told: " << Text(dir_ / "peer.log");
  EXPECT_NE(0, peer);
  EXPECT_EQ(c.we_send ? std::vector<std::string>{"big.bin"} : std::vector<std::string>{},
            Entries(ours_))
      << "a partial file was left";
  ExpectPutBack(pty_, before_);
}

INSTANTIATE_TEST_SUITE_P(Field, InterruptTest,
                         ::testing::Values(InterruptCase{"SendInterrupted", true, SIGINT},
                                           InterruptCase{"SendTerminated", true, SIGTERM},
                                           InterruptCase{"ReceiveInterrupted", false, SIGINT},
                                           InterruptCase{"ReceiveHungUp", false, SIGHUP}),
                         RowName<InterruptCase>);

// A receive that cannot write all of the file: the write's own reason is said, the sender is
// cancelled, nothing partial is left, the old file is kept and the device is put back.
TEST_F(FieldTest, ReceiveUnderAFileSizeLimit) {
  if (!Built()) GTEST_SKIP() << "siro is not built in this configuration";
  Store(ours_ / "keep.txt", Bytes{'o', 'l', 'd'});
  Store(theirs_ / "sent.bin", Data(kMiB, 11));
  ASSERT_NO_FATAL_FAILURE(StartPeer({"sx", "-k", "sent.bin"}));
  std::unique_ptr<Child> us =
      StartSiro({"recv", "--overwrite", "{dev}", "keep.txt"}, 64 * 1024);
  EXPECT_EQ(1, us->Wait());
  std::string log = Text(dir_ / "ours.log");
  EXPECT_EQ("siro recv: keep.txt: File too large", LastLine(log)) << log;
  int peer = peer_->Wait(milliseconds(5000));
  EXPECT_NE(-2, peer) << "the sender was not told: " << Text(dir_ / "peer.log");
  EXPECT_EQ(std::vector<std::string>{"keep.txt"}, Entries(ours_));
  EXPECT_EQ("old", Text(ours_ / "keep.txt"));
  ExpectPutBack(pty_, before_);
}

// A receive onto a file system that fills up: a small tmpfs, mounted in a mount namespace of this
// test's own.
TEST_F(FieldTest, ReceiveOntoAFullDisk) {
  if (!Built()) GTEST_SKIP() << "siro is not built in this configuration";
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "no mount namespace of our own (" << std::strerror(errno)
                 << "): the full disk needs one, for a small tmpfs";
  fs::path small = dir_ / "small";
  fs::create_directories(small);
  ASSERT_EQ(0, mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k")) << std::strerror(errno);
  Store(small / "keep.txt", Bytes{'o', 'l', 'd'});
  Store(theirs_ / "sent.bin", Data(kMiB, 12));
  ASSERT_NO_FATAL_FAILURE(StartPeer({"sx", "-k", "sent.bin"}));
  std::unique_ptr<Child> us =
      StartSiro({"recv", "--overwrite", "{dev}", (small / "keep.txt").string()});
  EXPECT_EQ(1, us->Wait());
  std::string log = Text(dir_ / "ours.log");
  EXPECT_EQ("siro recv: " + (small / "keep.txt").string() + ": No space left on device",
            LastLine(log))
      << log;
  int peer = peer_->Wait(milliseconds(5000));
  EXPECT_NE(-2, peer) << "the sender was not told: " << Text(dir_ / "peer.log");
  EXPECT_EQ(std::vector<std::string>{"keep.txt"}, Entries(small));
  EXPECT_EQ("old", Text(small / "keep.txt"));
  ExpectPutBack(pty_, before_);
  EXPECT_EQ(0, umount(small.c_str())) << std::strerror(errno);
}

}  // namespace
