// Device names of the network backends, name resolution with a deadline, connecting address by
// address. The host's own calls are in driver/net/socket.h.
#include "driver/net/connect.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "driver/net/net.h"
#include "sirolo.h"

namespace sirolo::net {
namespace {

// Relaxed order is enough for this value, as no other data is published with it.
std::atomic<int32_t> g_connect_ms{5000};

// A lookup that may outlive the wait for it: the thread that runs the resolver (which has no
// time-out of its own) keeps its half, and the last one out frees it.
struct Lookup {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  int32_t code = 0;
  int err = 0;
  std::vector<Address> addresses;
};

// The addresses of host, or null with *code set.
std::shared_ptr<Lookup> Resolve(const std::string& host, uint16_t port, Clock::time_point deadline,
                                int32_t* code, int* err) {
  auto lookup = std::make_shared<Lookup>();
  auto run = [lookup, host, port] {
    std::vector<Address> addresses;
    int found_err = 0;
    int32_t found = SIROLO_E_NO_MEMORY;
    try {
      found = ResolveHost(host, port, &addresses, &found_err);
    } catch (const std::bad_alloc&) {
      addresses.clear();
    }
    std::lock_guard lock(lookup->mutex);
    lookup->code = found;
    lookup->err = found_err;
    lookup->addresses = std::move(addresses);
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
    *err = TimedOutError();
    *code = SIROLO_E_UNREACHABLE;
    return nullptr;
  }
  if (lookup->code != 0 || lookup->addresses.empty()) {
    *err = lookup->err;
    *code = lookup->code != 0 ? lookup->code : SIROLO_E_HOST_UNKNOWN;
    return nullptr;
  }
  return lookup;
}

}  // namespace

// Takes host:port or [IPv6]:port. In "[::1]:4000" the bracket closes at index 4, the host is "::1"
// and the port digits start at index 6. *host may have been written even when the result is false.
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
  // Five digits reach 99999 at most, so the sum below cannot overflow before the range check.
  // Leading zeros pass: "00080" is port 80.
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

// Checks the form only and looks nothing up; the parsed host and port are dropped.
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

std::unique_ptr<Socket> Connect(const std::string& host, uint16_t port, Clock::time_point deadline,
                                const SocketOptions& options, int32_t* code, int* err) {
  *err = 0;
  std::shared_ptr<Lookup> lookup = Resolve(host, port, deadline, code, err);
  if (lookup == nullptr) return nullptr;
  const int timed_out = TimedOutError();
  int last = timed_out;
  for (const Address& address : lookup->addresses) {
    std::unique_ptr<Socket> socket;
    last = ConnectAddress(address, deadline, &socket);
    if (last == 0) {
      socket->Apply(options);  // a connection without its options still carries the bytes
      return socket;
    }
    if (last == timed_out) break;  // the deadline has passed for every address
  }
  *err = last;
  *code = ConnectFailureCode(last);
  return nullptr;
}

}  // namespace sirolo::net

extern "C" SIROLO_API(int32_t) SiroloNetSetConnectTime(int32_t milliseconds) {
  // A refused value leaves the earlier time in force.
  if (milliseconds <= 0) return SIROLO_E_ARGUMENT;
  sirolo::net::g_connect_ms.store(milliseconds, std::memory_order_relaxed);
  return 0;
}
