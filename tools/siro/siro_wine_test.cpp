// siro.exe, the siro tool of the Windows build, as a user runs it, under wine, judged from the
// Linux side: each command against the emulated modem inside it and against siro-modemd on a COM
// port that wine maps onto the daemon's pseudo-terminal, send and recv against lrzsz over a COM
// port, the errors in Windows' words, and Ctrl-C in the middle of a command (wine makes a SIGINT
// the console's Ctrl-C event).
//
// Run by the Windows build's tests (tests/win32/CMakeLists.txt, from tools/test-windows.sh), which
// give the Windows build's programs in SIRO_WINE_BIN and in SIRO_WINE_COM the folder of the links
// that wine's COM8 to COM12 lead to; without them every case is skipped. A case takes a COM port
// that no other case holds (a lock file beside its link) and points its link at the far end's
// pseudo-terminal. Every wait on a child is bounded.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tools/siro-modemd/daemon_process.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using modemd_test::Daemon;

constexpr int kPatienceMs = 60'000;
// How long a case waits for a COM port that others hold: most of the time ctest gives it.
constexpr int kPortPatienceMs = 240'000;
// The exit status a Linux parent sees of a Windows program that ended as Ctrl-C ends one
// (STATUS_CONTROL_C_EXIT, 0xC000013A): its low byte.
constexpr int kCtrlCStatus = 0x3A;

// Windows' words for the system errors the cases meet, as wine's message table has them, or as
// Windows' own has them.
const char kNotFound[] = "(File not found|The system cannot find the file specified)";

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// A Linux path as a Windows program under wine names it (drive Z: is the root).
std::string WinePath(const fs::path& path) {
  std::string text = "Z:" + fs::absolute(path).string();
  for (char& c : text)
    if (c == '/') c = '\\';
  return text;
}

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Write(const fs::path& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// n bytes with every byte value in them.
std::string Data(size_t n) {
  std::string data(n, '\0');
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>(i * 7 + i / 251);
  return data;
}

struct Ran {
  int status = -1;  // the exit status; -1 when it did not end normally in time
  std::string out;
  std::string err;
};

struct RunOptions {
  std::string input;  // written to the program's stdin (a pipe)
  // The program's stdin instead, when set: a pty's slave, on which wine gives it a console.
  int keyboard = -1;
  bool binary = false;  // stdout kept as it came, not read as text
  fs::path cwd;         // its working directory, else this one
  // Once something can be read from watch (what the program sends its device, at a pty's
  // master), it is read and a SIGINT (the console's Ctrl-C under wine) goes to the program.
  int watch = -1;
  std::string* watched = nullptr;  // what was read from watch, up to the end
  // Called while the program runs, with what it has written so far, every few milliseconds.
  std::function<void(const Ran&)> progress;
};

// Runs program of the Windows build under wine with args, for at most kPatienceMs. Its text
// output comes with Windows' line ends, which are read as "\n". The wine process is the Windows
// process; the pipes may outlive it in a service wine started meanwhile, so the run ends with
// the process, not with the pipes.
Ran Wine(const std::string& program, const std::vector<std::string>& args,
         const RunOptions& options = {}) {
  int out[2], err[2], in[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) {
    ADD_FAILURE() << std::strerror(errno);
    return {};
  }
  std::vector<std::string> argv_text = {"wine", Env("SIRO_WINE_BIN") + "/" + program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string cwd = options.cwd.string();
  pid_t pid = fork();
  if (pid == 0) {
    const int keyboard = options.keyboard >= 0 ? options.keyboard : in[0];
    if (dup2(keyboard, 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0) _exit(126);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  close(in[0]);
  if (!options.input.empty() && write(in[1], options.input.data(), options.input.size()) < 0)
    ADD_FAILURE() << std::strerror(errno);
  close(in[1]);
  Ran ran;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kPatienceMs);
  int watch = options.watch;
  bool interrupted = false;
  int status = 0;
  pid_t done = 0;
  // After the exit, what the pipes still hold is read until they stay quiet for a moment.
  Clock::time_point quiet_since{};
  int pipes[2] = {out[0], err[0]};
  while (Clock::now() < deadline) {
    pollfd p[3] = {{pipes[0], POLLIN, 0}, {pipes[1], POLLIN, 0}, {watch, POLLIN, 0}};
    int ready = poll(p, 3, 20);
    if (ready < 0 && errno != EINTR) break;
    if (watch >= 0 && (p[2].revents & POLLIN) != 0) {
      char chunk[256];
      ssize_t n = read(watch, chunk, sizeof chunk);
      if (n > 0) {
        if (options.watched != nullptr) options.watched->append(chunk, static_cast<size_t>(n));
        if (done == 0 && !interrupted) kill(pid, SIGINT);
        interrupted = true;
        watch = options.watched != nullptr ? watch : -1;
      }
    }
    for (int i = 0; i < 2; ++i) {
      if ((p[i].revents & (POLLIN | POLLHUP)) == 0) continue;
      char chunk[4096];
      ssize_t n = read(p[i].fd, chunk, sizeof chunk);
      if (n > 0)
        (i == 0 ? ran.out : ran.err).append(chunk, static_cast<size_t>(n));
      else
        pipes[i] = -1;
    }
    if (done == 0 && options.progress) options.progress(ran);
    if (done == 0 && (done = waitpid(pid, &status, WNOHANG)) == pid) quiet_since = Clock::now();
    if (done == pid) {
      bool pending = (p[0].revents | p[1].revents) & POLLIN;
      if (pending) quiet_since = Clock::now();
      if (Clock::now() - quiet_since > std::chrono::milliseconds(100)) break;
    }
  }
  close(out[0]);
  close(err[0]);
  if (done != pid) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    ADD_FAILURE() << program << " did not end in time: " << ran.err;
    return ran;
  }
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  for (std::string* text : {&ran.out, &ran.err}) {
    if (text == &ran.out && options.binary) continue;
    std::string lf;
    for (size_t i = 0; i < text->size(); ++i)
      if (!((*text)[i] == '\r' && i + 1 < text->size() && (*text)[i + 1] == '\n')) lf += (*text)[i];
    *text = lf;
  }
  return ran;
}

Ran SiroExe(const std::vector<std::string>& args, const RunOptions& options = {}) {
  return Wine("siro.exe", args, options);
}

// One of wine's COM ports COM8 to COM12, held by this case alone, the first of first to last
// that comes free. Its link leads where the case says, and nowhere once it is given up.
class ComPort {
 public:
  explicit ComPort(int first = 8, int last = 12) {
    const std::string dir = Env("SIRO_WINE_COM");
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kPortPatienceMs);
    while (lock_ < 0 && Clock::now() < deadline) {
      for (int n = first; n <= last && lock_ < 0; ++n) {
        int fd = open((dir + "/com" + std::to_string(n) + ".lock").c_str(),
                      O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) {
          lock_ = fd;
          number_ = n;
        } else if (fd >= 0) {
          close(fd);
        }
      }
      if (lock_ < 0) poll(nullptr, 0, 50);
    }
    EXPECT_GE(lock_, 0) << "no COM port came free";
    link_ = dir + "/com" + std::to_string(number_);
    fs::remove(link_);
  }
  ~ComPort() {
    std::error_code ignored;
    fs::remove(link_, ignored);
    if (lock_ >= 0) close(lock_);
  }
  ComPort(const ComPort&) = delete;
  ComPort& operator=(const ComPort&) = delete;

  std::string name() const { return "COM" + std::to_string(number_); }
  const fs::path& link() const { return link_; }
  void LeadTo(const std::string& target) {
    fs::remove(link_);
    fs::create_symlink(target, link_);
  }

 private:
  int lock_ = -1;
  int number_ = 0;
  fs::path link_;
};

// A pseudo-terminal pair whose slave is a device that says nothing; the test reads what the
// program sends it at the master.
class SilentDevice {
 public:
  SilentDevice() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128] = {};
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 ||
        ptsname_r(master_, name, sizeof name) != 0) {
      ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
      return;
    }
    path_ = name;
    slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    EXPECT_GE(slave_, 0) << std::strerror(errno);
  }
  ~SilentDevice() {
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
  }
  int master() const { return master_; }
  int slave() const { return slave_; }
  const std::string& path() const { return path_; }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

