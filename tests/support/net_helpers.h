// Helpers for the tests of ports across the network: loopback listeners, bounded reads and
// writes, waits on a condition with a deadline (never a fixed sleep).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace siro::test {

using NetClock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

inline constexpr std::chrono::milliseconds kNetPatience{20000};

// Polls done until it holds or patience has passed; whether it held.
inline bool WaitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds patience = kNetPatience) {
  NetClock::time_point deadline = NetClock::now() + patience;
  while (!done()) {
    if (NetClock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// Reads from fd until n bytes came, the other side closed, or ms passed.
inline Bytes ReadFor(int fd, size_t n, int ms) {
  Bytes out;
  NetClock::time_point deadline = NetClock::now() + std::chrono::milliseconds(ms);
  while (out.size() < n) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - NetClock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
    uint8_t chunk[8192];
    ssize_t got = read(fd, chunk, std::min(sizeof chunk, n - out.size()));
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) break;
    out.insert(out.end(), chunk, chunk + got);
  }
  return out;
}

inline bool WriteAll(int fd, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  size_t done = 0;
  NetClock::time_point deadline = NetClock::now() + kNetPatience;
  while (done < n) {
    ssize_t w = send(fd, p + done, n - done, MSG_NOSIGNAL);
    if (w > 0) {
      done += static_cast<size_t>(w);
      continue;
    }
    if (w < 0 && errno != EINTR && errno != EAGAIN && errno != ENOTSOCK) return false;
    if (w < 0 && errno == ENOTSOCK) {
      w = write(fd, p + done, n - done);
      if (w > 0) {
        done += static_cast<size_t>(w);
        continue;
      }
      if (errno != EAGAIN && errno != EINTR) return false;
    }
    if (NetClock::now() >= deadline) return false;
    pollfd q{fd, POLLOUT, 0};
    poll(&q, 1, 100);
  }
  return true;
}
inline bool WriteAll(int fd, const Bytes& data) {
  return WriteAll(fd, data.data(), data.size());
}
inline bool WriteAll(int fd, const std::string& data) {
  return WriteAll(fd, data.data(), data.size());
}

// A TCP listener on a free loopback port (IPv4, or IPv6 with v6 true).
class Listener {
 public:
  explicit Listener(bool v6 = false, int backlog = 4) {
    fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage address{};
    socklen_t length;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&address);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      length = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&address);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof *a;
    }
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(fd_, backlog) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "no loopback listener: " << std::strerror(errno);
      return;
    }
    port_ = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
               : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  }
  ~Listener() {
    if (fd_ >= 0) close(fd_);
  }
  uint16_t port() const { return port_; }
  int fd() const { return fd_; }
  // The next connection, or -1 when none came within ms.
  int Accept(int ms = 10000) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return -1;
    return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A loopback port that nothing listens on (bound and closed again).
inline uint16_t UnusedLoopbackPort() {
  Listener l;
  return l.port();
}

}  // namespace siro::test
