// fork() with ports open, as programs in the field fork (a daemon's worker, a shell escape, a
// helper that execs): the child starts with a driver of its own, and the parent's ports stay the
// parent's, working on while the child lives, exits or execs.
//
// A child reports through a pipe, in lines, and ends with _exit (or exit, or exec, as the case
// says); the parent waits for it with a deadline and kills one that hangs. Waits are bounded loops
// on a condition, never fixed sleeps.
#include <asm/termbits.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "siro.h"
#include "sirolo.h"
#include "tests/support/net_helpers.h"
#include "tests/support/sim_port.h"

// What the I/O loop does between a read from the device and the publication of what it read
// (driver/tty/tty_backend.cpp calls it when the program defines it).
std::atomic<void (*)(int32_t)> g_after_read{nullptr};

extern "C" __attribute__((visibility("default"))) void sirolo_tty_after_read(int32_t port) {
  if (void (*look)(int32_t) = g_after_read.load()) look(port);
}

// What the driver does just before a tty device's open(), within its making.
std::atomic<void (*)(const char*)> g_before_open{nullptr};

extern "C" __attribute__((visibility("default"))) void sirolo_tty_before_open(const char* path) {
  if (void (*look)(const char*) = g_before_open.load()) look(path);
}

extern "C" char** environ;

// Calls of the allocator in a forked child before its first atfork handler of the test's own runs
// (registered after the driver's, it runs after the driver's in the child): the driver's side of
// the fork. A child of a process with threads must not allocate or release there, since another
// thread may have held the allocator's lock at the fork. The test's operator new and delete count
// them; everything else of theirs is malloc's.
std::atomic<bool> g_counting{false};
std::atomic<pid_t> g_counting_parent{0};
std::atomic<int> g_allocator_calls{0};

void NoteAllocatorCall() {
  if (g_counting.load(std::memory_order_relaxed) && getpid() != g_counting_parent.load())
    g_allocator_calls.fetch_add(1, std::memory_order_relaxed);
}