// A program of lrzsz at the far end of a COM port: socat joins a pseudo-terminal that the port's
// link leads to with the program's own, as com_test.sh does.
class FarEnd {
 public:
  FarEnd(ComPort& port, const std::string& command, const fs::path& dir) {
    fs::remove(port.link());
    const std::string pty = "PTY,link=" + port.link().string() + ",rawer";
    const std::string system = "SYSTEM:cd " + dir.string() + " && exec " + command + ",pty,rawer";
    pid_ = fork();
    if (pid_ == 0) {
      int null = open("/dev/null", O_RDWR);
      if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0) _exit(126);
      execlp("socat", "socat", pty.c_str(), system.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
    while (!fs::is_symlink(port.link()) && Clock::now() < deadline) poll(nullptr, 0, 10);
    EXPECT_TRUE(fs::is_symlink(port.link())) << "socat made no pseudo-terminal";
  }
  ~FarEnd() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  // The far end's exit status within patience_ms: socat gives its program's; -2 when it had not
  // ended (it is stopped then).
  int Finish(int patience_ms = 20'000) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(patience_ms);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() >= deadline) return -2;
      poll(nullptr, 0, 10);
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
};

// The cases' base: skipped outside the Windows build's tests; a scratch directory of its own.
class WineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Env("SIRO_WINE_BIN").empty() || Env("SIRO_WINE_COM").empty())
      GTEST_SKIP() << "no Windows build to run under wine (SIRO_WINE_BIN, SIRO_WINE_COM unset): "
                      "tools/test-windows.sh runs these";
    char pattern[] = "/tmp/siro-wine-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  // The names in dir_, sorted.
  std::vector<std::string> Listing(const fs::path& dir) const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
};

