// Ports across the network against servers played by the test on loopback sockets: device names,
// connecting within the connect time, raw bytes, and the COM-PORT option's commands,
// notifications, flow control, hostile input and a server that goes away; and the XMODEM
// programs' sender on a port server whose device goes away.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "driver/net/rfc2217.cpp"
#include "driver/net/telnet.cpp"
// The protocol library is compiled in, as in the XMODEM tests, so that it runs in every build.
#include "examples/xmodem/header.cpp"
#include "examples/xmodem/link.cpp"
#include "examples/xmodem/sender.cpp"
#include "examples/xmodem/wire.cpp"
#include "siro.h"
#include "sirolo.h"
#include "tests/support/hostile_telnet.h"
#include "tests/support/host.h"
#include "tests/support/net_helpers.h"
#include "tests/support/sim_port.h"
#include "tests/support/telnet_reference.h"

// What the network I/O thread does between handing held bytes to the ring and looking for work
// (driver/net/net_backend.cpp calls it where the program defines it: on POSIX).
std::atomic<void (*)(int32_t)> g_before_arm{nullptr};

extern "C" __attribute__((visibility("default"))) void sirolo_net_before_arm(int32_t port) {
  if (void (*look)(int32_t) = g_before_arm.load()) look(port);
}

namespace {

using namespace sirolo::net;
using namespace sirolo::net::telnet;
using namespace sirolo::net::comport;
using siro::test::Bytes;
using siro::test::Listener;
using siro::test::ReadFor;
using siro::test::WaitFor;
using siro::test::WriteAll;

constexpr int32_t kPort = 6;
constexpr int32_t kDevice = 30;

Bytes Pattern(size_t n, uint32_t seed) {
  Bytes out(n);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    out[i] = static_cast<uint8_t>(i % 5 == 0 ? 0xFF : x >> 24);
  }
  return out;
}

// The client's stream as the server sees it, decoded.
class ClientStream : public TelnetSink {
 public:
  explicit ClientStream(int fd) : fd_(fd) {}
  void Data(const uint8_t* data, size_t n) override { data_.insert(data_.end(), data, data + n); }
  void Negotiation(uint8_t verb, uint8_t option) override {
    negotiations_.push_back({verb, option});
  }
  void Subnegotiation(uint8_t option, const uint8_t* payload, size_t n) override {
    if (option == kComPort) commands_.emplace_back(payload, payload + n);
  }
  // Reads what comes within ms.
  void Pump(int ms) {
    Bytes in = ReadFor(fd_, 65536, ms);
    decoder_.Decode(in.data(), in.size(), *this);
  }
  // Waits for a COM-PORT command equal to want, consuming those before it.
  bool Expect(const Bytes& want, int ms = 5000) {
    siro::test::NetClock::time_point deadline =
        siro::test::NetClock::now() + std::chrono::milliseconds(ms);
    while (true) {
      while (!commands_.empty()) {
        Bytes c = commands_.front();
        commands_.erase(commands_.begin());
        if (c == want) return true;
      }
      if (siro::test::NetClock::now() >= deadline) return false;
      Pump(20);
    }
  }
  bool ExpectData(size_t n, int ms = 10000) {
    return WaitFor(
        [&] {
          Pump(5);
          return data_.size() >= n;
        },
        std::chrono::milliseconds(ms));
  }
  Bytes data_;
  std::vector<Bytes> commands_;
  std::vector<std::pair<uint8_t, uint8_t>> negotiations_;

 private:
  int fd_;
  TelnetDecoder decoder_;
};

Bytes Cp(uint8_t command, Bytes value = {}) {
  value.insert(value.begin(), command);
  return value;
}

std::string Wire(uint8_t command, Bytes value = {}) {
  std::string out;
  AppendComPort(&out, command, value.data(), value.size());
  return out;
}

class NetPortTest : public siro::test::LeakCheckedTest {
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
    if (server_ >= 0) siro::test::CloseStream(server_);
    SiroloMapDevice(kDevice, nullptr);
    SiroloNetSetConnectTime(5000);
    LeakCheckedTest::TearDown();
  }

  // Opens the port on device while the test accepts on listener and (rfc2217) answers the
  // offers with greeting: the opening's result.
  int32_t OpenAgainst(Listener& listener, const std::string& device, const std::string& greeting,
                      uint32_t receive = 1024, uint32_t transmit = 1024) {
    EXPECT_EQ(0, SiroloMapDevice(kDevice, device.c_str()));
    auto opening = std::async(std::launch::async, [=] {
      return InitializePort(kPort, kDevice, 0, 0, 0, 0, receive, transmit, 0);
    });
    server_ = listener.Accept();
    EXPECT_GE(server_, 0);
    if (server_ >= 0 && !greeting.empty()) WriteAll(server_, greeting);
    return opening.get();
  }

  static std::string Agreeing(const std::string& extra = "") {
    std::string g;
    for (uint8_t option : {kBinary, kSuppressGoAhead}) {
      AppendNegotiation(&g, kDo, option);
      AppendNegotiation(&g, kWill, option);
    }
    AppendNegotiation(&g, kDo, kComPort);
    return g + extra;
  }

  int32_t Flags() {
    PortControlBlock* pcb =
        reinterpret_cast<SiroloLookup>(LowGetPortTable()[SIROLO_ENTRY_LOOKUP])(kPort);
    return pcb != nullptr
               ? static_cast<int32_t>(std::atomic_ref<uint32_t>(pcb->extension->flags).load())
               : -1;
  }

  Bytes Take(size_t n) {
    Bytes out(n);
    if (!WaitFor([&] { return BytesInReceiveBuffer(kPort) >= static_cast<int32_t>(n); })) return {};
    EXPECT_EQ(0, LowGetBlock(kPort, static_cast<int32_t>(n), out.data()));
    return out;
  }

  int server_ = -1;
};

