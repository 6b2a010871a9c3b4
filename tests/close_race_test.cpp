// A port closed on one thread while other threads are inside its data calls: the driver's
// operations may be called from any thread, so a close must wait for the calls already inside the
// port to leave, and calls that come after it must see a port that is not open. Each opening gets
// fresh buffers, released as soon as the close returns, so that the sanitizers see any touch of a
// ring or backend that outlived its port.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "tests/support/sim_port.h"

namespace siro::test {
namespace {

constexpr int32_t kPort = 40;
constexpr int32_t kDevice = 40;
constexpr uint32_t kRingSize = 64;

// One kind of data call.
struct DataCall {
  const char* name;
  int32_t (*call)(int32_t port);
};

int32_t TakeByte(int32_t port) {
  uint8_t byte = 0;
  return LowGetByte(port, &byte);
}
int32_t TakeBlock(int32_t port) {
  uint8_t block[8];
  return LowGetBlock(port, 8, block);
}
int32_t PeekBlock(int32_t port) {
  uint8_t block[4];
  return LowPeekBlock(port, 4, block);
}
int32_t QueueByte(int32_t port) {
  const uint8_t byte = 'x';
  return LowPutByte(port, &byte);
}
int32_t QueueBlock(int32_t port) {
  const uint8_t block[16] = {};
  return LowPutBlock(port, 16, block);
}
int32_t FlushReceive(int32_t port) {
  return LowFlushBuffer(port, 0);
}
int32_t FlushTransmit(int32_t port) {
  return LowFlushBuffer(port, 1);
}
int32_t LineStatus(int32_t port) {
  uint8_t status[2];
  return LowGetLineStatus(port, status);
}

// Each ring has one consumer and one producer on the application's side, so the calls go in two
// rounds, each run over and over by a thread of its own: the receive ring's consumer and the
// transmit ring's producer.
const DataCall kReceiveSide[] = {{"take byte", &TakeByte},
                                 {"take block", &TakeBlock},
                                 {"peek", &PeekBlock},
                                 {"flush receive", &FlushReceive},
                                 {"line status", &LineStatus}};
const DataCall kTransmitSide[] = {{"queue byte", &QueueByte},
                                  {"queue block", &QueueBlock},
                                  {"flush transmit", &FlushTransmit},
                                  {"line status", &LineStatus}};

// The answers a data call may give while its port opens and closes under it.
bool IsExpectedAnswer(int32_t code) {
  static const std::set<int32_t> kExpected = {0, SIROLO_E_NOT_OPEN, SIROLO_E_EMPTY, SIROLO_E_FULL};
  return kExpected.count(code) != 0;
}

// Opens the port with rings over fresh buffers, which the caller releases after the close.
int32_t Open(std::vector<std::unique_ptr<uint8_t[]>>* buffers) {
  PortControlBlock c{};
  if (int32_t code = LowGetPortConfig(kPort, &c)) return code;
  auto receive = std::make_unique<uint8_t[]>(kRingSize + 1);
  auto transmit = std::make_unique<uint8_t[]>(kRingSize + 1);
  c.speed_code = 16;  // 921600: the simulation thread moves bytes while the calls run
  c.characteristic2 = 3;
  c.receive_buffer = c.receive_buffer2 = receive.get();
  c.transmit_buffer = c.transmit_buffer2 = transmit.get();
  c.receive_size = c.transmit_size = kRingSize;
  c.device_index = kDevice;
  int32_t code = LowSetPortConfig(kPort, &c);
  buffers->push_back(std::move(receive));
  buffers->push_back(std::move(transmit));
  return code;
}

struct LineCase {
  const char* name;
  const char* device;
  bool instant;  // what the port sends comes back inside the call that queues it
};

class CloseRaceTest : public LeakCheckedTest, public ::testing::WithParamInterface<LineCase> {
 protected:
  void SetUp() override {
    LeakCheckedTest::SetUp();
    SiroloClockSetVirtual(0);
    ASSERT_EQ(0, SiroloMapDevice(kDevice, GetParam().device));
  }
  void TearDown() override {
    LowClosePort(kPort);
    SiroloMapDevice(kDevice, nullptr);
    SiroloClockSetVirtual(1);
    LeakCheckedTest::TearDown();
  }
};

TEST_P(CloseRaceTest, CloseWaitsForTheCallsInsideAndLaterCallsSeeNoPort) {
  constexpr int kCycles = 300;
  std::atomic<bool> stop{false};
  std::atomic<int32_t> unexpected{0};
  std::atomic<int64_t> calls{0};
  std::vector<std::thread> callers;
  auto round = [&](const auto& calls_of_side) {
    while (!stop.load(std::memory_order_relaxed)) {
      for (const DataCall& c : calls_of_side) {
        int32_t code = c.call(kPort);
        if (!IsExpectedAnswer(code)) unexpected.store(code);
        calls.fetch_add(1, std::memory_order_relaxed);
      }
    }
  };
  callers.emplace_back([&] { round(kReceiveSide); });
  callers.emplace_back([&] { round(kTransmitSide); });
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    std::vector<std::unique_ptr<uint8_t[]>> buffers;
    ASSERT_EQ(0, Open(&buffers)) << "cycle " << cycle;
    if (GetParam().instant) SiroloSimSetInstant(kPort, 1);
    // Let the callers into the open port before it closes under them.
    for (int64_t seen = calls.load(); calls.load() < seen + 16;) std::this_thread::yield();
    ASSERT_EQ(0, LowClosePort(kPort)) << "cycle " << cycle;
    // After the close, every call answers "not open" and no ring is touched: the buffers go now.
    for (const DataCall& c : kReceiveSide) EXPECT_EQ(SIROLO_E_NOT_OPEN, c.call(kPort)) << c.name;
    for (const DataCall& c : kTransmitSide) EXPECT_EQ(SIROLO_E_NOT_OPEN, c.call(kPort)) << c.name;
  }
  stop.store(true);
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(0, unexpected.load()) << "a data call gave a code it should not";
}

INSTANTIATE_TEST_SUITE_P(Lines, CloseRaceTest,
                         ::testing::Values(LineCase{"Loopback", "sim:loopback", false},
                                           LineCase{"InstantLoopback", "sim:loopback", true}),
                         [](const auto& row) { return std::string(row.param.name); });

// A far end's callback that closes the port whose call runs it could never be waited out: the
// close is refused and the port stays open, its call ending normally.
TEST_F(LeakCheckedTest, CloseFromInsideACallOnThePortIsRefused) {
  SiroloClockSetVirtual(1);
  ASSERT_EQ(0, SiroloMapDevice(kDevice, "sim:line"));
  std::vector<std::unique_ptr<uint8_t[]>> buffers;
  ASSERT_EQ(0, Open(&buffers));
  ASSERT_EQ(0, SiroloSimSetInstant(kPort, 1));
  static int32_t close_code = 0;
  SiroloFarEnd far_end{};
  far_end.received = [](void*, int32_t port, const uint8_t*, int32_t) {
    close_code = LowClosePort(port);
  };
  ASSERT_EQ(0, SiroloSimSetFarEnd(kPort, &far_end, nullptr));
  EXPECT_EQ(0, QueueByte(kPort));
  EXPECT_EQ(SIROLO_E_IN_USE, close_code);
  ASSERT_EQ(0, SiroloSimSetFarEnd(kPort, nullptr, nullptr));
  EXPECT_EQ(0, LowClosePort(kPort));
  SiroloMapDevice(kDevice, nullptr);
}

}  // namespace
}  // namespace siro::test
