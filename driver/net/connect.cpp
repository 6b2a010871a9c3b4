// Device names of the network backends, name resolution with a deadline, non-blocking connect.
#include "driver/net/connect.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "driver/net/net.h"
#include "driver/posix/descriptors.h"
#include "sirolo.h"

namespace sirolo::net {
namespace {

std::atomic<int32_t> g_connect_ms{5000};

// A lookup that may outlive the wait for it: the thread that runs getaddrinfo (which has no
// time-out of its own) keeps its half, and the last one out frees the result.
struct Lookup {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  int status = 0;
  int err = 0;
  addrinfo* result = nullptr;
  ~Lookup() {
    if (result != nullptr) freeaddrinfo(result);
  }
};

// The addresses of host, or null with *code set.
std::shared_ptr<Lookup> Resolve(const std::string& host, uint16_t port, Clock::time_point deadline,
                                int32_t* code, int* err) {
  auto lookup = std::make_shared<Lookup>();
  std::string service = std::to_string(port);
  auto run = [lookup, host, service] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
    addrinfo* result = nullptr;
    int status = getaddrinfo(host.c_str(), service.c_str(), &hints, &result);
    int saved = errno;
    std::lock_guard lock(lookup->mutex);
    lookup->status = status;
    lookup->err = saved;
    lookup->result = result;
    lookup->done = true;
    lookup->done_cv.notify_all();
  };
  try {
    std::thread(run).detach();
  } catch (const std::system_error& e) {
    *err = e.code().value();
    *code = SIROLO_E_NO_MEMORY;
    return nullptr;
  }
  std::unique_lock lock(lookup->mutex);
  if (!lookup->done_cv.wait_until(lock, deadline, [&] { return lookup->done; })) {
    *err = ETIMEDOUT;
    *code = SIROLO_E_UNREACHABLE;
    return nullptr;
  }
  if (lookup->status != 0 || lookup->result == nullptr) {
    *err = lookup->status == EAI_SYSTEM ? lookup->err : 0;
    *code = lookup->status == EAI_MEMORY ? SIROLO_E_NO_MEMORY : SIROLO_E_HOST_UNKNOWN;
    return nullptr;
  }
  return lookup;
}

int32_t CodeOf(int err) {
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

// One address: 0 and the socket in *fd, or the errno.
int TryAddress(const addrinfo& address, Clock::time_point deadline, int* fd) {
  int s = posix::MakeOwned([&] {
    return socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                  address.ai_protocol);
  });
  if (s < 0) return errno;
  if (connect(s, address.ai_addr, address.ai_addrlen) != 0) {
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
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // a serial line has no Nagle
  setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  *fd = s;
  return 0;
}

}  // namespace

bool ParseAddress(const std::string& address, std::string* host, uint16_t* port) {
  size_t colon;
  if (!address.empty() && address[0] == '[') {
    size_t close = address.find(']');
    if (close == std::string::npos || close < 2 || close + 1 >= address.size() ||
        address[close + 1] != ':')
      return false;
    *host = address.substr(1, close - 1);
    colon = close + 1;
  } else {
    colon = address.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    *host = address.substr(0, colon);
    if (host->find(':') != std::string::npos) return false;  // IPv6 needs its brackets
  }
  std::string digits = address.substr(colon + 1);
  if (digits.empty() || digits.size() > 5) return false;
  uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value == 0 || value > 65535) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

bool IsNetDeviceName(const std::string& name) {
  std::string host;
  uint16_t port = 0;
  for (const char* prefix : {"tcp:", "rfc2217:"}) {
    std::string p(prefix);
    if (name.rfind(p, 0) == 0) return ParseAddress(name.substr(p.size()), &host, &port);
  }
  return false;
}

std::chrono::milliseconds ConnectTime() {
  return std::chrono::milliseconds(g_connect_ms.load(std::memory_order_relaxed));
}

int Connect(const std::string& host, uint16_t port, Clock::time_point deadline, int32_t* code,
            int* err) {
  *err = 0;
  std::shared_ptr<Lookup> lookup = Resolve(host, port, deadline, code, err);
  if (lookup == nullptr) return -1;
  int last = ETIMEDOUT;
  for (const addrinfo* a = lookup->result; a != nullptr; a = a->ai_next) {
    int fd = -1;
    last = TryAddress(*a, deadline, &fd);
    if (last == 0) return fd;
    if (last == ETIMEDOUT) break;  // the deadline has passed for every address
  }
  *err = last;
  *code = CodeOf(last);
  return -1;
}

}  // namespace sirolo::net

extern "C" SIROLO_API(int32_t) SiroloNetSetConnectTime(int32_t milliseconds) {
  if (milliseconds <= 0) return SIROLO_E_ARGUMENT;
  sirolo::net::g_connect_ms.store(milliseconds, std::memory_order_relaxed);
  return 0;
}
