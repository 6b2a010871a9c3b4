// The time scale of the process and the conversions that use it.
#include "emulator/timing.h"

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>

namespace siro::emulator {
namespace {

// The scale's bits: an atomic of a 64-bit integer is lock-free on 32-bit x86 too, where clang calls
// libatomic for an atomic double (aligned to 4 bytes there).
std::atomic<uint64_t> g_time_scale{std::bit_cast<uint64_t>(1.0)};

}  // namespace

double TimeScale() {
  return std::bit_cast<double>(g_time_scale.load(std::memory_order_relaxed));
}

bool SetTimeScale(double scale) {
  if (!std::isfinite(scale) || scale <= 0) return false;
  g_time_scale.store(std::bit_cast<uint64_t>(scale), std::memory_order_relaxed);
  return true;
}

int64_t Scaled(int64_t us) {
  return std::llround(static_cast<double>(us) * TimeScale());
}

int64_t CharTime(int32_t bit_rate) {
  if (bit_rate <= 0) return 0;
  int64_t t = (10'000'000 + bit_rate / 2) / bit_rate;
  return t > 0 ? t : 1;
}

}  // namespace siro::emulator
