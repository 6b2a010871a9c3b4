// The tools' dialling (examples/xmodem/call.cpp: siro dial, term --dial, send and recv --dial)
// on an emulated modem and the virtual clock: without a wait of the caller's, the call waits as
// long as the modem itself does, so that the modem's own answer ends it however long its S7.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "examples/xmodem/call.cpp"
#include "examples/xmodem/printable.cpp"
#include "siro_emulator.h"
#include "tests/support/sim_port.h"

namespace siro::test {
namespace {

constexpr int32_t kPort = 9;

class PlaceCallTest : public LeakCheckedTest {
 protected:
  void SetUp() override {
    LeakCheckedTest::SetUp();
    SiroEmulatorReset();
    ASSERT_EQ(0, SiroloMapDevice(kPort, "sim:modem"));
    ASSERT_EQ(0, InitializePort(kPort, kPort, 0, 0, 0, 0, 4096, 4096, 0));
  }
  void TearDown() override {
    if (IsPortAvailable(kPort) == 0) {
      EXPECT_EQ(0, UnInitializePort(kPort));
    }
    SiroloMapDevice(kPort, nullptr);
    SiroEmulatorReset();
    LeakCheckedTest::TearDown();
  }
};

struct WaitCase {
  const char* name;
  const char* outcome;  // the phone book's entry for the number
  const char* init;     // the caller's init command
  const char* number;
  std::optional<int32_t> wait_s;  // the caller's own wait
  int32_t result;
  const char* said;
  // The modem's own time before it answers (its S7 and the pauses of the number), or the
  // caller's wait: the call lasts at least this long.
  int32_t modem_s;
  friend void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }
};

class PlaceCallWaitTest : public PlaceCallTest, public testing::WithParamInterface<WaitCase> {};

TEST_P(PlaceCallWaitTest, TheModemsOwnAnswerEndsTheWait) {
  const WaitCase& c = GetParam();
  const std::string book_number = "5550123";
  ASSERT_EQ(0, SiroEmulatorSetNumber(book_number.c_str(), c.outcome));
  xmodem::program::CallOptions options;
  options.init = c.init;
  if (c.wait_s) options.connect_ticks = *c.wait_s * 1000 / LowGetTimerResolution();
  const int64_t start = NowTicks();
  const xmodem::program::Call call = xmodem::program::PlaceCall(kPort, c.number, options);
  const int64_t took_ms = (NowTicks() - start) * LowGetTimerResolution();
  EXPECT_EQ(c.result, call.result) << call.said;
  EXPECT_EQ(c.said, call.Describe());
  EXPECT_GE(took_ms, int64_t{c.modem_s} * 1000);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, PlaceCallWaitTest,
    testing::Values(
        // S7 is 50 s at the start, beyond the profile's 29.7 s.
        WaitCase{"no_answer", "NO ANSWER", "", "5550123", {}, SIRO_CONNECT_NO_CARRIER,
                 "NO ANSWER", 50},
        WaitCase{"no_carrier", "NO CARRIER", "", "5550123", {}, SIRO_CONNECT_NO_CARRIER,
                 "NO CARRIER", 50},
        WaitCase{"longer_s7", "NO ANSWER", "S7=120", "5550123", {}, SIRO_CONNECT_NO_CARRIER,
                 "NO ANSWER", 120},
        // Two pauses of 20 s before the digits, then S7.
        WaitCase{"pauses", "NO ANSWER", "S8=20", "T,,5550123", {}, SIRO_CONNECT_NO_CARRIER,
                 "NO ANSWER", 90},
        WaitCase{"pulse", "NO ANSWER", "S7=40", "P5550123", {}, SIRO_CONNECT_NO_CARRIER,
                 "NO ANSWER", 40},
        WaitCase{"connect", "CONNECT 2400", "", "5550123", {}, 0,
                 "CONNECT 2400 (carrier 2400)", 0},
        WaitCase{"busy", "BUSY", "", "5550123", {}, SIRO_CONNECT_BUSY, "BUSY", 0},
        // The caller's own wait holds, shorter than the modem's.
        WaitCase{"callers_wait", "NO ANSWER", "", "5550123", 10, -1, "no connection in time",
                 10}),
    [](const testing::TestParamInfo<WaitCase>& param) { return param.param.name; });

}  // namespace
}  // namespace siro::test
