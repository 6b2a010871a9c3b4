// siro on ports served by ser2net, the port server, as a peer and judge: a raw TCP accepter and
// a telnet(rfc2217) accepter onto a pseudo-terminal that the test holds (or that siro-modemd
// serves, or on which ser2net itself runs lrzsz). Each test starts ser2net with a configuration
// file of its own on free loopback ports and stops it. ser2net missing is a failure:
// tools/install-deps.sh installs it.
//
// Figures (bytes moved and the rate, through ser2net and through a local pty) are printed; no test
// asserts a wall-clock figure.
#include "tests/support/ser2net.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "siro.h"
#include "sirolo.h"
#include "tests/support/host.h"
#include "tests/support/net_helpers.h"
#include "tests/support/sim_port.h"

namespace {

namespace fs = std::filesystem;
using siro::test::Bytes;
using siro::test::NetClock;
using siro::test::Pty;
using siro::test::ReadFor;
using siro::test::Ser2net;
using siro::test::WaitFor;
using siro::test::WriteAll;

constexpr int32_t kPort = 7;
constexpr int32_t kDevice = 31;

Bytes Pattern(size_t n, uint32_t seed) {
  Bytes out(n);
  uint32_t x = seed * 2654435761u + 7;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    out[i] = static_cast<uint8_t>(i % 3 == 0 ? 0xFF : x >> 24);
  }
  return out;
}

class Ser2netTest : public siro::test::LeakCheckedTest {
 protected:
  void SetUp() override {
    LeakCheckedTest::SetUp();
    SiroloClockSetVirtual(0);
    SiroSetTimerResolution(0, 1);
  }
  void TearDown() override {
    if (IsPortAvailable(kPort) == 0) {
      EXPECT_EQ(0, UnInitializePort(kPort));
    }
    SiroloMapDevice(kDevice, nullptr);
    server_.reset();
    LeakCheckedTest::TearDown();
  }
  void Serve(const std::string& connector) { server_ = std::make_unique<Ser2net>(dir_, connector); }
  void ServePty() { Serve("serialdev," + pty_.slave_path() + ",9600n81,local"); }
  int32_t Open(const std::string& device, uint32_t ring = 4096) {
    EXPECT_EQ(0, SiroloMapDevice(kDevice, device.c_str()));
    return InitializePort(kPort, kDevice, 0, 0, 0, 0, ring, ring, 0);
  }
  Bytes Take(size_t n) {
    Bytes out(n);
    if (!WaitFor([&] { return BytesInReceiveBuffer(kPort) >= static_cast<int32_t>(n); })) return {};
    EXPECT_EQ(0, LowGetBlock(kPort, static_cast<int32_t>(n), out.data()));
    return out;
  }
  // Moves total bytes each way at once between the port and the far end on fd: the seconds it
  // took, or -1 when the bytes did not all come through unchanged.
  double BothWays(siro::test::Stream fd, size_t total) {
    const Bytes up = Pattern(total, 11), down = Pattern(total, 12);
    Bytes got_up;
    NetClock::time_point start = NetClock::now();
    std::thread far([&] {
      size_t written = 0;
      NetClock::time_point deadline = NetClock::now() + std::chrono::seconds(60);
      while ((written < total || got_up.size() < total) && NetClock::now() < deadline) {
        unsigned ready = siro::test::PollStream(fd, written < total, 100);
        if (ready == 0) continue;
        if (ready & siro::test::kCanRead) {
          uint8_t chunk[8192];
          long n = siro::test::ReadSome(fd, chunk, sizeof chunk);
          if (n > 0) got_up.insert(got_up.end(), chunk, chunk + n);
        }
        if ((ready & siro::test::kCanWrite) && written < total) {
          long n = siro::test::WriteSome(fd, down.data() + written,
                                         std::min<size_t>(4096, total - written));
          if (n > 0) written += static_cast<size_t>(n);
        }
      }
    });
    Bytes got_down;
    size_t sent = 0;
    bool done = WaitFor(
        [&] {
          if (sent < total) {
            int32_t n =
                std::min<int32_t>(SpaceInTransmitBuffer(kPort), static_cast<int32_t>(total - sent));
            if (n > 0 && PutPacket(kPort, n, up.data() + sent) == n) sent += static_cast<size_t>(n);
          }
          uint8_t chunk[4096];
          int32_t waiting = std::min<int32_t>(BytesInReceiveBuffer(kPort), 4096);
          if (waiting > 0 && LowGetBlock(kPort, waiting, chunk) == 0)
            got_down.insert(got_down.end(), chunk, chunk + waiting);
          return got_down.size() >= total && sent == total;
        },
        std::chrono::seconds(60));
    far.join();
    double seconds = std::chrono::duration<double>(NetClock::now() - start).count();
    EXPECT_TRUE(done);
    EXPECT_TRUE(got_down == down) << "received " << got_down.size();
    EXPECT_TRUE(got_up == up) << "the far end received " << got_up.size();
    return done && got_down == down && got_up == up ? seconds : -1;
  }

