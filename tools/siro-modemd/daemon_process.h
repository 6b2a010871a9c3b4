// siro-modemd started as a child for tests: its standard output on a pipe, the slave paths it
// prints read back, stopped with a signal. Every wait is bounded by poll time-outs.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace modemd_test {

inline constexpr int kPatienceMs = 10'000;

inline int64_t MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// Reads from fd until text has come or kPatienceMs have passed: everything read.
inline std::string ReadUntil(int fd, const std::string& text) {
  std::string got;
  const auto start = std::chrono::steady_clock::now();
  while (got.find(text) == std::string::npos) {
    int left = kPatienceMs - static_cast<int>(MsSince(start));
    if (left <= 0) break;
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) break;
    char buffer[256];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) {
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      break;
    }
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

inline void WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    ASSERT_GT(n, 0);
    done += static_cast<size_t>(n);
  }
}

// A serial program's way in: the device opened without becoming its controlling tty, raw.
inline int OpenRaw(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return -1;
  termios settings{};
  tcgetattr(fd, &settings);
  cfmakeraw(&settings);
  tcsetattr(fd, TCSANOW, &settings);
  return fd;
}

// A client's connection to a listener the daemon printed ("tcp:HOST:PORT" or
// "rfc2217:HOST:PORT"), blocking; -1 when it cannot connect.
inline int ConnectTo(const std::string& device) {
  const size_t scheme = device.find(':');
  const size_t colon = device.rfind(':');
  if (scheme == std::string::npos || colon <= scheme) return -1;
  std::string host = device.substr(scheme + 1, colon - scheme - 1);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), device.substr(colon + 1).c_str(), &hints, &found) != 0) return -1;
  int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
    close(fd);
    fd = -1;
  }
  freeaddrinfo(found);
  return fd;
}

class Daemon {
 public:
  // Starts siro-modemd with args and reads the slave paths it prints, expecting count of them.
  Daemon(const std::vector<std::string>& args, size_t count) {
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> argv = {const_cast<char*>(SIRO_MODEMD_PATH)};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, SIRO_MODEMD_PATH, &actions, nullptr, argv.data(), environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    out_ = out[0];
    std::string text;
    while (paths.size() < count) {
      std::string more = ReadUntil(out_, "\n");
      if (more.empty()) break;
      text += more;
      size_t end;
      while ((end = text.find('\n')) != std::string::npos) {
        paths.push_back(text.substr(0, end));
        text.erase(0, end + 1);
      }
    }
  }

  ~Daemon() {
    if (pid_ > 0) Stop(SIGKILL);
    if (out_ >= 0) close(out_);
  }

  // Sends signal and waits for the exit: the exit status, or -1 when it did not exit normally
  // within the patience.
  int Stop(int signal) {
    if (pid_ <= 0) return -1;
    kill(pid_, signal);
    const auto start = std::chrono::steady_clock::now();
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(pid_, &status, WNOHANG)) == 0 && MsSince(start) < kPatienceMs) {
      pollfd none = {-1, 0, 0};
      poll(&none, 1, 10);
    }
    if (done != pid_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      pid_ = -1;
      return -1;
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::vector<std::string> paths;

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

}  // namespace modemd_test
