// The POSIX host's sockets for the network backends: getaddrinfo, a non-blocking connect waited
// for with poll, and poll on the socket and an eventfd that Wake writes.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <linux/sockios.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "driver/net/socket.h"
#include "driver/posix/descriptors.h"
#include "sirolo.h"

namespace sirolo::net {
namespace {

class PosixSocket final : public Socket {
 public:
  PosixSocket(int fd, int wake_fd) : fd_(fd), wake_fd_(wake_fd) {}
  ~PosixSocket() override {
    posix::CloseOwned(fd_);
    posix::CloseOwned(wake_fd_);
  }

  IoResult Receive(uint8_t* data, size_t n) override {
    ssize_t got = recv(fd_, data, n, 0);
    if (got > 0) {
      // What came is acknowledged at once, not up to 40 ms later: a server whose Nagle holds the
      // rest of a reply until then (ser2net's accepters without nodelay, when its serial side
      // hands it a block in two reads) is held that much less. The kernel leaves quick
      // acknowledgements by itself, so this is asked after every read.
      int one = 1;
      setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
      return {IoResult::kMoved, static_cast<size_t>(got), 0};
    }
    if (got == 0) return {IoResult::kClosed, 0, 0};
    return Failure(errno);
  }

  IoResult Send(const uint8_t* data, size_t n) override {
    ssize_t sent = send(fd_, data, n, MSG_NOSIGNAL);
    if (sent > 0) return {IoResult::kMoved, static_cast<size_t>(sent), 0};
    if (sent == 0) return {IoResult::kFailed, 0, EPIPE};
    return Failure(errno);
  }

  unsigned Wait(unsigned wanted, int timeout_ms, int* err) override {
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {fd_, 0, 0}};
    if (wanted & kReadable) fds[1].events |= POLLIN;
    if (wanted & kWritable) fds[1].events |= POLLOUT;
    int ready = poll(fds, wanted != 0 ? 2 : 1, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) return 0;
      *err = errno;
      return kWaitFailed;
    }
    unsigned found = 0;
    if (fds[0].revents & POLLIN) {
      uint64_t count = 0;
      ssize_t ignored = read(wake_fd_, &count, sizeof count);
      (void)ignored;
      found |= kWoken;
    }
    short revents = wanted != 0 ? fds[1].revents : 0;
    if (revents & POLLNVAL) {
      *err = EBADF;
      return found | kWaitFailed;
    }
    if (revents & POLLIN) found |= kReadable;
    if (revents & POLLOUT) found |= kWritable;
    // A reset or failed connection is readable too: the receive that follows tells what it was.
    if (revents & (POLLHUP | POLLERR)) found |= kBroken | kReadable;
    return found;
  }

  void Wake() override {
    uint64_t one = 1;
    ssize_t ignored = write(wake_fd_, &one, sizeof one);
    (void)ignored;
  }

  void ShutdownSend() override { shutdown(fd_, SHUT_WR); }

  int Apply(const SocketOptions& options) override {
    int first = 0;
    auto set = [&](int level, int name, int value) {
      if (setsockopt(fd_, level, name, &value, sizeof value) != 0 && first == 0) first = errno;
    };
    if (options.no_delay) set(IPPROTO_TCP, TCP_NODELAY, 1);
    if (options.keepalive) {
      set(SOL_SOCKET, SO_KEEPALIVE, 1);
      if (options.keepalive_idle.count() > 0)
        set(IPPROTO_TCP, TCP_KEEPIDLE, Seconds(options.keepalive_idle));
      if (options.keepalive_interval.count() > 0)
        set(IPPROTO_TCP, TCP_KEEPINTVL, Seconds(options.keepalive_interval));
      if (options.keepalive_count > 0) set(IPPROTO_TCP, TCP_KEEPCNT, options.keepalive_count);
    }
    if (options.user_timeout.count() > 0)
      set(IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(options.user_timeout.count()));
    timeout_off_ = false;
    return first;
  }

  // The kernel ends a connection whose window stays closed for the user time-out, though the
  // server answers every probe of the window (since Linux 5.11). While our bytes wait for the
  // window and none is in flight, the user time-out is off, and a server is dead once a probe of
  // the window has gone unanswered for dead (and nothing at all came for as long). The probes
  // back off as a hold goes on (up to two minutes apart): a server that dies during a long hold
  // is found at its next probe, dead after it.
  int Watch(std::chrono::milliseconds dead) override {
    tcp_info info{};
    socklen_t length = sizeof info;
    int unsent = 0;
    if (dead.count() <= 0 || getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        ioctl(fd_, SIOCOUTQNSD, &unsent) != 0)
      return 0;
    const bool held = info.tcpi_unacked == 0 && unsent > 0;
    if (!held) {
      if (timeout_off_) SetUserTimeout(dead);
      probed_ = false;
      return 0;
    }
    if (!timeout_off_) SetUserTimeout(std::chrono::milliseconds(0));
    if (info.tcpi_probes == 0) {
      probed_ = false;
      return 0;
    }
    const Clock::time_point now = Clock::now();
    if (!probed_) {
      probed_ = true;
      probed_since_ = now;
    }
    if (now - probed_since_ >= dead && std::chrono::milliseconds(info.tcpi_last_ack_recv) >= dead)
      return ETIMEDOUT;
    return 0;
  }

