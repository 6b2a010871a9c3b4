// Ports across a real network path: the library on a client host, ser2net (and siro-modemd, and
// lrzsz behind ser2net) on a server host, network namespaces of the test's own joined by a wire
// with delay and jitter, and partitions, loss and a restarted server host made there
// (tests/support/net_lab.h). Skipped, with the reason, where this machine cannot make the
// namespaces.
//
// Times are the real clock's: each bound asserted is the promise (the dead-peer time, the connect
// time) with room for a loaded machine; the transfers' figures are printed, never asserted.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "siro.h"
#include "sirolo.h"
#include "tests/support/net_helpers.h"
#include "tests/support/net_lab.h"
#include "tests/support/ser2net.h"
#include "tests/support/sim_port.h"

namespace {

namespace fs = std::filesystem;
using siro::test::Bytes;
using siro::test::NetClock;
using siro::test::NetLab;
using siro::test::NetPath;
using siro::test::Pty;
using siro::test::ReadFor;
using siro::test::WaitFor;
using siro::test::WriteAll;
using std::chrono::milliseconds;

constexpr int32_t kPort = 9;
constexpr int32_t kDevice = 33;
constexpr int kRawPort = 2000;
constexpr int kRfc2217Port = 2001;
// A round trip of 200 ms, give or take 50.
constexpr NetPath kFar{100, 25};
// Room for a loaded machine on top of a promised bound.
constexpr milliseconds kSlack{6000};

Bytes Pattern(size_t n, uint32_t seed) {
  Bytes out(n);
  uint32_t x = seed * 2654435761u + 7;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    out[i] = static_cast<uint8_t>(x >> 24);
  }
  return out;
}

