// The TCP side of siro-modemd: listeners, and one emulated modem per connection.
#include "tools/siro-modemd/tcp_modem.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/siro-modemd/pty_modem.h"

namespace siro::modemd {
namespace {

using namespace sirolo::net::comport;

// What may wait for a client, encoded for its socket or due from the modem, before the daemon
// holds the client back by no longer reading what it sends.
constexpr size_t kHeldForClient = 65536;

uint8_t ModemStateOf(uint32_t lines) {
  return static_cast<uint8_t>(((lines & SIRO_EMULATOR_LINE_CD) ? kModemCd : 0) |
                              ((lines & SIRO_EMULATOR_LINE_DSR) ? kModemDsr : 0) |
                              ((lines & SIRO_EMULATOR_LINE_CTS) ? kModemCts : 0));
}

}  // namespace

std::unique_ptr<TcpModem> TcpModem::Start(int fd, bool rfc2217, std::string* error) {
  std::unique_ptr<TcpModem> m(new TcpModem);
  m->fd_ = fd;
  m->rfc2217_ = rfc2217;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // A client that vanishes without a word (its host down, the path cut) lets go of its modem,
  // and of the call it holds, once probes of the idle connection go unanswered for about 10 s
  // (and Answers, for a connection with bytes on their way). No user time-out: the kernel would
  // also end a connection whose client stops reading for as long (its application busy), which
  // keeps its window closed and is not dead for that.
  const int idle = 5, interval = 1, count = 5;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  static const SiroEmulatorHost kHost = {&HostNow, &HostToDte, &HostSetLines, &HostRing,
                                         &HostWakeAt};
  int32_t code = 0;
  // A raw connection has no line speed: bytes are not spaced. RFC 2217 clients set one.
  m->modem_ = SiroEmulatorModemCreate(&kHost, m.get(), "", rfc2217 ? 9600 : 0, &code);
  if (m->modem_ == nullptr) {
    *error = "cannot create a modem";
    return nullptr;
  }
  if (rfc2217) {
    m->session_ = std::make_unique<sirolo::net::ServerSession>("siro-modemd");
    m->session_->Start(&m->out_);
  }
  SiroEmulatorModemStart(m->modem_);
  m->ApplyClientLines();
  m->Flush();
  return m;
}

TcpModem::~TcpModem() {
  SiroEmulatorModemDestroy(modem_);
  if (fd_ >= 0) close(fd_);
}

// A client that does not read is held back by TCP itself: its input is left unread while
// enough waits for it (the modem's echo would otherwise grow without end). Not while it has
// suspended the modem's output, though: its resume command is in that input.
short TcpModem::Events() const {
  const bool suspended = session_ != nullptr && session_->suspended();
  const bool backed_up = out_.size() > kHeldForClient || to_dte_.size() > kHeldForClient;
  return static_cast<short>((backed_up && !suspended ? 0 : POLLIN) | (out_.empty() ? 0 : POLLOUT));
}

// DTR, RTS and the speed as the client set them; a raw client holds DTR and RTS on.
void TcpModem::ApplyClientLines() {
  uint32_t controls = SIRO_EMULATOR_DTR | SIRO_EMULATOR_RTS;
  int32_t rate = bit_rate_ < 0 ? 0 : bit_rate_;
  if (session_ != nullptr) {
    const auto& port = session_->port();
    controls = (port.dtr ? SIRO_EMULATOR_DTR : 0) | (port.rts ? SIRO_EMULATOR_RTS : 0);
    rate = static_cast<int32_t>(port.bit_rate);
  }
  if (rate != bit_rate_ && session_ != nullptr) {
    bit_rate_ = rate;
    SiroEmulatorModemSetBitRate(modem_, rate);
  }
  if (controls != controls_) {
    controls_ = controls;
    SiroEmulatorModemSetControls(modem_, controls);
  }
}

bool TcpModem::Handle(short revents) {
  if (revents & (POLLIN | POLLHUP | POLLERR)) {
    uint8_t buffer[4096];
    uint8_t data[sizeof buffer + 1];
    ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
      gone_ = true;
      return false;
    }
    if (n > 0) {
      size_t count = static_cast<size_t>(n);
      const uint8_t* bytes = buffer;
      if (session_ != nullptr) {
        count = session_->Receive(buffer, count, data, &out_);
        bytes = data;
        ApplyClientLines();
        if (session_->TakePurges() & kPurgeTransmit) to_dte_.clear();
      }
      if (count > 0) SiroEmulatorModemReceive(modem_, bytes, static_cast<int32_t>(count));
    }
  }
  Flush();
  return !gone_;
}

void TcpModem::Flush() {
  while (!out_.empty()) {
    ssize_t n = send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      out_.erase(0, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) gone_ = true;
    return;
  }
}