// ---- Names and connecting ------------------------------------------------------------------

TEST(NetDeviceNames, WellFormedAddressesOnly) {
  struct Row {
    const char* name;
    int32_t code;
  };
  for (const Row& row :
       {Row{"tcp:127.0.0.1:4000", 0}, Row{"rfc2217:[::1]:2217", 0}, Row{"rfc2217:localhost:1", 0},
        Row{"tcp:port-server.example:65535", 0}, Row{"tcp:", SIROLO_E_DEVICE_NAME},
        Row{"tcp:host", SIROLO_E_DEVICE_NAME}, Row{"tcp:host:0", SIROLO_E_DEVICE_NAME},
        Row{"tcp:host:65536", SIROLO_E_DEVICE_NAME}, Row{"tcp::4000", SIROLO_E_DEVICE_NAME},
        Row{"tcp:::1:4000", SIROLO_E_DEVICE_NAME}, Row{"tcp:[::1]4000", SIROLO_E_DEVICE_NAME},
        Row{"rfc2217:[]:4000", SIROLO_E_DEVICE_NAME},
        Row{"rfc2217:host:40x0", SIROLO_E_DEVICE_NAME},
        Row{"telnet:host:23", SIROLO_E_DEVICE_NAME}}) {
    EXPECT_EQ(row.code, SiroloMapDevice(kDevice, row.name)) << row.name;
  }
  SiroloMapDevice(kDevice, nullptr);
  EXPECT_EQ(SIROLO_E_ARGUMENT, SiroloNetSetConnectTime(0));
}

TEST_F(NetPortTest, RefusedConnectionIsTheDriversOwnCode) {
  // Bound and never listening, so that no other test's listener can take the port meanwhile.
  const siro::test::Listener closed_v4(false, -1), closed_v6(true, -1);
  const std::pair<const char*, uint16_t> devices[] = {{"tcp:127.0.0.1:", closed_v4.port()},
                                                      {"rfc2217:[::1]:", closed_v6.port()}};
  for (const auto& [scheme, port] : devices) {
    std::string device = scheme + std::to_string(port);
    ASSERT_EQ(0, SiroloMapDevice(kDevice, device.c_str()));
    EXPECT_EQ(SIROLO_E_REFUSED, InitializePort(kPort, kDevice, 0, 0, 0, 0, 256, 256, 0)) << device;
    EXPECT_STREQ("connection refused by the server", SiroloErrorText(SIROLO_E_REFUSED));
    EXPECT_EQ(siro::test::kConnectionRefusedError, SiroloLastSystemError(kPort));
    EXPECT_NE(0, IsPortAvailable(kPort));
  }
}

// A name under .invalid never resolves; the system's resolver says so long before the connect
// time, which is generous here so that only its answer can end the opening.
TEST_F(NetPortTest, ANameThatDoesNotResolveIsAnUnknownHost) {
  ASSERT_EQ(0, SiroloNetSetConnectTime(30000));
  for (const char* device : {"tcp:siro-test.invalid:4000", "rfc2217:siro-test.invalid:2217"}) {
    ASSERT_EQ(0, SiroloMapDevice(kDevice, device));
    EXPECT_EQ(SIROLO_E_HOST_UNKNOWN, InitializePort(kPort, kDevice, 0, 0, 0, 0, 256, 256, 0))
        << device;
    EXPECT_NE(0, IsPortAvailable(kPort));
  }
}

// A server whose queue of connections is full never completes the handshake, and a server that
// accepts but never answers the Telnet offers: both end at the connect time, not in a hang.
TEST_F(NetPortTest, SilentServersEndAtTheConnectTime) {
  ASSERT_EQ(0, SiroloNetSetConnectTime(300));
  Listener full(false, 0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) fillers.push_back(siro::test::ConnectNoWait(full.port()));
  std::string device = "tcp:127.0.0.1:" + std::to_string(full.port());
  ASSERT_EQ(0, SiroloMapDevice(kDevice, device.c_str()));
  auto start = siro::test::NetClock::now();
  EXPECT_EQ(SIROLO_E_UNREACHABLE, InitializePort(kPort, kDevice, 0, 0, 0, 0, 256, 256, 0));
  EXPECT_LT(siro::test::NetClock::now() - start, std::chrono::seconds(3));
  for (int s : fillers) siro::test::CloseStream(s);

  Listener mute;
  device = "rfc2217:127.0.0.1:" + std::to_string(mute.port());
  start = siro::test::NetClock::now();
  EXPECT_EQ(SIROLO_E_UNREACHABLE, OpenAgainst(mute, device, ""));
  EXPECT_LT(siro::test::NetClock::now() - start, std::chrono::seconds(3));
}