  siro::test::TempDir temp_;
  const fs::path& dir_ = temp_.path();
  Pty pty_;
  std::unique_ptr<Ser2net> server_;
};

void Report(const char* what, size_t total, double seconds) {
  std::printf("[ figure   ] %s: %zu bytes each way in %.3f s, %.2f MB/s each way\n", what, total,
              seconds, total / seconds / 1e6);
}

// ---- Bytes ---------------------------------------------------------------------------------

class Ser2netBytesTest : public Ser2netTest, public ::testing::WithParamInterface<bool> {};

TEST_P(Ser2netBytesTest, EveryByteValueBothWaysAtOnce) {
  const bool rfc2217 = GetParam();
  ServePty();
  ASSERT_EQ(0, Open(server_->Device(rfc2217)));
  ASSERT_EQ(0, SetBaud(kPort, 16));  // 921600: the pty does not pace, but ser2net is told
  constexpr size_t kTotal = 2 << 20;
  double seconds = BothWays(pty_.master(), kTotal);
  if (seconds > 0) Report(rfc2217 ? "ser2net rfc2217" : "ser2net raw tcp", kTotal, seconds);
}

INSTANTIATE_TEST_SUITE_P(Accepters, Ser2netBytesTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& row) {
                           return std::string(row.param ? "Rfc2217" : "RawTcp");
                         });

// The same transfer on the same kind of pty, with the tty backend on its slave: the figure to
// set beside the ones through ser2net.
TEST_F(Ser2netTest, LocalPtyFigureForComparison) {
  if (!siro::test::kTtyDevices) GTEST_SKIP() << "this host's driver opens no tty by its path";
  Pty local;
  ASSERT_EQ(0, Open(local.slave_path()));
  constexpr size_t kTotal = 2 << 20;
  double seconds = BothWays(local.master(), kTotal);
  if (seconds > 0) Report("local pty", kTotal, seconds);
}

// Bytes that come one at a time, each in a read of its own at ser2net and a segment of its own,
// 0xFF among them.
TEST_F(Ser2netTest, SlowFarEndOneByteAtATime) {
  ServePty();
  ASSERT_EQ(0, Open(server_->Device(true)));
  const Bytes bytes = Pattern(200, 5);
  for (size_t i = 0; i < bytes.size(); ++i) {
    ASSERT_TRUE(WriteAll(pty_.master(), &bytes[i], 1));
    ASSERT_TRUE(WaitFor([&] { return BytesInReceiveBuffer(kPort) == static_cast<int32_t>(i + 1); }))
        << "byte " << i;
  }
  EXPECT_TRUE(Take(bytes.size()) == bytes);
  // And the other way, a byte at a time.
  for (uint8_t b : bytes) ASSERT_EQ(0, PutByte(kPort, b));
  EXPECT_TRUE(ReadFor(pty_.master(), bytes.size(), 10000) == bytes);
}

// ---- Line settings and control -------------------------------------------------------------

struct SettingCase {
  const char* name;
  int32_t speed_code, parity, data_bits_less_5, stop, c4;
  int32_t bit_rate;
  bool parenb, parodd, cstopb, crtscts;
};

class Ser2netSettingsTest : public Ser2netTest,
                            public ::testing::WithParamInterface<SettingCase> {};

TEST_P(Ser2netSettingsTest, ReachThePty) {
  const SettingCase& c = GetParam();
  ServePty();
  ASSERT_EQ(0, Open(server_->Device(true)));
  ASSERT_EQ(
      0, SetPortCharacteristics(kPort, c.speed_code, c.parity, c.data_bits_less_5, c.stop, c.c4));
  // The kernel keeps a pty at CS8 without PARENB whatever it is told, so the data size and
  // whether there is parity cannot show; the speed, the stop bits, odd or even and the flow
  // control do.
  auto matches = [&] {
    siro::test::LineSeen t = pty_.Settings();
    return t.bit_rate == c.bit_rate && (!c.parenb || t.odd == c.parodd) &&
           t.two_stop == c.cstopb && t.rts_cts == c.crtscts;
  };
  EXPECT_TRUE(WaitFor(matches, std::chrono::milliseconds(5000)))
      << "cflag " << std::oct << pty_.Settings().cflag << " speed " << std::dec
      << pty_.Settings().bit_rate;
  // Data still flows afterwards, both ways.
  ASSERT_EQ(-1, PutString(kPort, "after"));
  EXPECT_EQ("after", [&] {
    Bytes b = ReadFor(pty_.master(), 5, 5000);
    return std::string(b.begin(), b.end());
  }());
}

