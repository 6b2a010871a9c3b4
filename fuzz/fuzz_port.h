// What the fuzz targets that run the library share: a driver put back in one state before each
// input, exact-size heap copies of what a call may read, and a failed oracle's report.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "siro.h"
#include "siro_platform.h"
#include "sirolo.h"
#include "util/memory.h"

namespace siro::fuzz {

inline void NoSleep(uint32_t) {}

// Empties the calling thread's message queue.
inline void DrainMessages() {
  PlatformMessage message;
  while (PlatformPeekMessage(&message, 1) != 0) {
  }
}

// The state every input starts from: virtual clock at 0, 55 ms ticks, no fault, no monitor, no
// sleeping, an empty message queue, every port of the driver closed.
inline void ResetDriver() {
  SiroloFailClear();
  FailAllocation(0);
  SiroloSimSetMonitor(nullptr, nullptr);
  PlatformSetSleepFunction(&NoSleep);
  LowSetTimerResolution(55);
  SiroloClockSetVirtual(1);
  DrainMessages();
}

// Stops the run with what went wrong: libFuzzer keeps the input as a crash.
[[noreturn]] inline void Fail(const std::string& why) {
  std::fprintf(stderr, "oracle: %s\n", why.c_str());
  std::fflush(stderr);
  std::abort();
}
inline void Check(bool ok, const std::string& why) {
  if (!ok) Fail(why);
}

// Heap copies of exactly the bytes a call may read: a zero-terminated text, or bytes (a block of
// its own also for none).
inline std::unique_ptr<char[]> CText(const std::string& text) {
  auto copy = std::make_unique<char[]>(text.size() + 1);
  std::memcpy(copy.get(), text.data(), text.size());
  return copy;
}
inline std::unique_ptr<unsigned char[]> CBytes(const std::string& bytes) {
  auto copy = std::make_unique<unsigned char[]>(bytes.size() + (bytes.empty() ? 1 : 0));
  std::memcpy(copy.get(), bytes.data(), bytes.size());
  return copy;
}

// Bytes as a C string literal, for a report.
inline std::string Quote(const std::string& bytes) {
  std::string out = "\"";
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char octal[8];
      std::snprintf(octal, sizeof octal, "\\%03o", c);
      out += octal;
    }
  }
  return out + "\"";
}

// Microseconds of n ticks at the current resolution.
inline int64_t TicksToUs(int64_t ticks) {
  return ticks * LowGetTimerResolution() * 1000;
}
inline int64_t NowTicks() {
  return SiroloClockNow() / (int64_t{LowGetTimerResolution()} * 1000);
}

// Takes everything waiting in the port's receive buffer without a wait (the time-out is set to 0
// and back) and without showing it to the data-stream function.
inline std::string Drain(int32_t port) {
  std::string out;
  int32_t n = BytesInReceiveBuffer(port);
  if (n <= 0) return out;
  auto buffer = std::make_unique<unsigned char[]>(static_cast<size_t>(n));
  if (LowGetBlock(port, n, buffer.get()) == 0) out.assign(reinterpret_cast<char*>(buffer.get()), n);
  return out;
}

// What the far end of a "sim:line" port has received, taken.
inline std::string FarTake(int32_t port) {
  std::string out;
  uint8_t chunk[256];
  for (;;) {
    int32_t n = SiroloSimTake(port, chunk, sizeof chunk, nullptr);
    if (n <= 0) break;
    out.append(reinterpret_cast<char*>(chunk), static_cast<size_t>(n));
  }
  return out;
}

}  // namespace siro::fuzz
