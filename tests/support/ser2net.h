// ser2net started by a test: a configuration file of its own with a raw accepter and a
// telnet(rfc2217) accepter on free loopback ports, both onto one connector; stopped with a signal.
// Also a pseudo-terminal for it to serve, and a temporary directory. Every wait has a deadline.
//
// Both are Linux programs and devices: tests/support/posix_ser2net.cpp runs them as the test's
// own, tests/support/win32_ser2net.cpp has them made on the Linux side under wine, by the Linux
// peer (tests/support/linux_peer.h), the pseudo-terminal's master reached through a loopback
// connection that the peer bridges to it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "tests/support/net_helpers.h"

namespace siro::test {

namespace fs = std::filesystem;

// A new directory under the system's temporary one, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The path of a program in the system's usual folders, empty when there is none (POSIX).
std::string FindProgram(const std::string& name);

// The line settings of a pseudo-terminal as its slave's user set them.
struct LineSeen {
  int32_t bit_rate = 0;  // the output speed's code as bits per second (0 for none of the codes)
  bool any_rate = false; // the speed is no code but a rate of its own (BOTHER)
  bool parity = false;   // PARENB
  bool odd = false;      // PARODD
  bool two_stop = false; // CSTOPB
  bool rts_cts = false;  // CRTSCTS
  uint32_t cflag = 0;    // all of c_cflag, for messages
};

// A pseudo-terminal whose master the test holds; ser2net opens the slave. The slave is held open
// once in raw mode, so that nothing written before ser2net sets it up is echoed or cooked, and
// kept open, so that the master never reads a hang-up between users.
class Pty {
 public:
  Pty();
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  // The master's end, non-blocking, for the stream helpers of net_helpers.h.
  Stream master() const { return master_; }
  const std::string& slave_path() const { return slave_path_; }
  LineSeen Settings() const;

 private:
  Stream master_ = -1;
  int slave_ = -1;  // POSIX: the slave held open; Windows: the peer's number for the pty
  std::string slave_path_;
};

// ser2net with a raw accepter and a telnet(rfc2217) accepter onto connector, run in dir (POSIX;
// under wine in a directory of the Linux peer's).
class Ser2net {
 public:
  Ser2net(const fs::path& dir, const std::string& connector);
  ~Ser2net() { Stop(); }
  Ser2net(const Ser2net&) = delete;
  Ser2net& operator=(const Ser2net&) = delete;
  // Ends it with SIGTERM, or SIGKILL, and waits for it (killed when it outlives the patience).
  void Stop() { End(false); }
  void Kill() { End(true); }
  std::string Device(bool rfc2217) const {
    return (rfc2217 ? "rfc2217:127.0.0.1:" : "tcp:127.0.0.1:") +
           std::to_string(rfc2217 ? rfc2217_port_ : raw_port_);
  }

 private:
  void End(bool hard);

  int process_ = -1;  // POSIX: its pid; Windows: the peer's number for it
  uint16_t raw_port_ = 0;
  uint16_t rfc2217_port_ = 0;
};

}  // namespace siro::test