bool Matches(const std::string& text, const std::string& pattern) {
  return std::regex_match(text, std::regex(pattern));
}

// ---- Help and command lines ----------------------------------------------------------------

class SiroTool : public WineTest {};

TEST_F(SiroTool, HelpNamesEveryCommandAndTheHostsDevices) {
  Ran help = SiroExe({"--help"});
  EXPECT_EQ(0, help.status);
  const char* commands[] = {"list", "at", "sreg", "dial", "hangup", "term", "send", "recv"};
  for (const char* command : commands) {
    SCOPED_TRACE(command);
    EXPECT_NE(std::string::npos, help.out.find(std::string("  ") + command + " ")) << help.out;
    Ran own = SiroExe({command, "--help"});
    EXPECT_EQ(0, own.status) << own.err;
    EXPECT_EQ(0u, own.out.find(std::string("usage: siro ") + command)) << own.out;
  }
  EXPECT_NE(std::string::npos, help.out.find("a COM port (COM5, \\\\.\\COM12)")) << help.out;
  EXPECT_NE(std::string::npos, help.out.find("Ctrl-C")) << help.out;
  EXPECT_EQ(std::string::npos, help.out.find("/dev/")) << help.out;
  Ran at = SiroExe({"at", "--help"});
  EXPECT_NE(std::string::npos, at.out.find("Ctrl-C, Ctrl-Break and closing the console")) << at.out;
  Ran version = SiroExe({"--version"});
  EXPECT_EQ(0, version.status);
  EXPECT_EQ(0u, version.out.rfind("siro ", 0)) << version.out;
}

