// Dial-up as users run it, with the real programs as judges: mgetty answering a modem of
// siro-modemd on its pseudo-terminal, and on another modem of the same daemon chat (from ppp),
// the library's modem layer through the tty backend, and the siro tool dialling it and talking
// to the login prompt over the call.
//
// mgetty wants root (it takes the tty as its controlling terminal, writes lock files under
// /var/lock and its log under /var/log/mgetty); without root, or without mgetty or chat, a case
// skips and says why. Every wait is bounded.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "siro.h"
#include "sirolo.h"
#include "tools/siro-modemd/daemon_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using modemd_test::Daemon;

constexpr char kPrompt[] = "siro-dialup login: ";
constexpr char kAnswerer[] = "5552222";

std::string FindProgram(const std::string& name) {
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    std::string path = std::string(dir) + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

std::string Slurp(const std::string& path, std::streamoff from = 0) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(from);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::streamoff SizeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<std::streamoff>(st.st_size) : 0;
}

// The exit status of pid within patience_ms; -1 for a signal; -2 when it had not ended (then it
// is killed).
int Reap(pid_t pid, int patience_ms) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(patience_ms);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -2;
    }
    poll(nullptr, 0, 10);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// mgetty on a pty of the daemon: started, and waited for until it has initialised the modem and
// waits for a call (its log says so). Killed at the end, with its lock file; after a call it has
// become login, which ends with it.
class Mgetty {
 public:
  explicit Mgetty(const std::string& pty) : tty_(pty.substr(5)) {
    std::string flat = tty_;
    for (char& c : flat)
      if (c == '/') c = '-';
    log_ = "/var/log/mgetty/mg_" + flat + ".log";
    std::string lock_name = tty_;
    for (char& c : lock_name)
      if (c == '/') c = '_';
    lock_ = "/var/lock/LCK.." + lock_name;
    const std::streamoff from = SizeOf(log_);
    const std::string program = FindProgram("mgetty");
    std::vector<std::string> argv = {program, "-x", "4",  "-D",    "-s", "9600",
                                     "-n",    "1",  "-p", kPrompt, tty_};
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      int null = open("/dev/null", O_RDWR);
      if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) _exit(126);
      setsid();
      execv(args[0], args.data());
      _exit(127);
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline && !ready_) {
      ready_ = Slurp(log_, from).find("waiting...") != std::string::npos;
      int status = 0;
      if (!ready_ && waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      poll(nullptr, 0, 20);
    }
    log_from_ = from;
  }
  ~Mgetty() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      // Its lock file, when it still names it: a lock of its own it left behind.
      std::string pid = Slurp(lock_);
      if (std::atoi(pid.c_str()) == pid_) unlink(lock_.c_str());
    }
  }
  bool ready() const { return ready_; }
  std::string log() const { return Slurp(log_, log_from_); }

 private:
  std::string tty_;
  std::string log_;
  std::string lock_;
  std::streamoff log_from_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

class DialupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) {
      GTEST_SKIP() << "mgetty runs as root only; this test is not root";
    }
    if (FindProgram("mgetty").empty()) {
      GTEST_SKIP() << "mgetty is not installed (tools/install-deps.sh installs it)";
    }
    // At a fifth of the modems' own times the escape's guard time (200 ms) is longer than the
    // profile's 110 ms between its characters, as the modem layer's hang-up needs.
    daemon_ = std::make_unique<Daemon>(
        std::vector<std::string>{"--scale", "0.2", "--modem", "5551111", "--modem", kAnswerer}, 2);
    ASSERT_EQ(2u, daemon_->paths.size());
    caller_ = daemon_->paths[0];
    answerer_ = daemon_->paths[1];
  }
  void TearDown() override {
    if (daemon_) {
      EXPECT_EQ(0, daemon_->Stop(SIGTERM));
    }
  }

  std::unique_ptr<Daemon> daemon_;
  std::string caller_;
  std::string answerer_;
};