void* operator new(std::size_t n) {
  NoteAllocatorCall();
  if (void* p = std::malloc(n != 0 ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, std::align_val_t align) {
  NoteAllocatorCall();
  void* p = nullptr;
  const auto a = std::max(static_cast<std::size_t>(align), sizeof(void*));
  if (posix_memalign(&p, a, n != 0 ? n : 1) == 0) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t align) { return operator new(n, align); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  NoteAllocatorCall();
  return std::malloc(n != 0 ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& tag) noexcept {
  return operator new(n, tag);
}
void* operator new(std::size_t n, std::align_val_t align, const std::nothrow_t&) noexcept {
  NoteAllocatorCall();
  void* p = nullptr;
  const auto a = std::max(static_cast<std::size_t>(align), sizeof(void*));
  return posix_memalign(&p, a, n != 0 ? n : 1) == 0 ? p : nullptr;
}
void* operator new[](std::size_t n, std::align_val_t align, const std::nothrow_t& tag) noexcept {
  return operator new(n, align, tag);
}
void operator delete(void* p) noexcept {
  if (p != nullptr) NoteAllocatorCall();
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
void operator delete(void* p, std::align_val_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::align_val_t) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { operator delete(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  operator delete(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  operator delete(p);
}

// The leak check at the end of a process is the test's own, not a forked child's: in a child the
// parent's threads are gone, and what only their stacks held would count as leaked.
const pid_t g_test_process = getpid();
extern "C" __attribute__((visibility("default"))) int __lsan_is_turned_off() {
  return getpid() != g_test_process;
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPatience = std::chrono::seconds(20);
constexpr int32_t kParentPort = 11;
constexpr int32_t kChildPort = 12;
constexpr int32_t kParentDevice = 21;
constexpr int32_t kChildDevice = 22;

bool WaitUntil(const std::function<bool()>& done) {
  const Clock::time_point deadline = Clock::now() + kPatience;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// ---- Far ends that send back what the port sends ----

class FarEnd {
 public:
  virtual ~FarEnd() = default;
  virtual std::string Device() const = 0;
  // Moves what the far end has to move, for far ends that need the waiting thread for it.
  virtual void Pump() {}
};

// A pseudo-terminal whose master side the waiting thread echoes. Every descriptor of the test's
// is close-on-exec, so that what a program started later holds is the driver's alone.
class PtyEcho : public FarEnd {
 public:
  PtyEcho() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    char name[128] = {};
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 ||
        ptsname_r(master_, name, sizeof name) != 0)
      return;
    path_ = name;
    slave_ = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);  // to read its settings
  }
  ~PtyEcho() override {
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
  }
  bool ok() const { return slave_ >= 0; }
  std::string Device() const override { return path_; }
  void Pump() override {
    uint8_t chunk[256];
    ssize_t got = read(master_, chunk, sizeof chunk);
    if (got > 0) siro::test::WriteAll(master_, chunk, static_cast<size_t>(got));
  }
  // The slave's local modes as the kernel keeps them: 0 while a port holds it raw.
  tcflag_t LocalModes() const {
    termios2 t{};
    return ioctl(slave_, TCGETS2, &t) == 0 ? t.c_lflag : ~tcflag_t{0};
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

// A TCP server on the loopback that echoes every connection on a thread of the process that
// made it, so that a child's connections are served too, and notes which connections ended.
class NetEcho : public FarEnd {
 public:
  NetEcho() : thread_([this] { Run(); }) {}
  ~NetEcho() override {
    stop_ = true;
    thread_.join();
  }
  std::string Device() const override {
    return "tcp:127.0.0.1:" + std::to_string(listener_.port());
  }
  // Whether the n-th connection (from 0) has been closed by its client.
  bool Ended(int n) {
    std::lock_guard lock(mutex_);
    return n < static_cast<int>(ended_.size()) && ended_[static_cast<size_t>(n)];
  }

 private:
  void Run() {
    std::vector<int> open;     // the connections still open
    std::vector<int> numbers;  // the accept order of each
    while (!stop_) {
      std::vector<pollfd> fds{{listener_.fd(), POLLIN, 0}};
      for (int fd : open) fds.push_back({fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (size_t i = fds.size() - 1; i >= 1; --i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        uint8_t chunk[256];
        ssize_t got = read(fds[i].fd, chunk, sizeof chunk);
        if (got > 0) {
          siro::test::WriteAll(fds[i].fd, chunk, static_cast<size_t>(got));
          continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        {
          std::lock_guard lock(mutex_);
          ended_[static_cast<size_t>(numbers[i - 1])] = true;
        }
        close(fds[i].fd);
        open.erase(open.begin() + static_cast<long>(i - 1));
        numbers.erase(numbers.begin() + static_cast<long>(i - 1));
      }
      if (fds[0].revents & POLLIN) {
        int fd = accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          std::lock_guard lock(mutex_);
          open.push_back(fd);
          numbers.push_back(static_cast<int>(ended_.size()));
          ended_.push_back(false);
        }
      }
    }
    for (int fd : open) close(fd);
  }

  siro::test::Listener listener_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<bool> ended_;  // by accept order
  std::thread thread_;
};

// The simulated loopback plug on the real clock: the simulation thread sends the bytes back.
class SimLoopback : public FarEnd {
 public:
  std::string Device() const override { return "sim:loopback"; }
};

// Sends text through port and takes back as many bytes; what came back.
std::string Roundtrip(int32_t port, FarEnd& far, const std::string& text) {
  const auto n = static_cast<int32_t>(text.size());
  if (LowPutBlock(port, n, reinterpret_cast<const uint8_t*>(text.data())) != 0) return "(not sent)";
  if (!WaitUntil([&] {
        far.Pump();
        return BytesInReceiveBuffer(port) >= n;
      }))
    return "(" + std::to_string(BytesInReceiveBuffer(port)) + " bytes came back)";
  std::string back(text.size(), '\0');
  if (LowGetBlock(port, n, reinterpret_cast<uint8_t*>(back.data())) != 0) return "(not taken)";
  return back;
}

int32_t OpenOn(int32_t port, int32_t device, const FarEnd& far) {
  if (int32_t code = SiroloMapDevice(device, far.Device().c_str())) return code;
  return InitializePort(port, device, 0, 0, 0, 0, 256, 256, 0);
}

// ---- A child ----

// A process made by fork() that runs body and ends with its result; the test and the child talk
// through a pipe each way. The child's end of its pipe to the test is close-on-exec, so the test
// sees it end when the child execs.
class Child {
 public:
  explicit Child(const std::function<int(Child&)>& body) {
    int up[2], down[2];
    if (pipe2(up, O_CLOEXEC) != 0 || pipe2(down, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(up[0]);
      close(down[1]);
      to_test_ = up[1];
      from_test_ = down[0];
      _exit(body(*this));
    }
    close(up[1]);
    close(down[0]);
    from_child_ = up[0];
    to_child_ = down[1];
  }
  ~Child() {
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {from_child_, to_child_})
      if (fd >= 0) close(fd);
  }

  pid_t pid() const { return pid_; }

  // ---- In the child ----
  void Say(const std::string& line) {
    std::string text = line + "\n";
    ssize_t ignored = write(to_test_, text.data(), text.size());
    (void)ignored;
  }
  // Notes a failed check, to be told to the test; false then.
  bool Expect(bool holds, const std::string& what) {
    if (!holds) {
      Say("failed: " + what);
      failed_ = true;
    }
    return holds;
  }
  bool failed() const { return failed_; }
  // Waits for the test's word.
  void Await() {
    char c;
    ssize_t ignored = read(from_test_, &c, 1);
    (void)ignored;
  }

  // ---- In the test ----
  // Reads the child's lines until one is line (true), or the pipe ends or the patience runs out.
  bool Hear(const std::string& line) {
    const Clock::time_point deadline = Clock::now() + kPatience;
    for (;;) {
      size_t end = heard_.find('\n', scanned_);
      while (end != std::string::npos) {
        if (heard_.compare(scanned_, end - scanned_, line) == 0) {
          scanned_ = end + 1;
          return true;
        }
        scanned_ = end + 1;
        end = heard_.find('\n', scanned_);
      }
      if (!ReadSome(deadline)) return false;
    }
  }
  // Waits until the child's pipe ends: it has exited or called exec.
  bool HearEnd() {
    const Clock::time_point deadline = Clock::now() + kPatience;
    while (ReadSome(deadline)) {
    }
    return pipe_ended_;
  }
  void Tell() {
    char c = 'g';
    ssize_t ignored = write(to_child_, &c, 1);
    (void)ignored;
  }
  // The child's end: its wait status, or -1 when it had to be killed for hanging.
  int End() {
    const Clock::time_point deadline = Clock::now() + kPatience;
    int status = 0;
    for (;;) {
      pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) break;
      if (Clock::now() >= deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        status = -1;
        break;
      }
      ReadSome(Clock::now() + std::chrono::milliseconds(10));
    }
    ended_ = true;
    while (ReadSome(Clock::now())) {
    }
    return status;
  }
  // All the child said.
  const std::string& heard() const { return heard_; }

 private:
  bool ReadSome(Clock::time_point deadline) {
    if (pipe_ended_) return false;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{from_child_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left > 0 ? left : 0)) <= 0) return false;
    char chunk[512];
    ssize_t got = read(from_child_, chunk, sizeof chunk);
    if (got <= 0) {
      pipe_ended_ = true;
      return false;
    }
    heard_.append(chunk, static_cast<size_t>(got));
    return true;
  }

  pid_t pid_ = -1;
  int to_test_ = -1, from_test_ = -1, from_child_ = -1, to_child_ = -1;
  bool failed_ = false;
  bool ended_ = false;
  bool pipe_ended_ = false;
  std::string heard_;
  size_t scanned_ = 0;
};

// The descriptors of process pid, beyond its standard three, that are of the kinds the driver
// makes: devices under /dev/pts, sockets, eventfds, epoll sets, timers.
std::vector<std::string> DriverKindsHeldBy(pid_t pid) {
  std::vector<std::string> held;
  const std::string dir_path = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(dir_path.c_str());
  if (dir == nullptr) return {"(cannot list " + dir_path + ")"};
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.' || std::atoi(entry->d_name) <= 2) continue;
    char target[256] = {};
    if (readlink((dir_path + "/" + entry->d_name).c_str(), target, sizeof target - 1) <= 0)
      continue;
    const std::string what = target;
    for (const char* kind : {"/dev/pts/", "socket:", "anon_inode:[eventfd]",
                             "anon_inode:[eventpoll]", "anon_inode:[timerfd]"})
      if (what.rfind(kind, 0) == 0) held.push_back(std::string(entry->d_name) + " " + what);
  }
  closedir(dir);
  return held;
}

// ---- The child's part ----

// Every call of the library and the driver on a port the parent had open fails with its normal
// failure value, the driver's with SIROLO_E_INHERITED (the far-end functions': not simulated
// here), and touches nothing of the port.
void TryTheParentsPort(Child& child) {
  PortControlBlock config{};
  uint8_t byte = 'x';
  uint8_t status[2] = {};
  int32_t rate = 0;
  SiroloRs485 rs485{};
  struct Call {
    const char* name;
    std::function<intptr_t()> call;
    intptr_t expected;
  };
  const Call calls[] = {
      {"LowGetPortConfig", [&] { return LowGetPortConfig(kParentPort, &config); },
       SIROLO_E_INHERITED},
      {"LowSetPortConfig", [&] { return LowSetPortConfig(kParentPort, &config); },
       SIROLO_E_INHERITED},
      {"LowPutByte", [&] { return LowPutByte(kParentPort, &byte); }, SIROLO_E_INHERITED},
      {"LowGetByte", [&] { return LowGetByte(kParentPort, &byte); }, SIROLO_E_INHERITED},
      {"LowFlushBuffer", [&] { return LowFlushBuffer(kParentPort, 0); }, SIROLO_E_INHERITED},
      {"LowDtrOff", [&] { return LowDtrOff(kParentPort); }, SIROLO_E_INHERITED},
      {"LowGetLineStatus", [&] { return LowGetLineStatus(kParentPort, status); },
       SIROLO_E_INHERITED},
      {"LowSetUserSlot", [&] { return LowSetUserSlot(kParentPort, 1, 5); }, SIROLO_E_INHERITED},
      {"LowGetUserSlot", [&] { return LowGetUserSlot(kParentPort, 1); }, -1},
      {"LowClosePort", [&] { return LowClosePort(kParentPort); }, SIROLO_E_INHERITED},
      {"SiroloSetBitRate", [&] { return SiroloSetBitRate(kParentPort, 1200, nullptr); },
       SIROLO_E_INHERITED},
      {"SiroloGetBitRate", [&] { return SiroloGetBitRate(kParentPort, &rate); },
       SIROLO_E_INHERITED},
      {"SiroloGetRs485", [&] { return SiroloGetRs485(kParentPort, &rs485); }, SIROLO_E_INHERITED},
      {"SiroloSetLowLatency", [&] { return SiroloSetLowLatency(kParentPort, 1, nullptr); },
       SIROLO_E_INHERITED},
      {"SiroloSimSend", [&] { return SiroloSimSend(kParentPort, "x", 1, 0); },
       SIROLO_E_NOT_SIMULATED},  // a simulated line of the parent's is none of the child's
      {"SiroGetPcb", [&] { return reinterpret_cast<intptr_t>(SiroGetPcb(kParentPort)); }, 0},
      {"IsPortAvailable", [&] { return IsPortAvailable(kParentPort); }, 1},
      {"PutByte", [&] { return PutByte(kParentPort, 'x'); }, -1},
      {"GetByte", [&] { return GetByte(kParentPort); }, -1},
      {"BytesInReceiveBuffer", [&] { return BytesInReceiveBuffer(kParentPort); }, -1},
      {"FlushReceiveBuffer", [&] { return FlushReceiveBuffer(kParentPort); }, -1},
      {"DtrOff", [&] { return DtrOff(kParentPort); }, -1},
      {"SetBaud", [&] { return SetBaud(kParentPort, SIRO_SPEED_300); }, SIROLO_E_INHERITED},
      {"InitializePort",
       [&] { return InitializePort(kParentPort, kParentDevice, 0, 0, 0, 0, 64, 64, 0); },
       SIROLO_E_INHERITED},
      {"UnInitializePort", [&] { return UnInitializePort(kParentPort); }, SIROLO_E_INHERITED},
      {"CloseComPort", [&] { return CloseComPort(kParentPort); }, SIROLO_E_INHERITED},
  };
  for (const Call& c : calls) {
    const intptr_t got = c.call();
    child.Expect(got == c.expected, std::string(c.name) + " on the parent's port gave " +
                                        std::to_string(got) + ", not " +
                                        std::to_string(c.expected));
  }
}

// ---- Tests ----

enum class Kind { kTty, kNet, kSim };
enum class Ending { kExit, kCloseInherited, kExec };

const char* NameOf(Kind kind) {
  return kind == Kind::kTty ? "tty" : kind == Kind::kNet ? "tcp" : "sim:loopback, real clock";
}
const char* NameOf(Ending ending) {
  return ending == Ending::kExit ? "the child exits"
         : ending == Ending::kExec ? "the child execs"
                                   : "the child closes the inherited id";
}

// On the real clock, where the simulated lines run on the driver's simulation thread.
class ForkTest : public siro::test::LeakCheckedTest {
 protected:
  void SetUp() override {
    LeakCheckedTest::SetUp();
    SiroloClockSetVirtual(0);
  }
  void TearDown() override {
    for (int32_t port : {kParentPort, kChildPort})
      if (IsPortAvailable(port) == 0) {
        EXPECT_EQ(0, UnInitializePort(port));
      }
    SiroloMapDevice(kParentDevice, nullptr);
    SiroloMapDevice(kChildDevice, nullptr);
    LeakCheckedTest::TearDown();
  }
};

// A child of a process with a port open opens a port of its own and moves data through it, while
// the parent's port moves data, is closed and opened again, and keeps its device's settings,
// lock and connection: the child holds nothing of them. Then the child ends one way or another,
// and the parent's port works on.
TEST_F(ForkTest, ChildHasADriverOfItsOwnAndTheParentsPortsStayTheParents) {
  for (Kind kind : {Kind::kTty, Kind::kNet, Kind::kSim}) {
    for (Ending ending : {Ending::kExit, Ending::kCloseInherited, Ending::kExec}) {
      SCOPED_TRACE(testing::Message() << NameOf(kind) << ", " << NameOf(ending));
      std::unique_ptr<FarEnd> far;
      PtyEcho* pty = nullptr;
      NetEcho* net = nullptr;
      switch (kind) {
        case Kind::kTty:
          far = std::make_unique<PtyEcho>();
          pty = static_cast<PtyEcho*>(far.get());
          ASSERT_TRUE(pty->ok());
          break;
        case Kind::kNet:
          far = std::make_unique<NetEcho>();
          net = static_cast<NetEcho*>(far.get());
          break;
        case Kind::kSim:
          far = std::make_unique<SimLoopback>();
          break;
      }
      ASSERT_EQ(0, OpenOn(kParentPort, kParentDevice, *far));
      ASSERT_EQ(Roundtrip(kParentPort, *far, "parent, before"), "parent, before");
      const tcflag_t raw = pty != nullptr ? pty->LocalModes() : 0;

      Child child([&](Child& self) {
        TryTheParentsPort(self);
        // The child's own far end: a pty of its own, the parent's server, a plug of its own.
        std::unique_ptr<FarEnd> own;
        if (kind == Kind::kTty) own = std::make_unique<PtyEcho>();
        if (kind == Kind::kSim) own = std::make_unique<SimLoopback>();
        FarEnd& mine = own != nullptr ? *own : *far;
        if (!self.Expect(OpenOn(kChildPort, kChildDevice, mine) == 0, "the child's own open"))
          return 1;
        const std::string back = Roundtrip(kChildPort, mine, "child's own");
        self.Expect(back == "child's own", "the child's own port gave back " + back);
        self.Say("ready");
        self.Await();
        switch (ending) {
          case Ending::kExit:
            if (UnInitializePort(kChildPort) != 0) return 1;
            std::fflush(nullptr);
            exit(self.failed() ? 1 : 0);  // static destructors and all, as a program ends
          case Ending::kCloseInherited:
            self.Expect(CloseComPort(kParentPort) == SIROLO_E_INHERITED, "closing again");
            self.Expect(UnInitializePort(kChildPort) == 0, "closing its own");
            return self.failed() ? 1 : 0;
          case Ending::kExec:
            if (self.failed()) return 1;
            // Its own port still open: no descriptor of it, nor of the parent's, passes exec.
            execle("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr), environ);
            return 3;
        }
        return 4;
      });
      ASSERT_GT(child.pid(), 0);
      ASSERT_TRUE(child.Hear("ready")) << child.heard();

      // While the child lives: the parent's port moves data, keeps its settings, closes (the
      // server sees its connection end, nobody holds the device) and opens again.
      EXPECT_EQ(Roundtrip(kParentPort, *far, "parent, child alive"), "parent, child alive");
      if (pty != nullptr) {
        EXPECT_EQ(pty->LocalModes(), raw) << "settings put back by the child";
      }
      ASSERT_EQ(0, UnInitializePort(kParentPort));
      if (net != nullptr) {
        EXPECT_TRUE(WaitUntil([&] { return net->Ended(0); }));
      }
      if (pty != nullptr) {
        EXPECT_EQ(0, SiroloDeviceHolder(pty->Device().c_str()));
      }
      ASSERT_EQ(0, OpenOn(kParentPort, kParentDevice, *far));
      EXPECT_EQ(Roundtrip(kParentPort, *far, "parent, reopened"), "parent, reopened");

      child.Tell();
      ASSERT_TRUE(child.HearEnd());
      int status = 0;
      if (ending == Ending::kExec) {
        EXPECT_EQ(DriverKindsHeldBy(child.pid()), std::vector<std::string>{})
            << "descriptors that passed exec";
        EXPECT_EQ(Roundtrip(kParentPort, *far, "parent, child exec'd"), "parent, child exec'd");
        kill(child.pid(), SIGKILL);
        status = child.End();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
      } else {
        status = child.End();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "status " << status << ": " << child.heard();
      }
      EXPECT_EQ(child.heard().find("failed"), std::string::npos) << child.heard();
      EXPECT_EQ(Roundtrip(kParentPort, *far, "parent, after"), "parent, after");
      if (pty != nullptr) {
        EXPECT_EQ(pty->LocalModes(), raw);
      }
      ASSERT_EQ(0, UnInitializePort(kParentPort));
    }
  }
}

// posix_spawn and vfork skip what fork() does for the driver: the program they start must get
// none of the driver's descriptors all the same (every one is close-on-exec).
TEST_F(ForkTest, ProgramSpawnedWithPortsOpenGetsNoneOfTheDriversDescriptors) {
  PtyEcho pty;
  ASSERT_TRUE(pty.ok());
  NetEcho net;
  SimLoopback sim;
  constexpr int32_t kThirdPort = 13;
  constexpr int32_t kThirdDevice = 23;
  ASSERT_EQ(0, OpenOn(kParentPort, kParentDevice, pty));
  ASSERT_EQ(0, OpenOn(kChildPort, kChildDevice, net));
  ASSERT_EQ(0, OpenOn(kThirdPort, kThirdDevice, sim));
  ASSERT_EQ(Roundtrip(kChildPort, net, "up"), "up");

  pid_t pid = -1;
  char sleep_name[] = "sleep";
  char sixty[] = "60";
  char* argv[] = {sleep_name, sixty, nullptr};
  ASSERT_EQ(0, posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv, environ));
  EXPECT_EQ(DriverKindsHeldBy(pid), std::vector<std::string>{});
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);

  EXPECT_EQ(Roundtrip(kParentPort, pty, "still"), "still");
  EXPECT_EQ(0, UnInitializePort(kThirdPort));
  SiroloMapDevice(kThirdDevice, nullptr);
}

// The driver's side of a fork in the child (its descriptors closed, the tty loop and the
// simulation started afresh, the parent's lines and cables forgotten) calls the allocator not
// once, with ports of every kind open: a tty, a null-modem cable and a loopback plug on the real
// clock, a network port.
std::atomic<int> g_allocator_calls_in_child{-1};

TEST_F(ForkTest, TheChildsSideOfAForkNeitherAllocatesNorReleases) {
  static const int watching = pthread_atfork(
      [] {
        g_allocator_calls = 0;
        g_counting_parent = getpid();
        g_counting = true;
      },
      [] { g_counting = false; },
      [] {
        g_allocator_calls_in_child = g_allocator_calls.load();
        g_counting = false;
      });
  ASSERT_EQ(0, watching);
  PtyEcho pty;
  ASSERT_TRUE(pty.ok());
  NetEcho net;
  SimLoopback plug;
  struct Opened {
    int32_t port, device;
    std::string name;
  };
  const Opened opened[] = {{kParentPort, kParentDevice, pty.Device()},
                           {13, 23, "sim:null-modem:77"},
                           {14, 24, "sim:null-modem:77"},
                           {15, 25, plug.Device()},
                           {16, 26, net.Device()}};
  for (const Opened& o : opened) {
    ASSERT_EQ(0, SiroloMapDevice(o.device, o.name.c_str())) << o.name;
    ASSERT_EQ(0, InitializePort(o.port, o.device, 0, 0, 0, 0, 256, 256, 0)) << o.name;
  }
  ASSERT_EQ(Roundtrip(15, plug, "plug"), "plug");  // the simulation thread runs
  Child child([&](Child& self) {
    self.Say("calls " + std::to_string(g_allocator_calls_in_child.load()));
    return 0;
  });
  ASSERT_GT(child.pid(), 0);
  EXPECT_TRUE(child.Hear("calls 0")) << child.heard();
  child.End();
  for (const Opened& o : opened) {
    EXPECT_EQ(0, UnInitializePort(o.port)) << o.name;
    SiroloMapDevice(o.device, nullptr);
  }
}

// A fork waits for a device's open() under way on another thread (the child must find its
// descriptor noted or not made), but holds up no port meanwhile: a slow open() (a USB adapter
// probing, an rfcomm link) stands here in the test's look, which holds it until another port has
// moved data back and forth a few times since the fork began, or for the patience at most.
std::atomic<bool> g_forking{false};
std::atomic<int> g_slow_open{0};  // 1 armed, 2 held, 3 let go by the round trips, 4 by patience
std::string g_slow_path;

TEST_F(ForkTest, AForkWaitingForAnotherThreadsOpenHoldsUpNoPort) {
  static const int watching = pthread_atfork([] { g_forking = true; }, nullptr, nullptr);
  ASSERT_EQ(0, watching);
  PtyEcho moving, slow;
  ASSERT_TRUE(moving.ok() && slow.ok());
  ASSERT_EQ(0, OpenOn(kParentPort, kParentDevice, moving));
  ASSERT_EQ(Roundtrip(kParentPort, moving, "before"), "before");
  g_slow_path = slow.Device();
  g_forking = false;
  g_slow_open = 1;
  g_before_open = [](const char* path) {
    int armed = 1;
    if (g_slow_path != path || !g_slow_open.compare_exchange_strong(armed, 2)) return;
    const bool moved = WaitUntil([] { return g_slow_open.load() == 3; });
    if (!moved) g_slow_open = 4;
  };
  std::atomic<int32_t> opened{-1};
  std::thread opener([&] { opened = OpenOn(kChildPort, kChildDevice, slow); });
  ASSERT_TRUE(WaitUntil([] { return g_slow_open.load() == 2; }));
  std::atomic<int> child_status{-2};
  std::thread forker([&] {
    Child child([](Child&) { return 0; });
    child_status = child.End();
  });
  ASSERT_TRUE(WaitUntil([] { return g_forking.load(); }));
  // The fork has begun and waits for the open: the other port moves data meanwhile.
  for (int trip = 0; trip < 5; ++trip) {
    const std::string text = "trip " + std::to_string(trip);
    EXPECT_EQ(Roundtrip(kParentPort, moving, text), text);
  }
  int held = 2;
  g_slow_open.compare_exchange_strong(held, 3);
  forker.join();
  opener.join();
  g_before_open = nullptr;
  EXPECT_EQ(g_slow_open.load(), 3) << "the port moved nothing while the fork waited for the open";
  EXPECT_EQ(0, opened.load());
  EXPECT_TRUE(WIFEXITED(child_status.load())) << child_status.load();
  EXPECT_EQ(Roundtrip(kChildPort, slow, "slow"), "slow");
}

// A fork while another thread of the parent opens a port (a network port, connecting without the
// port's lock): the port is the parent's in the child, as an open one is, and the child's other
// ids are its own.
TEST_F(ForkTest, APortBeingOpenedAtTheForkIsTheParents) {
  ASSERT_EQ(0, SiroloNetSetConnectTime(5000));
  siro::test::Listener mute;  // accepts, and never answers the opening's negotiation
  const std::string device = "rfc2217:127.0.0.1:" + std::to_string(mute.port());
  ASSERT_EQ(0, SiroloMapDevice(kParentDevice, device.c_str()));
  std::atomic<int32_t> opened{-1};
  std::thread opener([&] {
    opened = InitializePort(kParentPort, kParentDevice, 0, 0, 0, 0, 256, 256, 0);
  });
  const siro::test::Stream server = mute.Accept();
  ASSERT_GE(server, 0);  // the opening now waits for the server

  Child child([&](Child& self) {
    PortControlBlock config{};
    const int32_t again = InitializePort(kParentPort, kChildDevice, 0, 0, 0, 0, 64, 64, 0);
    self.Expect(again == SIROLO_E_INHERITED, "InitializePort gave " + std::to_string(again));
    const int32_t read = LowGetPortConfig(kParentPort, &config);
    self.Expect(read == SIROLO_E_INHERITED, "LowGetPortConfig gave " + std::to_string(read));
    const int32_t closed = LowClosePort(kParentPort);
    self.Expect(closed == SIROLO_E_INHERITED, "LowClosePort gave " + std::to_string(closed));
    SimLoopback own;
    if (!self.Expect(OpenOn(kChildPort, kChildDevice, own) == 0, "the child's open")) return 1;
    const std::string back = Roundtrip(kChildPort, own, "child");
    self.Expect(back == "child", "the child's port gave back " + back);
    self.Expect(UnInitializePort(kChildPort) == 0, "the child's close");
    return self.failed() ? 1 : 0;
  });
  ASSERT_GT(child.pid(), 0);
  const int status = child.End();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << (status == -1 ? "the child hung" : "status " + std::to_string(status)) << ": "
      << child.heard();
  siro::test::CloseStream(server);  // the opening fails at once
  opener.join();
  EXPECT_NE(0, opened.load());
  EXPECT_EQ(1, IsPortAvailable(kParentPort));
  SiroloNetSetConnectTime(5000);
}

// A fork that comes while a thread of the driver holds one of its locks (the tty loop serving a
// port, the simulation thread running an event) waits for it: the child, which has no such
// thread, never finds the lock taken, and opens and uses a port at once.
std::atomic<bool> g_fork_begun{false};
std::atomic<int> g_held{0};  // 1 armed, 2 holding, 3 let go

// Holds its caller (with whatever lock it has) until a fork has begun, and a little beyond, so
// that a fork not waiting for the lock would find it taken.
void HoldUntilAForkBegins() {
  int armed = 1;
  if (!g_held.compare_exchange_strong(armed, 2)) return;
  WaitUntil([] { return g_fork_begun.load(); });
  const Clock::time_point until = Clock::now() + std::chrono::milliseconds(100);
  while (Clock::now() < until) std::this_thread::yield();
  g_held = 3;
}

TEST_F(ForkTest, ForkWhileADriverThreadHoldsALockLeavesTheChildFree) {
  // Runs before the driver's own preparation (handlers registered later run first).
  static const int watching =
      pthread_atfork([] { g_fork_begun = true; }, nullptr, nullptr);
  ASSERT_EQ(0, watching);
  for (Kind kind : {Kind::kTty, Kind::kSim}) {
    SCOPED_TRACE(kind == Kind::kTty ? "the tty loop inside a port's service"
                                    : "the simulation thread inside an event");
    g_fork_begun = false;
    g_held = 1;
    PtyEcho pty;
    ASSERT_TRUE(pty.ok());
    if (kind == Kind::kTty) {
      g_after_read = [](int32_t port) {
        if (port == kParentPort) HoldUntilAForkBegins();
      };
      ASSERT_EQ(0, OpenOn(kParentPort, kParentDevice, pty));
      const uint8_t byte = 'h';
      ASSERT_EQ(0, LowPutByte(kParentPort, &byte));  // the echo makes the loop read
      ASSERT_TRUE(WaitUntil([&] {
        pty.Pump();
        return g_held.load() == 2;
      }));
    } else {
      ASSERT_EQ(0, SiroloMapDevice(kParentDevice, "sim:line"));
      ASSERT_EQ(0, InitializePort(kParentPort, kParentDevice, 0, 0, 0, 0, 256, 256, 0));
      SiroloFarEnd hold{};
      hold.received = [](void*, int32_t, const uint8_t*, int32_t) { HoldUntilAForkBegins(); };
      ASSERT_EQ(0, SiroloSimSetFarEnd(kParentPort, &hold, nullptr));
      const uint8_t byte = 'h';
      ASSERT_EQ(0, LowPutByte(kParentPort, &byte));
      ASSERT_TRUE(WaitUntil([] { return g_held.load() == 2; }));
    }

    Child child([&](Child& self) {
      PtyEcho own_pty;
      SimLoopback own_sim;
      FarEnd& own = kind == Kind::kTty ? static_cast<FarEnd&>(own_pty) : own_sim;
      if (!self.Expect(OpenOn(kChildPort, kChildDevice, own) == 0, "the child's open")) return 1;
      const std::string back = Roundtrip(kChildPort, own, "child");
      self.Expect(back == "child", "the child's port gave back " + back);
      self.Expect(UnInitializePort(kChildPort) == 0, "the child's close");
      return self.failed() ? 1 : 0;
    });
    ASSERT_GT(child.pid(), 0);
    const int status = child.End();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (status == -1 ? "the child hung" : "status " + std::to_string(status)) << ": "
        << child.heard();
    EXPECT_EQ(g_held.load(), 3);
    g_after_read = nullptr;
    ASSERT_EQ(0, UnInitializePort(kParentPort));
  }
}

}  // namespace
