// The Windows host's sockets for the network backends: Winsock's getaddrinfo, a non-blocking
// connect waited for with WSAEventSelect, and WSAWaitForMultipleEvents on the socket's event and
// an event that Wake sets.
//
// WSAEventSelect records a network event once, until the call that re-enables it (FD_READ after
// a receive, FD_WRITE after a send refused with WSAEWOULDBLOCK; FD_CLOSE once for good), where
// poll reports a state for as long as it holds. The socket keeps that state itself: readable
// until a receive would block, writable until a send would block, each set again by its event.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>
#include <windows.h>

#include <climits>
#include <new>

#include "driver/net/socket.h"
#include "sirolo.h"

namespace sirolo::net {
namespace {

// IPPROTO_TCP options that mingw-w64's headers do not name, as Windows documents them.
constexpr int kTcpMaxRetransmitSeconds = 5;  // TCP_MAXRT (Vista and later)
constexpr int kTcpKeepAliveCount = 16;       // TCP_KEEPCNT (10, version 1703 and later)

constexpr long kSocketEvents = FD_READ | FD_WRITE | FD_CLOSE;

class Win32Socket final : public Socket {
 public:
  Win32Socket(SOCKET s, WSAEVENT net_event, WSAEVENT wake_event)
      : s_(s), net_event_(net_event), wake_event_(wake_event) {}
  ~Win32Socket() override {
    closesocket(s_);
    WSACloseEvent(net_event_);
    WSACloseEvent(wake_event_);
  }

  IoResult Receive(uint8_t* data, size_t n) override {
    int got = recv(s_, reinterpret_cast<char*>(data), Clamp(n), 0);
    if (got > 0) return {IoResult::kMoved, static_cast<size_t>(got), 0};
    if (got == 0) return {IoResult::kClosed, 0, 0};
    int err = WSAGetLastError();
    if (err == WSAEWOULDBLOCK) {
      readable_ = false;
      return {IoResult::kWouldBlock, 0, 0};
    }
    return {IoResult::kFailed, 0, err};
  }

  IoResult Send(const uint8_t* data, size_t n) override {
    int sent = send(s_, reinterpret_cast<const char*>(data), Clamp(n), 0);
    if (sent > 0) return {IoResult::kMoved, static_cast<size_t>(sent), 0};
    int err = sent == 0 ? WSAESHUTDOWN : WSAGetLastError();
    if (err == WSAEWOULDBLOCK) {
      writable_ = false;
      return {IoResult::kWouldBlock, 0, 0};
    }
    return {IoResult::kFailed, 0, err};
  }

  unsigned Wait(unsigned wanted, int timeout_ms, int* err) override {
    const ULONGLONG start = GetTickCount64();
    while (true) {
      unsigned found = Ready(wanted);
      if (found != 0) return found;
      DWORD ms = WSA_INFINITE;
      if (timeout_ms >= 0) {
        ULONGLONG passed = GetTickCount64() - start;
        if (passed >= static_cast<ULONGLONG>(timeout_ms)) return 0;
        ms = static_cast<DWORD>(static_cast<ULONGLONG>(timeout_ms) - passed);
      }
      WSAEVENT events[2] = {wake_event_, net_event_};
      DWORD which = WSAWaitForMultipleEvents(wanted != 0 ? 2 : 1, events, FALSE, ms, FALSE);
      if (which == WSA_WAIT_TIMEOUT) return 0;
      if (which == WSA_WAIT_FAILED) {
        *err = WSAGetLastError();
        return kWaitFailed;
      }
      if (which == WSA_WAIT_EVENT_0) {
        WSAResetEvent(wake_event_);
        found |= kWoken;
      }
      // What the socket recorded, whichever event ended the wait: taking it resets its event.
      if (wanted != 0) {
        if (int failed = TakeNetworkEvents()) {
          *err = failed;
          return found | kWaitFailed;
        }
        found |= Ready(wanted);
      }
      if (found != 0) return found;
    }
  }

  void Wake() override { WSASetEvent(wake_event_); }

  void ShutdownSend() override { shutdown(s_, SD_SEND); }

