// The siro tool as a user runs it: each subcommand against an emulated modem inside the tool
// (sim:modem) and against siro-modemd on a pseudo-terminal, its help and exit statuses, and the
// errors of devices that cannot be opened in the system's words. The terminal is driven through
// a pty pair as its keyboard. Every wait on a child is bounded.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "examples/xmodem/device_name.h"
#include "examples/xmodem/device_options.h"
#include "tools/siro-modemd/daemon_process.h"
#include "tools/siro/screen.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using modemd_test::Daemon;

constexpr int kPatienceMs = 60'000;
// Emulated modems twenty times quicker than their own times.
const std::vector<std::string> kQuick = {"--sim-scale", "0.05"};

struct Ran {
  int status = -1;  // the exit status; -1 for a signal or a child still running at the deadline
  int signal = 0;   // the signal that ended it
  std::string out;
  std::string err;
};

struct RunOptions {
  int stdio = -1;          // the child's stdin and stdout, else /dev/null and a pipe
  bool stderr_too = false;  // stderr on stdio too: what the tool says, on the screen
  bool as_nobody = false;  // run as the user nobody (from root)
  std::string input;       // written to the child's stdin (a pipe) when stdio is not given
  std::string cwd;         // the child's working directory, else this one
  // Once something can be read from watch (what the child sends its device, at a pty's
  // master), it is read and signal is sent to the child, once.
  int watch = -1;
  int signal = 0;
  std::vector<std::string> env;  // NAME=value, added to the child's environment
};

