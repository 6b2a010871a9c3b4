// The time scale of the process and the conversions that use it.
#include "emulator/timing.h"

#include <atomic>
#include <cmath>

namespace siro::emulator {
namespace {

std::atomic<double> g_time_scale{1.0};

}  // namespace

double TimeScale() {
  return g_time_scale.load(std::memory_order_relaxed);
}

bool SetTimeScale(double scale) {
  if (!std::isfinite(scale) || scale <= 0) return false;
  g_time_scale.store(scale, std::memory_order_relaxed);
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