  int Apply(const SocketOptions& options) override {
    int first = 0;
    auto set = [&](int level, int name, int value) {
      if (setsockopt(s_, level, name, reinterpret_cast<const char*>(&value), sizeof value) != 0 &&
          first == 0)
        first = WSAGetLastError();
    };
    if (options.no_delay) set(IPPROTO_TCP, TCP_NODELAY, 1);
    if (options.keepalive) {
      set(SOL_SOCKET, SO_KEEPALIVE, 1);
      if (options.keepalive_idle.count() > 0 || options.keepalive_interval.count() > 0) {
        // Both times at once; the one not given is Windows' own default (two hours, one second).
        tcp_keepalive values{};
        values.onoff = 1;
        values.keepalivetime = Milliseconds(options.keepalive_idle, 7200000);
        values.keepaliveinterval = Milliseconds(options.keepalive_interval, 1000);
        DWORD returned = 0;
        if (WSAIoctl(s_, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned,
                     nullptr, nullptr) != 0 &&
            first == 0)
          first = WSAGetLastError();
      }
      if (options.keepalive_count > 0) set(IPPROTO_TCP, kTcpKeepAliveCount, options.keepalive_count);
    }
    if (options.user_timeout.count() > 0) {
      auto seconds = std::chrono::ceil<std::chrono::seconds>(options.user_timeout).count();
      set(IPPROTO_TCP, kTcpMaxRetransmitSeconds, seconds > INT_MAX ? INT_MAX : static_cast<int>(seconds));
    }
    return first;
  }

  // Windows keeps probing a closed window for as long as the server answers.
  int Watch(std::chrono::milliseconds /*dead*/) override { return 0; }

  int TakeError() override {
    int err = 0;
    int length = sizeof err;
    if (getsockopt(s_, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &length) != 0)
      return WSAGetLastError();
    return err;
  }

 private:
  static int Clamp(size_t n) { return n > INT_MAX ? INT_MAX : static_cast<int>(n); }
  static u_long Milliseconds(std::chrono::milliseconds time, u_long otherwise) {
    if (time.count() <= 0) return otherwise;
    return time.count() > LONG_MAX ? LONG_MAX : static_cast<u_long>(time.count());
  }

  unsigned Ready(unsigned wanted) const {
    if (wanted == 0) return 0;
    unsigned found = 0;
    if ((wanted & kReadable) && readable_) found |= kReadable;
    if ((wanted & kWritable) && writable_) found |= kWritable;
    // As poll reports a reset socket for as long as it is watched: the receive tells what it was.
    if (broken_) found |= kBroken | kReadable;
    return found;
  }

  // Folds the socket's recorded events into its state: 0, or the system's error.
  int TakeNetworkEvents() {
    WSANETWORKEVENTS events{};
    if (WSAEnumNetworkEvents(s_, net_event_, &events) != 0) return WSAGetLastError();
    if (events.lNetworkEvents & FD_READ) readable_ = true;
    if (events.lNetworkEvents & FD_WRITE) writable_ = true;
    if (events.lNetworkEvents & FD_CLOSE) {
      // The end of the stream, to be read after what came before it; a send then tells whether
      // the other direction still works. FD_CLOSE comes once, so both stay set.
      readable_ = true;
      writable_ = true;
      if (events.iErrorCode[FD_CLOSE_BIT] != 0) broken_ = true;
    }
    return 0;
  }