// chat dials from the other modem and sees mgetty's login prompt.
TEST_F(DialupTest, ChatDialsAndSeesTheLoginPrompt) {
  const std::string chat = FindProgram("chat");
  if (chat.empty()) {
    GTEST_SKIP() << "chat is not installed (Debian's ppp; tools/install-deps.sh)";
  }
  Mgetty mgetty(answerer_);
  ASSERT_TRUE(mgetty.ready()) << "mgetty did not get the modem ready:\n" << mgetty.log();
  int fd = modemd_test::OpenRaw(caller_);
  ASSERT_GE(fd, 0);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  std::vector<std::string> argv = {
      chat, "-t", "15", "", "AT", "OK", std::string("ATDT") + kAnswerer, "CONNECT", "", "login:"};
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (dup2(fd, 0) < 0 || dup2(fd, 1) < 0) _exit(126);
    execv(args[0], args.data());
    _exit(127);
  }
  EXPECT_EQ(0, Reap(pid, 30000)) << "chat's script did not complete:\n" << mgetty.log();
  close(fd);
}

// The library's modem layer through the tty backend: init, dial, connect, the prompt with
// WaitFor, an answer, the next prompt, hang up; then mgetty, started again as init would, answers
// a second call.
TEST_F(DialupTest, ModemLayerCallsMgettyTwice) {
  constexpr int32_t kPort = 21;
  constexpr int32_t kDevice = 21;
  ASSERT_EQ(0, SiroSetTimerResolution(0, 1));
  ASSERT_EQ(0, SiroloMapDevice(kDevice, caller_.c_str()));
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Mgetty mgetty(answerer_);
    ASSERT_TRUE(mgetty.ready()) << "mgetty did not get the modem ready:\n" << mgetty.log();
    ASSERT_EQ(0, InitializePort(kPort, kDevice, 0, 0, 0, 0, 4096, 1024, 0));
    ASSERT_EQ(0, ModemModifyValue(kPort, SIRO_MODEM_REPLY_TIMEOUT, 600));
    ASSERT_EQ(0, ModemModifyValue(kPort, SIRO_MODEM_LINE_DROP_DELAY, 50));
    EXPECT_EQ(0, ModemInit(kPort));
    EXPECT_EQ(0, Dial(kPort, SIRO_DIAL_TONE, kAnswerer));
    EXPECT_EQ(0, ModemConnect(kPort)) << mgetty.log();
    EXPECT_EQ(9600, ModemGetConnectSpeed(kPort));
    EXPECT_EQ(0, WaitFor(kPort, 15000, "", "login:")) << mgetty.log();
    EXPECT_EQ(0, WaitFor(kPort, 15000, "siro\r", "assword")) << "no password prompt from login";
    EXPECT_EQ(0, ModemHangup(kPort));
    EXPECT_EQ(0, ModemSendCommand(kPort, "")) << "the modem is not back in command mode";
    EXPECT_EQ(0, UnInitializePort(kPort));
  }
  SiroloMapDevice(kDevice, nullptr);
  SiroSetTimerResolution(0, 0);
}

// The tool: siro term --dial with the keyboard on a pty: the prompt on the screen, a name typed,
// login's password prompt, then quit, which ends the call.
TEST_F(DialupTest, SiroTermDialsAndLogsIn) {
  Mgetty mgetty(answerer_);
  ASSERT_TRUE(mgetty.ready()) << "mgetty did not get the modem ready:\n" << mgetty.log();
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(0, grantpt(master));
  ASSERT_EQ(0, unlockpt(master));
  std::string keyboard = ptsname(master);
  int err[2];
  ASSERT_EQ(0, pipe2(err, O_CLOEXEC));
  std::vector<std::string> argv = {SIRO_CLI_PATH, "term", "--dial", kAnswerer, caller_};
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(keyboard.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0 || dup2(fd, 0) < 0 || dup2(fd, 1) < 0 || dup2(err[1], 2) < 0) _exit(126);
    execv(args[0], args.data());
    _exit(127);
  }
  close(err[1]);
  std::string screen = modemd_test::ReadUntil(master, "login:");
  EXPECT_NE(std::string::npos, screen.find(kPrompt)) << screen << mgetty.log();
  modemd_test::WriteAll(master, "siro\r");
  screen = modemd_test::ReadUntil(master, "assword");
  EXPECT_NE(std::string::npos, screen.find("assword")) << screen;
  modemd_test::WriteAll(master, "\x01q");
  EXPECT_EQ(0, Reap(pid, 15000));
  std::string said = modemd_test::ReadUntil(err[0], "closed");
  EXPECT_NE(std::string::npos, said.find("siro term: CONNECT 9600")) << said;
  close(err[0]);
  close(master);
}

}  // namespace