// While one thread opens a network port (here a server that accepts and never answers holds it
// for the connect time), other threads' calls on the port do not wait for it: the record reads as
// not open, the calls that need an open port say it is not, and a second opening is refused.
TEST_F(NetPortTest, CallsOnAPortBeingOpenedDoNotWaitForTheConnection) {
  ASSERT_EQ(0, SiroloNetSetConnectTime(1500));
  Listener mute;
  const std::string device = "rfc2217:127.0.0.1:" + std::to_string(mute.port());
  ASSERT_EQ(0, SiroloMapDevice(kDevice, device.c_str()));
  std::atomic<bool> opened{false};
  auto opening = std::async(std::launch::async, [&] {
    int32_t result = InitializePort(kPort, kDevice, 0, 0, 0, 0, 256, 256, 0);
    opened = true;
    return result;
  });
  server_ = mute.Accept();
  ASSERT_GE(server_, 0);
  PortControlBlock record{};
  EXPECT_EQ(0, LowGetPortConfig(kPort, &record));
  EXPECT_EQ(record.state & SIRO_STATE_OPEN, 0u);
  // The opener's buffers are not in the copy: they are released again when the opening fails.
  EXPECT_EQ(record.receive_buffer, nullptr);
  EXPECT_EQ(record.transmit_buffer, nullptr);
  uint8_t status[2];
  EXPECT_EQ(SIROLO_E_NOT_OPEN, LowGetLineStatus(kPort, status));
  EXPECT_EQ(SIROLO_E_NOT_OPEN, LowDtrOff(kPort));
  EXPECT_EQ(SIROLO_E_NOT_OPEN, LowClosePort(kPort));
  EXPECT_EQ(SIROLO_E_IN_USE, InitializePort(kPort, kDevice, 0, 0, 0, 0, 256, 256, 0));
  EXPECT_FALSE(opened.load()) << "the calls waited for the opening";
  EXPECT_EQ(SIROLO_E_UNREACHABLE, opening.get());
  // A break begun on that copy (SendBreak hands it back) opens nothing.
  record.break_word = 1;
  EXPECT_EQ(SIROLO_E_ARGUMENT, LowSetPortConfig(kPort, &record));
  EXPECT_EQ(1, IsPortAvailable(kPort));
}

// ---- Raw TCP -------------------------------------------------------------------------------

struct RawCase {
  const char* name;
  bool v6;
  const char* host;
};

class RawTest : public NetPortTest, public ::testing::WithParamInterface<RawCase> {};

// Small rings fill and run dry all the time, in both directions at once.
TEST_P(RawTest, BytesOfEveryValueBothWaysThroughSmallRings) {
  Listener listener(GetParam().v6);
  std::string device =
      std::string("tcp:") + GetParam().host + ":" + std::to_string(listener.port());
  ASSERT_EQ(0, OpenAgainst(listener, device, "", 128, 128));
  EXPECT_EQ(1, IsCarrierDetect(kPort));
  EXPECT_EQ(1, IsCts(kPort));
  EXPECT_EQ(0, DtrOff(kPort));
  EXPECT_EQ(0, SetBaud(kPort, 11));
  constexpr size_t kTotal = 256 * 1024;
  const Bytes up = Pattern(kTotal, 1), down = Pattern(kTotal, 2);
  std::thread far([&] { WriteAll(server_, down); });
  Bytes got_up;
  std::thread reader([&] { got_up = ReadFor(server_, kTotal, 20000); });
  Bytes got_down;
  size_t sent = 0;
  ASSERT_TRUE(WaitFor([&] {
    if (sent < kTotal) {
      int32_t room = SpaceInTransmitBuffer(kPort);
      int32_t n = static_cast<int32_t>(std::min<size_t>(kTotal - sent, room));
      if (n > 0 && PutPacket(kPort, n, up.data() + sent) == n) sent += static_cast<size_t>(n);
    }
    uint8_t chunk[128];
    int32_t waiting = BytesInReceiveBuffer(kPort);
    if (waiting > 0 && LowGetBlock(kPort, waiting, chunk) == 0)
      got_down.insert(got_down.end(), chunk, chunk + waiting);
    return sent == kTotal && got_down.size() == kTotal;
  }));
  far.join();
  reader.join();
  EXPECT_TRUE(got_down == down);
  EXPECT_TRUE(got_up == up);
  EXPECT_EQ(0, IsInputOverrun(kPort));
  EXPECT_TRUE(WaitFor([] { return IsAllDataOut(kPort) == 1; }));
  EXPECT_EQ(-1, SendBreak(kPort, 1)) << "a raw connection has no break";
}

// A server that stops reading fills the connection: what the port writes waits in its ring, and
// once the server reads again every byte comes, in order. Nothing but the socket's room coming
// back may wake the port's thread then: the ring stays full, and nothing comes the other way.
// A server that reads nothing for a while, its window closed: until the port's ring has taken
// nothing for 300 ms, or for longer than the dead-peer time too, which is no death: the server
// answers every probe of the closed window.
struct HoldCase {
  const char* name;
  int hold_ms;  // after the ring stopped taking
  int32_t dead_peer_ms;
};

class HoldTest : public NetPortTest, public ::testing::WithParamInterface<HoldCase> {
 protected:
  void TearDown() override {
    NetPortTest::TearDown();
    SiroloNetSetDeadPeerTime(10000);
  }
};

