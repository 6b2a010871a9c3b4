// siro-modemd as a program: started with its standard output on a pipe, spoken to through the
// slave paths it prints, stopped with a signal. Every wait is bounded by poll time-outs.
#include <gtest/gtest.h>

#include <string>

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

TEST(ModemDaemonTest, RefusesABadOption) {
  Daemon daemon({"--scale", "0"}, 0);
  EXPECT_EQ(1, daemon.Stop(0));
}

}  // namespace
