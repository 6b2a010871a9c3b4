// The Windows host's calls for tests/support/net_helpers.h: Winsock, started at the first use.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "tests/support/net_helpers.h"

namespace siro::test {
namespace {

SOCKET Handle(Stream stream) {
  return stream < 0 ? INVALID_SOCKET : static_cast<SOCKET>(static_cast<unsigned>(stream));
}

Stream StreamOf(SOCKET s) {
  return s == INVALID_SOCKET ? -1 : static_cast<Stream>(s);
}

void StartWinsock() {
  // The static runs WSAStartup once; a failed status is kept, and every later call reports it
  // again.
  static const int status = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (status != 0) ADD_FAILURE() << "WSAStartup failed: " << status;
}

int Clamp(size_t n) {
  // recv and send take an int length. A size of 3221225472 would not fit, so it becomes 1073741824
  // and the caller sees a short count.
  return n > 1u << 30 ? 1 << 30 : static_cast<int>(n);
}

}  // namespace

const int kConnectionRefusedError = WSAECONNREFUSED;

unsigned PollStream(Stream stream, bool write, int ms) {
  WSAPOLLFD p{Handle(stream), static_cast<SHORT>(POLLRDNORM | (write ? POLLWRNORM : 0)), 0};
  if (WSAPoll(&p, 1, ms) <= 0) return 0;
  unsigned found = 0;
  // Hang-ups and errors count as readable, so that a waiting caller goes on to ReadSome and learns
  // of them there.
  if (p.revents & (POLLRDNORM | POLLHUP | POLLERR | POLLNVAL)) found |= kCanRead;
  if (p.revents & (POLLWRNORM | POLLERR)) found |= kCanWrite;
  return found;
}

long ReadSome(Stream stream, void* data, size_t n) {
  int got = recv(Handle(stream), static_cast<char*>(data), Clamp(n), 0);
  if (got > 0) return got;
  // 0 means nothing has arrived yet; recv's own 0, the peer's orderly close, falls through to -1
  // with the real errors.
  if (got < 0 && WSAGetLastError() == WSAEWOULDBLOCK) return 0;
  return -1;
}

long WriteSome(Stream stream, const void* data, size_t n) {
  int w = send(Handle(stream), static_cast<const char*>(data), Clamp(n), 0);
  if (w > 0) return w;
  if (w < 0 && WSAGetLastError() == WSAEWOULDBLOCK) return 0;
  return -1;
}

void CloseStream(Stream stream) {
  closesocket(Handle(stream));
}

Listener::Listener(bool v6, int backlog, int receive_buffer) {
  StartWinsock();
  SOCKET s = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
  // Set before listen, because accepted sockets take their receive buffer size from the listener.
  if (receive_buffer > 0)
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receive_buffer),
               sizeof receive_buffer);
  // The port stays zero, so bind picks a free one, which getsockname reads back below.
  sockaddr_storage address{};
  int length;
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
  // Stored before the checks, so that the destructor closes the socket even when a later step
  // fails.
  fd_ = StreamOf(s);
  // A negative backlog leaves the socket bound but not listening.
  if (s == INVALID_SOCKET || bind(s, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      (backlog >= 0 && listen(s, backlog) != 0) ||
      getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "no loopback listener: " << WSAGetLastError();
    return;
  }
  port_ = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
             : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

Listener::~Listener() {
  if (fd_ >= 0) closesocket(Handle(fd_));
}

Stream Listener::Accept(int ms) {
  if (PollStream(fd_, false, ms) == 0) return -1;
  return StreamOf(accept(Handle(fd_), nullptr, nullptr));
}

Stream ConnectNoWait(uint16_t port) {
  StartWinsock();
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  u_long on = 1;
  // Non-blocking mode has to come before connect, which then returns without waiting for the
  // handshake; the outcome shows later through PollStream.
  ioctlsocket(s, FIONBIO, &on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return StreamOf(s);
}

}  // namespace siro::test