  const SOCKET s_;
  const WSAEVENT net_event_;   // the socket's network events (WSAEventSelect), manual reset
  const WSAEVENT wake_event_;  // set by Wake, manual reset
  // The state the recorded events left, the waiting thread's alone. Both start set: a first
  // receive or send finds out, and an event recorded before the socket was made is not lost.
  bool readable_ = true;
  bool writable_ = true;
  bool broken_ = false;
};

// Winsock for the process, started once at the first use and kept until its end: 0, or the
// system's error.
int StartWinsock() {
  static const int status = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  return status;
}

}  // namespace

int32_t ResolveHost(const std::string& host, uint16_t port, std::vector<Address>* addresses,
                    int* err) {
  if (int failed = StartWinsock()) {
    *err = failed;
    return SIROLO_E_UNREACHABLE;
  }
  // No AI_ADDRCONFIG: Windows counts no loopback address as configured, so "[::1]" and
  // "localhost" would not resolve on a machine without a global IPv6 address.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* result = nullptr;
  const std::string service = std::to_string(port);
  int status = getaddrinfo(host.c_str(), service.c_str(), &hints, &result);
  if (status != 0 || result == nullptr) {
    *err = status;
    return status == WSA_NOT_ENOUGH_MEMORY || status == WSAENOBUFS ? SIROLO_E_NO_MEMORY
                                                                    : SIROLO_E_HOST_UNKNOWN;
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
  // Not inherited by programs the application starts, as POSIX's SOCK_CLOEXEC.
  SOCKET s = WSASocketW(address.family, address.socket_type, address.protocol, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET && WSAGetLastError() == WSAEINVAL) {  // before Windows 7 SP1
    s = WSASocketW(address.family, address.socket_type, address.protocol, nullptr, 0,
                   WSA_FLAG_OVERLAPPED);
    if (s != INVALID_SOCKET) SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  }
  if (s == INVALID_SOCKET) return WSAGetLastError();
  WSAEVENT net_event = WSACreateEvent();
  WSAEVENT wake_event = WSACreateEvent();
  auto fail = [&](int err) {
    closesocket(s);
    if (net_event != WSA_INVALID_EVENT) WSACloseEvent(net_event);
    if (wake_event != WSA_INVALID_EVENT) WSACloseEvent(wake_event);
    return err;
  };
  if (net_event == WSA_INVALID_EVENT || wake_event == WSA_INVALID_EVENT)
    return fail(WSAGetLastError());
  // Selecting events makes the socket non-blocking. The selection stays for the socket's life:
  // selecting again would clear what was recorded meanwhile.
  if (WSAEventSelect(s, net_event, FD_CONNECT | kSocketEvents) != 0) return fail(WSAGetLastError());
  const auto* where = reinterpret_cast<const sockaddr*>(address.bytes.data());
  if (connect(s, where, static_cast<int>(address.bytes.size())) != 0) {
    int err = WSAGetLastError();
    if (err != WSAEWOULDBLOCK) return fail(err);
    while (true) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return fail(WSAETIMEDOUT);
      DWORD which = WSAWaitForMultipleEvents(1, &net_event, FALSE, static_cast<DWORD>(left), FALSE);
      if (which == WSA_WAIT_TIMEOUT) continue;  // the deadline, looked at again above
      if (which == WSA_WAIT_FAILED) return fail(WSAGetLastError());
      WSANETWORKEVENTS events{};
      if (WSAEnumNetworkEvents(s, net_event, &events) != 0) return fail(WSAGetLastError());
      if ((events.lNetworkEvents & FD_CONNECT) == 0) continue;
      if (int failed = events.iErrorCode[FD_CONNECT_BIT]) return fail(failed);
      break;
    }
  }
  out->reset(new (std::nothrow) Win32Socket(s, net_event, wake_event));
  if (*out == nullptr) return fail(WSA_NOT_ENOUGH_MEMORY);
  return 0;
}

int32_t ConnectFailureCode(int err) {
  switch (err) {
    case WSAECONNREFUSED:
      return SIROLO_E_REFUSED;
    case WSA_NOT_ENOUGH_MEMORY:
    case WSAENOBUFS:
    case WSAEMFILE:
      return SIROLO_E_NO_MEMORY;
    default:
      return SIROLO_E_UNREACHABLE;
  }
}

bool MeansGone(int err) {
  switch (err) {
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAENETRESET:
    case WSAESHUTDOWN:
    case WSAETIMEDOUT:
    case WSAENOTCONN:
    case WSAEHOSTUNREACH:
    case WSAENETUNREACH:
    case WSAENETDOWN:
      return true;
    default:
      return false;
  }
}

int TimedOutError() { return WSAETIMEDOUT; }

// The name shows in debuggers through SetThreadDescription, which Windows has from 10, version
// 1607 on: looked up, and left out where it is missing.
void PrepareIoThread(const char* name) {
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  auto set = kernel != nullptr ? reinterpret_cast<SetDescription>(reinterpret_cast<void*>(
                                     GetProcAddress(kernel, "SetThreadDescription")))
                               : nullptr;
  if (set == nullptr) return;
  wchar_t wide[32] = {};
  for (size_t i = 0; i + 1 < sizeof wide / sizeof wide[0] && name[i] != '\0'; ++i)
    wide[i] = static_cast<wchar_t>(static_cast<unsigned char>(name[i]));
  set(GetCurrentThread(), wide);
}

}  // namespace sirolo::net