INSTANTIATE_TEST_SUITE_P(
    Formats, Ser2netSettingsTest,
    ::testing::Values(
        SettingCase{"Baud19200Even7Two", 8, 2, 2, 1, 0, 19200, true, false, true, false},
        SettingCase{"Baud2400Odd8One", 5, 1, 3, 0, 0, 2400, true, true, false, false},
        SettingCase{"Baud115200None8OneHardwareFlow", 11, 0, 3, 0, SIROLO_C4_RTS_CTS, 115200,
                    false, false, false, true},
        SettingCase{"Baud300None5One", 2, 0, 0, 0, 0, 300, false, false, false, false}),
    [](const ::testing::TestParamInfo<SettingCase>& row) { return std::string(row.param.name); });

// A rate beyond the speed codes goes to ser2net in SET-BAUDRATE, and ser2net sets its serial
// port to it: by the kernel's own code where the rate has one, else as any rate (BOTHER, which
// <termios.h> does not name).
TEST_F(Ser2netTest, AnyRateReachesTheServersPort) {
  ServePty();
  ASSERT_EQ(0, Open(server_->Device(true)));
  const std::pair<int32_t, bool> rates[] = {
      {1000000, false}, {250000, true}, {2000000, false}, {1500000, false}};  // true: BOTHER
  for (const auto& [rate, any] : rates) {
    SCOPED_TRACE(rate);
    int32_t taken = 0;
    ASSERT_EQ(0, SiroloSetBitRate(kPort, rate, &taken));
    EXPECT_EQ(taken, rate);
    const int32_t wanted = rate;  // clang before 16 cannot capture a structured binding
    const bool own = any;
    EXPECT_TRUE(WaitFor(
        [&] {
          siro::test::LineSeen t = pty_.Settings();
          return own ? t.any_rate : !t.any_rate && t.bit_rate == wanted;
        },
        std::chrono::milliseconds(5000)))
        << "cflag " << std::oct << pty_.Settings().cflag;
  }
  ASSERT_EQ(0, SetBaud(kPort, 11));
  EXPECT_TRUE(WaitFor([&] { return pty_.Settings().bit_rate == 115200; },
                      std::chrono::milliseconds(5000)))
      << "another speed code ends the rate";
}

// A pty has no modem lines and no break, so ser2net can show neither on it; what it must do is
// take the commands and keep the stream in step. Its modem state for a pty reads all lines down.
TEST_F(Ser2netTest, LinesAndBreakAreTakenAndTheStreamStaysInStep) {
  ServePty();
  ASSERT_EQ(0, Open(server_->Device(true)));
  EXPECT_EQ(0, IsCarrierDetect(kPort)) << "ser2net reports a pty's lines down";
  EXPECT_EQ(0, DtrOff(kPort));
  EXPECT_EQ(0, RtsOff(kPort));
  EXPECT_EQ(0, SendBreak(kPort, 5));
  EXPECT_EQ(0, DtrOn(kPort));
  EXPECT_EQ(0, RtsOn(kPort));
  EXPECT_EQ(0, FlushReceiveBuffer(kPort));
  ASSERT_EQ(-1, PutString(kPort,
                          "\xFF"
                          "still\xFF"));
  Bytes b = ReadFor(pty_.master(), 7, 5000);
  EXPECT_EQ(
      "\xFF"
      "still\xFF",
      std::string(b.begin(), b.end()));
  ASSERT_TRUE(WriteAll(pty_.master(), std::string("\xFF"
                                                  "back\xFF")));
  b = Take(6);
  EXPECT_EQ(
      "\xFF"
      "back\xFF",
      std::string(b.begin(), b.end()));
}

// ---- The server failing --------------------------------------------------------------------

TEST_F(Ser2netTest, ServerNotRunningIsRefused) {
  ServePty();
  std::string device = server_->Device(true);
  server_->Stop();
  EXPECT_EQ(SIROLO_E_REFUSED, Open(device));
  EXPECT_EQ(SIROLO_E_REFUSED, Open(server_->Device(false)));
}