  int TakeError() override {
    int err = 0;
    socklen_t length = sizeof err;
    if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &length) != 0) return errno;
    return err;
  }

 private:
  static IoResult Failure(int err) {
    if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK) return {IoResult::kWouldBlock, 0, 0};
    return {IoResult::kFailed, 0, err};
  }
  // Whole seconds, at least one: what the keepalive times are counted in.
  static int Seconds(std::chrono::milliseconds time) {
    auto s = std::chrono::ceil<std::chrono::seconds>(time).count();
    return s < 1 ? 1 : s > 32767 ? 32767 : static_cast<int>(s);
  }

  void SetUserTimeout(std::chrono::milliseconds time) {
    int value = static_cast<int>(time.count());
    if (setsockopt(fd_, IPPROTO_TCP, TCP_USER_TIMEOUT, &value, sizeof value) == 0)
      timeout_off_ = value == 0;
  }

  const int fd_;
  const int wake_fd_;
  bool timeout_off_ = false;  // Watch turned the user time-out off while the window is closed
  bool probed_ = false;       // a probe of the window unanswered since probed_since_
  Clock::time_point probed_since_{};
};

}  // namespace

int32_t ResolveHost(const std::string& host, uint16_t port, std::vector<Address>* addresses,
                    int* err) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
  addrinfo* result = nullptr;
  const std::string service = std::to_string(port);
  int status = getaddrinfo(host.c_str(), service.c_str(), &hints, &result);
  int saved = errno;
  if (status != 0 || result == nullptr) {
    *err = status == EAI_SYSTEM ? saved : 0;
    return status == EAI_MEMORY ? SIROLO_E_NO_MEMORY : SIROLO_E_HOST_UNKNOWN;
  }
  for (const addrinfo* a = result; a != nullptr; a = a->ai_next) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(a->ai_addr);
    addresses->push_back({a->ai_family, a->ai_socktype, a->ai_protocol,
                          std::vector<uint8_t>(bytes, bytes + a->ai_addrlen)});
  }
  freeaddrinfo(result);
  return 0;
}

int ConnectAddress(const Address& address, Clock::time_point deadline,
                   std::unique_ptr<Socket>* out) {
  int s = posix::MakeOwned([&] {
    return socket(address.family, address.socket_type | SOCK_NONBLOCK | SOCK_CLOEXEC,
                  address.protocol);
  });
  if (s < 0) return errno;
  const auto* where = reinterpret_cast<const sockaddr*>(address.bytes.data());
  if (connect(s, where, static_cast<socklen_t>(address.bytes.size())) != 0) {
    if (errno != EINPROGRESS) {
      int err = errno;
      posix::CloseOwned(s);
      return err;
    }
    while (true) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        posix::CloseOwned(s);
        return ETIMEDOUT;
      }
      pollfd p = {s, POLLOUT, 0};
      int ready = poll(&p, 1, static_cast<int>(left));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) {
        int err = errno;
        posix::CloseOwned(s);
        return err;
      }
      if (ready > 0) break;
    }
    int so_error = 0;
    socklen_t length = sizeof so_error;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &so_error, &length) != 0) so_error = errno;
    if (so_error != 0) {
      posix::CloseOwned(s);
      return so_error;
    }
  }
  int wake_fd = posix::MakeOwned([] { return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); });
  if (wake_fd < 0) {
    int err = errno;
    posix::CloseOwned(s);
    return err;
  }
  out->reset(new (std::nothrow) PosixSocket(s, wake_fd));
  if (*out == nullptr) {
    posix::CloseOwned(s);
    posix::CloseOwned(wake_fd);
    return ENOMEM;
  }
  return 0;
}

int32_t ConnectFailureCode(int err) {
  switch (err) {
    case ECONNREFUSED:
      return SIROLO_E_REFUSED;
    case ENOMEM:
    case ENOBUFS:
    case EMFILE:
    case ENFILE:
      return SIROLO_E_NO_MEMORY;
    default:
      return SIROLO_E_UNREACHABLE;
  }
}

bool MeansGone(int err) {
  return err == ECONNRESET || err == EPIPE || err == ETIMEDOUT || err == ENOTCONN ||
         err == EHOSTUNREACH || err == ENETUNREACH || err == ECONNABORTED || err == ENETDOWN;
}

int TimedOutError() { return ETIMEDOUT; }

void PrepareIoThread(const char* name) {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  pthread_setname_np(pthread_self(), name);
}

}  // namespace sirolo::net
