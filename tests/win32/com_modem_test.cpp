// siro.dll on wine's COM ports, whose pseudo-terminals a siro-modemd of the Linux build serves
// (tests/win32/com_test.sh maps COM5 and COM6 and starts the daemon): two ports on the Win32
// backend, device indices 4 and 5 by their default names, call each other through the emulated
// modems, move text and every byte value both ways, and hang up. Real clock, 1 ms tick.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "siro.h"
#include "sirolo.h"

namespace {

constexpr int32_t kCaller = 4;
constexpr int32_t kAnswerer = 5;
constexpr int32_t kReplyMs = 2000;

// Opens port on its device index, whose default name is COM<index + 1>, with the profile's waits
// shortened to the daemon's pace.
void OpenModemPort(int32_t port) {
  char name[16];
  ASSERT_GT(SiroloDeviceName(port, name, sizeof name), 0);
  ASSERT_EQ(std::string(name), "COM" + std::to_string(port + 1));
  int32_t code = InitializePort(port, port, 0, 0, 0, 0, 4096, 4096, 0);
  ASSERT_EQ(0, code) << SiroloErrorText(code) << ", system error " << SiroloLastSystemError(port);
  ASSERT_EQ(0, ModemModifyValue(port, SIRO_MODEM_REPLY_TIMEOUT, 600));
  ASSERT_EQ(0, ModemModifyValue(port, SIRO_MODEM_LINE_DROP_DELAY, 50));
  ASSERT_EQ(0, SetTimeout(port, kReplyMs));
}

// Sends bytes from one port and reads them at the other.
void Carry(int32_t from, int32_t to, const std::vector<unsigned char>& bytes) {
  ASSERT_EQ(static_cast<int32_t>(bytes.size()),
            PutPacket(from, static_cast<int32_t>(bytes.size()), bytes.data()));
  std::vector<unsigned char> got(bytes.size());
  EXPECT_EQ(static_cast<int32_t>(bytes.size()),
            GetPacket(to, static_cast<int32_t>(got.size()), got.data()));
  EXPECT_TRUE(got == bytes) << "bytes changed on the way from port " << from;
}

class ComModemTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0, SiroSetTimerResolution(0, 1)); }
  void TearDown() override {
    for (int32_t port : {kCaller, kAnswerer}) {
      if (IsPortAvailable(port) == 0) {
        EXPECT_EQ(0, UnInitializePort(port));
      }
    }
    SiroSetTimerResolution(0, 0);
  }
};

TEST_F(ComModemTest, TwoPortsCallEachOtherMoveDataBothWaysAndHangUp) {
  OpenModemPort(kCaller);
  OpenModemPort(kAnswerer);
  if (HasFatalFailure()) return;
  // A pseudo-terminal has no modem lines: the backend reports them up, as on POSIX.
  EXPECT_EQ(1, IsCts(kCaller));
  EXPECT_EQ(1, IsDsr(kCaller));
  EXPECT_EQ(0, ModemInit(kCaller));
  EXPECT_EQ(0, ModemInit(kAnswerer));
  EXPECT_EQ(0, ModemSetSRegister(kCaller, 7, 33));
  EXPECT_EQ(33, ModemGetSRegister(kCaller, 7));

  int32_t answered = -2;
  std::thread answerer([&] { answered = ModemWaitForCall(kAnswerer, 1, 0, nullptr); });
  EXPECT_EQ(0, Dial(kCaller, 1, "5550199"));
  EXPECT_EQ(0, ModemConnect(kCaller));
  answerer.join();
  ASSERT_EQ(0, answered) << "the answering port took no call";
  EXPECT_GT(ModemGetConnectSpeed(kCaller), 0);

  ASSERT_EQ(-1, PutString(kCaller, "hello from the caller\r"));
  EXPECT_EQ(0, WaitFor(kAnswerer, kReplyMs, "", "hello from the caller\r"));
  ASSERT_EQ(-1, PutString(kAnswerer, "and back from the answerer\r"));
  EXPECT_EQ(0, WaitFor(kCaller, kReplyMs, "", "and back from the answerer\r"));

  // Every byte value, flow characters, CR and the escape character included, both ways.
  std::vector<unsigned char> all(256);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<unsigned char>(i);
  Carry(kCaller, kAnswerer, all);
  std::vector<unsigned char> reversed(all.rbegin(), all.rend());
  Carry(kAnswerer, kCaller, reversed);
  EXPECT_EQ(1, IsAllDataOut(kCaller));

  EXPECT_EQ(0, ModemHangup(kCaller));
  EXPECT_EQ(0, ModemHangup(kAnswerer));
  EXPECT_EQ(0, ModemSendCommand(kCaller, "")) << "the modem is in command state again";
}