TEST_P(HoldTest, AServerThatStopsReadingHoldsTheWritesBackUntilItReadsAgain) {
  const HoldCase& c = GetParam();
  ASSERT_EQ(0, SiroloNetSetDeadPeerTime(c.dead_peer_ms));
  Listener listener(false, 4, 4096);
  std::string device = "tcp:127.0.0.1:" + std::to_string(listener.port());
  ASSERT_EQ(0, OpenAgainst(listener, device, "", 128, 65536));
  // More than the system's buffers take (the sender's grows to some megabytes).
  const Bytes data = Pattern(8 << 20, 6);
  size_t sent = 0;
  auto push = [&] {
    int32_t n = std::min<int32_t>(SpaceInTransmitBuffer(kPort),
                                  static_cast<int32_t>(data.size() - sent));
    if (n > 0 && PutPacket(kPort, n, data.data() + sent) == n) sent += static_cast<size_t>(n);
  };
  // Until the ring has taken nothing for a while, the server reading nothing: the socket under
  // it is full then. (A slow machine may end this early, and the test then shows less, but it
  // never fails for that.)
  size_t seen = 0;
  siro::test::NetClock::time_point moved = siro::test::NetClock::now();
  ASSERT_TRUE(WaitFor([&] {
    push();
    if (sent != seen) {
      seen = sent;
      moved = siro::test::NetClock::now();
    }
    return siro::test::NetClock::now() - moved > std::chrono::milliseconds(300 + c.hold_ms);
  }));
  ASSERT_LT(sent, data.size()) << "the connection took everything unread";
  PortControlBlock* pcb = SiroGetPcb(kPort);
  ASSERT_NE(nullptr, pcb);
  EXPECT_EQ(0u, std::atomic_ref<uint32_t>(pcb->state).load() & SIRO_STATE_DEVICE_GONE)
      << "a server that holds the bytes back was taken for dead";
  Bytes got;
  std::thread reader([&] { got = ReadFor(server_, data.size(), 20000); });
  EXPECT_TRUE(WaitFor([&] {
    push();
    return sent == data.size();
  }));
  reader.join();
  EXPECT_TRUE(got == data) << "the server received " << got.size() << " of " << data.size();
  EXPECT_TRUE(WaitFor([] { return IsAllDataOut(kPort) == 1; }));
}

INSTANTIATE_TEST_SUITE_P(Tcp, HoldTest,
                         ::testing::Values(HoldCase{"Briefly", 0, 10000},
                                           HoldCase{"LongerThanTheDeadPeerTime", 4000, 1500}),
                         [](const ::testing::TestParamInfo<HoldCase>& row) {
                           return std::string(row.param.name);
                         });

INSTANTIATE_TEST_SUITE_P(Tcp, RawTest,
                         ::testing::Values(RawCase{"IPv4", false, "127.0.0.1"},
                                           RawCase{"IPv6", true, "[::1]"},
                                           RawCase{"HostName", false, "localhost"}),
                         [](const ::testing::TestParamInfo<RawCase>& row) {
                           return std::string(row.param.name);
                         });

// ---- RFC 2217 ------------------------------------------------------------------------------

class ComPortTest : public NetPortTest {
 protected:
  void OpenComPort(const std::string& extra = "", uint32_t receive = 1024) {
    std::string device = "rfc2217:127.0.0.1:" + std::to_string(listener_.port());
    ASSERT_EQ(0, OpenAgainst(listener_, device, Agreeing(extra), receive));
    stream_ = std::make_unique<ClientStream>(server_);
  }
  Listener listener_;
  std::unique_ptr<ClientStream> stream_;
};

TEST_F(ComPortTest, SettingsLinesBreakAndFlushesReachTheServer) {
  OpenComPort();
  // What the port opened with: 9600 8N1, no flow control, DTR and RTS on.
  for (const Bytes& want :
       {Cp(kSetBaudRate, {0, 0, 0x25, 0x80}), Cp(kSetDataSize, {8}), Cp(kSetParity, {kParityNone}),
        Cp(kSetStopSize, {kStopOne}), Cp(kSetControl, {kFlowNone}), Cp(kSetModemStateMask, {0xFF}),
        Cp(kSetLineStateMask, {0x1E}), Cp(kSetControl, {kDtrOn}), Cp(kSetControl, {kRtsOn})})
    EXPECT_TRUE(stream_->Expect(want)) << int(want[0]) << " " << int(want.back());
  ASSERT_EQ(0, SetPortCharacteristics(kPort, 8, 2, 2, 1, SIROLO_C4_RTS_CTS));
  for (const Bytes& want :
       {Cp(kSetBaudRate, {0, 0, 0x4B, 0x00}), Cp(kSetDataSize, {7}), Cp(kSetParity, {kParityEven}),
        Cp(kSetStopSize, {kStopTwo}), Cp(kSetControl, {kFlowHardware})})
    EXPECT_TRUE(stream_->Expect(want)) << int(want[0]) << " " << int(want.back());
  EXPECT_EQ(0, DtrOff(kPort));
  EXPECT_TRUE(stream_->Expect(Cp(kSetControl, {kDtrOff})));
  EXPECT_EQ(0, RtsOff(kPort));
  EXPECT_TRUE(stream_->Expect(Cp(kSetControl, {kRtsOff})));
  EXPECT_EQ(0, SendBreak(kPort, 2));
  EXPECT_TRUE(stream_->Expect(Cp(kSetControl, {kBreakOn})));
  EXPECT_TRUE(stream_->Expect(Cp(kSetControl, {kBreakOff})));
  EXPECT_EQ(0, FlushReceiveBuffer(kPort));
  EXPECT_TRUE(stream_->Expect(Cp(kPurgeData, {kPurgeReceive})));
  EXPECT_EQ(0, FlushTransmitBuffer(kPort));
  EXPECT_TRUE(stream_->Expect(Cp(kPurgeData, {kPurgeTransmit})));
  // The same settings again say nothing new; the data that follows is undoubled by the server.
  ASSERT_EQ(0, SetPortCharacteristics(kPort, 8, 2, 2, 1, SIROLO_C4_RTS_CTS));
  const Bytes data = Pattern(1000, 3);
  ASSERT_EQ(1000, PutPacket(kPort, 1000, data.data()));
  ASSERT_TRUE(stream_->ExpectData(1000));
  EXPECT_TRUE(stream_->data_ == data);
  EXPECT_TRUE(stream_->commands_.empty());
  // Closing with the hang-up bit drops DTR and RTS at the server.
  ASSERT_EQ(0, SetPortCharacteristics(kPort, 8, 2, 2, 1, SIROLO_C4_HANG_UP));
  EXPECT_EQ(0, DtrOn(kPort));
  EXPECT_TRUE(stream_->Expect(Cp(kSetControl, {kDtrOn})));
  EXPECT_EQ(0, UnInitializePort(kPort));
  EXPECT_TRUE(stream_->Expect(Cp(kSetControl, {kDtrOff})));
  EXPECT_TRUE(stream_->Expect(Cp(kSetControl, {kRtsOff})));
}

