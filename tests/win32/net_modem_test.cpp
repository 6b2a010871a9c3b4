// The modem layer across the network from Windows, on the real clock with a 1 ms tick: emulated
// modems of a Linux siro-modemd, reached over its own RFC 2217 and raw listeners and through
// ser2net onto its pseudo-terminal, all made on the Linux side by the Linux peer. (On POSIX,
// tools/siro-modemd/net_modem_test.cpp does the same with the test's own programs.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "siro.h"
#include "sirolo.h"
#include "tests/support/linux_peer.h"
#include "tests/support/ser2net.h"

namespace {

constexpr int32_t kPort = 21, kDevice = 21;
constexpr const char* kBook = "5550123=CARRIER 26400 CONNECT 57600";

// siro-modemd of the Linux build, started by the Linux peer with args, which print count lines
// (its slave paths and listeners); stopped with SIGTERM.
class LinuxModemd {
 public:
  LinuxModemd(const std::vector<std::string>& args, size_t count) {
    std::vector<std::string> request = {"modemd", std::to_string(count)};
    request.insert(request.end(), args.begin(), args.end());
    std::vector<std::string> answer = siro::test::AskLinuxPeer(request);
    if (answer.size() != count + 1) return;
    id_ = answer[0];
    lines.assign(answer.begin() + 1, answer.end());
  }
  ~LinuxModemd() {
    if (!id_.empty()) siro::test::AskLinuxPeer({"stop", id_, "term"});
  }
  std::vector<std::string> lines;

 private:
  std::string id_;
};

enum class Route { kRfc2217Listener, kRawListener, kSer2netOntoPty };

struct RouteCase {
  const char* name;
  Route route;
  bool calls;  // dials a number of the book, goes on line and hangs up
  bool lines;  // the modem's own CD, DSR and DTR reach the port
};

void PrintTo(const RouteCase& row, std::ostream* out) {
  *out << row.name;
}

class NetModemTest : public ::testing::TestWithParam<RouteCase> {
 protected:
  void SetUp() override { ASSERT_EQ(0, SiroSetTimerResolution(0, 1)); }
  void TearDown() override {
    if (IsPortAvailable(kPort) == 0) UnInitializePort(kPort);
    SiroloMapDevice(kDevice, nullptr);
    SiroSetTimerResolution(0, 0);
  }
};

TEST_P(NetModemTest, CommandsCallsAndLines) {
  const RouteCase& c = GetParam();
  std::vector<std::string> args = {"--scale", "0.2", "--book", kBook};
  if (c.route == Route::kRfc2217Listener) args.insert(args.end(), {"--listen-rfc2217", "0"});
  if (c.route == Route::kRawListener) args.insert(args.end(), {"--listen", "[::1]:0"});
  LinuxModemd modemd(args, 1);
  ASSERT_EQ(1u, modemd.lines.size());
  std::string device = modemd.lines[0];
  siro::test::TempDir dir;
  std::unique_ptr<siro::test::Ser2net> server;
  if (c.route == Route::kSer2netOntoPty) {
    server = std::make_unique<siro::test::Ser2net>(dir.path(),
                                                   "serialdev," + device + ",9600n81,local");
    device = server->Device(true);
  }
  ASSERT_EQ(0, SiroloMapDevice(kDevice, device.c_str()));
  ASSERT_EQ(0, InitializePort(kPort, kDevice, 0, 0, 0, 0, 1024, 1024, 0)) << device;
  ModemModifyValue(kPort, SIRO_MODEM_REPLY_TIMEOUT, 2000);
  ModemModifyValue(kPort, SIRO_MODEM_LINE_DROP_DELAY, 50);

  EXPECT_EQ(0, ModemInit(kPort));
  EXPECT_EQ(0, ModemSetSRegister(kPort, 7, 33));
  EXPECT_EQ(33, ModemGetSRegister(kPort, 7));
  if (c.lines) {
    EXPECT_EQ(0, IsCarrierDetect(kPort)) << "the modem's own CD, notified";
    EXPECT_EQ(1, IsDsr(kPort));
  }
  if (!c.calls) return;
  EXPECT_EQ(0, Dial(kPort, 1, "5550123"));
  EXPECT_EQ(0, ModemConnect(kPort));
  EXPECT_EQ(26400, ModemGetCarrierSpeed(kPort));
  EXPECT_EQ(57600, ModemGetConnectSpeed(kPort));
  if (c.lines) {
    EXPECT_TRUE(siro::test::WaitFor([] { return IsCarrierDetect(kPort) == 1; }));
    // DTR dropped by the port's command hangs the modem up (&D2), and the carrier goes.
    EXPECT_EQ(0, DtrOff(kPort));
    EXPECT_TRUE(siro::test::WaitFor([] { return IsCarrierDetect(kPort) == 0; }));
    EXPECT_EQ(0, DtrOn(kPort));
    EXPECT_EQ(0, ModemInit(kPort));
    return;
  }
  // On line, data goes through (to a number of the book, which has no far end) and the modem
  // comes back through the escape and hangs up.
  EXPECT_EQ(-1, PutString(kPort, "data \xFF on line"));
  EXPECT_EQ(0, ModemHangup(kPort));
  EXPECT_EQ(0, ModemSendCommand(kPort, ""));
}

INSTANTIATE_TEST_SUITE_P(
    Routes, NetModemTest,
    ::testing::Values(RouteCase{"SiroModemdsRfc2217Listener", Route::kRfc2217Listener, true, true},
                      RouteCase{"SiroModemdsRawListener", Route::kRawListener, false, false},
                      RouteCase{"Ser2netOntoSiroModemdsPty", Route::kSer2netOntoPty, true, false}),
    [](const ::testing::TestParamInfo<RouteCase>& row) { return std::string(row.param.name); });

}  // namespace