// The driver's extensions on a COM port: any rate goes to the DCB and is read back from it, or is
// refused with the line as it was (wine takes only the rates Linux has a B constant for; Windows'
// own drivers take more); RS-485 and low latency are not Windows' to set; the port is listed and
// described, and is there to wait for.
TEST_F(ComModemTest, TheDriversExtensionsOnAComPort) {
  OpenModemPort(kCaller);
  if (HasFatalFailure()) return;
  int32_t taken = 0;
  int32_t rate = 0;
  ASSERT_EQ(0, SiroloSetBitRate(kCaller, 1000000, &taken));
  EXPECT_EQ(taken, 1000000);
  ASSERT_EQ(0, SiroloGetBitRate(kCaller, &rate));
  EXPECT_EQ(rate, 1000000);
  for (int32_t odd : {250000, 1234567}) {
    SCOPED_TRACE(odd);
    taken = -1;
    const int32_t code = SiroloSetBitRate(kCaller, odd, &taken);
    ASSERT_EQ(0, SiroloGetBitRate(kCaller, &rate));
    if (code == 0) {
      EXPECT_LE(std::abs(int64_t{taken} - odd) * 50, odd);
      EXPECT_EQ(rate, taken);
      ASSERT_EQ(0, SiroloSetBitRate(kCaller, 1000000, nullptr));
    } else {
      EXPECT_EQ(code, SIROLO_E_BIT_RATE);
      EXPECT_EQ(taken, -1);
      EXPECT_EQ(rate, 1000000) << "the line keeps its rate";
    }
  }
  // The speed codes meet the same rule: 14400 has no B constant either.
  const int32_t code = SetBaud(kCaller, 12);
  ASSERT_EQ(0, SiroloGetBitRate(kCaller, &rate));
  if (code == 0) {
    EXPECT_EQ(rate, 14400);
  } else {
    EXPECT_EQ(code, SIROLO_E_CONFIG);
    EXPECT_EQ(rate, 1000000) << "the line keeps its rate, not reported as 14400";
  }
  ASSERT_EQ(0, SetBaud(kCaller, 11));
  ASSERT_EQ(0, SiroloGetBitRate(kCaller, &rate));
  EXPECT_EQ(rate, 115200) << "another speed code ends the custom rate";

  SiroloRs485 mode{SIROLO_RS485_ENABLED, 0, 0};
  uint32_t state = 0;
  EXPECT_EQ(SIROLO_E_UNSUPPORTED, SiroloGetRs485(kCaller, &mode));
  EXPECT_EQ(SIROLO_E_UNSUPPORTED, SiroloSetRs485(kCaller, &mode, nullptr));
  EXPECT_EQ(SIROLO_E_UNSUPPORTED, SiroloSetLowLatency(kCaller, 1, &state));
  EXPECT_EQ(SIROLO_E_UNSUPPORTED, SiroloGetLowLatency(kCaller, &state, nullptr));

  SiroloDeviceInfo info;
  ASSERT_EQ(0, SiroloDescribeDevice("com5", &info));
  EXPECT_STREQ(info.path, "COM5");
  EXPECT_STREQ(info.node, "\\\\.\\COM5");
  EXPECT_EQ(0, SiroloDescribeDevice("\\\\.\\COM5", &info));
  EXPECT_EQ(SIROLO_E_NO_DEVICE, SiroloDescribeDevice("COM199", &info));
  std::vector<SiroloDeviceInfo> devices(static_cast<size_t>(SiroloDescribeDevices(nullptr, 0)));
  ASSERT_EQ(static_cast<int32_t>(devices.size()),
            SiroloDescribeDevices(devices.data(), static_cast<int32_t>(devices.size())));
  bool listed = false;
  for (const SiroloDeviceInfo& d : devices) listed = listed || std::strcmp(d.path, "COM5") == 0;
  EXPECT_TRUE(listed);
  EXPECT_EQ(0, SiroloWaitDevice("COM5", 0));
  EXPECT_EQ(SIROLO_E_NO_DEVICE, SiroloWaitDevice("COM199", 0));
}

}  // namespace
