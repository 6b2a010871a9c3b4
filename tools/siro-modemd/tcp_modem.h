// Emulated modems served on TCP: a listener makes a new modem for every connection, whose DTE is
// the client. Raw listeners carry bytes only (the client counts as holding DTR and RTS on while
// connected); RFC 2217 listeners speak Telnet with the COM-PORT option, so that DTR, RTS and the
// line speed come from the client's commands and the modem's CD, DSR, CTS and rings go back as
// notifications. Driven from siro-modemd's one thread, as the emulator requires.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <queue>
#include <string>
#include <utility>
#include <vector>

#include "driver/net/rfc2217.h"
#include "siro_emulator.h"

namespace siro::modemd {

class TcpModem {
 public:
  // Takes the connected socket fd, closed with the modem; null with *error (fd closed) when the
  // modem cannot be made.
  static std::unique_ptr<TcpModem> Start(int fd, bool rfc2217, std::string* error);
  ~TcpModem();
  TcpModem(const TcpModem&) = delete;
  TcpModem& operator=(const TcpModem&) = delete;

  int fd() const { return fd_; }
  short Events() const;
  // What poll said of the socket; false once the client has gone (the modem then hangs up).
  bool Handle(short revents);
  // Whether the client still acknowledges what it is sent, asked about once a second (now_us, on
  // MonotonicUs): false once the daemon has waited kAnswerUs for an acknowledgement (its bytes on
  // their way, or a probe) with none come for as long. Keepalive finds a client that vanished
  // from an idle connection; this, one that vanished with bytes on their way to it, which TCP
  // would send again for a quarter of an hour. A client whose window stays closed answers the
  // window's probes: it is alive, however long it holds the window closed.
  bool Answers(int64_t now_us);
  static constexpr int64_t kAnswerUs = 10'000'000;
  // For a client that no longer answers: the close resets the connection, where the kernel would
  // otherwise go on sending what waits for it for minutes after the daemon has let go.
  void Abandon();
  // As PtyModem::Service and PtyModem::NextDue.
  int64_t Service();
  int64_t NextDue() const;

 private:
  TcpModem() = default;
  void ApplyClientLines();
  void Flush();

  static int64_t HostNow(void* context);
  static void HostToDte(void* context, const uint8_t* data, int32_t count, int64_t at,
                        int64_t spacing);
  static void HostSetLines(void* context, uint32_t lines, uint32_t mask);
  static void HostRing(void* context);
  static void HostWakeAt(void* context, int64_t at);

  int fd_ = -1;
  bool rfc2217_ = false;
  bool gone_ = false;
  int64_t waiting_since_ = -1;  // when Answers first saw the daemon wait for an acknowledgement
  SiroEmulatorModem* modem_ = nullptr;
  std::unique_ptr<sirolo::net::ServerSession> session_;
  uint32_t controls_ = UINT32_MAX;
  int32_t bit_rate_ = -1;
  uint8_t lines_ = 0;  // the modem's lines as COM-PORT modem-state bits
  std::string out_;    // bytes for the socket, encoded
  std::deque<std::pair<int64_t, uint8_t>> to_dte_;
  std::priority_queue<int64_t, std::vector<int64_t>, std::greater<int64_t>> wakes_;
};

// A listening socket; the address it took is printed as a device name for siro.
class TcpListener {
 public:
  // where "[HOST:]PORT" (PORT 0 takes a free one); null with *error.
  static std::unique_ptr<TcpListener> Open(const std::string& where, bool rfc2217,
                                           std::string* error);
  ~TcpListener();
  int fd() const { return fd_; }
  bool rfc2217() const { return rfc2217_; }
  // "tcp:HOST:PORT" or "rfc2217:HOST:PORT" as it listens.
  const std::string& device_name() const { return name_; }
  // The connection waiting, or -1.
  int Accept();

 private:
  TcpListener() = default;
  int fd_ = -1;
  bool rfc2217_ = false;
  std::string name_;
};

}  // namespace siro::modemd