// A server that takes COM-PORT commands and answers none: each unanswered command is reported
// once, after the dead-peer time, and sent once; meanwhile the data comes as it comes, never
// waiting for the answer.
TEST_F(ComPortTest, ACommandNeverAnsweredIsReportedOnceAndNotSentAgain) {
  ASSERT_EQ(0, SiroloNetSetDeadPeerTime(1000));
  OpenComPort();
  SiroloNetStatus status{};
  ASSERT_EQ(0, SiroloNetGetStatus(kPort, &status));
  // The opening's settings (speed, format, flow control, masks) and lines are owed answers too.
  ASSERT_EQ(0, SetBaud(kPort, SIRO_SPEED_19200));
  EXPECT_TRUE(stream_->Expect(Cp(kSetBaudRate, {0, 0, 0x4B, 0x00})));
  siro::test::NetClock::time_point asked = siro::test::NetClock::now();
  const Bytes data = Pattern(3000, 9);
  std::string escaped;
  AppendEscaped(&escaped, data.data(), data.size());
  ASSERT_TRUE(WriteAll(server_, escaped));
  Bytes got(data.size());
  SetTimeout(kPort, 5000);
  EXPECT_EQ(static_cast<int32_t>(data.size()),
            GetPacket(kPort, static_cast<int32_t>(data.size()), got.data()));
  EXPECT_TRUE(got == data);
  EXPECT_LT(siro::test::NetClock::now() - asked, std::chrono::milliseconds(900))
      << "the data waited for an answer";
  ASSERT_TRUE(WaitFor([&] {
    EXPECT_EQ(0, SiroloNetGetStatus(kPort, &status));
    return (status.events & SIROLO_NET_UNANSWERED) != 0 && status.unanswered >= 8;
  }, std::chrono::milliseconds(10000)));
  EXPECT_GE(siro::test::NetClock::now() - asked, std::chrono::milliseconds(900));
  // Every command sent so far comes due; then the count stands.
  stream_->Pump(1500);
  ASSERT_EQ(0, SiroloNetGetStatus(kPort, &status));
  const uint32_t unanswered = status.unanswered;
  // Once only: nothing more is reported, and the server hears each command once.
  stream_->Pump(2500);
  ASSERT_EQ(0, SiroloNetGetStatus(kPort, &status));
  EXPECT_EQ(0u, status.events & SIROLO_NET_UNANSWERED);
  EXPECT_EQ(unanswered, status.unanswered);
  EXPECT_EQ(SIROLO_NET_CONNECTED, status.events);
  for (const Bytes& command : stream_->commands_)
    EXPECT_NE(kSetBaudRate, command[0]) << "the speed was sent again";
  // Answered commands are owed nothing.
  stream_->commands_.clear();
  ASSERT_EQ(0, SetBaud(kPort, SIRO_SPEED_38400));
  stream_->Pump(300);
  ASSERT_FALSE(stream_->commands_.empty());
  for (const Bytes& command : stream_->commands_)
    WriteAll(server_, Wire(static_cast<uint8_t>(command[0] + kServerOffset),
                           Bytes(command.begin() + 1, command.end())));
  stream_->Pump(1500);
  ASSERT_EQ(0, SiroloNetGetStatus(kPort, &status));
  EXPECT_EQ(unanswered, status.unanswered);
  SiroloNetSetDeadPeerTime(10000);
}

TEST_F(ComPortTest, NotificationsGiveModemLinesRingsAndLineErrors) {
  OpenComPort(Wire(107, {kModemDsr | kModemCts}));
  EXPECT_EQ(0, IsCarrierDetect(kPort)) << "the first modem state is in before the open returns";
  EXPECT_EQ(1, IsDsr(kPort));
  WriteAll(server_, Wire(107, {kModemCd | kModemDsr | kModemCts | kModemDeltaCd}));
  EXPECT_TRUE(WaitFor([] { return IsCarrierDetect(kPort) == 1; }));
  WriteAll(server_, Wire(107, {kModemCd | kModemRi}) + Wire(107, {kModemCd | kModemRiTrailing}));
  EXPECT_TRUE(WaitFor([] { return IsCts(kPort) == 0; }));
  EXPECT_EQ(1, IsRing(kPort));
  EXPECT_EQ(0, IsBreak(kPort));
  WriteAll(server_, "x" + Wire(106, {kLineBreak | kLineFraming | kLineParity | kLineOverrun}));
  ASSERT_EQ(Bytes{'x'}, Take(1));
  EXPECT_TRUE(WaitFor([&] { return (Flags() & SIRO_FLAG_OVERRUN_ERROR) != 0; }));
  EXPECT_EQ(1, IsBreak(kPort));
  EXPECT_EQ(1, IsFramingError(kPort));
  EXPECT_EQ(1, IsParityError(kPort));
  EXPECT_EQ(1, IsOverrunError(kPort));
}