// Runs siro with args, collecting what it writes, for at most kPatienceMs.
Ran Siro(const std::vector<std::string>& args, const RunOptions& options = {}) {
  int out[2], err[2], in[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) {
    ADD_FAILURE() << std::strerror(errno);
    return {};
  }
  std::vector<std::string> argv_text = {SIRO_CLI_PATH};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = options.env;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    int stdin_fd = options.stdio >= 0 ? options.stdio : in[0];
    int stdout_fd = options.stdio >= 0 ? options.stdio : out[1];
    int stderr_fd = options.stdio >= 0 && options.stderr_too ? options.stdio : err[1];
    if (dup2(stdin_fd, 0) < 0 || dup2(stdout_fd, 1) < 0 || dup2(stderr_fd, 2) < 0) _exit(126);
    if (options.as_nobody &&
        (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
      _exit(126);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    execve(argv[0], argv.data(), envp.data());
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
  bool open[2] = {true, true};
  int watch = options.watch;
  int status = 0;
  pid_t done = 0;
  // A watch on stdio outlasts the pipes, which close at once then: until the child ends.
  while ((open[0] || open[1] || watch >= 0) && Clock::now() < deadline) {
    if (!open[0] && !open[1] && (done = waitpid(pid, &status, WNOHANG)) != 0) break;
    pollfd p[3] = {{open[0] ? out[0] : -1, POLLIN, 0},
                   {open[1] ? err[0] : -1, POLLIN, 0},
                   {watch, POLLIN, 0}};
    if (poll(p, 3, 100) < 0 && errno != EINTR) break;
    if (watch >= 0 && (p[2].revents & POLLIN) != 0) {
      char chunk[256];
      if (read(watch, chunk, sizeof chunk) > 0) {
        kill(pid, options.signal);
        watch = -1;
      }
    }
    for (int i = 0; i < 2; ++i) {
      if (!open[i] || p[i].revents == 0) continue;
      char chunk[4096];
      ssize_t n = read(i == 0 ? out[0] : err[0], chunk, sizeof chunk);
      if (n > 0)
        (i == 0 ? ran.out : ran.err).append(chunk, static_cast<size_t>(n));
      else
        open[i] = false;
    }
  }
  close(out[0]);
  close(err[0]);
  while (done == 0 && (done = waitpid(pid, &status, WNOHANG)) == 0 && Clock::now() < deadline) {
    pollfd none = {-1, 0, 0};
    poll(&none, 1, 10);
  }
  if (done != pid) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    ADD_FAILURE() << "siro did not end in time: " << ran.err;
    return ran;
  }
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  ran.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return ran;
}

std::vector<std::string> Args(std::vector<std::string> args,
                              const std::vector<std::string>& more = {}) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// A pseudo-terminal pair whose slave a test holds or hands to siro.
class Pty {
 public:
  Pty() {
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
  ~Pty() {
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

// ---- Help, version, command lines ----------------------------------------------------------

TEST(SiroTool, HelpNamesEveryCommandAndEachCommandHasItsOwn) {
  Ran help = Siro({"--help"});
  EXPECT_EQ(0, help.status);
  const char* commands[] = {"list", "at", "sreg", "dial", "hangup", "term", "send", "recv"};
  for (const char* command : commands) {
    SCOPED_TRACE(command);
    EXPECT_NE(std::string::npos, help.out.find(std::string("  ") + command + " ")) << help.out;
    Ran own = Siro({command, "--help"});
    EXPECT_EQ(0, own.status) << own.err;
    EXPECT_EQ(0u, own.out.find(std::string("usage: siro ") + command)) << own.out;
    EXPECT_EQ(own.out, Siro({"help", command}).out);
  }
  Ran version = Siro({"--version"});
  EXPECT_EQ(0, version.status);
  EXPECT_EQ(0u, version.out.rfind("siro ", 0)) << version.out;
}

TEST(SiroTool, WrongCommandLinesExitWithTwoAndSayWhy) {
  struct Case {
    std::vector<std::string> args;
    const char* said;
  };
  const Case cases[] = {
      {{}, "usage: siro COMMAND"},
      {{"frobnicate"}, "siro: no command frobnicate"},
      {{"at", "sim:modem"}, "missing operands"},
      {{"at", "--bogus", "sim:modem", "AT"}, "unknown option --bogus"},
      {{"at", "--baud", "0", "sim:modem", "AT"}, "bad --baud"},
      {{"at", "--baud", "fast", "sim:modem", "AT"}, "bad --baud"},
      {{"at", "--rs485=sideways", "sim:modem", "AT"}, "bad --rs485 word sideways"},
      {{"at", "--rs485=delay-after=5000", "sim:modem", "AT"}, "bad --rs485 delay-after"},
      {{"send", "--rs485=off,terminate", "sim:loopback", "f"}, "--rs485=off takes no other"},
      {{"at", "--sim-uart", "0", "sim:modem", "AT"}, "bad --sim-uart"},
      {{"term", "--reconnect", "--dial", "5", "sim:modem"}, "--reconnect cannot bring back"},
      {{"at", "--format", "9Z1", "sim:modem", "AT"}, "bad --format"},
      {{"sreg", "sim:modem", "300"}, "0 to 255"},
      {{"dial", "sim:modem"}, "missing operands"},
      {{"hangup", "sim:modem", "extra"}, "too many operands"},
      {{"term", "--escape", "1", "sim:modem"}, "--escape takes a letter"},
      {{"list", "extra"}, "unknown argument extra"},
      {{"send", "sim:loopback"}, "no file to send"},
      {{"recv", "--ymodem", "sim:loopback", "x.bin"}, "give --dir"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    Ran ran = Siro(c.args);
    EXPECT_EQ(2, ran.status) << ran.err;
    EXPECT_NE(std::string::npos, ran.err.find(c.said)) << ran.err;
  }
}

// ---- Devices that cannot be opened ---------------------------------------------------------

TEST(SiroTool, DevicesThatCannotBeOpenedAreRefusedInTheSystemsWords) {
  struct Case {
    const char* device;
    const char* said;
  };
  const Case cases[] = {
      {"/nonexistent/ttyUSB0", "/nonexistent/ttyUSB0: No such file or directory"},
      {"ttyNOSUCH7", "/dev/ttyNOSUCH7: No such file or directory (siro list shows"},
      {"/dev/null", "/dev/null: Inappropriate ioctl for device (not a serial device)"},
      {"sim:bogus", "sim:bogus: device name not understood"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    Ran ran = Siro({"at", c.device, "ATI"});
    EXPECT_EQ(3, ran.status);
    EXPECT_EQ(0u, ran.err.find("siro at: " + std::string(c.said))) << ran.err;
  }
}

// Held with an flock by this process: busy, and the holder named.
TEST(SiroTool, BusyDeviceNamesItsHolder) {
  Pty pty;
  ASSERT_EQ(0, flock(pty.slave(), LOCK_EX | LOCK_NB));
  Ran ran = Siro({"at", pty.path(), "ATI"});
  EXPECT_EQ(3, ran.status);
  EXPECT_EQ("siro at: " + pty.path() + ": Device or resource busy (held by process " +
                std::to_string(getpid()) + ", siro_cli_test)\n",
            ran.err);
}

// A device that only its group may open. As root the tool runs as nobody, whom the group
// (dialout) leaves out; otherwise the device is shut to everyone.
TEST(SiroTool, DeviceThatMayNotBeOpenedSaysPermissionDenied) {
  Pty pty;
  const bool root = geteuid() == 0;
  std::string expected = "siro at: " + pty.path() + ": Permission denied";
  if (root) {
    group* dialout = getgrnam("dialout");
    gid_t gid = dialout != nullptr ? dialout->gr_gid : 20;
    ASSERT_EQ(0, fchown(pty.slave(), 0, gid));
    ASSERT_EQ(0, fchmod(pty.slave(), 0660));
    expected += " (the device is for group " +
                std::string(dialout != nullptr ? dialout->gr_name : "20") +
                ", which this user is not in)";
  } else {
    ASSERT_EQ(0, fchmod(pty.slave(), 0));
  }
  RunOptions options;
  options.as_nobody = root;
  Ran ran = Siro({"at", pty.path(), "ATI"}, options);
  EXPECT_EQ(3, ran.status);
  EXPECT_EQ(expected + "\n", ran.err);
}

// ---- Against the emulated modem inside the tool --------------------------------------------

TEST(SiroTool, AtShowsRepliesWithoutTheEchoAndStopsAtARefusal) {
  struct Case {
    const char* name;
    std::vector<std::string> commands;
    int status;
    const char* out;
  };
  const Case cases[] = {
      {"Identity", {"ATI"}, 0, "siro Hayes modem emulator\nOK\n"},
      {"AtPrepended", {"i"}, 0, "siro Hayes modem emulator\nOK\n"},
      {"SetAndRead", {"ATS7?", "ATS7=45", "ATS7?"}, 0, "050\nOK\nOK\n045\nOK\n"},
      {"Refused", {"ATFOO", "ATI"}, 1, "ERROR\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ran ran = Siro(Args({"at", "sim:modem"}, c.commands));
    EXPECT_EQ(c.status, ran.status) << ran.err;
    EXPECT_EQ(c.out, ran.out);
  }
}

TEST(SiroTool, AtWithoutAReplyTimesOut) {
  // A loopback plug gives back the command itself, the echo, and nothing else.
  Ran ran = Siro({"at", "--timeout", "0.2", "sim:loopback", "ATI"});
  EXPECT_EQ(4, ran.status);
  EXPECT_EQ("siro at: no reply to ATI within 0.2 s\n", ran.err);
  EXPECT_EQ("", ran.out);
}

TEST(SiroTool, SregShowsAndSetsARegister) {
  Ran get = Siro({"sreg", "sim:modem", "7"});
  EXPECT_EQ(0, get.status) << get.err;
  EXPECT_EQ("50\n", get.out);
  Ran set = Siro({"sreg", "sim:modem", "7", "45"});
  EXPECT_EQ(0, set.status) << set.err;
  EXPECT_EQ("45\n", set.out);
  Ran silent = Siro({"sreg", "sim:loopback", "7"});
  EXPECT_EQ(4, silent.status);
  EXPECT_EQ("siro sreg: no reply from the modem to AT\n", silent.err);
}

TEST(SiroTool, DialShowsTheResultAndSpeeds) {
  struct Case {
    const char* outcome;
    int status;
    const char* out;
  };
  const Case cases[] = {
      {"CARRIER 26400 CONNECT 57600", 0, "CONNECT 57600 (carrier 26400)\n"},
      {"BUSY", 1, "BUSY\n"},
      // The modem's answer, in its words, at once: not a silence of the connect time-out.
      {"NO ANSWER", 1, "NO ANSWER\n"},
      {"NO CARRIER", 1, "NO CARRIER\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outcome);
    // No --timeout, as a user would dial: the tool waits for the modem's own answer.
    Ran ran = Siro(Args({"dial"}, Args(kQuick, {"--sim-book", std::string("5550123=") + c.outcome,
                                                "sim:modem", "5550123"})));
    EXPECT_EQ(c.status, ran.status) << ran.err;
    EXPECT_EQ(c.out, ran.out);
    EXPECT_EQ("siro dial: dialling 5550123\n", ran.err);
  }
}

TEST(SiroTool, HangupOnTheEmulatedModem) {
  Ran ran = Siro({"hangup", "sim:modem"});
  EXPECT_EQ(0, ran.status) << ran.err;
  EXPECT_EQ("siro hangup: hung up\n", ran.err);
}

// Keys from a pipe: the terminal sends them, shows the reply and ends once the device is quiet.
TEST(SiroTool, TermWithKeysFromAPipe) {
  RunOptions options;
  options.input = "ATI\r";
  Ran ran = Siro({"term", "sim:modem"}, options);
  EXPECT_EQ(0, ran.status) << ran.err;
  EXPECT_EQ("ATI\r\r\nsiro Hayes modem emulator\r\n\r\nOK\r\n", ran.out);
  EXPECT_EQ(0u, ran.err.find("siro term: sim:modem at 115200 8N1; C-a C-x quits")) << ran.err;
  EXPECT_NE(std::string::npos, ran.err.find("siro term: closed")) << ran.err;
}

// The line options reach the port: a loopback plug at 9600 7E1 gives back what was typed.
TEST(SiroTool, TermTakesTheLineOptions) {
  RunOptions options;
  options.input = "hello\r";
  Ran ran = Siro({"term", "--baud", "9600", "--format", "7E1", "sim:loopback"}, options);
  EXPECT_EQ(0, ran.status) << ran.err;
  EXPECT_EQ("hello\r", ran.out);
  EXPECT_EQ(0u, ran.err.find("siro term: sim:loopback at 9600 7E1;")) << ran.err;
}

// --hex, --timestamps and --echo from the start, on what a loopback plug gives back.
TEST(SiroTool, TermStartsWithTheWaysAsked) {
  struct Case {
    std::vector<std::string> options;
    std::string shown;  // a regular expression
  };
  const Case cases[] = {
      {{"--hex"}, "6f 6b 0d 0a "},
      {{"--timestamps"}, "[0-9:]{8}\\.[0-9]{3} ok\r\n"},
      {{"--hex", "--timestamps"}, "[0-9:]{8}\\.[0-9]{3} 6f 6b 0d 0a "},
      {{"--echo"}, "ok\r\nok\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options[0]);
    RunOptions options;
    options.input = "ok\r\n";
    Ran ran = Siro(Args({"term"}, Args(c.options, {"sim:loopback"})), options);
    EXPECT_EQ(0, ran.status) << ran.err;
    EXPECT_TRUE(std::regex_match(ran.out, std::regex(c.shown))) << ran.out;
  }
}

TEST(SiroTool, SendOnASimulatedLineSaysItWaitsAndGivesUp) {
  fs::path file = fs::temp_directory_path() / ("siro-cli-send-" + std::to_string(getpid()));
  std::ofstream(file) << "data";
  Ran ran = Siro({"send", "--wait", "1", "sim:loopback", file.string()});
  fs::remove(file);
  EXPECT_EQ(1, ran.status);
  EXPECT_EQ(
      "siro send: waiting for the receiver (up to 1 s)\n"
      "siro send: the receiver did not ask to start\n",
      ran.err);
}

// ---- The terminal with a pty pair as its keyboard ------------------------------------------

// Reads the master until text has come: all that was read.
std::string ReadUntil(int fd, const std::string& text) {
  return modemd_test::ReadUntil(fd, text);
}

// Waits until the terminal has put the keyboard fd into raw mode: true when it did.
bool BecomesRaw(int fd) {
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
  termios t{};
  while (tcgetattr(fd, &t) == 0 && Clock::now() < deadline) {
    if ((t.c_lflag & (ICANON | ECHO | ISIG)) == 0) return true;
    poll(nullptr, 0, 5);
  }
  return false;
}

// Runs siro term on device with the keyboard and screen on a pty pair: types what the script
// says, checks the screen shows each reply, quits with the escape, and checks the keyboard's
// settings are back.
void DriveTerminal(const std::string& device, const std::vector<std::string>& extra = {}) {
  Pty keyboard;
  termios before{};
  ASSERT_EQ(0, tcgetattr(keyboard.slave(), &before));
  RunOptions options;
  options.stdio = keyboard.slave();
  Ran ran;
  std::thread child([&] { ran = Siro(Args({"term"}, Args(extra, {device})), options); });
  // Keys typed before the terminal made the keyboard raw would be cooked (and echoed) by the
  // pty.
  ASSERT_TRUE(BecomesRaw(keyboard.slave())) << "the keyboard is not raw";
  modemd_test::WriteAll(keyboard.master(), "ATI\r");
  std::string screen = ReadUntil(keyboard.master(), "OK\r\n");
  EXPECT_EQ("ATI\r\r\nsiro Hayes modem emulator\r\n\r\nOK\r\n", screen);
  modemd_test::WriteAll(keyboard.master(), "\x01q");
  child.join();
  EXPECT_EQ(0, ran.status) << ran.err;
  EXPECT_NE(std::string::npos, ran.err.find("siro term: closed")) << ran.err;
  termios after{};
  ASSERT_EQ(0, tcgetattr(keyboard.slave(), &after));
  EXPECT_EQ(before.c_lflag, after.c_lflag);
  EXPECT_EQ(before.c_iflag, after.c_iflag);
  EXPECT_EQ(before.c_oflag, after.c_oflag);
}

TEST(SiroTool, TermOnTheEmulatedModemWithAPtyKeyboard) {
  DriveTerminal("sim:modem");
}

// ---- Against siro-modemd on a pseudo-terminal ----------------------------------------------

class ModemdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_ = std::make_unique<Daemon>(
        std::vector<std::string>{"--scale", "0.05", "--book", "5550123=CARRIER 26400 CONNECT 57600",
                                 "--book", "5550177=NO CARRIER"},
        1);
    ASSERT_EQ(1u, daemon_->paths.size());
    path_ = daemon_->paths[0];
  }
  void TearDown() override { EXPECT_EQ(0, daemon_->Stop(SIGTERM)); }

  std::unique_ptr<Daemon> daemon_;
  std::string path_;
};

TEST_F(ModemdTest, EveryModemCommandOnAPty) {
  Ran at = Siro({"at", path_, "ATI", "ATS7=33"});
  EXPECT_EQ(0, at.status) << at.err;
  EXPECT_EQ("siro Hayes modem emulator\nOK\nOK\n", at.out);

  Ran sreg = Siro({"sreg", path_, "10", "20"});
  EXPECT_EQ(0, sreg.status) << sreg.err;
  EXPECT_EQ("20\n", sreg.out);

  Ran dial = Siro({"dial", path_, "5550123"});
  EXPECT_EQ(0, dial.status) << dial.err;
  EXPECT_EQ("CONNECT 57600 (carrier 26400)\n", dial.out);
  EXPECT_EQ("siro dial: dialling 5550123\n", dial.err) << "no claim that the call stays up";

  // Closing the pty dropped DTR, which ended the call: the modem takes commands again.
  Ran refused = Siro({"dial", path_, "5550177"});
  EXPECT_EQ(1, refused.status) << refused.err;
  EXPECT_EQ("NO CARRIER\n", refused.out);

  Ran hangup = Siro({"hangup", path_});
  EXPECT_EQ(0, hangup.status) << hangup.err;
}

TEST_F(ModemdTest, TermOnAPty) {
  DriveTerminal(path_, {"--escape", "a"});
}

// The daemon ending closes the pty's master: the terminal says the device went away.
TEST_F(ModemdTest, TermEndsWhenTheDeviceGoesAway) {
  Pty keyboard;
  RunOptions options;
  options.stdio = keyboard.slave();
  Ran ran;
  std::thread child([&] { ran = Siro({"term", path_}, options); });
  EXPECT_TRUE(BecomesRaw(keyboard.slave()));
  EXPECT_EQ(0, daemon_->Stop(SIGTERM));
  child.join();
  EXPECT_EQ(5, ran.status) << ran.err;
  EXPECT_NE(std::string::npos, ran.err.find("siro term: " + path_ + ": the device went away"))
      << ran.err;
  daemon_ = std::make_unique<Daemon>(std::vector<std::string>{}, 1);  // for TearDown
}

// ---- Listing -------------------------------------------------------------------------------

TEST(SiroTool, ListExitsWithZeroAndNamesDevicePaths) {
  Ran ran = Siro({"list"});
  EXPECT_EQ(0, ran.status) << ran.err;
  size_t start = 0;
  while (start < ran.out.size()) {
    size_t end = ran.out.find('\n', start);
    EXPECT_EQ(0u, ran.out.compare(start, 5, "/dev/")) << ran.out;
    start = end == std::string::npos ? ran.out.size() : end + 1;
  }
  if (ran.out.empty()) {
    EXPECT_EQ("siro list: no serial devices found\n", ran.err);
  }
}

// The devices of a stored tree (tests/data/devices: an FTDI adapter, a CH340 without serial
// number, a CDC-ACM board, a by-id link sysfs says nothing of, a PL011 UART behind the serial
// core's own devices), as siro list names them: each line its fields in order, two spaces or
// more between them. No device is left out for what it lacks; an empty tree lists nothing.
TEST(SiroTool, ListNamesEachDeviceByItsStableNameWithWhatItIs) {
  const fs::path stored = fs::path(__FILE__).parent_path() / "../../tests/data/devices";
  const std::string by_id = fs::canonical(stored).string() + "/dev/serial/by-id/";
  const std::string dev = fs::canonical(stored).string() + "/dev/";
  const std::vector<std::vector<std::string>> expected = {
      {by_id + "usb-1a86_USB_Serial-if00-port0", "ttyUSB1", "ch341-uart", "usb 1a86:7523",
       "USB Serial"},
      {by_id + "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", "ttyUSB0", "ftdi_sio",
       "usb 0403:6001", "serial A50285BI", "FTDI FT232R USB UART"},
      {by_id + "usb-Prolific_USB-Serial_Controller-if00-port0", "ttyUSB7"},
      {by_id + "usb-Raspberry_Pi_Pico_E660583883724A2F-if00", "ttyACM0", "cdc_acm", "usb 2e8a:000a",
       "serial E660583883724A2F", "Raspberry Pi Pico (Board CDC)"},
      {dev + "ttyAMA0", "ttyAMA0", "uart-pl011"},
  };
  RunOptions options;
  options.env = {"SIROLO_DEVICE_TREE=" + fs::canonical(stored).string()};
  Ran ran = Siro({"list"}, options);
  EXPECT_EQ(0, ran.status) << ran.err;
  std::vector<std::vector<std::string>> listed;
  std::istringstream lines(ran.out);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    for (size_t at = 0; at < line.size();) {
      size_t gap = line.find("  ", at);
      fields.push_back(line.substr(at, gap == std::string::npos ? gap : gap - at));
      at = gap == std::string::npos ? line.size() : line.find_first_not_of(' ', gap);
    }
    listed.push_back(fields);
  }
  EXPECT_EQ(expected, listed) << ran.out;

  fs::path empty = fs::temp_directory_path() / ("siro-no-devices-" + std::to_string(getpid()));
  fs::create_directories(empty / "sys/class/tty");
  fs::create_directories(empty / "dev");
  options.env = {"SIROLO_DEVICE_TREE=" + empty.string()};
  Ran none = Siro({"list"}, options);
  fs::remove_all(empty);
  EXPECT_EQ(0, none.status);
  EXPECT_EQ("", none.out);
  EXPECT_EQ("siro list: no serial devices found\n", none.err);
}

// A device chooses its own names, which come out of the list printable: the driver has made
// their control characters '?', the list writes out a C1 control (U+009B, CSI) and bytes that are
// not UTF-8.
TEST(SiroTool, ListShowsADevicesOwnNamesPrintable) {
  const fs::path stored = fs::path(__FILE__).parent_path() / "../../tests/data/devices";
  const fs::path tree =
      fs::temp_directory_path() / ("siro-named-devices-" + std::to_string(getpid()));
  fs::remove_all(tree);
  fs::copy(stored, tree, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  const fs::path usb = tree / "sys/devices/pci0000:00/0000:00:14.0/usb1/1-2";
  std::ofstream(usb / "product") << "FT232R \xc2\x9b" "2J\x1b]0;x\x07 UART\n";
  std::ofstream(usb / "manufacturer") << "F\xe9TDI\n";
  RunOptions options;
  options.env = {"SIROLO_DEVICE_TREE=" + fs::canonical(tree).string()};
  Ran ran = Siro({"list"}, options);
  fs::remove_all(tree);
  EXPECT_EQ(0, ran.status) << ran.err;
  EXPECT_NE(std::string::npos, ran.out.find("F\\xe9TDI FT232R \\xc2\\x9b2J?]0;x? UART")) << ran.out;
  EXPECT_TRUE(std::all_of(ran.out.begin(), ran.out.end(), [](unsigned char c) {
    return c == '\n' || (c >= 0x20 && c < 0x7F);
  })) << ran.out;
}

// ---- Device names ----------------------------------------------------------------------------

// One reading of a device name for every command, against a /dev of the test's own.
TEST(SiroTool, DeviceNamesReadAlike) {
  fs::path root = fs::temp_directory_path() / ("siro-dev-" + std::to_string(getpid()));
  fs::path cwd = fs::current_path();
  fs::create_directories(root / "serial/by-id");
  fs::create_directories(root / "pts");
  std::ofstream(root / "ttyUSB0") << "";
  std::ofstream(root / "pts/3") << "";
  fs::create_symlink(root / "ttyUSB0", root / "serial/by-id/usb-FTDI_FT232R-if00-port0");
  fs::path here = fs::temp_directory_path() / ("siro-here-" + std::to_string(getpid()));
  fs::create_directories(here / "sub");
  std::ofstream(here / "sub/link") << "";
  fs::current_path(here);
  const std::string r = root.string();
  const std::string h = here.string();
  struct Case {
    std::string given;
    std::string taken;
  };
  const Case cases[] = {
      {"ttyUSB0", r + "/ttyUSB0"},
      {"pts/3", r + "/pts/3"},
      {"usb-FTDI_FT232R-if00-port0", r + "/serial/by-id/usb-FTDI_FT232R-if00-port0"},
      {"ttyNOSUCH", r + "/ttyNOSUCH"},
      {"/dev/ttyS0", "/dev/ttyS0"},
      {"./pa", h + "/pa"},
      {"../pa", h + "/../pa"},
      {"sub/link", h + "/sub/link"},
      {"sim:modem:5550100", "sim:modem:5550100"},
      {"sim:loopback", "sim:loopback"},
      {"tcp:127.0.0.1:2000", "tcp:127.0.0.1:2000"},
      {"rfc2217:[::1]:2001", "rfc2217:[::1]:2001"},
      {"rfc2217:host.example:7", "rfc2217:host.example:7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(c.taken, xmodem::program::DeviceName(c.given, r));
  }
  fs::current_path(cwd);
  fs::remove_all(root);
  fs::remove_all(here);
}

// Every command over every form of device name: a pty of siro-modemd by its path, its short
// name, a relative path (a link in the working directory), siro-modemd's raw TCP and RFC 2217
// listeners, and the emulated modem inside the tool. Each command gets as far as talking to the
// modem: the device was understood and opened.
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

class DeviceFormTest : public ::testing::TestWithParam<NamedCommand> {};

TEST_P(DeviceFormTest, EveryFormOfDeviceName) {
  const NamedCommand& c = GetParam();
  Daemon daemon({"--scale", "0.05", "--book", "5550123=CONNECT 9600", "--modem", "5550100",
                 "--listen", "127.0.0.1:0", "--listen-rfc2217", "127.0.0.1:0"},
                3);
  ASSERT_EQ(3u, daemon.paths.size());
  const std::string pty = daemon.paths[0];
  ASSERT_EQ(0u, pty.rfind("/dev/", 0)) << pty;
  fs::path here = fs::temp_directory_path() / ("siro-forms-" + std::to_string(getpid()));
  fs::create_directories(here / "sub");
  fs::create_symlink(pty, here / "modem");
  fs::create_symlink(pty, here / "sub/modem");
  const std::vector<std::string> forms = {
      pty, pty.substr(5), "./modem", "sub/modem", daemon.paths[1], daemon.paths[2], "sim:modem"};
  for (const std::string& form : forms) {
    SCOPED_TRACE(form);
    RunOptions options;
    options.cwd = here.string();
    options.input = c.input;
    std::vector<std::string> args = {c.name, "--sim-scale", "0.05", "--sim-book",
                                     "5550123=CONNECT 9600"};
    args.insert(args.end(), c.before.begin(), c.before.end());
    args.push_back(form);
    args.insert(args.end(), c.after.begin(), c.after.end());
    if (std::string(c.name) == "send" || std::string(c.name) == "recv")
      args.erase(args.begin() + 1, args.begin() + 5);  // the sim options are the modem commands'
    Ran ran = Siro(args, options);
    EXPECT_EQ(c.status, ran.status) << ran.err;
    EXPECT_NE(std::string::npos, (ran.out + ran.err).find(c.said)) << ran.out << ran.err;
  }
  fs::remove_all(here);
  EXPECT_EQ(0, daemon.Stop(SIGTERM));
}

INSTANTIATE_TEST_SUITE_P(
    Commands, DeviceFormTest,
    ::testing::Values(
        NamedCommand{"at", {}, {"ATI"}, 0, "siro Hayes modem emulator"},
        NamedCommand{"sreg", {}, {"7"}, 0, "50"},
        NamedCommand{"dial", {}, {"5550123"}, 0, "CONNECT 9600"},
        NamedCommand{"hangup", {}, {}, 0, "hung up"},
        NamedCommand{"term", {}, {}, 0, "siro Hayes modem emulator", "ATI\r"},
        NamedCommand{"send",
                     {"--wait", "1"},
                     {"/etc/hostname"},
                     1,
                     "siro send: the receiver did not ask to start"},
        NamedCommand{"recv", {"--wait", "1"}, {"out.bin"}, 1, "siro recv: no answer to 1 request"}),
    [](const ::testing::TestParamInfo<NamedCommand>& row) { return row.param.name; });

// ---- Signals -------------------------------------------------------------------------------

// A signal in the middle of a command ends it with the device put back: its settings as before,
// HUPCL included whether the command hung up or not, neither exclusive nor locked. The device is
// a pty that says nothing; the signal goes once the command has sent it something. A command
// that ends by itself (at, with no reply in time) puts it back as well.
struct SignalCase {
  std::vector<std::string> args;  // {dev} for the device
  int signal;                     // 0: none, the command ends by itself
};

TEST(SiroTool, EveryCommandPutsTheDeviceBackOnASignal) {
  const SignalCase cases[] = {
      {{"at", "{dev}", "ATI"}, SIGINT},
      {{"sreg", "{dev}", "7"}, SIGTERM},
      {{"dial", "{dev}", "5550123"}, SIGHUP},
      {{"hangup", "{dev}"}, SIGINT},
      {{"at", "--hangup", "{dev}", "ATI"}, SIGTERM},
      {{"at", "--timeout", "0.2", "{dev}", "ATI"}, 0},
  };
  for (const SignalCase& c : cases) {
    for (bool hupcl : {true, false}) {
      SCOPED_TRACE(c.args[0] + " " + c.args[1] + (hupcl ? ", HUPCL set" : ", HUPCL clear"));
      Pty pty;
      termios before{};
      ASSERT_EQ(0, tcgetattr(pty.slave(), &before));
      before.c_cflag = hupcl ? before.c_cflag | HUPCL : before.c_cflag & ~HUPCL;
      ASSERT_EQ(0, tcsetattr(pty.slave(), TCSANOW, &before));
      ASSERT_EQ(0, tcgetattr(pty.slave(), &before));
      std::vector<std::string> args = c.args;
      for (std::string& arg : args)
        if (arg == "{dev}") arg = pty.path();
      RunOptions options;
      options.watch = c.signal != 0 ? pty.master() : -1;
      options.signal = c.signal;
      Ran ran = Siro(args, options);
      if (c.signal != 0) {
        EXPECT_EQ(c.signal, ran.signal)
            << "it did not end by the signal: " << ran.status << " " << ran.err;
        EXPECT_NE(std::string::npos, ran.err.find("siro " + c.args[0] + ": interrupted\n"))
            << ran.err;
      } else {
        EXPECT_EQ(4, ran.status) << ran.err;
      }
      int exclusive = -1;
      ASSERT_EQ(0, ioctl(pty.slave(), TIOCGEXCL, &exclusive));
      EXPECT_EQ(0, exclusive) << "left exclusive";
      termios after{};
      ASSERT_EQ(0, tcgetattr(pty.slave(), &after));
      EXPECT_EQ(before.c_iflag, after.c_iflag);
      EXPECT_EQ(before.c_oflag, after.c_oflag);
      EXPECT_EQ(before.c_lflag, after.c_lflag);
      EXPECT_EQ(before.c_cflag, after.c_cflag);
    }
  }
}

// ---- Calls dialled by the commands that use them --------------------------------------------

// Two modems of one daemon: ours dials the other, whose pty the test holds as the far end's
// program. The call ends with the command: the far end then sees NO CARRIER.
class CallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_ = std::make_unique<Daemon>(
        std::vector<std::string>{"--scale", "0.05", "--modem", "5551111", "--modem", "5552222"}, 2);
    ASSERT_EQ(2u, daemon_->paths.size());
    far_ = modemd_test::OpenRaw(daemon_->paths[1]);
    ASSERT_GE(far_, 0);
    modemd_test::WriteAll(far_, "ATS0=1\r");
    ASSERT_NE(std::string::npos, ReadUntil(far_, "OK\r\n").find("OK"));
  }
  void TearDown() override {
    if (far_ >= 0) close(far_);
    EXPECT_EQ(0, daemon_->Stop(SIGTERM));
  }
  // Waits for the far modem to report the call: what came after the report, read with it.
  std::string Answered() {
    const std::string report = "CONNECT 9600\r\n";
    std::string seen = ReadUntil(far_, report);
    size_t at = seen.find(report);
    EXPECT_NE(std::string::npos, at) << seen;
    return at == std::string::npos ? std::string() : seen.substr(at + report.size());
  }

  std::unique_ptr<Daemon> daemon_;
  int far_ = -1;
};

TEST_F(CallTest, TermDialsAndTalksOverTheCall) {
  RunOptions options;
  options.input = "hello over the call";
  Ran ran;
  std::thread child([&] { ran = Siro({"term", "--dial", "5552222", daemon_->paths[0]}, options); });
  std::string heard = Answered();
  if (heard.find("call") == std::string::npos) heard += ReadUntil(far_, "call");
  EXPECT_EQ("hello over the call", heard);
  modemd_test::WriteAll(far_, "and back\r\n");
  child.join();
  EXPECT_EQ(0, ran.status) << ran.err;
  EXPECT_EQ("and back\r\n", ran.out);
  EXPECT_NE(std::string::npos, ran.err.find("siro term: dialling 5552222\n")) << ran.err;
  EXPECT_NE(std::string::npos, ran.err.find("siro term: CONNECT 9600 (carrier 9600)\n")) << ran.err;
  EXPECT_NE(std::string::npos, ReadUntil(far_, "NO CARRIER").find("NO CARRIER"))
      << "the call outlived the terminal";
}

TEST_F(CallTest, TermReportsARefusedCall) {
  Ran busy = Siro({"term", "--sim-book", "555=BUSY", "--dial", "555", "sim:modem"});
  EXPECT_EQ(1, busy.status) << busy.err;
  EXPECT_EQ("BUSY\n", busy.out);
}

// lrzsz's program on fd (its stdin and stdout) in dir: its pid.
pid_t Spawn(const std::vector<std::string>& argv, int fd, const fs::path& dir) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::string where = dir.string();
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

// siro send --dial and siro recv --dial: XMODEM over the call, with lrzsz's rx and sx on the
// answering side once it has answered.
TEST_F(CallTest, SendAndReceiveDialTheirCall) {
  fs::path dir = fs::temp_directory_path() / ("siro-call-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::string data(3000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 13);
  std::ofstream(dir / "out.bin", std::ios::binary) << data;

  Ran sent;
  std::thread sender([&] {
    sent = Siro({"send", "--dial", "5552222", daemon_->paths[0], (dir / "out.bin").string()});
  });
  Answered();
  pid_t rx = Spawn({"rx", "-q", "-c", "got.bin"}, far_, dir);
  sender.join();
  EXPECT_EQ(0, sent.status) << sent.err;
  EXPECT_NE(std::string::npos, sent.err.find("siro send: CONNECT 9600")) << sent.err;
  EXPECT_EQ(0, Reap(rx, 20000));
  std::ifstream got(dir / "got.bin", std::ios::binary);
  std::string received((std::istreambuf_iterator<char>(got)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(data == received.substr(0, data.size())) << received.size() << " bytes came";
  EXPECT_NE(std::string::npos, ReadUntil(far_, "NO CARRIER").find("NO CARRIER"));

  modemd_test::WriteAll(far_, "ATS0=1\r");
  ReadUntil(far_, "OK\r\n");
  Ran received_call;
  std::thread receiver([&] {
    RunOptions options;
    options.cwd = dir.string();
    received_call = Siro({"recv", "--dial", "5552222", daemon_->paths[0], "back.bin"}, options);
  });
  Answered();
  pid_t sx = Spawn({"sx", "-q", "-k", "out.bin"}, far_, dir);
  receiver.join();
  EXPECT_EQ(0, received_call.status) << received_call.err;
  EXPECT_EQ(0, Reap(sx, 20000));
  std::ifstream back(dir / "back.bin", std::ios::binary);
  std::string returned((std::istreambuf_iterator<char>(back)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(data == returned.substr(0, data.size())) << returned.size() << " bytes came";
  fs::remove_all(dir);
}

// ---- Small things --------------------------------------------------------------------------

// C-a b says what the device made of the break: a pseudo-terminal takes it as done.
TEST(SiroTool, TermSaysWhatBecameOfABreak) {
  Pty device;
  Pty keyboard;
  RunOptions options;
  options.stdio = keyboard.slave();
  Ran ran;
  std::thread child([&] { ran = Siro({"term", device.path()}, options); });
  ASSERT_TRUE(BecomesRaw(keyboard.slave()));
  modemd_test::WriteAll(keyboard.master(),
                        "\x01"
                        "b\x01q");
  child.join();
  EXPECT_EQ(0, ran.status) << ran.err;
  EXPECT_NE(std::string::npos, ran.err.find("siro term: break sent")) << ran.err;
}

// ---- The terminal's commands, typed on a pty keyboard ----------------------------------------

// What a pty master gives, kept between reads: Until waits for text and gives what came up to
// it and with it, keeping the rest for the next call.
class Stream {
 public:
  explicit Stream(int fd) : fd_(fd) {}
  std::string Until(const std::string& text) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kPatienceMs);
    size_t at;
    while ((at = buffer_.find(text)) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) < 0) {
        ADD_FAILURE() << "\"" << text << "\" did not come; there came: " << buffer_;
        return std::exchange(buffer_, "");
      }
      if ((p.revents & POLLIN) == 0) continue;
      char chunk[4096];
      ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n > 0) buffer_.append(chunk, static_cast<size_t>(n));
    }
    std::string got = buffer_.substr(0, at + text.size());
    buffer_.erase(0, at + text.size());
    return got;
  }

 private:
  int fd_;
  std::string buffer_;
};

// The escape key C-a, then keys (a literal "\x01" would take a hex digit after it as its own).
std::string Escaped(const std::string& keys) {
  return "\x01" + keys;
}

// siro term with a pty pair as its keyboard and screen, where what it says shows too.
class TermScreen {
 public:
  explicit TermScreen(const std::vector<std::string>& args, RunOptions options = {})
      : screen_(keyboard_.master()) {
    options.stdio = keyboard_.slave();
    options.stderr_too = true;
    child_ = std::thread([this, args, options] { ran_ = Siro(Args({"term"}, args), options); });
    raw_ = BecomesRaw(keyboard_.slave());
  }
  ~TermScreen() {
    if (child_.joinable()) Quit();
  }
  bool raw() const { return raw_; }
  void Type(const std::string& keys) { modemd_test::WriteAll(keyboard_.master(), keys); }
  std::string Until(const std::string& text) { return screen_.Until(text); }
  // Types the escape and q: the exit status.
  int Quit() {
    Type(Escaped("q"));
    return Ended();
  }
  int Ended() {
    child_.join();
    return ran_.status;
  }

 private:
  Pty keyboard_;
  Stream screen_;
  Ran ran_;
  std::thread child_;
  bool raw_ = false;
};

// The help screen shows every command key, and each key it shows is a command (a prompt it
// opens is cancelled with Esc); a key it does not show is none.
TEST(SiroTerm, TheHelpScreenShowsTheCommandsThereAre) {
  TermScreen term({"sim:loopback"});
  ASSERT_TRUE(term.raw());
  term.Type(Escaped("h"));
  std::string help = term.Until("send C-a itself\r\n");
  std::vector<char> keys;
  std::istringstream lines(help.substr(help.find("C-a then:")));
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("    ", 0) == 0 && line[4] != 'C') keys.push_back(line[4]);
  EXPECT_EQ(std::string("qhcfbdrsextlug"), std::string(keys.begin(), keys.end())) << help;
  for (char key : keys) {
    if (key == 'q') continue;
    SCOPED_TRACE(key);
    term.Type(Escaped(std::string(1, key) + "\x1b" + Escaped("?")));
    std::string said = term.Until("send C-a itself\r\n");
    EXPECT_EQ(std::string::npos, said.find("no such command")) << said;
  }
  term.Type(Escaped("z"));
  EXPECT_NE(std::string::npos, term.Until("h shows the keys\r\n").find("C-a z: no such command"));
  EXPECT_EQ(0, term.Quit());
}

// The rate the kernel holds for a tty, from its termios2 (Linux), which holds any rate
// (<asm/termbits.h>, which has it, clashes with <termios.h>).
uint32_t KernelRate(int fd) {
  struct {
    tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
    cc_t c_line;
    cc_t c_cc[19];
    speed_t c_ispeed, c_ospeed;
  } t{};
  EXPECT_EQ(0, ioctl(fd, _IOR('T', 0x2A, t), &t)) << std::strerror(errno);
  return t.c_ospeed;
}

// The rate and the format change inside the session, as the kernel sees them on the pty; a
// line that is not a rate or a format changes nothing; Backspace edits the line asked for.
TEST(SiroTerm, TheBitRateAndFormatChangeInTheSession) {
  Pty device;
  TermScreen term({"--baud", "250000", device.path()});
  ASSERT_TRUE(term.raw());
  EXPECT_NE(std::string::npos, term.Until("shows the keys\r\n").find("at 250000 8N1"));
  EXPECT_EQ(250000u, KernelRate(device.slave()));
  // The kernel holds a pty's rate, not its format (always 8 bits, no parity): the line states
  // (C-a s) tell the format the driver holds.
  struct Step {
    std::string keys;
    std::string said;
    uint32_t rate;
  };
  const Step steps[] = {
      {Escaped("c10000001\x7f\r"), "siro term: 1000000 bit/s\r\n", 1000000},
      {Escaped("c9600\r"), "siro term: 9600 bit/s\r\n", 9600},  // ends the rate set so
      {Escaped("cfast\r"), "not a bit rate: fast; the line stays at 9600\r\n", 9600},
      {Escaped("f7e1\r"), "siro term: 9600 7E1\r\n", 9600},
      {Escaped("f9Q9\r"), "not a format: 9Q9 (say 8N1, 7E1); the line stays 9600 7E1", 9600},
      {Escaped("c31250\x1b"), "(cancelled)\r\n", 9600},
      {Escaped("s"), "siro term: 9600 7E1; DTR on, RTS on", 9600},
      {Escaped("f8o2\r") + Escaped("s"), "siro term: 9600 8O2; DTR on, RTS on", 9600},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.said);
    term.Type(step.keys);
    term.Until(step.said);
    EXPECT_EQ(step.rate, KernelRate(device.slave()));
  }
  EXPECT_EQ(0, term.Quit());
}

// A device that makes its rates from a UART clock rounds or refuses a rate, and says so, from
// the command line and in the session.
TEST(SiroTerm, ADeviceThatRoundsOrRefusesARateSaysSo) {
  const std::vector<std::string> uart = {"--sim-uart", "48000000"};
  Ran refused = Siro(Args({"at", "--baud", "2000000"}, Args(uart, {"sim:modem", "AT"})));
  EXPECT_EQ(3, refused.status);
  EXPECT_NE(std::string::npos,
            refused.err.find("sim:modem: the bit rate 2000000 was refused: bit rate not supported"))
      << refused.err;

  TermScreen term(Args(uart, {"--baud", "230400", "sim:loopback"}));
  ASSERT_TRUE(term.raw());
  std::string intro = term.Until("shows the keys\r\n");
  EXPECT_NE(std::string::npos, intro.find("runs at 230769 bit/s for the 230400 asked")) << intro;
  EXPECT_NE(std::string::npos, intro.find("sim:loopback at 230769 8N1")) << intro;
  term.Type(Escaped("c2000000\r"));
  term.Until("refused: bit rate not supported by this device; the line stays at 230769");
  term.Type(Escaped("c250000\r"));
  term.Until("250000 bit/s");
  EXPECT_EQ(0, term.Quit());
}

// On a loopback plug DTR drives DSR and CD, RTS drives CTS, and a break comes back: each toggle
// says what it did, the line states show it.
TEST(SiroTerm, ControlLinesAndBreakSayWhatCameOfThem) {
  TermScreen term({"sim:loopback"});
  ASSERT_TRUE(term.raw());
  struct Step {
    std::string keys;
    const char* said;
  };
  const Step steps[] = {
      {Escaped("s"), "DTR on, RTS on; CD on, DSR on, CTS on"},
      {Escaped("d"), "siro term: DTR off"},
      {Escaped("s"), "DTR off, RTS on; CD off, DSR off, CTS on"},
      {Escaped("r"), "siro term: RTS off"},
      {Escaped("s"), "DTR off, RTS off; CD off, DSR off, CTS off"},
      {Escaped("d") + Escaped("r"), "siro term: RTS on"},
      {Escaped("b"), "siro term: break sent"},
      {Escaped("s"), "DTR on, RTS on; CD on, DSR on, CTS on; seen since the last look: break"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.said);
    term.Type(step.keys);
    term.Until(step.said);
  }
  EXPECT_EQ(0, term.Quit());
}

// Local echo, hex display and timestamps, each switched on and off, on what a pty's far end
// sends and what is typed.
TEST(SiroTerm, EchoHexAndTimestampsShowTheLinesWays) {
  Pty device;
  Stream far(device.master());
  TermScreen term({device.path()});
  ASSERT_TRUE(term.raw());
  term.Until("shows the keys\r\n");

  term.Type(Escaped("e"));
  term.Until("local echo on\r\n");
  term.Type("hi");
  EXPECT_EQ("hi", term.Until("hi"));
  EXPECT_EQ("hi", far.Until("hi"));
  term.Type(Escaped("e"));
  term.Until("local echo off\r\n");
  term.Type("ho");
  far.Until("ho");

  term.Type(Escaped("x"));
  term.Until("hex display on\r\n");
  modemd_test::WriteAll(device.master(), "AB\r\n0123456789abcdef");
  EXPECT_EQ("41 42 0d 0a 30 31 32 33 34 35 36 37 38 39 61 62\r\n63 64 65 66 ",
            term.Until("63 64 65 66 "));
  term.Type(Escaped("x"));
  EXPECT_EQ("\r\nsiro term: hex display off\r\n", term.Until("hex display off\r\n"));

  term.Type(Escaped("t"));
  term.Until("timestamps on\r\n");
  modemd_test::WriteAll(device.master(), "one\r\ntwo\r\n");
  const std::string lines = term.Until("two\r\n");
  const std::regex stamped(
      "[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.[0-9]{3} one\r\n"
      "[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.[0-9]{3} two\r\n");
  EXPECT_TRUE(std::regex_match(lines, stamped)) << lines;
  EXPECT_EQ(0, term.Quit());
}

// C-a l logs what the screen shows of the device to a file, appended to what it held, until
// C-a l again; --log starts with one, and refuses a file it cannot write.
TEST(SiroTerm, TheLogGetsWhatTheDeviceSent) {
  fs::path dir = fs::temp_directory_path() / ("siro-term-log-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string log = (dir / "session.log").string();
  std::ofstream(log) << "before\n";
  {
    Pty device;
    TermScreen term({device.path()});
    ASSERT_TRUE(term.raw());
    term.Type(Escaped("l") + log + "\r");
    term.Until("logging to " + log + " (after what it held)\r\n");
    modemd_test::WriteAll(device.master(), "logged\r\n");
    term.Until("logged\r\n");
    term.Type(Escaped("l"));
    term.Until("log closed: " + log + ", 8 bytes\r\n");
    modemd_test::WriteAll(device.master(), "not logged\r\n");
    term.Until("not logged\r\n");
    EXPECT_EQ(0, term.Quit());
  }
  std::ifstream in(log, std::ios::binary);
  EXPECT_EQ("before\nlogged\r\n", std::string(std::istreambuf_iterator<char>(in), {}));

  Ran refused = Siro({"term", "--log", (dir / "no/such/dir/x.log").string(), "sim:loopback"});
  EXPECT_EQ(2, refused.status);
  EXPECT_NE(std::string::npos, refused.err.find("--log " + (dir / "no/such/dir/x.log").string() +
                                                ": No such file or directory"))
      << refused.err;
  fs::remove_all(dir);
}

// A file sent with XMODEM from inside the session to lrzsz's rx at the far end of a pty, and a
// YMODEM batch received from its sb; the session goes on after each.
TEST(SiroTerm, FilesGoBothWaysInsideTheSession) {
  fs::path dir = fs::temp_directory_path() / ("siro-term-files-" + std::to_string(getpid()));
  fs::create_directories(dir / "far");
  fs::create_directories(dir / "here");
  std::string data(2500, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + i / 7);
  std::ofstream(dir / "out.bin", std::ios::binary) << data;
  std::ofstream(dir / "far/back.txt", std::ios::binary) << "the far end's file\n";
  auto read = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  Pty device;
  RunOptions options;
  options.cwd = (dir / "here").string();
  TermScreen term({device.path()}, options);
  ASSERT_TRUE(term.raw());
  term.Until("shows the keys\r\n");
  pid_t rx = Spawn({"rx", "-q", "-c", "got.bin"}, device.master(), dir / "far");
  term.Type(Escaped("ux") + (dir / "out.bin").string() + "\r");
  term.Until("sent out.bin: 2500 bytes in");
  EXPECT_EQ(0, Reap(rx, 20000));
  EXPECT_TRUE(data == read(dir / "far/got.bin").substr(0, data.size()));

  pid_t sb = Spawn({"sb", "-q", "back.txt"}, device.master(), dir / "far");
  term.Type(Escaped("gy\r"));
  term.Until("received back.txt: 19 bytes in");
  EXPECT_EQ(0, Reap(sb, 20000));
  EXPECT_EQ("the far end's file\n", read(dir / "here/back.txt"));

  // The terminal is a terminal again.
  fcntl(device.master(), F_SETFL, fcntl(device.master(), F_GETFL) | O_NONBLOCK);
  modemd_test::WriteAll(device.master(), "after\r\n");
  term.Until("after\r\n");
  EXPECT_EQ(0, term.Quit());
  fs::remove_all(dir);
}

// C-c during a transfer cancels it at both ends: the far end sees the cancel (CAN CAN), the
// session goes on. A file that exists is not received over.
TEST(SiroTerm, ATransferIsCancelledByAKey) {
  fs::path dir = fs::temp_directory_path() / ("siro-term-cancel-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "out.bin") << "data";
  std::ofstream(dir / "kept.bin") << "kept";
  Pty device;
  Stream far(device.master());
  RunOptions options;
  options.cwd = dir.string();
  TermScreen term({device.path()}, options);
  ASSERT_TRUE(term.raw());
  term.Until("shows the keys\r\n");
  term.Type(Escaped("uk") + "out.bin\r");
  term.Until("waiting for the receiver (up to 60 s); C-c cancels\r\n");
  term.Type("\x03");
  term.Until("siro term: cancelled\r\n");
  far.Until("\x18\x18");

  term.Type(Escaped("gx") + "kept.bin\r");
  term.Until("siro term: kept.bin: File exists\r\n");
  term.Type(Escaped("s"));
  term.Until("DTR on, RTS on");
  std::ifstream kept(dir / "kept.bin");
  EXPECT_EQ("kept", std::string(std::istreambuf_iterator<char>(kept), {}));
  EXPECT_EQ(0, term.Quit());
  fs::remove_all(dir);
}

// siro term --reconnect on a link to a pty: a device not there yet is waited for, one that goes
// away (its far end closed, the link gone) is waited for again and opened when the link leads
// to a new pty, and each step is told; keys typed while it is away go nowhere.
TEST(SiroTerm, ReconnectWaitsForTheDeviceAndOpensItAgain) {
  fs::path dir = fs::temp_directory_path() / ("siro-term-again-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string link = (dir / "board").string();
  TermScreen term({"--reconnect", link});
  ASSERT_TRUE(term.raw());
  term.Until("siro term: waiting for " + link + "\r\n");
  auto first = std::make_unique<Pty>();
  fs::create_symlink(first->path(), link);
  term.Until("siro term: " + link + " is there, at 115200 8N1\r\n");
  modemd_test::WriteAll(first->master(), "one\r\n");
  term.Until("one\r\n");

  fs::remove(link);
  first.reset();
  term.Until("siro term: " + link + ": the device went away; C-a q quits while it is waited for");
  term.Until("siro term: waiting for " + link + "\r\n");
  term.Type("lost");
  term.Type(Escaped("s"));
  term.Until("the device is away; C-a q quits\r\n");
  Pty second;
  Stream far(second.master());
  fs::create_symlink(second.path(), link);
  term.Until("siro term: " + link + " is there, at 115200 8N1\r\n");
  term.Type("two");
  EXPECT_EQ("two", far.Until("two"));
  EXPECT_EQ(0, term.Quit());
  fs::remove_all(dir);
}

// send and recv with --wait-device: they say that they wait, a signal ends the wait, and the
// transfer runs once the device is there (sx at the far end of a pty that comes).
TEST(SiroTool, SendAndReceiveWaitForTheirDevice) {
  fs::path dir = fs::temp_directory_path() / ("siro-wait-device-" + std::to_string(getpid()));
  fs::create_directories(dir / "far");
  std::ofstream(dir / "far/out.bin") << "came when the device did\n";
  const std::string link = (dir / "modem").string();

  Pty screen;
  RunOptions options;
  options.stdio = screen.slave();
  options.stderr_too = true;
  options.watch = screen.master();
  options.signal = SIGINT;
  Ran interrupted = Siro({"send", "--wait-device", link, (dir / "far/out.bin").string()}, options);
  EXPECT_EQ(1, interrupted.status);

  options = RunOptions{};
  options.stdio = screen.slave();
  options.stderr_too = true;
  options.cwd = dir.string();
  Ran received;
  std::thread child([&] {
    received = Siro({"recv", "--wait-device", "--wait", "10", link, "got.bin"}, options);
  });
  Stream said(screen.master());
  said.Until("siro send: interrupted");
  said.Until("siro recv: waiting for " + link);
  Pty device;
  fs::create_symlink(device.path(), link);
  pid_t sx = Spawn({"sx", "-q", "out.bin"}, device.master(), dir / "far");
  child.join();
  EXPECT_EQ(0, received.status);
  EXPECT_EQ(0, Reap(sx, 20000));
  std::ifstream got(dir / "got.bin");
  EXPECT_EQ(
      0u,
      std::string(std::istreambuf_iterator<char>(got), {}).rfind("came when the device did\n", 0));
  fs::remove_all(dir);
}

// What each command says of low latency and RS-485 on devices that have neither (a pty, a
// simulated line), and any rate for send and recv. Only a UART with an RS-485 transceiver and
// a USB adapter's driver can show them taken.
TEST(SiroTool, DeviceOptionsSayWhatTheDeviceTook) {
  Pty pty;
  fs::path file = fs::temp_directory_path() / ("siro-options-" + std::to_string(getpid()));
  std::ofstream(file) << "data";
  struct Case {
    std::vector<std::string> args;  // {dev} for the pty, {file} for a file
    int status;
    std::string said;
  };
  const std::string p = pty.path();
  const Case cases[] = {
      {{"at", "--timeout", "0.1", "--low-latency", "{dev}", "AT"},
       4,
       "siro at: " + p + ": low latency: not supported by this device; going on without it"},
      {{"at", "--rs485", "{dev}", "AT"},
       3,
       "siro at: " + p + ": RS-485: not supported by this device"},
      {{"term", "--rs485=off", "sim:loopback"},
       3,
       "siro term: sim:loopback: RS-485: not supported by this device"},
      {{"send", "--low-latency", "--wait", "1", "{dev}", "{file}"},
       1,
       "siro send: low latency: not supported by this device; going on without it\n"
       "siro send: waiting for the receiver"},
      {{"send", "--rs485=rts-after-send", "{dev}", "{file}"},
       3,
       "siro send: RS-485: not supported by this device"},
      {{"send", "--baud", "250000", "--wait", "1", "sim:loopback", "{file}"},
       1,
       "siro send: the receiver did not ask to start"},
      {{"recv", "--baud", "31250", "--wait", "1", "sim:loopback", "{file}.new"},
       1,
       "siro recv: no answer to 1 request"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    for (std::string& arg : args) {
      if (arg == "{dev}") arg = p;
      if (arg.rfind("{file}", 0) == 0) arg = file.string() + arg.substr(6);
    }
    SCOPED_TRACE(args[0] + " " + args[1]);
    Ran ran = Siro(args);
    EXPECT_EQ(c.status, ran.status) << ran.err;
    EXPECT_NE(std::string::npos, ran.err.find(c.said)) << ran.err;
  }
  fs::remove(file);
}

// --low-latency on a pty that stands for a stored tree's FTDI adapter (the pty's device number
// linked to the adapter's tty, SIROLO_SYSFS naming the tree): the latency timer goes to 1 ms
// while the terminal runs, the line states show it, and it is 16 ms again after.
TEST(SiroTerm, LowLatencySetsTheAdaptersTimerAndPutsItBack) {
  const fs::path stored = fs::path(__FILE__).parent_path() / "../../tests/data/devices";
  fs::path dir = fs::temp_directory_path() / ("siro-term-latency-" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::copy(stored / "sys", dir / "sys",
           fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  Pty device;
  struct stat st;
  ASSERT_EQ(0, fstat(device.slave(), &st));
  const fs::path tty = dir / "sys/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/ttyUSB0";
  fs::create_symlink(tty / "tty/ttyUSB0", dir / "sys/dev/char" /
                                              (std::to_string(major(st.st_rdev)) + ":" +
                                               std::to_string(minor(st.st_rdev))));
  auto timer = [&] {
    std::ifstream in(tty / "latency_timer");
    std::string text;
    std::getline(in, text);
    return text;
  };
  ASSERT_EQ("16", timer());
  {
    RunOptions options;
    options.env = {"SIROLO_SYSFS=" + (dir / "sys").string()};
    TermScreen term({"--low-latency", device.path()}, options);
    ASSERT_TRUE(term.raw());
    term.Until(device.path() + ": low latency: the latency timer at 1 ms");
    EXPECT_EQ("1", timer());
    term.Type(Escaped("s"));
    term.Until("low-latency flag off, latency timer 1 ms\r\n");
    EXPECT_EQ(0, term.Quit());
  }
  EXPECT_EQ("16", timer());
  fs::remove_all(dir);
}

// The screen's ways on bytes as they come, in pieces: each line's time before its first byte,
// however the bytes are cut; hex 16 to a line; a switch in the middle of a line ends it first.
TEST(ScreenFormatTest, LinesAndTimesHoweverTheBytesCome) {
  struct Case {
    const char* name;
    bool hex;
    bool timestamps;
    std::vector<std::string> pieces;
    std::string shown;
  };
  const Case cases[] = {
      {"TextAsItCame", false, false, {"a\r", "\nb"}, "a\r\nb"},
      {"TimeAtEachLine",
       false,
       true,
       {"one\r\ntw", "o\r\n", "", "three"},
       "T one\r\nT two\r\nT three"},
      {"NoTimeBeforeALineHasABytes", false, true, {"x\n"}, "T x\n"},
      {"HexSixteenToALine",
       true,
       false,
       {std::string(17, 'A')},
       "41 41 41 41 41 41 41 41 41 41 41 41 41 41 41 41\r\n41 "},
      {"HexWithTimes",
       true,
       true,
       {std::string(16, '\0'), "\xff"},
       "T 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\r\nT ff "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    siro::cli::ScreenFormat format([] { return std::string("T "); }, "\r\n");
    format.SetHex(c.hex);
    format.SetTimestamps(c.timestamps);
    std::string shown;
    for (const std::string& piece : c.pieces)
      shown += format.Render(reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
    EXPECT_EQ(c.shown, shown);
  }
  siro::cli::ScreenFormat format([] { return std::string("T "); }, "\r\n");
  EXPECT_EQ("ab", format.Render(reinterpret_cast<const unsigned char*>("ab"), 2));
  EXPECT_EQ("\r\n", format.SetHex(true)) << "hex begins on a line of its own";
  EXPECT_EQ("63 ", format.Render(reinterpret_cast<const unsigned char*>("c"), 1));
  EXPECT_EQ("\r\n", format.SetHex(false));
  EXPECT_EQ("", format.SetHex(false));
}

// The RS-485 words as the mode they ask for, told back as the device would have taken it.
TEST(Rs485WordsTest, EachListAsTheModeItAsksFor) {
  struct Case {
    const char* list;
    const char* mode;  // DescribeRs485 of what it parses to, or the error
  };
  const Case cases[] = {
      {"", "RS-485 on: RTS on while sending, off after, 0 ms before, 0 ms after"},
      {"rts-after-send", "RS-485 on: RTS off while sending, on after, 0 ms before, 0 ms after"},
      {"delay-before=2,delay-after=30,rx-during-tx,terminate",
       "RS-485 on: RTS on while sending, off after, 2 ms before, 30 ms after, receiving while "
       "sending, bus terminated"},
      {"rts-on-send,rts-after-send",
       "RS-485 on: RTS on while sending, on after, 0 ms before, 0 ms after"},
      {"off", "RS-485 off"},
      {"off,terminate", "--rs485=off takes no other word"},
      {"delay-before=-1", "bad --rs485 delay-before (0 to 1000 ms)"},
      {"delay-after", "bad --rs485 delay-after (0 to 1000 ms)"},
      {"rts_on_send", "bad --rs485 word rts_on_send"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    SiroloRs485 mode{};
    std::string error;
    std::string got = xmodem::program::ParseRs485(c.list, &mode, &error)
                          ? xmodem::program::DescribeRs485(mode)
                          : error;
    EXPECT_EQ(0u, got.rfind(c.mode, 0)) << got;
  }
}

TEST(SiroModemd, VersionAndHelp) {
  for (const char* option : {"--version", "-V"}) {
    SCOPED_TRACE(option);
    Daemon daemon({option}, 1);
    ASSERT_EQ(1u, daemon.paths.size());
    EXPECT_EQ(0u, daemon.paths[0].rfind("siro-modemd ", 0)) << daemon.paths[0];
    EXPECT_EQ(0, daemon.Stop(0));
  }
}

}  // namespace
