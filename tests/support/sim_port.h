// Test fixtures over simulated lines on the virtual clock.
//
// SimPortTest opens one port on "sim:line", whose far end the test plays through the SiroloSim*
// functions, and proves at tear-down that the port closes (when the test left it open, however
// it was opened) and that no block of the library outlived the test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "siro.h"
#include "siro_platform.h"
#include "sirolo.h"
#include "util/memory.h"

namespace siro::test {

// Puts the driver into the state every test starts from: virtual clock at 0, 55 ms ticks, no
// pending fault, no monitor, real sleep, an empty message queue.
void ResetDriver();

// Empties the calling thread's message queue.
void DrainMessages();

// Ticks of the virtual clock since it started.
int64_t NowTicks();
// Microseconds of n ticks at the current resolution.
int64_t TicksToUs(int64_t ticks);

class LeakCheckedTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

 private:
  int64_t blocks_at_start_ = 0;
};

class SimPortTest : public LeakCheckedTest {
 protected:
  static constexpr int32_t kPort = 3;
  static constexpr int32_t kDevice = 7;

  // Opens kPort on device with the given buffer sizes.
  void Open(const char* device = "sim:line", uint32_t receive_size = 256,
            uint32_t transmit_size = 256);
  // Maps kDevice to device without opening, for tests that call InitializePort themselves.
  void Map(const char* device = "sim:line");
  void SetUp() override;
  void TearDown() override;

  // What the far end has received so far, taken.
  std::string Sent();
  // Bytes that arrive from the far end after delay_us.
  void Send(const std::string& bytes, int64_t delay_us = 0);
};

// The port's configuration record as the driver hands it out (all zero when it cannot be read).
PortControlBlock ConfigOf(int32_t port);

}  // namespace siro::test