// ---- Hostile servers ------------------------------------------------------------------------

struct HostileCase {
  siro::test::HostileTelnet hostile;
  bool telnet;
};
void PrintTo(const HostileCase& c, std::ostream* os) {
  *os << c.hostile.name << (c.telnet ? " over RFC 2217" : " over raw TCP");
}

class HostileServerTest : public NetPortTest, public ::testing::WithParamInterface<HostileCase> {};

// Whatever the server sends, an RFC 2217 port delivers the data the reference decoder finds in it,
// nothing of any subnegotiation however long, and the data around it whole and in order; a raw
// port delivers every byte as it came. The stream comes in pieces of 1 to 17 bytes, so that the
// port's reads end anywhere in it; a long one only near its ends and its middle, and in large
// pieces between (a send for every few bytes of a megabyte takes a quarter of a minute under
// wine).
TEST_P(HostileServerTest, DeliversWhatTheReferenceDecodes) {
  const HostileCase& c = GetParam();
  const std::string& stream = c.hostile.stream;
  Listener listener;
  const std::string device =
      std::string(c.telnet ? "rfc2217:" : "tcp:") + "127.0.0.1:" + std::to_string(listener.port());
  ASSERT_EQ(0, OpenAgainst(listener, device, c.telnet ? Agreeing() : ""));
  const siro::test::TelnetEvents reference = siro::test::DecodeTelnetWhole(
      reinterpret_cast<const uint8_t*>(stream.data()), stream.size(), kMaxSubnegotiation);
  const std::string expected = (c.telnet ? siro::test::TelnetDataOf(reference) : stream) + "#";
  ASSERT_TRUE(!c.telnet || expected == c.hostile.data + "#") << "the table and the reference";
  constexpr size_t kShort = 4096, kNearCut = 300, kLargePiece = 65536;
  const size_t size = stream.size(), middle = size / 2;
  // Where the next stretch of small pieces begins, for a long stream at at; size for none.
  auto small_from = [&](size_t at) -> size_t {
    if (size <= kShort || at < kNearCut || at + kNearCut >= size) return at;
    if (at + kNearCut < middle) return middle - kNearCut;
    if (at < middle + kNearCut) return at;
    return size - kNearCut;
  };
  std::thread server([&] {
    size_t at = 0;
    for (size_t piece = 1; at < size;) {
      size_t n;
      const size_t small = small_from(at);
      if (small == at) {
        n = std::min(piece, size - at);
        piece = piece % 17 + 1;
      } else {
        n = std::min(small - at, kLargePiece);
      }
      if (!WriteAll(server_, stream.data() + at, n)) return;
      at += n;
    }
    WriteAll(server_, "#", 1);
  });
  std::string got;
  EXPECT_TRUE(WaitFor([&] {
    uint8_t chunk[1024];
    int32_t waiting = std::min<int32_t>(BytesInReceiveBuffer(kPort), sizeof chunk);
    if (waiting > 0 && LowGetBlock(kPort, waiting, chunk) == 0)
      got.append(reinterpret_cast<const char*>(chunk), static_cast<size_t>(waiting));
    return got.size() >= expected.size();
  }));
  server.join();
  EXPECT_EQ(expected.size(), got.size());
  EXPECT_TRUE(got == expected)
      << "first difference at "
      << std::mismatch(got.begin(), got.end(), expected.begin(), expected.end()).first -
             got.begin();
  EXPECT_EQ(0, IsInputOverrun(kPort));
  if (!c.telnet) return;
  // Options we do not know, asked outside any subnegotiation, are refused once each; those
  // inside a subnegotiation are no negotiations.
  std::vector<std::pair<uint8_t, uint8_t>> refusals;
  for (const std::string& e : reference) {
    if (e[0] != 'n') continue;
    const uint8_t verb = static_cast<uint8_t>(e[1]), option = static_cast<uint8_t>(e[2]);
    if (option == kBinary || option == kSuppressGoAhead || option == kComPort) continue;
    if (verb == kWill) refusals.push_back({kDont, option});
    if (verb == kDo) refusals.push_back({kWont, option});
  }
  // A command sent now comes after every answer to the hostile stream.
  ClientStream answers(server_);
  ASSERT_EQ(0, SetBaud(kPort, 8));
  ASSERT_TRUE(answers.Expect(Cp(kSetBaudRate, {0, 0, 0x4B, 0x00})));
  std::vector<std::pair<uint8_t, uint8_t>> seen;
  for (auto [verb, option] : answers.negotiations_)
    if (option != kBinary && option != kSuppressGoAhead && option != kComPort)
      seen.push_back({verb, option});
  EXPECT_EQ(refusals, seen);
}

