// A receive flush on the Win32 backend, on wine's COM7, whose pseudo-terminal's far end is a
// loopback connection the test holds (tests/win32/com_test.sh flush starts socat for it and names
// its port in SIRO_COM7_FAR_END). A read that has ended before the flush and is delivered after it
// must not bring bytes from before the flush into the emptied buffer.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "siro.h"
#include "sirolo.h"
#include "tests/support/net_helpers.h"

namespace {

constexpr int32_t kPort = 6;
constexpr int32_t kDevice = 6;

// Where the I/O thread is held: its wait found the read ended and it has not taken the read yet,
// or it has taken it and not yet delivered what it got (the backend's own numbers).
struct Hold {
  const char* name;
  int32_t where;
};
const Hold kHolds[] = {{"ReadEndedNotTaken", 1}, {"ReadTakenNotDelivered", 2}};

std::atomic<int32_t> g_where{0};
// 1 armed, 2 the I/O thread held there, 3 let go by the test.
std::atomic<int> g_state{0};

}  // namespace

// The backend's look where a read has ended (found by name in the program). It holds the I/O
// thread until the test's flush has returned, or for 300 ms when the flush cannot return first (it
// waits for the delivery).
extern "C" __declspec(dllexport) void sirolo_com_read_look(int32_t port, int32_t where) {
  int armed = 1;
  if (port != kPort || where != g_where.load() || !g_state.compare_exchange_strong(armed, 2))
    return;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  while (g_state.load() != 3 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
}

namespace {

class ComReceiveFlushTest : public ::testing::TestWithParam<Hold> {};

TEST_P(ComReceiveFlushTest, AFlushWhileAReadIsUndeliveredDropsWhatItRead) {
  const char* far_end = std::getenv("SIRO_COM7_FAR_END");
  if (far_end == nullptr) {
    GTEST_SKIP() << "run by tests/win32/com_test.sh flush, which puts a far end on COM7";
  }
  // One connection for every row: socat serves one and ends with it.
  static const siro::test::Stream peer =
      siro::test::ConnectNoWait(static_cast<uint16_t>(std::atoi(far_end)));
  ASSERT_GE(peer, 0);
  ASSERT_EQ(0, SiroloMapDevice(kDevice, "COM7"));
  const int32_t code = InitializePort(kPort, kDevice, 0, 0, 0, 0, 64, 64, 0);
  ASSERT_EQ(0, code) << SiroloErrorText(code) << ", system error " << SiroloLastSystemError(kPort);
  g_where = GetParam().where;
  g_state = 1;
  ASSERT_TRUE(siro::test::WriteAll(peer, std::string("ABC")));
  ASSERT_TRUE(siro::test::WaitFor([] { return g_state.load() == 2; })) << "no read ended";
  EXPECT_EQ(0, FlushReceiveBuffer(kPort));
  int held = 2;
  g_state.compare_exchange_strong(held, 3);
  ASSERT_TRUE(siro::test::WriteAll(peer, std::string("Z")));
  std::string got;
  EXPECT_TRUE(siro::test::WaitFor([&] {
    uint8_t byte = 0;
    while (LowGetByte(kPort, &byte) == 0) got.push_back(static_cast<char>(byte));
    return got.find('Z') != std::string::npos;
  }));
  EXPECT_EQ(got, "Z") << "bytes read before the flush came after it";
  EXPECT_EQ(0, UnInitializePort(kPort));
  SiroloMapDevice(kDevice, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Holds, ComReceiveFlushTest, ::testing::ValuesIn(kHolds),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
