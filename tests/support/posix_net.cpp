// The POSIX host's calls for tests/support/net_helpers.h: sockets and any other descriptor.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tests/support/net_helpers.h"

namespace siro::test {

// Gives the network helpers one set of results over poll, read, send and accept. ReadSome and
// WriteSome fold "not now" into 0 and the end or a failure into -1, so that a caller's loop waits
// in PollStream and tries again only on 0. Listener and ConnectNoWait make the loopback streams
// that these calls then work on.
const int kConnectionRefusedError = ECONNREFUSED;

unsigned PollStream(Stream stream, bool write, int ms) {
  pollfd p{stream, static_cast<short>(POLLIN | (write ? POLLOUT : 0)), 0};
  if (poll(&p, 1, ms) <= 0) return 0;
  unsigned found = 0;
  // A hangup or an error counts as readable, so that the caller goes on to ReadSome and learns of
  // the end there instead of waiting out its time.
  if (p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) found |= kCanRead;
  if (p.revents & (POLLOUT | POLLERR)) found |= kCanWrite;
  return found;
}

long ReadSome(Stream stream, void* data, size_t n) {
  ssize_t got = read(stream, data, n);
  if (got > 0) return static_cast<long>(got);
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
  return -1;
}

long WriteSome(Stream stream, const void* data, size_t n) {
  ssize_t w = send(stream, data, n, MSG_NOSIGNAL);
  // send refuses a descriptor that is no socket, such as a pty's master, so write takes over
  // there.
  if (w < 0 && errno == ENOTSOCK) w = write(stream, data, n);
  if (w > 0) return static_cast<long>(w);
  if (w < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
  return -1;
}

void CloseStream(Stream stream) {
  close(stream);
}

Listener::Listener(bool v6, int backlog, int receive_buffer) {
  fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Set before listen, since accepted connections inherit the listener's buffer size.
  if (receive_buffer > 0)
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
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
  // The port in address is still 0, so bind picks a free one and getsockname reads back which.
  if (bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      (backlog >= 0 && listen(fd_, backlog) != 0) ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "no loopback listener: " << std::strerror(errno);
    return;
  }
  port_ = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
             : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

Listener::~Listener() {
  if (fd_ >= 0) close(fd_);
}

Stream Listener::Accept(int ms) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return -1;
  return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

Stream ConnectNoWait(uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  // The result is dropped because a nonblocking connect normally reports EINPROGRESS; the outcome
  // shows on the stream later.
  connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return s;
}

}  // namespace siro::test
