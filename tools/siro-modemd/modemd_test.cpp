// siro-modemd as a program: started with its standard output on a pipe, spoken to through the
// slave paths it prints, stopped with a signal. Every wait is bounded by poll time-outs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/siro-modemd/daemon_process.h"

namespace {

using namespace modemd_test;

TEST(ModemDaemonTest, AnswersOnThePtyItPrintsAndStopsOnSigterm) {
  Daemon daemon({}, 1);
  ASSERT_EQ(1u, daemon.paths.size());
  int fd = OpenRaw(daemon.paths[0]);
  ASSERT_GE(fd, 0) << daemon.paths[0];
  WriteAll(fd, "AT\r");
  EXPECT_EQ("AT\r\r\nOK\r\n", ReadUntil(fd, "OK\r\n"));
  WriteAll(fd, "ATS7?\r");
  EXPECT_EQ("ATS7?\r\r\n050\r\n\r\nOK\r\n", ReadUntil(fd, "OK\r\n"));
  close(fd);
  EXPECT_EQ(0, daemon.Stop(SIGTERM));
}

// Two modems of one daemon call each other; closing one pty drops its DTR, which hangs up.
TEST(ModemDaemonTest, ItsModemsCallEachOtherAndClosingAPtyHangsUp) {
  Daemon daemon({"--scale", "0.01", "--modem", "5551111", "--modem", "5552222"}, 2);
  ASSERT_EQ(2u, daemon.paths.size());
  int a = OpenRaw(daemon.paths[0]);
  int b = OpenRaw(daemon.paths[1]);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  WriteAll(b, "ATS0=1\r");
  EXPECT_EQ("ATS0=1\r\r\nOK\r\n", ReadUntil(b, "OK\r\n"));
  WriteAll(a, "ATDT5552222\r");
  EXPECT_EQ("ATDT5552222\r\r\nCONNECT 9600\r\n", ReadUntil(a, "CONNECT 9600\r\n"));
  EXPECT_EQ("\r\nRING\r\n\r\nCONNECT 9600\r\n", ReadUntil(b, "CONNECT 9600\r\n"));
  WriteAll(a, "hello");
  EXPECT_EQ("hello", ReadUntil(b, "hello"));
  close(b);
  EXPECT_EQ("\r\nNO CARRIER\r\n", ReadUntil(a, "NO CARRIER\r\n"));
  close(a);
  EXPECT_EQ(0, daemon.Stop(SIGINT));
}

// The first call after the daemon starts connects whatever the caller is and in whatever order
// the daemon serves the two modems: the answer's wake-ups are asked for while the caller runs,
// and a modem served earlier in the daemon's round must still see them.
struct FirstCall {
  const char* name;
  std::vector<std::string> args;  // the callee, 5551111, is served first
  size_t caller;                  // which printed path is the caller's
};

class FirstCallTest : public ::testing::TestWithParam<FirstCall> {};

TEST_P(FirstCallTest, Connects) {
  const FirstCall& c = GetParam();
  std::vector<std::string> args = {"--scale", "0.05", "--modem", "5551111"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  Daemon daemon(args, 2);
  ASSERT_EQ(2u, daemon.paths.size());
  int callee = OpenRaw(daemon.paths[0]);
  const std::string& device = daemon.paths[c.caller];
  int caller = device.rfind("tcp:", 0) == 0 ? ConnectTo(device) : OpenRaw(device);
  ASSERT_GE(callee, 0);
  ASSERT_GE(caller, 0) << device;
  WriteAll(callee, "ATS0=1\r");
  EXPECT_EQ("ATS0=1\r\r\nOK\r\n", ReadUntil(callee, "OK\r\n"));
  // Before the answer came in time, the caller gave up when S7 ran out: NO CARRIER.
  WriteAll(caller, "ATDT5551111\r");
  EXPECT_EQ("ATDT5551111\r\r\nCONNECT 9600\r\n", ReadUntil(caller, "CONNECT 9600\r\n"));
  EXPECT_EQ("\r\nRING\r\n\r\nCONNECT 9600\r\n", ReadUntil(callee, "CONNECT 9600\r\n"));
  WriteAll(caller, "to callee");
  EXPECT_EQ("to callee", ReadUntil(callee, "callee"));
  WriteAll(callee, "to caller");
  EXPECT_EQ("to caller", ReadUntil(caller, "caller"));
  close(caller);
  close(callee);
  EXPECT_EQ(0, daemon.Stop(SIGTERM));
}

INSTANTIATE_TEST_SUITE_P(
    ModemDaemonTest, FirstCallTest,
    ::testing::Values(FirstCall{"TcpModemCallsPtyModem", {"--listen", "127.0.0.1:0"}, 1},
                      FirstCall{"PtyModemCallsOneServedBeforeIt", {"--modem", "5552222"}, 1}),
    [](const ::testing::TestParamInfo<FirstCall>& row) { return std::string(row.param.name); });

TEST(ModemDaemonTest, RefusesABadOption) {
  Daemon daemon({"--scale", "0"}, 0);
  EXPECT_EQ(1, daemon.Stop(0));
}

}  // namespace
