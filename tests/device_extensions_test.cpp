// The driver's extensions on simulated lines and the virtual clock: any bit rate beside the speed
// codes, a device that rounds or refuses a rate, the facilities a simulated line lacks, the
// device list's answers, and waiting for a device in virtual time. (The tty side, ptys and stored
// sysfs trees, is in device_list_test.)
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

// Compiled into this test on every host: the reading of Windows' instance ids is plain text work.
#include "driver/win32/usb_ids.cpp"
#include "siro.h"
#include "sirolo.h"
#include "tests/support/host.h"
#include "tests/support/sim_port.h"

namespace siro::test {
namespace {

class DeviceExtensionTest : public SimPortTest {
 protected:
  void SetUp() override {
    SimPortTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(Open());
  }

  int32_t Rate() {
    int32_t rate = -1;
    EXPECT_EQ(0, SiroloGetBitRate(kPort, &rate));
    return rate;
  }

  // Microseconds the line takes for count characters sent back to back, from the far end's
  // delivery times.
  int64_t LineTime(int count) {
    const std::string bytes(static_cast<size_t>(count), 'u');
    EXPECT_EQ(0, LowPutBlock(kPort, count, reinterpret_cast<const uint8_t*>(bytes.data())));
    const int64_t start = SiroloClockNow();
    EXPECT_EQ(0, SiroloClockAdvance(int64_t{count} * 10'000'000 / 50 + 1'000));
    std::vector<uint8_t> got(static_cast<size_t>(count));
    std::vector<int64_t> times(static_cast<size_t>(count));
    EXPECT_EQ(count, SiroloSimTake(kPort, got.data(), count, times.data()));
    return times.back() - start;
  }

  // The line runs at rate: count characters of ten bits take their time, to the microsecond.
  void ExpectLineAt(int32_t rate, int count = 20) {
    const double ideal = count * 1e7 / rate;
    EXPECT_LE(std::abs(static_cast<double>(LineTime(count)) - ideal), 1.0)
        << count << " characters at " << rate << " bit/s";
  }

  static int32_t SpeedCode() { return ConfigOf(kPort).speed_code; }
};

TEST_F(DeviceExtensionTest, AnyRateRunsTheLineAtThatRateAndTheRecordKeepsItsSpeedCode) {
  // DMX and 3D printers, boards' consoles, MIDI, a boot loader's odd rate, and a slow one.
  for (int32_t rate : {250000, 1000000, 1500000, 2000000, 31250, 74880, 300}) {
    SCOPED_TRACE(rate);
    int32_t taken = 0;
    ASSERT_EQ(0, SiroloSetBitRate(kPort, rate, &taken));
    EXPECT_EQ(taken, rate);
    EXPECT_EQ(Rate(), rate);
    ExpectLineAt(rate);
    EXPECT_EQ(SpeedCode(), 7) << "the record still holds the speed code InitializePort set";
    EXPECT_GT(SiroloBitRate(SpeedCode()), 0);
  }
}

// Which configurations end a custom rate and which keep it, step by step through the library's
// own setters.
TEST_F(DeviceExtensionTest, ACustomRateHoldsUntilAnotherSpeedCodeComes) {
  struct Step {
    const char* what;
    std::function<int32_t()> act;
    int32_t rate;  // the line's rate afterwards
  };
  const Step steps[] = {
      {"custom rate", [] { return SiroloSetBitRate(kPort, 250000, nullptr); }, 250000},
      {"characteristics, same speed code",
       [] { return SetPortCharacteristics(kPort, 7, 2, 3, 0, 4); }, 250000},
      {"thresholds", [] { return SetFlowControlThreshold(kPort, 10, 100); }, 250000},
      {"flow characters", [] { return SetFlowControlCharacters(kPort, 0x11, 0x13, 0, 0); }, 250000},
      {"a break", [] { return SendBreak(kPort, 0); }, 250000},
      {"SetBaud with the record's own code", [] { return SetBaud(kPort, 7); }, 250000},
      {"SetBaud with another code", [] { return SetBaud(kPort, 11); }, 115200},
      {"custom again", [] { return SiroloSetBitRate(kPort, 1000000, nullptr); }, 1000000},
      {"characteristics with another code",
       [] { return SetPortCharacteristics(kPort, 10, 0, 3, 0, 4); }, 57600},
      {"custom again", [] { return SiroloSetBitRate(kPort, 2000000, nullptr); }, 2000000},
      {"custom rate 0: the speed code's", [] { return SiroloSetBitRate(kPort, 0, nullptr); },
       57600},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_EQ(0, step.act());
    EXPECT_EQ(Rate(), step.rate);
    ExpectLineAt(step.rate);
  }
}

TEST_F(DeviceExtensionTest, APortOpensAgainAtItsSpeedCodesRate) {
  ASSERT_EQ(0, SiroloSetBitRate(kPort, 250000, nullptr));
  ASSERT_EQ(0, UnInitializePort(kPort));
  ASSERT_NO_FATAL_FAILURE(Open());
  EXPECT_EQ(Rate(), 9600);
  ExpectLineAt(9600);
}

// A line whose rates come from a UART clock (48 MHz, as FTDI's chips divide it) rounds a rate to
// one it can make, reports that one, and refuses one it cannot come within 2% of, leaving the
// line as it was.
TEST_F(DeviceExtensionTest, AUartRoundsARateItCanMakeAndRefusesOneItCannot) {
  ASSERT_EQ(0, SiroloSimSetUartClock(kPort, 48'000'000));
  struct Case {
    int32_t asked;
    int32_t code;
    int32_t taken;  // the line's rate afterwards
  };
  const Case cases[] = {
      {250000, 0, 250000},                   // 3 MHz / 12
      {230400, 0, 230769},                   // 3 MHz / 13, 0.16% off
      {2000000, SIROLO_E_BIT_RATE, 230769},  // between 3 MHz / 1 and / 2
      {1500000, 0, 1500000},                 // 3 MHz / 2
      {921600, SIROLO_E_BIT_RATE, 1500000},  // 3 MHz / 3 is 8.5% off
      {300, 0, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    int32_t taken = -1;
    EXPECT_EQ(c.code, SiroloSetBitRate(kPort, c.asked, &taken));
    if (c.code == 0) {
      EXPECT_EQ(taken, c.taken);
    } else {
      EXPECT_EQ(taken, -1) << "nothing is reported for a refused rate";
    }
    EXPECT_EQ(Rate(), c.taken);
    ExpectLineAt(c.taken);
  }
  // The speed codes meet the same clock: a PC's 1.8432 MHz UART goes no faster than 115200.
  ASSERT_EQ(0, SiroloSimSetUartClock(kPort, 1'843'200));
  EXPECT_EQ(SIROLO_E_BIT_RATE, SiroloSetBitRate(kPort, 250000, nullptr));
  EXPECT_EQ(SIROLO_E_CONFIG, SetBaud(kPort, 16)) << "921600 bit/s";
  EXPECT_EQ(0, SetBaud(kPort, 11));
  EXPECT_EQ(Rate(), 115200);
  EXPECT_EQ(SIROLO_E_ARGUMENT, SiroloSimSetUartClock(kPort, -1));
}

TEST_F(DeviceExtensionTest, BadCallsAndAGoneDeviceChangeNothing) {
  int32_t rate = 0;
  EXPECT_EQ(SIROLO_E_ARGUMENT, SiroloSetBitRate(kPort, -250000, nullptr));
  EXPECT_EQ(SIROLO_E_ARGUMENT, SiroloGetBitRate(kPort, nullptr));
  EXPECT_EQ(SIROLO_E_PORT_ID, SiroloSetBitRate(SIROLO_MAX_PORTS, 250000, nullptr));
  EXPECT_EQ(SIROLO_E_PORT_ID, SiroloGetBitRate(-1, &rate));
  EXPECT_EQ(SIROLO_E_NOT_OPEN, SiroloSetBitRate(kPort + 1, 250000, nullptr));
  EXPECT_EQ(SIROLO_E_NOT_OPEN, SiroloGetBitRate(kPort + 1, &rate));
  EXPECT_EQ(Rate(), 9600);
  EXPECT_STREQ(SiroloErrorText(SIROLO_E_BIT_RATE), "bit rate not supported by this device");

  ASSERT_EQ(0, SiroloSimUnplug(kPort, 0));
  EXPECT_EQ(SIROLO_E_DEVICE_GONE, SiroloSetBitRate(kPort, 250000, nullptr));
  EXPECT_EQ(SIROLO_E_DEVICE_GONE, SiroloGetBitRate(kPort, &rate));
  EXPECT_EQ(SIROLO_E_DEVICE_GONE, SiroloSetLowLatency(kPort, 1, nullptr));
}

// A simulated line has neither RS-485 nor a latency to lower: every call says so, and bad
// arguments are refused first.
TEST_F(DeviceExtensionTest, RS485AndLowLatencyAreNotSupportedOnASimulatedLine) {
  SiroloRs485 mode{SIROLO_RS485_ENABLED | SIROLO_RS485_RTS_ON_SEND, 0, 0};
  SiroloRs485 unknown{0x40, 0, 0};
  uint32_t state = 0;
  struct Case {
    const char* what;
    std::function<int32_t(int32_t port)> call;
    int32_t code;
  };
  const Case cases[] = {
      {"get RS-485", [&](int32_t p) { return SiroloGetRs485(p, &mode); }, SIROLO_E_UNSUPPORTED},
      {"set RS-485", [&](int32_t p) { return SiroloSetRs485(p, &mode, nullptr); },
       SIROLO_E_UNSUPPORTED},
      {"low latency on", [&](int32_t p) { return SiroloSetLowLatency(p, 1, &state); },
       SIROLO_E_UNSUPPORTED},
      {"low latency off", [&](int32_t p) { return SiroloSetLowLatency(p, 0, nullptr); },
       SIROLO_E_UNSUPPORTED},
      {"get low latency", [&](int32_t p) { return SiroloGetLowLatency(p, &state, nullptr); },
       SIROLO_E_UNSUPPORTED},
      {"get RS-485 into null", [](int32_t p) { return SiroloGetRs485(p, nullptr); },
       SIROLO_E_ARGUMENT},
      {"set RS-485 from null", [](int32_t p) { return SiroloSetRs485(p, nullptr, nullptr); },
       SIROLO_E_ARGUMENT},
      {"set an unknown RS-485 bit", [&](int32_t p) { return SiroloSetRs485(p, &unknown, &mode); },
       SIROLO_E_ARGUMENT},
      {"get low latency into null",
       [](int32_t p) { return SiroloGetLowLatency(p, nullptr, nullptr); }, SIROLO_E_ARGUMENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.code, c.call(kPort));
    EXPECT_EQ(SIROLO_E_NOT_OPEN, c.call(kPort + 1));
    EXPECT_EQ(SIROLO_E_PORT_ID, c.call(SIROLO_MAX_PORTS));
  }
  EXPECT_EQ(mode.flags, SIROLO_RS485_ENABLED | SIROLO_RS485_RTS_ON_SEND) << "left as given";
}

// ---- Devices ----

TEST(DeviceDescribeTest, TheDescriptionsAreTheListsDevicesAndAnswerBadArguments) {
  const int32_t count = SiroloDescribeDevices(nullptr, 0);
  ASSERT_GE(count, 0);
  std::vector<SiroloDeviceInfo> devices(static_cast<size_t>(count) + 1);
  ASSERT_EQ(count, SiroloDescribeDevices(devices.data(), count + 1));
  std::string paths;
  for (int32_t i = 0; i < count; ++i) {
    if (!paths.empty()) paths += '\n';
    paths += devices[static_cast<size_t>(i)].path;
  }
  std::vector<char> list(static_cast<size_t>(SiroloListDevices(nullptr, 0)) + 1);
  SiroloListDevices(list.data(), static_cast<int32_t>(list.size()));
  EXPECT_EQ(paths, std::string(list.data()));

  EXPECT_EQ(-1, SiroloDescribeDevices(nullptr, 1));
  EXPECT_EQ(-1, SiroloDescribeDevices(devices.data(), -1));
  SiroloDeviceInfo info;
  EXPECT_EQ(SIROLO_E_ARGUMENT, SiroloDescribeDevice(nullptr, &info));
  EXPECT_EQ(SIROLO_E_ARGUMENT, SiroloDescribeDevice(MissingDevice().c_str(), nullptr));
  EXPECT_EQ(SIROLO_E_NO_DEVICE, SiroloDescribeDevice(MissingDevice().c_str(), &info));
  EXPECT_EQ(SIROLO_E_DEVICE_NAME, SiroloDescribeDevice("sim:loopback", &info));
}

// The instance ids of the device manager's records: a port's own, then its parents'.
TEST(UsbInstanceIdTest, IdsInterfaceAndSerialNumberComeFromTheirOwnParts) {
  struct Case {
    const char* id;
    bool usb;
    uint16_t vendor_id;
    uint16_t product_id;
    int32_t interface_number;
    const char* serial;
  };
  const Case cases[] = {
      {"USB\\VID_0403&PID_6001\\A50285BI", true, 0x0403, 0x6001, -1, "A50285BI"},
      {"usb\\vid_2e8a&pid_000a\\E660583883724A2F", true, 0x2e8a, 0x000a, -1, "E660583883724A2F"},
      {"USB\\VID_2E8A&PID_000A&MI_00\\6&2A5F1E&0&0000", true, 0x2e8a, 0x000a, 0, ""},
      {"USB\\VID_1A86&PID_7523\\5&1C2E3F2&0&2", true, 0x1a86, 0x7523, -1, ""},
      {"FTDIBUS\\VID_0403+PID_6001+A50285BIA\\0000", true, 0x0403, 0x6001, -1, ""},
      {"ACPI\\PNP0501\\1", false, 0, 0, -1, ""},
      {"USB\\VID_04&PID_6001\\X", false, 0, 0, -1, ""},
      {"USB\\ROOT_HUB30\\4&1B2C&0&0", false, 0, 0, -1, ""},
      {"", false, 0, 0, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    sirolo::win32::UsbInstance usb;
    ASSERT_EQ(c.usb, sirolo::win32::ParseUsbInstanceId(c.id, &usb));
    if (!c.usb) continue;
    EXPECT_EQ(usb.vendor_id, c.vendor_id);
    EXPECT_EQ(usb.product_id, c.product_id);
    EXPECT_EQ(usb.interface_number, c.interface_number);
    EXPECT_EQ(usb.serial, c.serial);
  }
}

class WaitDeviceTest : public SimPortTest {};

TEST_F(WaitDeviceTest, NamesThatNeedNoWaitAnswerAtOnce) {
  struct Case {
    const char* name;
    int32_t milliseconds;
    int32_t code;
  };
  const Case cases[] = {
      {"sim:loopback", 1000, 0},
      {"sim:modem:5550100", 1000, 0},
      {"sim:nothing", 1000, SIROLO_E_DEVICE_NAME},
      {"ttyUSB0", 1000, SIROLO_E_DEVICE_NAME},
      {"sim:loopback", -1, SIROLO_E_ARGUMENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.code, SiroloWaitDevice(c.name, c.milliseconds));
    EXPECT_EQ(SiroloClockNow(), 0);
  }
  EXPECT_EQ(SIROLO_E_ARGUMENT, SiroloWaitDevice(nullptr, 0));
  EXPECT_EQ(SIROLO_E_NO_DEVICE, SiroloWaitDevice(MissingDevice().c_str(), 0)) << "one look";
  EXPECT_EQ(SiroloClockNow(), 0);
}

// On the virtual clock the wait takes its whole bound of virtual time for a device that never
// comes, and the simulation runs meanwhile.
TEST_F(WaitDeviceTest, AWaitForADeviceThatNeverComesTakesItsBoundInVirtualTime) {
  ASSERT_NO_FATAL_FAILURE(Open());
  Send("hello", 30'000);
  EXPECT_EQ(SIROLO_E_NO_DEVICE, SiroloWaitDevice(MissingDevice().c_str(), 100));
  EXPECT_EQ(SiroloClockNow(), 100'000);
  EXPECT_EQ(BytesInReceiveBuffer(kPort), 5) << "the line's bytes arrived during the wait";
}

}  // namespace
}  // namespace siro::test
