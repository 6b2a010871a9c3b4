// ser2net started by a test: a configuration file of its own with a raw accepter and a
// telnet(rfc2217) accepter on free loopback ports, both onto one connector; stopped with a signal.
// Also a pseudo-terminal for it to serve, and a temporary directory. Every wait has a deadline.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/net_helpers.h"

namespace siro::test {

namespace fs = std::filesystem;

// A new directory under the system's temporary one, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string name = (fs::temp_directory_path() / "siro-net-XXXXXX").string();
    if (mkdtemp(name.data()) == nullptr) ADD_FAILURE() << "no temporary directory";
    path_ = name;
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline std::string FindProgram(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin", "/usr/local/bin"}) {
    fs::path p = fs::path(dir) / name;
    if (access(p.c_str(), X_OK) == 0) return p.string();
  }
  return {};
}

// Whether something listens on TCP port on this machine (read from /proc: connecting to find
// out would open the connector).
inline bool Listening(uint16_t port) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      size_t colon = local.rfind(':');
      if (colon == std::string::npos || state != "0A") continue;
      if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) return true;
    }
  }
  return false;
}

// A pseudo-terminal whose master the test holds; ser2net opens the slave.
class Pty {
 public:
  Pty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    char name[128] = {};
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 ||
        ptsname_r(master_, name, sizeof name) != 0) {
      ADD_FAILURE() << "no pseudo-terminal";
      return;
    }
    slave_path_ = name;
    // The slave held open once in raw mode, so that nothing written before ser2net sets it up is
    // echoed or cooked; and kept open, so that the master never reads a hang-up between users.
    slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    tcgetattr(slave_, &t);
    cfmakeraw(&t);
    tcsetattr(slave_, TCSANOW, &t);
  }
  ~Pty() {
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
  }
  int master() const { return master_; }
  const std::string& slave_path() const { return slave_path_; }
  termios Settings() const {
    termios t{};
    tcgetattr(master_, &t);
    return t;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string slave_path_;
};

// ser2net with a raw accepter and a telnet(rfc2217) accepter onto connector, run in dir.
class Ser2net {
 public:
  Ser2net(const fs::path& dir, const std::string& connector) {
    std::string program = FindProgram("ser2net");
    if (program.empty()) {
      ADD_FAILURE() << "ser2net not found: tools/install-deps.sh installs it";
      return;
    }
    raw_port_ = siro::test::UnusedLoopbackPort();
    rfc2217_port_ = siro::test::UnusedLoopbackPort();
    fs::path config = dir / "ser2net.yaml";
    std::ofstream(config) << "%YAML 1.1\n---\n"
                          << "connection: &raw\n  accepter: tcp,127.0.0.1," << raw_port_
                          << "\n  connector: " << connector << "\n"
                          << "connection: &rfc2217\n  accepter: telnet(rfc2217),tcp,127.0.0.1,"
                          << rfc2217_port_ << "\n  connector: " << connector << "\n";
    std::string dir_text = dir.string(), config_text = config.string(),
                pid_text = (dir / "ser2net.pid").string(),
                log_text = (dir / "ser2net.log").string();
    pid_ = fork();
    if (pid_ == 0) {
      int log = open(log_text.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int null = open("/dev/null", O_RDONLY);
      if (log < 0 || null < 0 || chdir(dir_text.c_str()) != 0 || dup2(null, 0) < 0 ||
          dup2(log, 1) < 0 || dup2(log, 2) < 0)
        _exit(126);
      execl(program.c_str(), program.c_str(), "-n", "-u", "-c", config_text.c_str(), "-P",
            pid_text.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    EXPECT_TRUE(WaitFor([&] { return Listening(raw_port_) && Listening(rfc2217_port_); }))
        << "ser2net did not listen";
  }
  ~Ser2net() { Stop(SIGTERM); }
  // Ends it with signal and waits for it (killed when it outlives the patience).
  void Stop(int signal) {
    if (pid_ <= 0) return;
    kill(pid_, signal);
    int status = 0;
    if (!WaitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; })) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  std::string Device(bool rfc2217) const {
    return (rfc2217 ? "rfc2217:127.0.0.1:" : "tcp:127.0.0.1:") +
           std::to_string(rfc2217 ? rfc2217_port_ : raw_port_);
  }

 private:
  pid_t pid_ = -1;
  uint16_t raw_port_ = 0;
  uint16_t rfc2217_port_ = 0;
};

}  // namespace siro::test