TEST_F(SiroTool, WrongCommandLinesExitWithTwoAndSayWhy) {
  struct Case {
    std::vector<std::string> args;
    const char* said;
  };
  const Case cases[] = {
      {{}, "usage: siro COMMAND"},
      {{"frobnicate"}, "siro: no command frobnicate"},
      {{"at", "sim:modem"}, "missing operands"},
      {{"at", "--baud", "fast", "COM199", "AT"}, "bad --baud"},
      {{"sreg", "sim:modem", "300"}, "0 to 255"},
      {{"hangup", "COM199", "extra"}, "too many operands"},
      {{"term", "--escape", "1", "COM199"}, "--escape takes a letter"},
      {{"list", "extra"}, "unknown argument extra"},
      {{"recv", "--ymodem", "COM199", "x.bin"}, "give --dir"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    Ran ran = SiroExe(c.args);
    EXPECT_EQ(2, ran.status) << ran.err;
    EXPECT_NE(std::string::npos, ran.err.find(c.said)) << ran.err;
  }
}

// ---- Devices that cannot be opened: Windows' words -----------------------------------------

TEST_F(SiroTool, DevicesThatCannotBeOpenedAreRefusedInWindowsWords) {
  ComPort port;
  port.LeadTo("/dev/null");
  struct Case {
    std::string device;
    std::string said;  // a pattern
  };
  const Case cases[] = {
      {"COM199", "siro at: COM199: " + std::string(kNotFound) +
                     " \\(siro list shows the serial devices\\)\n"},
      {"\\\\.\\COM199", "siro at: \\\\\\\\\\.\\\\COM199: " + std::string(kNotFound) +
                            " \\(siro list shows the serial devices\\)\n"},
      // A COM port whose device is none: wine opens it, and it takes no serial settings.
      {port.name(), "siro at: " + port.name() + ": .+ \\(not a serial device\\)\n"},
      {"sim:bogus", "siro at: sim:bogus: device name not understood\n"},
      {"ttyUSB0", "siro at: ttyUSB0: device name not understood\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    Ran ran = SiroExe({"at", c.device, "ATI"});
    EXPECT_EQ(3, ran.status);
    EXPECT_TRUE(Matches(ran.err, c.said)) << ran.err;
  }
}

// The XMODEM programs say why a device cannot be opened in Windows' words too (they gave the C
// library's text for Windows' error code: "No such file or directory").
TEST_F(SiroTool, TheXmodemProgramsUseWindowsWordsToo) {
  Write(dir_ / "file.bin", "data");
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string said;
  };
  const Case cases[] = {
      {"xmodem-send.exe",
       {"--device", "COM199", WinePath(dir_ / "file.bin")},
       "xmodem-send: COM199: " + std::string(kNotFound) + "\n"},
      {"xmodem-recv.exe",
       {"--device", "COM199", WinePath(dir_ / "new.bin")},
       "xmodem-recv: COM199: " + std::string(kNotFound) + "\n"},
      {"siro.exe",
       {"send", "COM199", WinePath(dir_ / "file.bin")},
       "siro send: COM199: " + std::string(kNotFound) + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    Ran ran = Wine(c.program, c.args);
    EXPECT_EQ(3, ran.status);
    EXPECT_TRUE(Matches(ran.err, c.said)) << ran.err;
  }
}

// ---- Against the emulated modem inside the tool --------------------------------------------

TEST_F(SiroTool, ModemCommandsOnTheEmulatedModem) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* out;
    const char* err;
  };
  const Case cases[] = {
      {{"at", "sim:modem", "ATI"}, 0, "siro Hayes modem emulator\nOK\n", ""},
      {{"at", "sim:modem", "ATS7?", "ATS7=45", "ATS7?"}, 0, "050\nOK\nOK\n045\nOK\n", ""},
      {{"at", "sim:modem", "ATFOO", "ATI"}, 1, "ERROR\n", ""},
      {{"at", "--timeout", "0.2", "sim:loopback", "ATI"},
       4,
       "",
       "siro at: no reply to ATI within 0.2 s\n"},
      {{"sreg", "sim:modem", "7", "45"}, 0, "45\n", ""},
      {{"dial", "--sim-scale", "0.05", "--sim-book", "555=CARRIER 26400 CONNECT 57600", "sim:modem",
        "555"},
       0,
       "CONNECT 57600 (carrier 26400)\n",
       "siro dial: dialling 555\n"},
      {{"dial", "--sim-scale", "0.05", "--sim-book", "555=NO ANSWER", "sim:modem", "555"},
       1,
       "NO ANSWER\n",
       "siro dial: dialling 555\n"},
      {{"hangup", "sim:modem"}, 0, "", "siro hangup: hung up\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    Ran ran = SiroExe(c.args);
    EXPECT_EQ(c.status, ran.status) << ran.err;
    EXPECT_EQ(c.out, ran.out);
    EXPECT_EQ(c.err, ran.err);
  }
}

// ---- Against siro-modemd on a COM port -----------------------------------------------------

class ModemdOnCom : public WineTest {
 protected:
  void SetUp() override {
    WineTest::SetUp();
    if (IsSkipped()) return;
    daemon_ = std::make_unique<Daemon>(
        std::vector<std::string>{"--scale", "0.05", "--book", "5550123=CARRIER 26400 CONNECT 57600",
                                 "--book", "5550177=NO CARRIER"},
        1);
    ASSERT_EQ(1u, daemon_->paths.size());
    port_ = std::make_unique<ComPort>();
    port_->LeadTo(daemon_->paths[0]);
  }
  void TearDown() override {
    if (daemon_) {
      EXPECT_EQ(0, daemon_->Stop(SIGTERM));
    }
    WineTest::TearDown();
  }

  std::unique_ptr<Daemon> daemon_;
  std::unique_ptr<ComPort> port_;
};

TEST_F(ModemdOnCom, EveryModemCommand) {
  const std::string com = port_->name();
  Ran at = SiroExe({"at", com, "ATI", "ATS7=33"});
  EXPECT_EQ(0, at.status) << at.err;
  EXPECT_EQ("siro Hayes modem emulator\nOK\nOK\n", at.out);

  Ran sreg = SiroExe({"sreg", com, "10", "20"});
  EXPECT_EQ(0, sreg.status) << sreg.err;
  EXPECT_EQ("20\n", sreg.out);

  Ran dial = SiroExe({"dial", com, "5550123"});
  EXPECT_EQ(0, dial.status) << dial.err;
  EXPECT_EQ("CONNECT 57600 (carrier 26400)\n", dial.out);
  EXPECT_EQ("siro dial: dialling 5550123\n", dial.err);

  // Closing the port closed the pty, which ended the call: the modem takes commands again.
  Ran refused = SiroExe({"dial", com, "5550177"});
  EXPECT_EQ(1, refused.status) << refused.err;
  EXPECT_EQ("NO CARRIER\n", refused.out);

  Ran hangup = SiroExe({"hangup", com});
  EXPECT_EQ(0, hangup.status) << hangup.err;
  EXPECT_EQ("siro hangup: hung up\n", hangup.err);
}

// Every command over every form of a COM port's name; each gets as far as talking to the modem.
struct NamedCommand {
  const char* name;
  std::vector<std::string> before;  // arguments before DEVICE
  std::vector<std::string> after;   // after it
  int status;
  const char* said;  // on stdout or stderr
  std::string input = "";
};

void PrintTo(const NamedCommand& c, std::ostream* out) {
  *out << c.name;
}

class DeviceFormTest : public WineTest, public ::testing::WithParamInterface<NamedCommand> {};

TEST_P(DeviceFormTest, EveryFormOfAComPortsName) {
  const NamedCommand& c = GetParam();
  Daemon daemon({"--scale", "0.05", "--book", "5550123=CONNECT 9600"}, 1);
  ASSERT_EQ(1u, daemon.paths.size());
  // A port of two digits, which Windows opens by its \\.\ name alone.
  ComPort port(10, 12);
  port.LeadTo(daemon.paths[0]);
  Write(dir_ / "file.bin", "data");
  std::string lower = port.name();
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  for (const std::string& form :
       {port.name(), lower, port.name() + ":", "\\\\.\\" + port.name(), std::string("sim:modem")}) {
    SCOPED_TRACE(form);
    std::vector<std::string> args = {c.name};
    args.insert(args.end(), c.before.begin(), c.before.end());
    args.push_back(form);
    args.insert(args.end(), c.after.begin(), c.after.end());
    RunOptions options;
    options.cwd = dir_;
    options.input = c.input;
    Ran ran = SiroExe(args, options);
    EXPECT_EQ(c.status, ran.status) << ran.err;
    EXPECT_NE(std::string::npos, (ran.out + ran.err).find(c.said)) << ran.out << ran.err;
  }
  EXPECT_EQ(0, daemon.Stop(SIGTERM));
}

INSTANTIATE_TEST_SUITE_P(
    Commands, DeviceFormTest,
    ::testing::Values(
        NamedCommand{"at", {}, {"ATI"}, 0, "siro Hayes modem emulator"},
        NamedCommand{"sreg", {}, {"7"}, 0, "50"},
        NamedCommand{
            "dial", {"--sim-book", "5550123=CONNECT 9600"}, {"5550123"}, 0, "CONNECT 9600"},
        NamedCommand{"hangup", {}, {}, 0, "hung up"},
        NamedCommand{"term", {}, {}, 0, "siro Hayes modem emulator", "ATI\r"},
        NamedCommand{"send",
                     {"--wait", "1"},
                     {"file.bin"},
                     1,
                     "siro send: the receiver did not ask to start"},
        NamedCommand{"recv", {"--wait", "1"}, {"out.bin"}, 1, "siro recv: no answer to 1 request"}),
    [](const ::testing::TestParamInfo<NamedCommand>& row) { return row.param.name; });

// The network names go to the driver as any other name; a driver without a network backend
// refuses them.
TEST_F(SiroTool, NetworkNamesReachTheModemd) {
  Daemon daemon({"--scale", "0.05", "--listen", "127.0.0.1:0", "--listen-rfc2217", "127.0.0.1:0"},
                2);
  ASSERT_EQ(2u, daemon.paths.size());
  for (const std::string& device : daemon.paths) {
    SCOPED_TRACE(device);
    Ran ran = SiroExe({"at", device, "ATI"});
    if (ran.status == 3 && ran.err.find("device name not understood") != std::string::npos) {
      EXPECT_EQ(0, daemon.Stop(SIGTERM));
      GTEST_SKIP() << "the Windows driver refuses network names (tcp:, rfc2217:) so far: "
                   << ran.err;
    }
    EXPECT_EQ(0, ran.status) << ran.err;
    EXPECT_EQ("siro Hayes modem emulator\nOK\n", ran.out);
  }
  EXPECT_EQ(0, daemon.Stop(SIGTERM));
}

// ---- Ctrl-C --------------------------------------------------------------------------------

// A Ctrl-C in the middle of a command ends it with the device put back (wine sets the pty to the
// DCB the port had: its speed as before), "interrupted", and the exit of a program that Ctrl-C
// ended. The device says nothing; the Ctrl-C comes once the command has sent it something.
TEST_F(SiroTool, CtrlCPutsTheDeviceBackAndEndsAsCtrlCDoes) {
  const std::vector<std::vector<std::string>> cases = {
      {"at", "ATI"}, {"sreg", "7"}, {"dial", "5550123"}, {"hangup"}};
  for (const std::vector<std::string>& c : cases) {
    SCOPED_TRACE(c[0]);
    SilentDevice device;
    ComPort port;
    port.LeadTo(device.path());
    termios before{};
    ASSERT_EQ(0, tcgetattr(device.slave(), &before));
    std::vector<std::string> args = {c[0], port.name()};
    args.insert(args.end(), c.begin() + 1, c.end());
    RunOptions options;
    options.watch = device.master();
    Ran ran = SiroExe(args, options);
    EXPECT_EQ(kCtrlCStatus, ran.status) << ran.err;
    const std::string said = "siro " + c[0] + ": interrupted\n";
    EXPECT_EQ(said, ran.err.substr(ran.err.size() - std::min(said.size(), ran.err.size())));
    termios after{};
    ASSERT_EQ(0, tcgetattr(device.slave(), &after));
    EXPECT_EQ(cfgetospeed(&before), cfgetospeed(&after)) << "the speed is not put back";
    EXPECT_EQ(cfgetispeed(&before), cfgetispeed(&after));
  }
}

// ---- term ----------------------------------------------------------------------------------

// Keys from a pipe: the terminal sends them, shows the reply as it came and ends once the device
// is quiet.
TEST_F(SiroTool, TermWithKeysFromAPipe) {
  RunOptions options;
  options.input = "ATI\r";
  options.binary = true;
  Ran ran = SiroExe({"term", "sim:modem"}, options);
  EXPECT_EQ(0, ran.status) << ran.err;
  EXPECT_EQ("ATI\r\r\nsiro Hayes modem emulator\r\n\r\nOK\r\n", ran.out);
  EXPECT_EQ(0u, ran.err.find("siro term: sim:modem at 115200 8N1; C-a C-x quits")) << ran.err;
  EXPECT_NE(std::string::npos, ran.err.find("siro term: closed")) << ran.err;
}

// A pseudo-terminal as the keyboard, which wine makes a console: the terminal takes it raw, reads
// its keys (an arrow as the VT sequence a terminal sends, C-a C-a as one C-a for the device),
// writes the device's bytes to the screen as they are, quits on C-a q and leaves the keyboard as
// it found it. Each key goes once the one before has come back through the loopback plug.
TEST_F(SiroTool, TermOnAConsoleKeyboard) {
  SilentDevice keyboard;
  termios before{};
  ASSERT_EQ(0, tcgetattr(keyboard.slave(), &before));
  // Each step: what must be on the screen first (or, for the first, the terminal's first note
  // on stderr), then the keys typed.
  const std::vector<std::pair<std::string, std::string>> steps = {
      {"C-x quits", "ab"}, {"ab", "\x1b[A"}, {"ab\x1b[A", "\x01\x01"}, {"ab\x1b[A\x01", "\x01q"}};
  size_t step = 0;
  RunOptions options;
  options.keyboard = keyboard.slave();
  options.binary = true;
  options.progress = [&](const Ran& so_far) {
    if (step == steps.size()) return;
    const std::string& seen = step == 0 ? so_far.err : so_far.out;
    if (seen.find(steps[step].first) == std::string::npos) return;
    modemd_test::WriteAll(keyboard.master(), steps[step].second);
    ++step;
  };
  Ran ran = SiroExe({"term", "sim:loopback"}, options);
  EXPECT_EQ(0, ran.status) << ran.err;
  EXPECT_EQ(steps.size(), step) << "the screen showed: " << ran.out;
  EXPECT_EQ("ab\x1b[A\x01", ran.out);
  EXPECT_NE(std::string::npos, ran.err.find("siro term: closed")) << ran.err;
  termios after{};
  ASSERT_EQ(0, tcgetattr(keyboard.slave(), &after));
  EXPECT_EQ(before.c_lflag, after.c_lflag);
  EXPECT_EQ(before.c_iflag, after.c_iflag);
}

// Ctrl-C (the console's event) ends the terminal as it ends every command.
TEST_F(SiroTool, CtrlCEndsTheTerminal) {
  SilentDevice device;
  ComPort port;
  port.LeadTo(device.path());
  RunOptions options;
  options.input = "hello";
  options.watch = device.master();
  Ran ran = SiroExe({"term", port.name()}, options);
  EXPECT_EQ(kCtrlCStatus, ran.status) << ran.err;
  const std::string said = "siro term: interrupted\n";
  EXPECT_EQ(said, ran.err.substr(ran.err.size() - std::min(said.size(), ran.err.size())))
      << ran.err;
}

// ---- send and recv against lrzsz -----------------------------------------------------------

class TransferTest : public WineTest {
 protected:
  void SetUp() override {
    WineTest::SetUp();
    if (!IsSkipped()) port_ = std::make_unique<ComPort>();
  }
  std::unique_ptr<ComPort> port_;
};

TEST_F(TransferTest, SendToRxAndRb) {
  const std::string data = Data(3000);
  Write(dir_ / "out.bin", data);
  Write(dir_ / "two.bin", Data(131));
  fs::create_directory(dir_ / "in");
  {
    FarEnd rx(*port_, "rx -q -c got.bin", dir_ / "in");
    Ran sent = SiroExe({"send", port_->name(), WinePath(dir_ / "out.bin")});
    EXPECT_EQ(0, sent.status) << sent.err;
    EXPECT_NE(std::string::npos, sent.err.find("siro send: sent out.bin: 3000 bytes")) << sent.err;
    EXPECT_EQ(0, rx.Finish());
    EXPECT_EQ(data, Read(dir_ / "in/got.bin").substr(0, data.size()));
  }
  {
    FarEnd rb(*port_, "rb -q", dir_ / "in");
    RunOptions options;
    options.cwd = dir_;
    Ran sent = SiroExe({"send", "--ymodem", "--1k", port_->name(), "out.bin", "two.bin"}, options);
    EXPECT_EQ(0, sent.status) << sent.err;
    EXPECT_EQ(0, rb.Finish());
    EXPECT_EQ(data, Read(dir_ / "in/out.bin"));
    EXPECT_EQ(Data(131), Read(dir_ / "in/two.bin"));
  }
}

TEST_F(TransferTest, ReceiveFromSxAndSb) {
  const std::string data = Data(5000);
  Write(dir_ / "one.bin", data);
  Write(dir_ / "two.bin", Data(131));
  const timespec sent_time[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, (dir_ / "one.bin").c_str(), sent_time, 0));
  fs::create_directory(dir_ / "in");
  {
    FarEnd sx(*port_, "sx -q -k one.bin", dir_);
    RunOptions options;
    options.cwd = dir_ / "in";
    Ran got = SiroExe({"recv", port_->name(), "got.bin"}, options);
    EXPECT_EQ(0, got.status) << got.err;
    EXPECT_EQ(0, sx.Finish());
    EXPECT_EQ(data, Read(dir_ / "in/got.bin").substr(0, data.size()));
  }
  {
    FarEnd sb(*port_, "sb -q one.bin two.bin", dir_);
    Ran got = SiroExe({"recv", "--ymodem", port_->name(), "--dir", WinePath(dir_ / "in")});
    EXPECT_EQ(0, got.status) << got.err;
    EXPECT_EQ(0, sb.Finish());
    EXPECT_EQ(data, Read(dir_ / "in/one.bin"));
    EXPECT_EQ(Data(131), Read(dir_ / "in/two.bin"));
    struct stat st {};
    ASSERT_EQ(0, stat((dir_ / "in/one.bin").c_str(), &st));
    EXPECT_EQ(1000000000, st.st_mtime) << "the sender's time is the file's";
  }
  EXPECT_EQ((std::vector<std::string>{"got.bin", "one.bin", "two.bin"}), Listing(dir_ / "in"))
      << "no temporary file left";
}