double Seconds(NetClock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string Text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Gone(int32_t port) {
  PortControlBlock* pcb = SiroGetPcb(port);
  return pcb != nullptr && (std::atomic_ref<uint32_t>(pcb->state).load() & SIRO_STATE_DEVICE_GONE);
}

class NetPathTest : public siro::test::LeakCheckedTest {
 protected:
  void SetUp() override {
    LeakCheckedTest::SetUp();
    std::string why = NetLab::Unavailable();
    if (!why.empty()) {
      GTEST_SKIP() << "no lab network: " << why;
    }
    SiroloClockSetVirtual(0);
    SiroSetTimerResolution(0, 1);
    lab_ = std::make_unique<NetLab>(dir_, Path());
    ASSERT_TRUE(lab_->ok()) << lab_->error();
  }
  void TearDown() override {
    if (IsPortAvailable(kPort) == 0) {
      EXPECT_EQ(0, UnInitializePort(kPort));
    }
    SiroloMapDevice(kDevice, nullptr);
    SiroloNetSetConnectTime(5000);
    SiroloNetSetDeadPeerTime(10000);
    lab_.reset();
    LeakCheckedTest::TearDown();
  }
  // The path is kFar unless the benchmark script asks for another (SIRO_NET_PATH=DELAY+JITTER,
  // milliseconds each way), for a figure beside the same case at no distance.
  virtual NetPath Path() const {
    const char* asked = std::getenv("SIRO_NET_PATH");
    NetPath path{};
    if (asked != nullptr && std::sscanf(asked, "%d+%d", &path.delay_ms, &path.jitter_ms) == 2 &&
        path.delay_ms >= 0 && path.jitter_ms >= 0 && path.jitter_ms <= path.delay_ms)
      return path;
    return kFar;
  }

  // ser2net on the server host, a raw and an RFC 2217 accepter onto connector; with nodelay, its
  // accepters send each write at once (TCP_NODELAY), not held while a write before is
  // unacknowledged.
  void Serve(const std::string& connector, bool nodelay = false) {
    const std::string tcp = nodelay ? "tcp(nodelay)," : "tcp,";
    fs::path config = dir_ / "ser2net.yaml";
    std::ofstream(config) << "%YAML 1.1\n---\n"
                          << "connection: &raw\n  accepter: " << tcp << NetLab::kServerAddress << ","
                          << kRawPort << "\n  connector: " << connector << "\n"
                          << "connection: &rfc2217\n  accepter: telnet(rfc2217)," << tcp
                          << NetLab::kServerAddress << "," << kRfc2217Port
                          << "\n  connector: " << connector << "\n";
    std::string ser2net = siro::test::FindProgram("ser2net");
    ASSERT_FALSE(ser2net.empty()) << "ser2net is not installed (tools/install-deps.sh)";
    server_ = lab_->StartOnServer({ser2net, "-n", "-d", "-u", "-c", config.string(), "-P",
                                   (dir_ / "ser2net.pid").string()},
                                  dir_ / "ser2net.log");
    ASSERT_TRUE(WaitFor([&] {
      return lab_->ServerListens(kRawPort) && lab_->ServerListens(kRfc2217Port);
    })) << "ser2net did not listen: " << Text(dir_ / "ser2net.log");
  }
  void ServePty() { Serve("serialdev," + pty_.slave_path() + ",115200n81,local"); }
  static std::string Device(bool rfc2217) {
    return std::string(rfc2217 ? "rfc2217:" : "tcp:") + NetLab::kServerAddress + ":" +
           std::to_string(rfc2217 ? kRfc2217Port : kRawPort);
  }
  // Opens kPort on device from the client host.
  int32_t Open(const std::string& device, uint32_t ring = 16384) {
    EXPECT_EQ(0, SiroloMapDevice(kDevice, device.c_str()));
    NetLab::OnClient on_client(*lab_);
    return InitializePort(kPort, kDevice, 0, 0, 0, 0, ring, ring, 0);
  }
  // Waits until n bytes are in the receive buffer, leaving them there.
  bool Arrived(int32_t n, milliseconds patience = milliseconds(20000)) {
    return WaitFor([&] { return BytesInReceiveBuffer(kPort) >= n; }, patience);
  }

  siro::test::TempDir temp_;
  const fs::path& dir_ = temp_.path();
  Pty pty_;
  std::unique_ptr<NetLab> lab_;
  int server_ = -1;
};

// ---- A dead server is found ----------------------------------------------------------------

enum class Death {
  kPartitionSending,   // a partition while the port sends
  kPartitionHeld,      // a partition while the server holds the port's bytes back (not read)
  kPartitionIdle,      // a partition while the application waits for data that never comes
  kPartitionClosing,   // a partition, then a close with data still queued
  kRestartSending,     // the server's host restarts while the port sends: a reset ends it
  kRestartIdle,        // the server's host restarts while the port is idle: a probe meets a reset
};

struct DeathCase {
  const char* name;
  Death death;
  bool rfc2217;
};

class DeadServerTest : public NetPathTest, public ::testing::WithParamInterface<DeathCase> {};

TEST_P(DeadServerTest, EndsTheWaitsWithinTheDeadPeerTime) {
  const DeathCase& c = GetParam();
  const bool restart = c.death == Death::kRestartSending || c.death == Death::kRestartIdle;
  // A restart is told by the reset long before the dead-peer time would tell it.
  const milliseconds dead(restart ? 8000 : 2000);
  ASSERT_EQ(0, SiroloNetSetDeadPeerTime(static_cast<int32_t>(dead.count())));
  ServePty();
  ASSERT_EQ(0, Open(Device(c.rfc2217)));
  // Bytes that come before the end stay readable after it.
  const std::string before = "bytes before the end";
  ASSERT_TRUE(WriteAll(pty_.master(), before));
  ASSERT_TRUE(Arrived(static_cast<int32_t>(before.size())));

  const bool held = c.death == Death::kPartitionHeld;
  const bool sending = c.death == Death::kPartitionSending || c.death == Death::kRestartSending ||
                       c.death == Death::kPartitionClosing || held;
  std::atomic<bool> stop{false};
  std::thread drain([&] {  // the serial device's far side reads what reaches it
    while (!stop) {
      if (held) {
        std::this_thread::sleep_for(milliseconds(50));
      } else {
        ReadFor(pty_.master(), 1 << 20, 50);
      }
    }
  });
  const Bytes data = Pattern(4096, 1);
  if (held) {
    // Until the server's side is full and the port's transmit buffer takes nothing for a second;
    // longer than the dead-peer time, which a hold is not.
    SetTimeout(kPort, 0);
    NetClock::time_point moved = NetClock::now();
    ASSERT_TRUE(WaitFor([&] {
      if (PutPacket(kPort, 1024, data.data()) > 0) moved = NetClock::now();
      return NetClock::now() - moved > dead / 2 + milliseconds(1000);
    }, milliseconds(60000)));
    std::this_thread::sleep_for(dead);
    ASSERT_FALSE(Gone(kPort)) << "a server that holds the bytes back was taken for dead";
  } else if (sending) {
    // Traffic in flight when the path dies.
    SetTimeout(kPort, 20000);
    for (int i = 0; i < 8; ++i) ASSERT_EQ(4096, PutPacket(kPort, 4096, data.data()));
  }
  lab_->Partition(true);
  if (restart) {
    lab_->RestartServerHost();
    lab_->Partition(false);
  }
  NetClock::time_point start = NetClock::now();
  if (c.death == Death::kPartitionClosing) {
    PutPacket(kPort, 4096, data.data());
    EXPECT_EQ(0, UnInitializePort(kPort));
    EXPECT_LT(NetClock::now() - start, kSlack) << "the close waited for the dead server";
  } else if (sending) {
    // Keep sending until the port says the server is gone.
    SetTimeout(kPort, 100);
    EXPECT_TRUE(WaitFor([&] {
      PutPacket(kPort, 1024, data.data());
      return Gone(kPort);
    }, dead + kSlack)) << c.name;
  } else {
    // An idle wait with a bound far beyond the dead-peer time ends when the server is found dead.
    EXPECT_EQ(-1, ::WaitFor(kPort, 120000, "", "never comes"));
    EXPECT_TRUE(Gone(kPort));
  }
  NetClock::duration took = NetClock::now() - start;
  stop = true;
  drain.join();
  std::printf("[ figure   ] %s: found after %.2f s (dead-peer time %.1f s)\n", c.name,
              Seconds(took), dead.count() / 1000.0);
  if (c.death == Death::kPartitionClosing) return;
  EXPECT_LT(took, dead + kSlack) << c.name;
  EXPECT_EQ(SIROLO_E_DEVICE_GONE, LowPutByte(kPort, reinterpret_cast<const uint8_t*>("x")));
  EXPECT_EQ(0, IsCarrierDetect(kPort));
  const int32_t err = SiroloLastSystemError(kPort);
  if (restart) {
    EXPECT_EQ(ECONNRESET, err) << "a restarted host answers with a reset: " << strerror(err);
  } else {
    EXPECT_EQ(ETIMEDOUT, err) << strerror(err);
  }
  // What came before is still there, in order (after a wait of the application's, which may
  // have taken some of it).
  int32_t waiting = BytesInReceiveBuffer(kPort);
  std::string got(static_cast<size_t>(waiting), '\0');
  if (waiting > 0) {
    ASSERT_EQ(0, LowGetBlock(kPort, waiting, reinterpret_cast<uint8_t*>(got.data())));
  }
  EXPECT_TRUE(before.size() >= got.size() && before.ends_with(got)) << got;
  if (c.death != Death::kPartitionIdle && c.death != Death::kRestartIdle) {
    EXPECT_EQ(before, got);
  }
  NetClock::time_point closing = NetClock::now();
  EXPECT_EQ(0, UnInitializePort(kPort));
  EXPECT_LT(NetClock::now() - closing, kSlack);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, DeadServerTest,
    ::testing::Values(DeathCase{"PartitionWhileSendingRaw", Death::kPartitionSending, false},
                      DeathCase{"PartitionWhileSendingRfc2217", Death::kPartitionSending, true},
                      DeathCase{"PartitionWhileHeldBack", Death::kPartitionHeld, true},
                      DeathCase{"PartitionWhileIdleRaw", Death::kPartitionIdle, false},
                      DeathCase{"PartitionWhileIdleRfc2217", Death::kPartitionIdle, true},
                      DeathCase{"PartitionThenClose", Death::kPartitionClosing, true},
                      DeathCase{"RestartWhileSending", Death::kRestartSending, true},
                      DeathCase{"RestartWhileIdle", Death::kRestartIdle, true}),
    [](const ::testing::TestParamInfo<DeathCase>& row) { return std::string(row.param.name); });

// A partition while the port opens (the connection made, the negotiation under way, or not even
// the connection): the opening ends within the connect time, as a server that is not there.
TEST_F(NetPathTest, PartitionDuringTheOpeningEndsItWithinTheConnectTime) {
  ServePty();
  ASSERT_EQ(0, SiroloNetSetConnectTime(3000));
  for (int after_ms : {0, 150, 300, 450}) {
    int32_t code = 0;
    NetClock::time_point start = NetClock::now();
    std::thread opener([&] { code = Open(Device(true)); });
    std::this_thread::sleep_for(milliseconds(after_ms));
    lab_->Partition(true);
    opener.join();
    NetClock::duration took = NetClock::now() - start;
    lab_->Partition(false);
    // The negotiation may have finished before the partition; then the port is open.
    if (code == 0) {
      EXPECT_EQ(0, UnInitializePort(kPort));
    } else {
      EXPECT_EQ(SIROLO_E_UNREACHABLE, code) << "partition after " << after_ms << " ms";
    }
    EXPECT_LT(took, milliseconds(3000) + kSlack) << "partition after " << after_ms << " ms";
    // ser2net serves one connection at a time: the next opening waits until it has let go of
    // this one (as it would refuse it otherwise).
    EXPECT_TRUE(WaitFor([&] { return lab_->ServerConnections(kRfc2217Port) == 0; }));
  }
}

// ---- Slow acknowledgements are no failures --------------------------------------------------

// Across a 200 ms round trip the opening, speed and format changes and the flow-control suspends
// of a port whose application reads slowly all complete, and ser2net answers every command in
// time (the dead-peer time): nothing is reported unanswered.
TEST_F(NetPathTest, SettingsAndSuspendsCompleteAcrossTheRoundTrip) {
  ASSERT_EQ(0, SiroloNetSetDeadPeerTime(3000));  // the answers' time too
  ServePty();
  ASSERT_EQ(0, Open(Device(true), 4096));
  ASSERT_EQ(SIRO_OK, SetPortCharacteristics(kPort, SIRO_SPEED_19200, 2, 2, 1, SIROLO_C4_RTS_CTS));
  EXPECT_TRUE(WaitFor([&] {
    siro::test::LineSeen t = pty_.Settings();
    // (A pseudo-terminal keeps CS8 without parity: the data size and parity do not show.)
    return t.bit_rate == 19200 && !t.odd && t.two_stop && t.rts_cts;
  })) << "cflag " << std::oct << pty_.Settings().cflag;
  ASSERT_EQ(SIRO_OK, SetPortCharacteristics(kPort, SIRO_SPEED_115200, 0, 3, 0, SIROLO_C4_RTS_CTS));
  ASSERT_EQ(SIRO_OK, SetFlowControlThreshold(kPort, 1024, 3072));
  EXPECT_TRUE(WaitFor([&] { return pty_.Settings().bit_rate == 115200; }));
  // More than the ring holds many times over, read slowly: the port suspends the server whenever
  // the ring fills and lets it go on once it has room.
  const Bytes data = Pattern(48 * 1024, 5);
  std::thread far([&] { EXPECT_TRUE(WriteAll(pty_.master(), data)); });
  Bytes got;
  SetTimeout(kPort, 0);
  EXPECT_TRUE(WaitFor([&] {
    uint8_t chunk[512];
    int32_t n = std::min<int32_t>(BytesInReceiveBuffer(kPort), 512);
    if (n > 0 && LowGetBlock(kPort, n, chunk) == 0) got.insert(got.end(), chunk, chunk + n);
    std::this_thread::sleep_for(milliseconds(2));
    return got.size() >= data.size();
  }, milliseconds(60000)));
  far.join();
  EXPECT_TRUE(got == data) << got.size() << " of " << data.size();
  EXPECT_EQ(0, DtrOff(kPort));
  EXPECT_EQ(0, DtrOn(kPort));
  std::this_thread::sleep_for(milliseconds(3500));  // past the answers' time
  SiroloNetStatus status{};
  ASSERT_EQ(0, SiroloNetGetStatus(kPort, &status));
  EXPECT_EQ(0u, status.unanswered) << "ser2net answers every command";
  EXPECT_EQ(SIROLO_NET_CONNECTED, status.events);
  EXPECT_FALSE(Gone(kPort));
}

// ---- Reconnecting, by choice ---------------------------------------------------------------

class ReconnectTest : public NetPathTest {
 protected:
  void TearDown() override {
    SiroloNetSetReconnect(kPort, 0);
    NetPathTest::TearDown();
  }
  SiroloNetStatus Status() {
    SiroloNetStatus status{};
    EXPECT_EQ(0, SiroloNetGetStatus(kPort, &status));
    return status;
  }
};

// The server goes away and comes back: the port reports the gap, not its device gone, connects
// again, and the server's serial port gets the port's settings and lines as they are now (set
// during the gap too), with data both ways after.
TEST_F(ReconnectTest, AServerThatComesBackGetsThePortsSettingsAgain) {
  ASSERT_EQ(0, SiroloNetSetReconnect(kPort, -1));
  ServePty();
  ASSERT_EQ(0, Open(Device(true)));
  SiroloNetStatus status = Status();
  EXPECT_EQ(SIROLO_NET_CONNECTED, status.events);
  ASSERT_EQ(SIRO_OK, SetBaud(kPort, SIRO_SPEED_19200));
  EXPECT_TRUE(WaitFor([&] { return pty_.Settings().bit_rate == 19200; }));
  ASSERT_TRUE(WriteAll(pty_.master(), std::string("before")));
  ASSERT_TRUE(Arrived(6));

  lab_->Stop(server_, true);  // its connections close with it
  EXPECT_TRUE(WaitFor([&] { return (Status().events & SIROLO_NET_CONNECTED) == 0; }));
  EXPECT_FALSE(Gone(kPort));
  EXPECT_EQ(0, IsCarrierDetect(kPort));
  // Settings made during the gap go to the next connection.
  ASSERT_EQ(SIRO_OK, SetBaud(kPort, SIRO_SPEED_38400));
  ServePty();
  EXPECT_TRUE(WaitFor([&] { return (Status().events & SIROLO_NET_CONNECTED) != 0; }));
  status = Status();
  EXPECT_EQ(1u, status.gaps);
  EXPECT_EQ(0u, status.events & SIROLO_NET_GAP) << "the gap is reported once";
  EXPECT_TRUE(WaitFor([&] { return pty_.Settings().bit_rate == 38400; }))
      << "cflag " << std::oct << pty_.Settings().cflag;
  // What came before the gap is still there; data goes both ways after it.
  uint8_t got[6];
  ASSERT_EQ(0, LowGetBlock(kPort, 6, got));
  EXPECT_EQ("before", std::string(reinterpret_cast<char*>(got), 6));
  ASSERT_EQ(5, PutPacket(kPort, 5, reinterpret_cast<const unsigned char*>("after")));
  EXPECT_EQ("after", std::string(
                         [&] {
                           Bytes b = ReadFor(pty_.master(), 5, 10000);
                           return std::string(b.begin(), b.end());
                         }()));
  ASSERT_TRUE(WriteAll(pty_.master(), std::string("back")));
  EXPECT_TRUE(Arrived(4));
  EXPECT_FALSE(Gone(kPort));
}

// A gap that lasts longer than the policy allows ends as a device gone.
TEST_F(ReconnectTest, AGapLongerThanThePolicyIsADeviceGone) {
  ASSERT_EQ(0, SiroloNetSetReconnect(kPort, 1500));
  ServePty();
  ASSERT_EQ(0, Open(Device(true)));
  lab_->Stop(server_, true);
  NetClock::time_point start = NetClock::now();
  EXPECT_TRUE(WaitFor([&] { return (Status().events & SIROLO_NET_GAP) != 0 || Gone(kPort); }));
  EXPECT_TRUE(WaitFor([&] { return Gone(kPort); }, milliseconds(1500) + kSlack));
  EXPECT_GE(NetClock::now() - start, milliseconds(1400));
  EXPECT_EQ(ECONNREFUSED, SiroloLastSystemError(kPort)) << "the last try's answer";
  SiroloNetStatus status{};
  EXPECT_EQ(0, SiroloNetGetStatus(kPort, &status)) << "asked of a port whose device is gone";
}

// ---- siro-modemd across the path -----------------------------------------------------------

#if defined(SIRO_MODEMD_PATH)

constexpr int kModemdPort = 2002;

// Reads stream until text has come, the stream ended or patience passed: everything read.
std::string ReadUntil(int stream, const std::string& text, milliseconds patience) {
  std::string got;
  NetClock::time_point deadline = NetClock::now() + patience;
  while (got.find(text) == std::string::npos && NetClock::now() < deadline) {
    if (siro::test::PollStream(stream, false, 50) == 0) continue;
    char chunk[512];
    long n = siro::test::ReadSome(stream, chunk, sizeof chunk);
    if (n < 0) break;
    got.append(chunk, static_cast<size_t>(n));
  }
  return got;
}

// siro-modemd on the server host.
class ModemdTest : public NetPathTest {
 protected:
  static constexpr int32_t kBusyPort = kPort + 1, kBusyDevice = kDevice + 1;
  void TearDown() override {
    if (far_ >= 0) close(far_);
    if (IsPortAvailable(kBusyPort) == 0) {
      EXPECT_EQ(0, UnInitializePort(kBusyPort));
    }
    SiroloMapDevice(kBusyDevice, nullptr);
    NetPathTest::TearDown();
  }
  // As Open, for a second port.
  int32_t OpenBusy(const std::string& device) {
    EXPECT_EQ(0, SiroloMapDevice(kBusyDevice, device.c_str()));
    NetLab::OnClient on_client(*lab_);
    return InitializePort(kBusyPort, kBusyDevice, 0, 0, 0, 0, 1024, 1024, 0);
  }
  // Starts it with args: the lines it prints (a pseudo-terminal's path or a listener's device
  // each), once it has printed lines of them.
  std::vector<std::string> StartModemd(const std::vector<std::string>& args, size_t lines) {
    std::vector<std::string> argv = {SIRO_MODEMD_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    const fs::path log = dir_ / "modemd.log";
    EXPECT_GT(lab_->StartOnServer(argv, log), 0);
    std::vector<std::string> printed;
    WaitFor([&] {
      std::istringstream in(Text(log));
      printed.clear();
      for (std::string line; std::getline(in, line) && !in.eof();) printed.push_back(line);
      return printed.size() >= lines;
    });
    return printed;
  }
  int far_ = -1;     // the answering program's end of the far modem's pseudo-terminal
};

// The library's modem layer across the path: ser2net's RFC 2217 accepter onto a pseudo-terminal
// of siro-modemd on the server host, the library dialling from the client host another modem of
// the daemon, which a program on the server host answers; a line each way over the call, then
// the hang-up. Each step's time is printed beside the round trip (tools/bench-network.sh).
TEST_F(ModemdTest, DialAndDataThroughSer2netAcrossTheRoundTrip) {
  // At a fifth of the modems' own times the escape's guard time (200 ms) is longer than the
  // escape pace's 110 ms between its characters with the path's jitter on them (at most 160).
  const std::vector<std::string> ptys =
      StartModemd({"--scale", "0.2", "--modem", "5551111", "--modem", "5552222"}, 2);
  ASSERT_EQ(2u, ptys.size()) << Text(dir_ / "modemd.log");
  // ser2net's accepter with nodelay, as the README asks; the benchmark script also asks for it
  // without (SIRO_NET_NAGLE=1), which holds each reply's rest until its first bytes are
  // acknowledged.
  const char* nagle = std::getenv("SIRO_NET_NAGLE");
  Serve("serialdev," + ptys[0] + ",9600n81,local", nagle == nullptr || *nagle != '1');
  far_ = open(ptys[1].c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(far_, 0) << ptys[1];
  termios raw{};
  tcgetattr(far_, &raw);
  cfmakeraw(&raw);
  tcsetattr(far_, TCSANOW, &raw);
  ASSERT_TRUE(WriteAll(far_, std::string("ATS0=1\r")));  // it answers at the first ring
  ASSERT_NE(std::string::npos, ReadUntil(far_, "OK", milliseconds(10000)).find("OK"));

  ASSERT_EQ(0, Open(Device(true)));
  // The reply's time-out well above the round trip (and a loaded machine's pauses); the line
  // drop short, since ser2net cannot drop a pseudo-terminal's DTR anyway.
  ASSERT_EQ(0, ModemModifyValue(kPort, SIRO_MODEM_REPLY_TIMEOUT, 1000));
  ASSERT_EQ(0, ModemModifyValue(kPort, SIRO_MODEM_LINE_DROP_DELAY, 50));
  std::vector<std::pair<const char*, NetClock::duration>> steps;
  NetClock::time_point start = NetClock::now();
  auto step = [&](const char* name) {
    NetClock::time_point now = NetClock::now();
    steps.emplace_back(name, now - start);
    start = now;
  };
  ASSERT_EQ(0, ModemInit(kPort));
  step("init");
  ASSERT_EQ(0, Dial(kPort, SIRO_DIAL_TONE, "5552222"));
  ASSERT_EQ(0, ModemConnect(kPort)) << Text(dir_ / "ser2net.log");
  step("dial and connect");
  EXPECT_GT(ModemGetConnectSpeed(kPort), 0);
  EXPECT_NE(std::string::npos, ReadUntil(far_, "CONNECT", milliseconds(10000)).find("CONNECT"));
  // A line to the far end and its answer back, over the call.
  ASSERT_EQ(-1, PutString(kPort, "ping from the client\r"));
  EXPECT_NE(std::string::npos,
            ReadUntil(far_, "ping from the client\r", milliseconds(10000)).find("ping"));
  ASSERT_TRUE(WriteAll(far_, std::string("pong from the far end\r")));
  EXPECT_EQ(0, ::WaitFor(kPort, 10000, "", "pong from the far end\r"));
  step("a line each way");
  EXPECT_EQ(0, ModemHangup(kPort));
  step("hang-up");
  EXPECT_NE(std::string::npos,
            ReadUntil(far_, "NO CARRIER", milliseconds(10000)).find("NO CARRIER"))
      << "the far end did not lose the call";
  EXPECT_EQ(0, ModemSendCommand(kPort, "")) << "the modem is not back in command mode";
  EXPECT_EQ(0, IsCarrierDetect(kPort));
  EXPECT_FALSE(Gone(kPort));
  const double rtt = 2 * Path().delay_ms / 1000.0;
  for (const auto& [name, took] : steps)
    std::printf("[ figure   ] modem %s: %.2f s (round trips of %.1f s)\n", name, Seconds(took),
                rtt);
}

// Clients of the daemon's listeners whose host vanishes (a partition: no FIN, no RST) are let go
// within about 10 s, with their modems, however they vanished: one while its connection is idle,
// one with the daemon's bytes on their way to it, each on a listener of its own in the one lab.
// A new client is served after.
TEST_F(ModemdTest, VanishedClientsAreLetGoWithinTheBound) {
  const std::string host = std::string(NetLab::kServerAddress) + ":";
  const int ports[] = {kModemdPort, kModemdPort + 1};  // the idle client's, the busy one's
  const std::string idle = host + std::to_string(ports[0]), busy = host + std::to_string(ports[1]);
  ASSERT_EQ((std::vector<std::string>{"rfc2217:" + idle, "rfc2217:" + busy}),
            StartModemd({"--listen-rfc2217", idle, "--listen-rfc2217", busy}, 2))
      << Text(dir_ / "modemd.log");
  ASSERT_EQ(0, Open("rfc2217:" + idle));
  ASSERT_EQ(0, ModemSendCommand(kPort, ""));
  ASSERT_EQ(0, OpenBusy("rfc2217:" + busy));
  ASSERT_EQ(0, ModemSendCommand(kBusyPort, ""));
  // Idle: everything the daemon sent the first client has been acknowledged.
  ASSERT_TRUE(WaitFor([&] { return lab_->ServerQueued(ports[0]) == 0; }));
  // At 300 bit/s the modem's echo of a line takes a second: the second client vanishes once the
  // first byte has reached it, the rest still to come.
  ASSERT_EQ(SIRO_OK, SetBaud(kBusyPort, SIRO_SPEED_300));
  FlushReceiveBuffer(kBusyPort);
  ASSERT_EQ(-1, PutString(kBusyPort, std::string(32, 'A').c_str()));
  ASSERT_TRUE(WaitFor([&] { return BytesInReceiveBuffer(kBusyPort) > 0; }));
  EXPECT_LT(BytesInReceiveBuffer(kBusyPort), 24);
  ASSERT_EQ(1, lab_->ServerConnections(ports[0]));
  ASSERT_EQ(1, lab_->ServerConnections(ports[1]));

  lab_->Partition(true);
  NetClock::time_point start = NetClock::now();
  const milliseconds bound(10000);
  NetClock::duration took[2] = {};
  bool let_go[2] = {false, false};
  WaitFor([&] {
    for (int i : {0, 1}) {
      if (!let_go[i] && lab_->ServerConnections(ports[i]) == 0) {
        let_go[i] = true;
        took[i] = NetClock::now() - start;
      }
    }
    return let_go[0] && let_go[1];
  }, bound + kSlack);
  const char* names[] = {"idle", "with bytes in flight"};
  for (int i : {0, 1}) {
    EXPECT_TRUE(let_go[i]) << "the daemon still holds the vanished client's connection ("
                           << names[i] << "): " << Text(dir_ / "modemd.log");
    if (!let_go[i]) continue;
    EXPECT_GE(took[i], milliseconds(4000)) << "let go before its keepalive's idle time";
    std::printf("[ figure   ] siro-modemd let a vanished client go after %.2f s (%s)\n",
                Seconds(took[i]), names[i]);
  }
  lab_->Partition(false);

  // A new client gets a modem that answers.
  EXPECT_EQ(0, UnInitializePort(kPort));
  ASSERT_EQ(0, Open("rfc2217:" + idle));
  EXPECT_EQ(0, ModemSendCommand(kPort, "")) << Text(dir_ / "modemd.log");
  EXPECT_EQ(1, lab_->ServerConnections(ports[0]));
}

#endif

// ---- Transfers at the round trip's pace ---------------------------------------------------

#if defined(SIRO_XMODEM_SEND) && defined(SIRO_XMODEM_RECV)

// The bytes a transfer moves: small in the test command (seconds), more when the benchmark
// script asks (SIRO_NET_BYTES).
size_t TransferBytes() {
  const char* text = std::getenv("SIRO_NET_BYTES");
  return text != nullptr && std::atoi(text) > 0 ? static_cast<size_t>(std::atoi(text)) : 16384;
}

struct TransferCase {
  const char* name;
  bool send;       // ours sends to rb; else receives from sb
  double loss;     // percent of the packets lost each way
  bool nodelay;    // ser2net's accepter with TCP_NODELAY
};

class TransferTest : public NetPathTest, public ::testing::WithParamInterface<TransferCase> {};

// YMODEM-1k through ser2net's RFC 2217 accepter onto lrzsz (which ser2net runs on a pty), the
// whole transfer across the path. Each block waits for its answer: a block a round trip is the
// pace the protocol allows.
TEST_P(TransferTest, YmodemThroughSer2netAtTheRoundTripsPace) {
  const TransferCase& c = GetParam();
  const std::string lrzsz = siro::test::FindProgram(c.send ? "rb" : "sb");
  ASSERT_FALSE(lrzsz.empty()) << "lrzsz is not installed (tools/install-deps.sh installs it)";
  const size_t size = TransferBytes();
  const Bytes data = Pattern(size, 31);
  fs::path theirs = dir_ / "theirs", ours = dir_ / "ours";
  fs::create_directories(theirs);
  fs::create_directories(ours);
  fs::path source = (c.send ? ours : theirs) / "file.bin";
  std::ofstream(source, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(size));
  if (c.send) {
    Serve("pty(raw),/bin/sh -c \"cd " + theirs.string() + " && exec " + lrzsz + " -q\"",
          c.nodelay);
  } else {
    Serve("pty(raw),/bin/sh -c \"cd " + theirs.string() + " && exec " + lrzsz +
              " -q -k file.bin\"",
          c.nodelay);
  }
  if (c.loss > 0) lab_->SetLoss(c.loss);
  std::vector<std::string> argv =
      c.send ? std::vector<std::string>{SIRO_XMODEM_SEND, "--ymodem", "--1k", "--device",
                                        Device(true), source.string()}
             : std::vector<std::string>{SIRO_XMODEM_RECV, "--ymodem", "--device", Device(true),
                                        "--dir", ours.string()};
  NetClock::time_point start = NetClock::now();
  int pid = lab_->StartOnClient(argv, dir_ / "xmodem.log");
  ASSERT_GT(pid, 0);
  int status = lab_->Wait(pid, milliseconds(300000));
  double seconds = Seconds(NetClock::now() - start);
  ASSERT_EQ(0, status) << Text(dir_ / "xmodem.log") << Text(dir_ / "ser2net.log");
  fs::path received = (c.send ? theirs : ours) / "file.bin";
  ASSERT_TRUE(WaitFor([&] {
    std::error_code e;
    return fs::exists(received) && fs::file_size(received, e) == size;
  }));
  std::ifstream in(received, std::ios::binary);
  Bytes got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(got == data);
  const double blocks = static_cast<double>((size + 1023) / 1024);
  const double rtt = 2 * Path().delay_ms / 1000.0;
  std::printf("[ figure   ] %s: %zu bytes in %.2f s, %.3f s a block (%.2f round trips of %.1f s)\n",
              c.name, size, seconds, seconds / blocks, seconds / blocks / rtt, rtt);
}

INSTANTIATE_TEST_SUITE_P(
    Ymodem, TransferTest,
    ::testing::Values(TransferCase{"SendToRb", true, 0, true},
                      TransferCase{"ReceiveFromSb", false, 0, true},
                      TransferCase{"ReceiveFromSbNagle", false, 0, false},
                      TransferCase{"SendToRbWithLoss", true, 1, true},
                      TransferCase{"ReceiveFromSbWithLoss", false, 1, true}),
    [](const ::testing::TestParamInfo<TransferCase>& row) { return std::string(row.param.name); });

#endif

}  // namespace