bool TcpModem::Answers(int64_t now_us) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return true;
  if (info.tcpi_unacked == 0 && info.tcpi_probes == 0) {
    waiting_since_ = -1;
    return true;
  }
  if (waiting_since_ < 0) waiting_since_ = now_us;
  return now_us - waiting_since_ < kAnswerUs ||
         static_cast<int64_t>(info.tcpi_last_ack_recv) * 1000 < kAnswerUs;
}

void TcpModem::Abandon() {
  linger now{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &now, sizeof now);
}

int64_t TcpModem::Service() {
  while (true) {
    const int64_t now = MonotonicUs();
    bool woke = false;
    while (!wakes_.empty() && wakes_.top() <= now) {
      wakes_.pop();
      woke = true;
    }
    if (woke) SiroEmulatorModemWake(modem_);
    // While the client has suspended us, what is due waits; so does it while the socket is full.
    bool held = (session_ != nullptr && session_->suspended()) || out_.size() > kHeldForClient;
    std::string due;
    while (!held && !to_dte_.empty() && to_dte_.front().first <= now) {
      due.push_back(static_cast<char>(to_dte_.front().second));
      to_dte_.pop_front();
    }
    if (!due.empty()) {
      if (session_ != nullptr) {
        sirolo::net::AppendEscaped(&out_, reinterpret_cast<const uint8_t*>(due.data()), due.size());
      } else {
        out_ += due;
      }
    }
    if (!woke) break;
  }
  Flush();
  return NextDue();
}

int64_t TcpModem::NextDue() const {
  int64_t next = wakes_.empty() ? kNever : wakes_.top();
  bool held = (session_ != nullptr && session_->suspended()) || out_.size() > kHeldForClient;
  if (!to_dte_.empty() && !held && to_dte_.front().first < next) next = to_dte_.front().first;
  return next;
}

int64_t TcpModem::HostNow(void*) {
  return MonotonicUs();
}

void TcpModem::HostToDte(void* context, const uint8_t* data, int32_t count, int64_t at,
                         int64_t spacing) {
  auto* self = static_cast<TcpModem*>(context);
  for (int32_t i = 0; i < count; ++i) self->to_dte_.emplace_back(at + i * spacing, data[i]);
}

void TcpModem::HostSetLines(void* context, uint32_t lines, uint32_t mask) {
  auto* self = static_cast<TcpModem*>(context);
  uint8_t state = static_cast<uint8_t>((self->lines_ & ~ModemStateOf(mask)) |
                                       (ModemStateOf(lines) & ModemStateOf(mask)));
  self->lines_ = state;
  if (self->session_ != nullptr) self->session_->NotifyModemState(state, &self->out_);
}

// A ring is a pulse of RI: up, then down (the client sees its trailing edge).
void TcpModem::HostRing(void* context) {
  auto* self = static_cast<TcpModem*>(context);
  if (self->session_ == nullptr) return;
  self->session_->NotifyModemState(self->lines_ | kModemRi, &self->out_);
  self->session_->NotifyModemState(self->lines_, &self->out_);
}

void TcpModem::HostWakeAt(void* context, int64_t at) {
  static_cast<TcpModem*>(context)->wakes_.push(at);
}

std::unique_ptr<TcpListener> TcpListener::Open(const std::string& where, bool rfc2217,
                                               std::string* error) {
  std::string host = "127.0.0.1";
  std::string port = where;
  size_t colon = where.rfind(':');
  if (colon != std::string::npos) {
    host = where.substr(0, colon);
    port = where.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
      host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int status =
          getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found)) {
    *error = where + ": " + gai_strerror(status);
    return nullptr;
  }
  std::unique_ptr<TcpListener> l(new TcpListener);
  l->rfc2217_ = rfc2217;
  l->fd_ = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int one = 1;
  if (l->fd_ >= 0) setsockopt(l->fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (l->fd_ < 0 || bind(l->fd_, found->ai_addr, found->ai_addrlen) != 0 ||
      listen(l->fd_, 16) != 0) {
    *error = where + ": " + std::strerror(errno);
    freeaddrinfo(found);
    return nullptr;
  }
  freeaddrinfo(found);
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  getsockname(l->fd_, reinterpret_cast<sockaddr*>(&bound), &length);
  char text[INET6_ADDRSTRLEN] = {};
  uint16_t number = 0;
  std::string shown;
  if (bound.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&bound);
    inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    number = ntohs(a->sin6_port);
    shown = std::string("[") + text + "]";
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&bound);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    number = ntohs(a->sin_port);
    shown = text;
  }
  l->name_ = std::string(rfc2217 ? "rfc2217:" : "tcp:") + shown + ":" + std::to_string(number);
  return l;
}

TcpListener::~TcpListener() {
  if (fd_ >= 0) close(fd_);
}

int TcpListener::Accept() {
  return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
}

}  // namespace siro::modemd
