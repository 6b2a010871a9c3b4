// Helpers for the tests of ports across the network: loopback listeners, bounded reads and
// writes, waits on a condition with a deadline (never a fixed sleep). The host's calls are in
// tests/support/posix_net.cpp (POSIX sockets; a stream may be any descriptor, a pty's master too)
// and tests/support/win32_net.cpp (Winsock).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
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

// A stream the helpers read and write, -1 for none: a descriptor on POSIX, a socket on Windows
// (whose handles fit this 32-bit build's int).
using Stream = int;

// What PollStream found.
inline constexpr unsigned kCanRead = 1;   // a read would not block (bytes, the end, an error)
inline constexpr unsigned kCanWrite = 2;  // a write would not block

// Waits up to ms for stream to be readable, or writable too when write: what it found, 0 for
// nothing.
unsigned PollStream(Stream stream, bool write, int ms);

// Reads or writes what the stream takes now: the count, 0 for nothing now, -1 for the end of the
// stream or a failure.
long ReadSome(Stream stream, void* data, size_t n);
long WriteSome(Stream stream, const void* data, size_t n);

void CloseStream(Stream stream);

// Reads from stream until n bytes came, the other side closed, or ms passed.
inline Bytes ReadFor(Stream stream, size_t n, int ms) {
  Bytes out;
  NetClock::time_point deadline = NetClock::now() + std::chrono::milliseconds(ms);
  while (out.size() < n) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - NetClock::now()).count();
    if (left <= 0) break;
    if (PollStream(stream, false, static_cast<int>(left)) == 0) break;
    uint8_t chunk[8192];
    long got = ReadSome(stream, chunk, std::min(sizeof chunk, n - out.size()));
    if (got == 0) continue;
    if (got < 0) break;
    out.insert(out.end(), chunk, chunk + got);
  }
  return out;
}

inline bool WriteAll(Stream stream, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  size_t done = 0;
  NetClock::time_point deadline = NetClock::now() + kNetPatience;
  while (done < n) {
    long w = WriteSome(stream, p + done, n - done);
    if (w > 0) {
      done += static_cast<size_t>(w);
      continue;
    }
    if (w < 0) return false;
    if (NetClock::now() >= deadline) return false;
    PollStream(stream, true, 100);
  }
  return true;
}
inline bool WriteAll(Stream stream, const Bytes& data) {
  return WriteAll(stream, data.data(), data.size());
}
inline bool WriteAll(Stream stream, const std::string& data) {
  return WriteAll(stream, data.data(), data.size());
}

// A TCP listener on a free loopback port (IPv4, or IPv6 with v6 true). A receive_buffer above 0
// is the receive buffer of the connections it accepts: a small one fills soon. A backlog below 0
// binds the port and never listens: a connection to it is refused for as long as the object
// lives, and nothing else can take the port meanwhile.
class Listener {
 public:
  explicit Listener(bool v6 = false, int backlog = 4, int receive_buffer = 0);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  uint16_t port() const { return port_; }
  // The listening socket itself, for a test that polls it with others.
  Stream fd() const { return fd_; }
  // The next connection, or -1 when none came within ms.
  Stream Accept(int ms = 10000);

 private:
  Stream fd_ = -1;
  uint16_t port_ = 0;
};

// A loopback port that nothing listens on (bound and closed again).
inline uint16_t UnusedLoopbackPort() {
  Listener l;
  return l.port();
}

// A connection to 127.0.0.1:port begun and not waited for.
Stream ConnectNoWait(uint16_t port);

// The system's error for a connection refused (ECONNREFUSED, WSAECONNREFUSED).
extern const int kConnectionRefusedError;

}  // namespace siro::test