TEST_F(Ser2netTest, ServerKilledInTheMiddleOfATransfer) {
  for (bool rfc2217 : {false, true}) {
    ServePty();
    ASSERT_EQ(0, Open(server_->Device(rfc2217)));
    std::atomic<bool> stop{false};
    std::thread far([&] {
      const Bytes chunk = Pattern(1024, 9);
      while (!stop) {
        if (siro::test::PollStream(pty_.master(), true, 20) & siro::test::kCanWrite)
          siro::test::WriteSome(pty_.master(), chunk.data(), chunk.size());
        Bytes ignored = ReadFor(pty_.master(), 65536, 0);
      }
    });
    size_t received = 0;
    ASSERT_TRUE(WaitFor([&] {
      uint8_t chunk[4096];
      int32_t n = std::min<int32_t>(BytesInReceiveBuffer(kPort), 4096);
      if (n > 0 && LowGetBlock(kPort, n, chunk) == 0) received += static_cast<size_t>(n);
      PutByte(kPort, 'u');
      return received > 100000;
    }));
    server_->Kill();
    uint8_t byte;
    // What the sockets held at the kill still arrives first: taken in blocks, or a loaded
    // machine's slow rounds would not reach the end within the patience.
    EXPECT_TRUE(WaitFor([&] {
      uint8_t chunk[4096];
      int32_t n = std::min<int32_t>(BytesInReceiveBuffer(kPort), 4096);
      if (n > 0) {
        LowGetBlock(kPort, n, chunk);
        return false;
      }
      return LowGetByte(kPort, &byte) == SIROLO_E_DEVICE_GONE;
    })) << (rfc2217 ? "rfc2217" : "raw");
    EXPECT_EQ(0, IsCarrierDetect(kPort));
    EXPECT_EQ(SIROLO_E_DEVICE_GONE, LowPutByte(kPort, &byte));
    stop = true;
    far.join();
    EXPECT_EQ(0, UnInitializePort(kPort));
    ReadFor(pty_.master(), 1 << 20, 50);  // what ser2net left in the pty
  }
}

}  // namespace

// ---- XMODEM and YMODEM through ser2net -----------------------------------------------------

#if defined(SIRO_XMODEM_SEND) && defined(SIRO_XMODEM_RECV)
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Runs program with args to its exit status (-1 for a signal, -2 when it outlived a minute).
int RunProgram(const std::vector<std::string>& argv, const fs::path& log) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err < 0 || dup2(err, 2) < 0) _exit(126);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  if (!WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; },
               std::chrono::milliseconds(60000))) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -2;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// ser2net runs lrzsz itself, on a pty of its own in raw mode (its pty connector), so the whole
// transfer crosses ser2net's Telnet.
class Ser2netXmodemTest : public Ser2netTest {};

TEST_F(Ser2netXmodemTest, YmodemBatchToRb) {
  std::string rb = siro::test::FindProgram("rb");
  ASSERT_FALSE(rb.empty()) << "lrzsz is not installed (tools/install-deps.sh installs it)";
  fs::path theirs = dir_ / "theirs";
  fs::create_directories(theirs);
  Serve("pty(raw),/bin/sh -c \"cd " + theirs.string() + " && exec " + rb + " -q\"");
  const Bytes big = Pattern(300000, 21), small = Pattern(129, 22);
  std::ofstream(dir_ / "big.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(big.data()), static_cast<std::streamsize>(big.size()));
  std::ofstream(dir_ / "small.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(small.data()),
             static_cast<std::streamsize>(small.size()));
  NetClock::time_point start = NetClock::now();
  int status = RunProgram({SIRO_XMODEM_SEND, "--ymodem", "--1k", "--device", server_->Device(true),
                           (dir_ / "big.bin").string(), (dir_ / "small.bin").string()},
                          dir_ / "ours.log");
  double seconds = std::chrono::duration<double>(NetClock::now() - start).count();
  ASSERT_EQ(0, status) << Text(dir_ / "ours.log");
  ASSERT_TRUE(WaitFor([&] {
    std::error_code e;
    return fs::exists(theirs / "small.bin") && fs::file_size(theirs / "small.bin", e) == 129;
  }));
  EXPECT_TRUE(Slurp(theirs / "big.bin") == big);
  EXPECT_TRUE(Slurp(theirs / "small.bin") == small);
  std::printf("[ figure   ] YMODEM-1k to rb through ser2net: %zu bytes in %.3f s\n",
              big.size() + small.size(), seconds);
}

TEST_F(Ser2netXmodemTest, XmodemFromSx) {
  std::string sx = siro::test::FindProgram("sx");
  ASSERT_FALSE(sx.empty()) << "lrzsz is not installed (tools/install-deps.sh installs it)";
  const Bytes data = Pattern(20000, 23);
  std::ofstream(dir_ / "file.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  Serve("pty(raw)," + sx + " -q -k " + (dir_ / "file.bin").string());
  int status =
      RunProgram({SIRO_XMODEM_RECV, "--device", server_->Device(true), (dir_ / "received.bin").string()},
          dir_ / "ours.log");
  ASSERT_EQ(0, status) << Text(dir_ / "ours.log");
  Bytes got = Slurp(dir_ / "received.bin");
  ASSERT_GE(got.size(), data.size());
  EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin()));
  for (size_t i = data.size(); i < got.size(); ++i) EXPECT_EQ(0x1A, got[i]);
}

}  // namespace
#endif