std::vector<HostileCase> HostileCases() {
  std::vector<HostileCase> cases;
  for (bool telnet : {true, false}) {
    for (const siro::test::HostileTelnet& h : siro::test::HostileTelnetStreams())
      cases.push_back({h, telnet});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Net, HostileServerTest, ::testing::ValuesIn(HostileCases()),
                         [](const ::testing::TestParamInfo<HostileCase>& row) {
                           return std::string(row.param.hostile.name) +
                                  (row.param.telnet ? "OverRfc2217" : "OverRawTcp");
                         });

TEST_F(ComPortTest, SuspendedByTheServerDataWaitsUntilResumed) {
  OpenComPort();
  WriteAll(server_, Wire(108));
  // The suspension is in force once something sent after it has come back.
  WriteAll(server_, "!");
  ASSERT_EQ(Bytes{'!'}, Take(1));
  ASSERT_EQ(-1, PutString(kPort, "held"));
  stream_->Pump(200);
  EXPECT_TRUE(stream_->data_.empty());
  EXPECT_EQ(0, IsAllDataOut(kPort));
  WriteAll(server_, Wire(109));
  ASSERT_TRUE(stream_->ExpectData(4));
  EXPECT_EQ("held", std::string(stream_->data_.begin(), stream_->data_.end()));
  EXPECT_TRUE(WaitFor([] { return IsAllDataOut(kPort) == 1; }));
}

// A byte the decoder made beyond the ring's room (an IAC held from one read, then a byte below SE:
// two bytes of data for one read) waits for room. Room that the application makes just before the
// I/O thread looks for work must not leave the byte waiting while the thread sleeps.
std::atomic<int> g_look_state{0};  // 1 armed, 2 the thread waits in the look, 3 let go

TEST_F(ComPortTest, RoomMadeJustBeforeTheThreadWaitsDeliversTheHeldByte) {
#if defined(_WIN32)
  GTEST_SKIP() << "the I/O thread's look is a weak symbol, which a Windows DLL cannot take from "
                  "the program; the thread's code is the POSIX one's";
#endif
  OpenComPort("", 8);
  WriteAll(server_, std::string("ABCDEFG\xFF"));  // the IAC waits for the byte after it
  ASSERT_TRUE(WaitFor([] { return BytesInReceiveBuffer(kPort) == 7; }));
  g_look_state = 1;
  g_before_arm = [](int32_t port) {
    // The ring full: the IAC's second byte has just been held back for want of room.
    if (port != kPort || g_look_state.load() != 1 || BytesInReceiveBuffer(port) != 8) return;
    g_look_state = 2;
    WaitFor([] { return g_look_state.load() == 3; });
  };
  WriteAll(server_, std::string("\x01"));
  ASSERT_TRUE(WaitFor([] { return g_look_state.load() == 2; }));
  Bytes taken(8);
  EXPECT_EQ(0, LowGetBlock(kPort, 8, taken.data()));
  g_look_state = 3;
  EXPECT_EQ(taken, (Bytes{'A', 'B', 'C', 'D', 'E', 'F', 'G', 0xFF}));
  EXPECT_EQ(Take(1), Bytes{0x01}) << "the held byte waited while the ring had room";
  g_before_arm = nullptr;
}

// With flow control on, a full ring suspends the server, and draining it resumes the server;
// TCP itself holds the rest back, so nothing is lost.
TEST_F(ComPortTest, FullRingSuspendsTheServerAndDrainingResumesIt) {
  OpenComPort("", 1024);
  ASSERT_EQ(0, SetFlowControlThreshold(kPort, 256, 512));
  ASSERT_EQ(0, SetPortCharacteristics(kPort, 7, 0, 3, 0, SIROLO_C4_RTS_CTS));
  const Bytes flood = Pattern(200000, 4);
  std::string escaped;
  AppendEscaped(&escaped, flood.data(), flood.size());
  std::thread far([&] { WriteAll(server_, escaped); });
  EXPECT_TRUE(stream_->Expect(Cp(kFlowControlSuspend)));
  Bytes got;
  ASSERT_TRUE(WaitFor([&] {
    uint8_t chunk[300];
    int32_t n = std::min<int32_t>(BytesInReceiveBuffer(kPort), 300);
    if (n > 0 && LowGetBlock(kPort, n, chunk) == 0) got.insert(got.end(), chunk, chunk + n);
    return got.size() == flood.size();
  }));
  far.join();
  EXPECT_TRUE(got == flood);
  EXPECT_EQ(0, IsInputOverrun(kPort));
  EXPECT_TRUE(stream_->Expect(Cp(kFlowControlResume)));
}

// Thresholds beyond the ring, and out of order, hold the server once a byte waits and let it go
// once the ring is empty: flow control never flips at every look.
TEST_F(ComPortTest, ThresholdsBeyondTheRingHoldTheServerOnceAndLetItGoOnce) {
  OpenComPort("", 1024);
  ASSERT_EQ(0, SetFlowControlThreshold(kPort, 4096, 0));
  ASSERT_EQ(0, SetPortCharacteristics(kPort, 7, 0, 3, 0, SIROLO_C4_RTS_CTS));
  auto count = [&](uint8_t command) {
    return std::count(stream_->commands_.begin(), stream_->commands_.end(), Cp(command));
  };
  stream_->Pump(200);
  EXPECT_EQ(0, count(kFlowControlSuspend)) << "an empty ring holds nobody";
  WriteAll(server_, "abc");
  uint8_t got[3];
  ASSERT_TRUE(WaitFor([&] { return BytesInReceiveBuffer(kPort) == 3; }));
  stream_->Pump(100);
  ASSERT_EQ(0, LowGetBlock(kPort, 3, got));
  stream_->Pump(200);
  EXPECT_EQ(1, count(kFlowControlSuspend));
  EXPECT_EQ(1, count(kFlowControlResume));
}

TEST_F(ComPortTest, ServerGoingAwayIsADeviceGone) {
  OpenComPort(Wire(107, {kModemCd | kModemDsr | kModemCts}));
  ASSERT_EQ(1, IsCarrierDetect(kPort));
  WriteAll(server_, "last words");
  siro::test::CloseStream(server_);
  server_ = -1;
  EXPECT_EQ("last words", [&] {
    Bytes b = Take(10);
    return std::string(b.begin(), b.end());
  }());
  uint8_t byte;
  EXPECT_TRUE(WaitFor([&] { return LowGetByte(kPort, &byte) == SIROLO_E_DEVICE_GONE; }));
  EXPECT_NE(0u,
            std::atomic_ref<uint32_t>(SiroGetPcb(kPort)->state).load() & SIRO_STATE_DEVICE_GONE);
  EXPECT_EQ(0, IsCarrierDetect(kPort));
  EXPECT_EQ(SIROLO_E_DEVICE_GONE, LowPutByte(kPort, &byte));
  EXPECT_EQ(-1, DtrOff(kPort));
  EXPECT_EQ(0, UnInitializePort(kPort));
}

// ---- The XMODEM sender on a port server ----------------------------------------------------

// ser2net serving a program on a pseudo-terminal reports every modem line low (a pty has none),
// so the carrier tells nothing, and when the program exits it closes the connection. lrzsz's rb
// flushes its terminal as it exits, which on a pty can discard its last ACK before ser2net reads
// it: the connection then ends without the answer to the block that ended the batch.
enum class LeavesAt {
  kFirstBlock,  // unanswered, in the middle of the file
  kEndOfBatch,  // unanswered, after every file was acknowledged
};

struct LeaveCase {
  const char* name;
  LeavesAt at;
  const char* seen;   // 0 a file's block 0, 1 block 1, E the end of file, Z the empty block 0
  const char* error;  // null: success with a note
};

void PrintTo(const LeaveCase& row, std::ostream* out) {
  *out << row.name;
}

class SenderOnServerTest : public NetPortTest, public ::testing::WithParamInterface<LeaveCase> {};

TEST_P(SenderOnServerTest, ADeviceGoneEndsTheWaitAsALineDown) {
  namespace fs = std::filesystem;
  using namespace xmodem::wire;
  const LeaveCase& c = GetParam();
  fs::path file = fs::temp_directory_path() / ("siro-net-ymodem-" + std::to_string(siro::test::ProcessId()));
  const Bytes data = Pattern(100, 9);
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));

  Listener listener;
  xmodem::Link::Config config;
  config.port = kPort;
  config.device_index = kDevice;
  config.device = "rfc2217:127.0.0.1:" + std::to_string(listener.port());
  config.bit_rate = 115200;
  auto opening = std::async(std::launch::async, [&] {
    std::string error;
    std::unique_ptr<xmodem::Link> link = xmodem::Link::Open(config, &error);
    EXPECT_TRUE(link) << error;
    return link;
  });
  server_ = listener.Accept();
  ASSERT_GE(server_, 0);
  WriteAll(server_, Agreeing(Wire(107, {0})));
  std::unique_ptr<xmodem::Link> link = opening.get();
  ASSERT_TRUE(link);
  ASSERT_EQ(0, IsCarrierDetect(kPort));

  std::string seen;
  std::thread receiver([&] {
    ClientStream stream(server_);
    size_t at = 0;
    auto next = [&](size_t n) {
      if (!stream.ExpectData(at + n)) return Bytes{};
      Bytes out(stream.data_.begin() + static_cast<long>(at),
                stream.data_.begin() + static_cast<long>(at + n));
      at += n;
      return out;
    };
    auto leave = [&] {
      siro::test::CloseStream(server_);
      server_ = -1;
    };
    WriteAll(server_, Bytes{kCrcRequest});
    for (int frames = 0; frames < 4; ++frames) {
      Bytes head = next(1);
      if (head.empty()) return;
      if (head[0] == kEot) {
        seen += "E";
        WriteAll(server_, Bytes{kAck, kCrcRequest});
        continue;
      }
      if (head[0] != kSoh || next(BodySize(kShortBlock, true)).size() == 0) return;
      const Bytes& body = stream.data_;
      uint8_t number = body[at - BodySize(kShortBlock, true)];
      bool empty_name = body[at - BodySize(kShortBlock, true) + 2] == 0;
      seen += number == 1 ? "1" : empty_name ? "Z" : "0";
      if ((number == 1 && c.at == LeavesAt::kFirstBlock) || (empty_name && number == 0)) {
        leave();
        return;
      }
      WriteAll(server_, number == 0 ? Bytes{kAck, kCrcRequest} : Bytes{kAck});
    }
  });

  xmodem::SendOptions options;
  // Long enough that only the device going away, not the end of the wait, can end it in time.
  options.timing.reply_ms = 10000;
  options.timing.eot_reply_ms = 10000;
  siro::test::NetClock::time_point start = siro::test::NetClock::now();
  xmodem::Outcome outcome = xmodem::SendYmodem(*link, {file.string()}, options);
  auto took = siro::test::NetClock::now() - start;
  receiver.join();
  link.reset();
  fs::remove(file);

  EXPECT_EQ(c.seen, seen);
  if (c.error == nullptr) {
    EXPECT_TRUE(outcome.ok()) << outcome.error;
    EXPECT_FALSE(outcome.notes.empty());
  } else {
    EXPECT_NE(std::string::npos, outcome.error.find(c.error)) << outcome.error;
  }
  EXPECT_LT(took, std::chrono::seconds(5));
}

INSTANTIATE_TEST_SUITE_P(
    Ymodem, SenderOnServerTest,
    ::testing::Values(LeaveCase{"InTheMiddleOfAFile", LeavesAt::kFirstBlock, "01",
                                "the line went down"},
                      LeaveCase{"AfterTheLastFile", LeavesAt::kEndOfBatch, "01EZ", nullptr}),
    [](const ::testing::TestParamInfo<LeaveCase>& row) { return std::string(row.param.name); });

}  // namespace
