// The host's side of a port on the network: resolving a name, connecting a TCP socket, moving
// bytes through it and waiting on it. One file per host implements it, the build taking one:
// driver/net/posix_socket.cpp (POSIX sockets, poll and an eventfd) and driver/net/win32_socket.cpp
// (Winsock, WSAEventSelect and an event). What goes over the socket (the Telnet session, flow
// control, the settings pushed to the server) is the same on every host: driver/net/net_backend.cpp.
//
// Threads: one thread at a time sends and receives on a socket and waits on it (the backend's
// I/O thread, or the opening or closing thread while that thread is not running); Wake may be
// called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sirolo::net {

using Clock = std::chrono::steady_clock;

// What a send or a receive did.
struct IoResult {
  enum Kind {
    kMoved,       // count bytes went (count > 0)
    kWouldBlock,  // nothing now: wait for the socket
    kClosed,      // receive only: the server closed the connection
    kFailed,      // err tells why
  };
  Kind kind;
  size_t count;
  int err;
};

// What Wait looks for and what it found: bits.
inline constexpr unsigned kReadable = 1;  // a receive would not block (bytes, the end, an error)
inline constexpr unsigned kWritable = 2;  // a send would not block
// The connection was reset or failed. Asked for, the wait watches the socket for it even while
// neither reading nor writing is wanted.
inline constexpr unsigned kBroken = 4;
inline constexpr unsigned kWoken = 8;       // found only: Wake was called
inline constexpr unsigned kWaitFailed = 16;  // found only: the wait itself failed, its err given

// How a connection is kept, set when it is made. A zero time leaves the system's own.
struct SocketOptions {
  bool no_delay = true;   // a serial line has no Nagle: each write goes at once
  bool keepalive = true;  // probes on an idle connection
  std::chrono::milliseconds keepalive_idle{0};      // idle time before the first probe
  std::chrono::milliseconds keepalive_interval{0};  // between probes
  int keepalive_count = 0;                          // unanswered probes before the end (0: system's)
  // How long sent bytes may stay unacknowledged before the connection counts as broken.
  std::chrono::milliseconds user_timeout{0};
};

// A connected, non-blocking TCP socket and its wake-up. Destroying it closes both.
class Socket {
 public:
  virtual ~Socket() = default;

  // Receives up to n bytes into data.
  virtual IoResult Receive(uint8_t* data, size_t n) = 0;

  // Sends up to n bytes of data; a broken connection is kFailed, never a signal.
  virtual IoResult Send(const uint8_t* data, size_t n) = 0;

  // Waits until the socket is as wanted (kReadable, kWritable; kBroken watches the socket for a
  // reset even while neither is wanted), Wake is called, or timeout_ms pass (-1: no bound).
  // wanted 0 waits for Wake alone. Returns what it found (0 for the time-out; may return early
  // with nothing), kWaitFailed with *err set when the wait failed.
  virtual unsigned Wait(unsigned wanted, int timeout_ms, int* err) = 0;

  // Ends the thread's current or next Wait. Any thread; never blocks.
  virtual void Wake() = 0;

  // Tells the server nothing more comes (what was sent still goes).
  virtual void ShutdownSend() = 0;

  // Sets options on the connection: 0, or the system's error of the first one it refused.
  virtual int Apply(const SocketOptions& options) = 0;

  // The error that broke the connection (a reset, a time-out), taken: 0 for none.
  virtual int TakeError() = 0;

  // Looks at the connection, as the I/O thread does every quarter of dead (the dead-peer time the
  // options were made for, above 0): a server that holds our bytes back with its window closed
  // yet answers the probes of the window is alive, however long it holds (the user time-out
  // alone would end the connection); one that answers nothing for dead is not. 0, or the
  // system's error for a server found dead.
  virtual int Watch(std::chrono::milliseconds dead) = 0;
};

// One address a host name resolved to, as the host's own socket address.
struct Address {
  int family = 0;
  int socket_type = 0;
  int protocol = 0;
  std::vector<uint8_t> bytes;
};

// The addresses of host for TCP port, in the order to try them: 0, or SIROLO_E_HOST_UNKNOWN,
// SIROLO_E_NO_MEMORY or (a host whose network cannot be used at all) SIROLO_E_UNREACHABLE, with
// *err set to the system's error (0 for none). Blocks for as long as the system's resolver takes.
int32_t ResolveHost(const std::string& host, uint16_t port, std::vector<Address>* addresses,
                    int* err);

// Connects to address until deadline: 0 with *socket set, or the system's error
// (TimedOutError() when the deadline passed).
int ConnectAddress(const Address& address, Clock::time_point deadline,
                   std::unique_ptr<Socket>* socket);

// The driver code for a connection that failed with the system's err: SIROLO_E_REFUSED,
// SIROLO_E_NO_MEMORY or SIROLO_E_UNREACHABLE.
int32_t ConnectFailureCode(int err);

// Whether a system error on a connected socket means the connection itself is gone (closed,
// reset, timed out, no route any more).
bool MeansGone(int err);

// The system's error for a time that ran out.
int TimedOutError();

// Readies the calling thread to be a socket's I/O thread: named name where the system's tools
// show thread names, and (POSIX) taking no signals, which are the application's.
void PrepareIoThread(const char* name);

}  // namespace sirolo::net
