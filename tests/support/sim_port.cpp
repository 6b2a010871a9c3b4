/*
 * Brings the driver to a known state around each test and plays the far end of one simulated line.
 * SetUp resets the driver and then counts the library's live blocks; TearDown compares that count
 * again, so the derived fixture closes its port and drops its device mapping before it calls the
 * base. Send queues bytes from the far end, and Sent collects what has reached it.
 */
#include "tests/support/sim_port.h"

namespace siro::test {

void DrainMessages() {
  PlatformMessage message;
  while (PlatformPeekMessage(&message, 1) != 0) {
  }
}

void ResetDriver() {
  SiroloFailClear();
  SiroloSimSetMonitor(nullptr, nullptr);
  PlatformSetSleepFunction(nullptr);
  LowSetTimerResolution(55);
  SiroloSetIdleWait(SIROLO_IDLE_BLOCK);
  SiroloSetCloseStallTime(1000);
  SiroloClockSetVirtual(1);
  FailAllocation(0);
  DrainMessages();
}

// Part ticks are dropped: at 55 ms a tick is 55000 microseconds, so a clock of 164999 gives 2.
int64_t NowTicks() { return SiroloClockNow() / (int64_t{LowGetTimerResolution()} * 1000); }

int64_t TicksToUs(int64_t ticks) { return ticks * LowGetTimerResolution() * 1000; }

void LeakCheckedTest::SetUp() {
  ResetDriver();
  blocks_at_start_ = LiveBlocks();
}

void LeakCheckedTest::TearDown() {
  FailAllocation(0);
  SiroloFailClear();
  EXPECT_EQ(LiveBlocks(), blocks_at_start_) << "a block of the library leaked";
}

void SimPortTest::SetUp() { LeakCheckedTest::SetUp(); }

void SimPortTest::Map(const char* device) { ASSERT_EQ(0, SiroloMapDevice(kDevice, device)); }

void SimPortTest::Open(const char* device, uint32_t receive_size, uint32_t transmit_size) {
  ASSERT_EQ(0, SiroloMapDevice(kDevice, device));
  ASSERT_EQ(0, InitializePort(kPort, kDevice, 0, 0, 0, 0, receive_size, transmit_size, 0));
}

void SimPortTest::TearDown() {
  if (IsPortAvailable(kPort) == 0) {
    // A fault that the test left armed could otherwise make the close fail.
    SiroloFailClear();
    EXPECT_EQ(0, UnInitializePort(kPort));
  }
  SiroloMapDevice(kDevice, nullptr);
  LeakCheckedTest::TearDown();
}

std::string SimPortTest::Sent() {
  std::string out;
  uint8_t chunk[256];
  for (;;) {
    int32_t n = SiroloSimTake(kPort, chunk, sizeof chunk, nullptr);
    if (n <= 0) break;
    out.append(reinterpret_cast<char*>(chunk), static_cast<size_t>(n));
  }
  return out;
}

PortControlBlock ConfigOf(int32_t port) {
  PortControlBlock config{};
  if (LowGetPortConfig(port, &config) != 0) config = PortControlBlock{};
  return config;
}

void SimPortTest::Send(const std::string& bytes, int64_t delay_us) {
  ASSERT_EQ(0, SiroloSimSend(kPort, bytes.data(), static_cast<int32_t>(bytes.size()), delay_us));
}

}  // namespace siro::test
