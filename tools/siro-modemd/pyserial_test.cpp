// pySerial and its miniterm as clients of siro-modemd's RFC 2217 and raw listeners: the peer
// script (pyserial_peer.py) opens the port, talks AT, changes the speed, calls a modem the daemon
// serves on a pty, moves data both ways and hangs up; this test starts the daemon, runs the script
// and judges by its exit status. Skipped where no Python has pySerial.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tools/siro-modemd/daemon_process.h"

namespace {

using modemd_test::Daemon;
using modemd_test::MsSince;

// A run of the script, bounded well above what it needs (its own waits are bounded too).
constexpr int kScriptPatienceMs = 90'000;

struct Ran {
  int status = -1;  // the exit status, -1 when killed or not started
  std::string output;
};

Ran RunProgram(const std::vector<std::string>& args) {
  Ran run;
  int out[2];
  if (pipe(out) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  const auto start = std::chrono::steady_clock::now();
  while (pid > 0) {
    int left = kScriptPatienceMs - static_cast<int>(MsSince(start));
    if (left <= 0) break;
    pollfd p = {out[0], POLLIN, 0};
    if (poll(&p, 1, left) <= 0) break;
    char buffer[1024];
    ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the program closed its output: it has ended
    run.output.append(buffer, static_cast<size_t>(n));
  }
  close(out[0]);
  if (pid > 0) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == 0) {
      if (MsSince(start) >= kScriptPatienceMs) kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
  }
  return run;
}

// Debian's Python first: pySerial comes with its package, not with a Python of the user's own.
std::string PythonWithPyserial() {
  for (const char* python : {"/usr/bin/python3", "python3"}) {
    if (RunProgram({python, "-c", "import serial.rfc2217, serial.tools.miniterm"}).status == 0)
      return python;
  }
  return "";
}

struct Client {
  const char* name;
  const char* mode;  // the script's
  size_t listener;   // which printed line is its listener: 1 RFC 2217, 2 raw
};

class PyserialTest : public ::testing::TestWithParam<Client> {};

TEST_P(PyserialTest, OpensTalksCallsAndHangsUp) {
  static const std::string python = PythonWithPyserial();
  if (python.empty()) GTEST_SKIP() << "no python3 with pySerial: install python3-serial";
  const Client& c = GetParam();
  Daemon daemon({"--scale", "0.05", "--modem", "5551111", "--listen-rfc2217", "127.0.0.1:0",
                 "--listen", "127.0.0.1:0"},
                3);
  ASSERT_EQ(3u, daemon.paths.size());
  Ran run =
      RunProgram({python, SIRO_PYSERIAL_PEER, c.mode, daemon.paths[c.listener], daemon.paths[0]});
  if (run.status == 77) GTEST_SKIP() << run.output;
  EXPECT_EQ(0, run.status) << run.output;
  EXPECT_EQ(0, daemon.Stop(SIGTERM));
}

INSTANTIATE_TEST_SUITE_P(Pyserial, PyserialTest,
                         ::testing::Values(Client{"Rfc2217Client", "rfc2217", 1},
                                           Client{"MinitermOnRfc2217", "miniterm", 1},
                                           Client{"RawSocketClient", "raw", 2}),
                         [](const ::testing::TestParamInfo<Client>& row) {
                           return std::string(row.param.name);
                         });

}  // namespace