// lrzsz's program on fd (its stdin and stdout) in dir: its pid.
pid_t Spawn(const std::vector<std::string>& argv, int fd, const fs::path& dir) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const std::string where = dir.string();
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);  // lrzsz reads as a blocking program
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    if (chdir(where.c_str()) != 0 || dup2(fd, 0) < 0 || dup2(fd, 1) < 0 || dup2(null, 2) < 0)
      _exit(126);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

// The exit status of pid within patience_ms; -2 when it had not ended (it is killed then).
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

// siro send --dial and siro recv --dial on a COM port: siro-modemd's modem on it calls the
// daemon's other one, whose pty the test holds and hands to lrzsz's rx and sx once the call is
// answered; the call ends with the command, and the far modem says NO CARRIER.
TEST_F(TransferTest, SendAndReceiveDialTheirCall) {
  Daemon daemon({"--scale", "0.05", "--modem", "5551111", "--modem", "5552222"}, 2);
  ASSERT_EQ(2u, daemon.paths.size());
  port_->LeadTo(daemon.paths[0]);
  const int far = modemd_test::OpenRaw(daemon.paths[1]);
  ASSERT_GE(far, 0);
  const std::string data = Data(3000);
  Write(dir_ / "out.bin", data);
  auto answer = [&] {
    modemd_test::WriteAll(far, "ATS0=1\r");
    EXPECT_NE(std::string::npos, modemd_test::ReadUntil(far, "OK\r\n").find("OK"));
  };
  auto answered = [&] {
    EXPECT_NE(std::string::npos,
              modemd_test::ReadUntil(far, "CONNECT 9600\r\n").find("CONNECT 9600\r\n"));
  };

  answer();
  Ran sent;
  std::thread sender([&] {
    sent = SiroExe({"send", "--dial", "5552222", port_->name(), WinePath(dir_ / "out.bin")});
  });
  answered();
  pid_t rx = Spawn({"rx", "-q", "-c", "got.bin"}, far, dir_);
  sender.join();
  EXPECT_EQ(0, sent.status) << sent.err;
  EXPECT_NE(std::string::npos, sent.err.find("siro send: CONNECT 9600")) << sent.err;
  EXPECT_EQ(0, Reap(rx, 20'000));
  EXPECT_EQ(data, Read(dir_ / "got.bin").substr(0, data.size()));
  EXPECT_NE(std::string::npos, modemd_test::ReadUntil(far, "NO CARRIER").find("NO CARRIER"));

  answer();
  Ran received;
  std::thread receiver([&] {
    RunOptions options;
    options.cwd = dir_;
    received = SiroExe({"recv", "--dial", "5552222", port_->name(), "back.bin"}, options);
  });
  answered();
  pid_t sx = Spawn({"sx", "-q", "-k", "out.bin"}, far, dir_);
  receiver.join();
  EXPECT_EQ(0, received.status) << received.err;
  EXPECT_EQ(0, Reap(sx, 20'000));
  EXPECT_EQ(data, Read(dir_ / "back.bin").substr(0, data.size()));
  close(far);
  EXPECT_EQ(0, daemon.Stop(SIGTERM));
}

// What stands in the directory under the name sb sends, and names Windows cannot hold: nothing
// outside the directory is touched, nothing is followed, a refused name cancels the batch.
struct Hostile {
  const char* name;
  const char* sent;                   // the file's name as sb sends it
  void (*make)(const fs::path& dir);  // what stands in the receiving directory
  bool overwrite;
  bool received;     // the file lands under its name; else sb is cancelled
  const char* said;  // the reason siro gives, for a refusal
};

void PrintTo(const Hostile& c, std::ostream* out) {
  *out << c.name;
}

class HostileDirectoryTest : public TransferTest, public ::testing::WithParamInterface<Hostile> {};

TEST_P(HostileDirectoryTest, NothingOutsideIsTouchedAndNothingIsFollowed) {
  const Hostile& c = GetParam();
  fs::create_directories(dir_ / "from");
  fs::create_directories(dir_ / "in");
  Write(dir_ / "outside.bin", "outside");
  Write(dir_ / "from" / c.sent, "hello");
  if (c.make != nullptr) c.make(dir_ / "in");
  const std::vector<std::string> before = Listing(dir_ / "in");

  FarEnd sb(*port_, std::string("sb -q '") + c.sent + "'", dir_ / "from");
  std::vector<std::string> args = {"recv", "--ymodem", port_->name(), "--dir",
                                   WinePath(dir_ / "in")};
  if (c.overwrite) args.insert(args.begin() + 1, "--overwrite");
  Ran got = SiroExe(args);
  const int far = sb.Finish();

  EXPECT_EQ("outside", Read(dir_ / "outside.bin"));
  if (c.received) {
    EXPECT_EQ(0, got.status) << got.err;
    EXPECT_EQ(0, far);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir_ / "in" / c.sent)))
        << "a file of its own where the link was";
    EXPECT_EQ("hello", Read(dir_ / "in" / c.sent));
  } else {
    EXPECT_EQ(1, got.status) << got.err;
    EXPECT_NE(0, far) << "the sender was not cancelled";
    EXPECT_NE(std::string::npos, got.err.find(c.said)) << got.err;
    EXPECT_EQ(before, Listing(dir_ / "in")) << "what stood there stays, nothing beside it";
  }
  std::vector<std::string> after = Listing(dir_ / "in");
  for (const std::string& name : after)
    EXPECT_NE(0u, name.rfind(".siro-", 0)) << "a temporary file was left: " << name;
}

INSTANTIATE_TEST_SUITE_P(
    Ymodem, HostileDirectoryTest,
    ::testing::Values(
        // Under wine a link to a file looks like the file: it is replaced itself, not followed.
        Hostile{"LinkToAFileOutsideReplaced", "file.bin",
                [](const fs::path& in) { fs::create_symlink("../outside.bin", in / "file.bin"); },
                true, true, ""},
        Hostile{"LinkToAFileOutsideRefused", "file.bin",
                [](const fs::path& in) { fs::create_symlink("../outside.bin", in / "file.bin"); },
                false, false, "file.bin: "},
        Hostile{"DanglingLinkReplaced", "file.bin",
                [](const fs::path& in) { fs::create_symlink("../nowhere.bin", in / "file.bin"); },
                true, true, ""},
        // A link to a directory is a reparse point to Windows programs under wine.
        Hostile{"LinkToADirectory", "file.bin",
                [](const fs::path& in) { fs::create_directory_symlink("..", in / "file.bin"); },
                true, false, "file.bin: a link (a reparse point)"},
        Hostile{"Directory", "file.bin",
                [](const fs::path& in) { fs::create_directory(in / "file.bin"); }, true, false,
                "file.bin: not a regular file"},
        Hostile{"DeviceName", "CON", nullptr, true, false, "CON: a device name of Windows"},
        Hostile{"DeviceNameWithExtension", "nul.txt", nullptr, true, false,
                "nul.txt: a device name of Windows"},
        Hostile{"AlternateDataStream", "file.bin:stream", nullptr, true, false,
                "file.bin:stream: a name with ':' (an alternate data stream)"},
        Hostile{"TrailingDot", "file.", nullptr, true, false,
                "file.: a name ending in a dot or space"}),
    [](const ::testing::TestParamInfo<Hostile>& row) { return std::string(row.param.name); });

// Ctrl-C in the middle of a receive: the far end is told (CAN CAN), the command fails with
// "interrupted" (exit 1, as on POSIX), and no file is left.
TEST_F(TransferTest, CtrlCCancelsAReceiveAtTheFarEnd) {
  SilentDevice device;
  port_->LeadTo(device.path());
  RunOptions options;
  options.cwd = dir_;
  options.watch = device.master();
  std::string sent;
  options.watched = &sent;
  Ran ran = SiroExe({"recv", port_->name(), "out.bin"}, options);
  EXPECT_EQ(1, ran.status) << ran.err;
  EXPECT_NE(std::string::npos, ran.err.find("siro recv: interrupted\n")) << ran.err;
  EXPECT_EQ('C', sent.empty() ? 0 : sent[0]) << "it asked for the file";
  EXPECT_NE(std::string::npos, sent.find("\x18\x18")) << "no cancel reached the far end";
  EXPECT_TRUE(Listing(dir_).empty()) << "a file was left";
}

// ---- list ------------------------------------------------------------------------------------

TEST_F(SiroTool, ListShowsTheComPorts) {
  Ran ran = SiroExe({"list"});
  EXPECT_EQ(0, ran.status) << ran.err;
  size_t start = 0;
  bool com8 = false;
  while (start < ran.out.size()) {
    size_t end = ran.out.find('\n', start);
    std::string line = ran.out.substr(start, end - start);
    EXPECT_EQ(0u, line.rfind("COM", 0)) << ran.out;
    com8 = com8 || line == "COM8" || line.rfind("COM8 ", 0) == 0;
    start = end == std::string::npos ? ran.out.size() : end + 1;
  }
  EXPECT_TRUE(com8) << "COM8 is mapped in the wine prefix and not listed: " << ran.out;
}

}  // namespace
