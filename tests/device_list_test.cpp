// The tty side of the driver's extensions: the devices a stored sysfs tree shows (tests/data/
// devices, laid out as the kernel and udev lay them out: an FTDI adapter, a CDC-ACM board, a
// CH340 without serial number, a PL011 UART behind the serial core's devices, a UART port without
// chip, a console), a latency timer in such a tree, the RS-485 mode's merge with what the kernel
// holds, and on pseudo-terminals any bit rate, the facilities a pty lacks, and a device that goes
// and comes back under its link, in virtual time.
//
// What only hardware shows (a UART refusing a rate, RS-485 on a transceiver, the kernel's
// low-latency flag and FTDI's driver moving its timer) is reached here by its error paths.
#include <asm/termbits.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// Compiled into this test: the trees are a parameter here, the system's in the exported
// functions.
#include "driver/tty/device_list.cpp"
#include "driver/tty/latency.cpp"
#include "driver/tty/rs485.cpp"
#include "siro.h"
#include "sirolo.h"
#include "tests/support/sim_port.h"

namespace {

namespace fs = std::filesystem;
using sirolo::host::DeviceDescription;
using Clock = std::chrono::steady_clock;

const fs::path kStoredTree = fs::path(__FILE__).parent_path() / "data" / "devices";

// Stands for a device node in a stored tree, which holds a plain file there.
bool IsStoredNode(const std::string& path) {
  return fs::is_regular_file(path);
}

// A fresh temporary directory, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string name = (fs::temp_directory_path() / "siro-devices-XXXXXX").string();
    if (mkdtemp(name.data()) != nullptr) path_ = fs::canonical(name);
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string ReadFile(const fs::path& path) {
  std::ifstream file(path);
  std::string text;
  std::getline(file, text);
  return text;
}

void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::trunc) << text << '\n';
}

// A copy of the stored tree, which a test may change.
class StoredTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    fs::copy(kStoredTree, dir_.path(),
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    tree_.sys = (dir_.path() / "sys").string();
    tree_.dev = (dir_.path() / "dev").string();
    tree_.is_node = IsStoredNode;
  }
  std::string Dev(const std::string& name) const { return tree_.dev + "/" + name; }
  std::string ById(const std::string& name) const { return Dev("serial/by-id/" + name); }

  TempDir dir_;
  sirolo::tty::DeviceTree tree_;
};

struct Expected {
  std::string path;
  std::string node;
  std::string driver;
  std::string description;
  std::string manufacturer;
  std::string product;
  std::string serial;
  bool usb;
  uint16_t vendor_id;
  uint16_t product_id;
  int32_t interface_number;
};

void ExpectDevice(const DeviceDescription& d, const Expected& e) {
  SCOPED_TRACE(e.path);
  EXPECT_EQ(d.path, e.path);
  EXPECT_EQ(d.node, e.node);
  EXPECT_EQ(d.driver, e.driver);
  EXPECT_EQ(d.description, e.description);
  EXPECT_EQ(d.manufacturer, e.manufacturer);
  EXPECT_EQ(d.product, e.product);
  EXPECT_EQ(d.serial, e.serial);
  EXPECT_EQ(d.usb, e.usb);
  EXPECT_EQ(d.vendor_id, e.vendor_id);
  EXPECT_EQ(d.product_id, e.product_id);
  EXPECT_EQ(d.interface_number, e.interface_number);
}

TEST_F(StoredTreeTest, EachDeviceIsListedByItsStableNameWithWhatSysfsTells) {
  const Expected expected[] = {
      {ById("usb-1a86_USB_Serial-if00-port0"), Dev("ttyUSB1"), "ch341-uart", "", "", "USB Serial",
       "", true, 0x1a86, 0x7523, 0},
      {ById("usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"), Dev("ttyUSB0"), "ftdi_sio", "", "FTDI",
       "FT232R USB UART", "A50285BI", true, 0x0403, 0x6001, 0},
      // A link whose tty sysfs does not show is kept, with nothing more to say.
      {ById("usb-Prolific_USB-Serial_Controller-if00-port0"), Dev("ttyUSB7"), "", "", "", "", "",
       false, 0, 0, -1},
      {ById("usb-Raspberry_Pi_Pico_E660583883724A2F-if00"), Dev("ttyACM0"), "cdc_acm", "Board CDC",
       "Raspberry Pi", "Pico", "E660583883724A2F", true, 0x2e8a, 0x000a, 0},
      // The UART's driver, past the serial core's controller and port devices.
      {Dev("ttyAMA0"), Dev("ttyAMA0"), "uart-pl011", "", "", "", "", false, 0, 0, -1},
  };
  const std::vector<DeviceDescription> devices = sirolo::tty::DescribeSerialDevices(tree_);
  ASSERT_EQ(devices.size(), std::size(expected)) << "the UART of type 0 and the console left out";
  for (size_t i = 0; i < devices.size(); ++i) ExpectDevice(devices[i], expected[i]);
}

TEST_F(StoredTreeTest, WithoutUdevsLinksTheNodesAreTheNames) {
  fs::remove_all(tree_.dev + "/serial");
  std::vector<std::string> paths;
  for (const DeviceDescription& d : sirolo::tty::DescribeSerialDevices(tree_))
    paths.push_back(d.path);
  EXPECT_EQ(paths, (std::vector<std::string>{Dev("ttyACM0"), Dev("ttyAMA0"), Dev("ttyUSB0"),
                                             Dev("ttyUSB1")}));
}

TEST_F(StoredTreeTest, ADevicesOwnNamesCannotReachATerminalAsControlCharacters) {
  const fs::path product = dir_.path() / "sys/devices/pci0000:00/0000:00:14.0/usb1/1-2/product";
  WriteFile(product, "FT232R\x1b]0;owned\x07 UART");
  DeviceDescription d;
  ASSERT_EQ(0, sirolo::tty::DescribeSerialDevice(tree_, Dev("ttyUSB0"), &d));
  EXPECT_EQ(d.product, "FT232R?]0;owned? UART");
}

TEST_F(StoredTreeTest, OneDeviceIsDescribedByAnyNameThatLeadsToIt) {
  const std::string ftdi = ById("usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
  const std::string own_link = (dir_.path() / "printer").string();
  fs::create_symlink(Dev("ttyUSB0"), own_link);
  struct Case {
    std::string name;
    int32_t code;
    std::string path;  // the stable name to wait for
  };
  const Case cases[] = {
      {Dev("ttyUSB0"), 0, ftdi},  // the node: its by-id link
      {ftdi, 0, ftdi},            // the link itself
      {own_link, 0, own_link},    // a link of the user's (a udev rule's): kept as given
      {Dev("ttyAMA0"), 0, Dev("ttyAMA0")},
      {Dev("ttyS1"), 0, Dev("ttyS1")},  // no serial device, but a node: path and node alone
      {Dev("ttyUSB9"), SIROLO_E_NO_DEVICE, ""},
      {tree_.dev + "/serial", SIROLO_E_NOT_TTY, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceDescription d;
    ASSERT_EQ(c.code, sirolo::tty::DescribeSerialDevice(tree_, c.name, &d));
    if (c.code != 0) continue;
    EXPECT_EQ(d.path, c.path);
    EXPECT_EQ(d.node, fs::canonical(c.name).string());
  }
  DeviceDescription d;
  ASSERT_EQ(0, sirolo::tty::DescribeSerialDevice(tree_, own_link, &d));
  EXPECT_EQ(d.serial, "A50285BI");
  EXPECT_EQ(d.driver, "ftdi_sio");
}

// ---- Pseudo-terminals ----

// A pseudo-terminal pair; the test plays the far end on the master and reads the slave's
// settings through a descriptor of its own.
class Pty {
 public:
  Pty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    char name[128];
    if (ptsname_r(master_, name, sizeof name) != 0) return;
    path_ = name;
  }
  ~Pty() {
    CloseSlave();
    CloseMaster();
  }
  const std::string& path() const { return path_; }
  int master() const { return master_; }
  // The test's own descriptor on the slave.
  int Slave() {
    if (slave_ < 0) slave_ = open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    return slave_;
  }
  void CloseSlave() {
    if (slave_ >= 0) close(slave_);
    slave_ = -1;
  }
  void CloseMaster() {
    if (master_ >= 0) close(master_);
    master_ = -1;
  }
  termios2 SlaveSettings() {
    termios2 t{};
    EXPECT_EQ(0, ioctl(Slave(), TCGETS2, &t)) << std::strerror(errno);
    return t;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

class PtyPortTest : public siro::test::LeakCheckedTest {
 protected:
  static constexpr int32_t kPort = 7;
  static constexpr int32_t kDevice = 11;

  void SetUp() override {
    LeakCheckedTest::SetUp();
    ASSERT_FALSE(pty_.path().empty()) << std::strerror(errno);
    ASSERT_GE(pty_.Slave(), 0);
  }
  void TearDown() override {
    if (IsPortAvailable(kPort) == 0) {
      EXPECT_EQ(0, UnInitializePort(kPort));
    }
    SiroloMapDevice(kDevice, nullptr);
    unsetenv("SIROLO_SYSFS");
    LeakCheckedTest::TearDown();
  }
  int32_t OpenPort(const std::string& device) {
    if (int32_t code = SiroloMapDevice(kDevice, device.c_str())) return code;
    return InitializePort(kPort, kDevice, 0, 0, 0, 0, 256, 256, 0);
  }

  Pty pty_;
};

TEST_F(PtyPortTest, AnyRateReachesTheKernelAndTheSpeedCodesStillDo) {
  const termios2 before = pty_.SlaveSettings();
  ASSERT_EQ(0, OpenPort(pty_.path()));
  struct Step {
    const char* what;
    std::function<int32_t()> act;
    tcflag_t code;  // the kernel's rate code afterwards
    speed_t rate;
  };
  const Step steps[] = {
      {"250000", [] { return SiroloSetBitRate(kPort, 250000, nullptr); }, BOTHER, 250000},
      {"parity, same speed code", [] { return SetPortCharacteristics(kPort, 7, 2, 3, 0, 4); },
       BOTHER, 250000},
      {"1000000 has a code of its own", [] { return SiroloSetBitRate(kPort, 1000000, nullptr); },
       B1000000, 1000000},
      {"SetBaud 115200", [] { return SetBaud(kPort, 11); }, B115200, 115200},
      {"2000000", [] { return SiroloSetBitRate(kPort, 2000000, nullptr); }, BOTHER, 2000000},
      {"back to the speed code", [] { return SiroloSetBitRate(kPort, 0, nullptr); }, B115200,
       115200},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_EQ(0, step.act());
    const termios2 t = pty_.SlaveSettings();
    EXPECT_EQ(t.c_cflag & CBAUD, step.code);
    EXPECT_EQ(t.c_ospeed, step.rate);
    int32_t rate = 0;
    ASSERT_EQ(0, SiroloGetBitRate(kPort, &rate));
    EXPECT_EQ(rate, static_cast<int32_t>(step.rate)) << "read back from the kernel";
  }
  int32_t taken = 0;
  ASSERT_EQ(0, SiroloSetBitRate(kPort, 1500000, &taken));
  EXPECT_EQ(taken, 1500000);
  ASSERT_EQ(0, UnInitializePort(kPort));
  EXPECT_EQ(pty_.SlaveSettings().c_ospeed, before.c_ospeed) << "the rate found at open comes back";
}

// A pty has neither RS-485 nor a low-latency flag nor a latency timer. (On a UART without RS-485
// the kernel reads the mode back as off and refuses to set it; on an FTDI adapter the flag and
// the timer are there. Only such hardware shows those.)
TEST_F(PtyPortTest, RS485AndLowLatencyAreNotSupportedOnAPty) {
  ASSERT_EQ(0, OpenPort(pty_.path()));
  SiroloRs485 mode{SIROLO_RS485_ENABLED | SIROLO_RS485_RTS_ON_SEND, 1, 1};
  uint32_t state = 0;
  EXPECT_EQ(SIROLO_E_UNSUPPORTED, SiroloGetRs485(kPort, &mode));
  EXPECT_EQ(SIROLO_E_UNSUPPORTED, SiroloSetRs485(kPort, &mode, &mode));
  EXPECT_EQ(SIROLO_E_UNSUPPORTED, SiroloSetLowLatency(kPort, 1, &state));
  EXPECT_EQ(SIROLO_E_UNSUPPORTED, SiroloGetLowLatency(kPort, &state, nullptr));
  int32_t rate = 0;
  EXPECT_EQ(0, SiroloGetBitRate(kPort, &rate)) << "the port works on";
  EXPECT_EQ(rate, 9600);
}

// The latency timer of a stored tree's FTDI adapter, standing for the pty's device (its device
// number linked to the adapter's tty in the tree): set to 1 ms, read, put back by the call and by
// the close.
TEST_F(PtyPortTest, TheLatencyTimerGoesTo1MsAndBackAsThePortFoundIt) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  fs::copy(kStoredTree / "sys", dir.path() / "sys",
           fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  struct stat st;
  ASSERT_EQ(0, fstat(pty_.Slave(), &st));
  const fs::path tty = dir.path() / "sys/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/ttyUSB0";
  fs::create_symlink(tty / "tty/ttyUSB0", dir.path() / "sys/dev/char" /
                                              (std::to_string(major(st.st_rdev)) + ":" +
                                               std::to_string(minor(st.st_rdev))));
  const fs::path timer = tty / "latency_timer";
  ASSERT_EQ(sirolo::tty::LatencyTimerPath((dir.path() / "sys").string(), st.st_rdev),
            (dir.path() / "sys/dev/char").string() + "/" + std::to_string(major(st.st_rdev)) + ":" +
                std::to_string(minor(st.st_rdev)) + "/device/latency_timer");
  setenv("SIROLO_SYSFS", (dir.path() / "sys").c_str(), 1);

  ASSERT_EQ(0, OpenPort(pty_.path()));
  uint32_t state = 99;
  int32_t ms = 0;
  ASSERT_EQ(0, SiroloGetLowLatency(kPort, &state, &ms));
  EXPECT_EQ(state, 0u);
  EXPECT_EQ(ms, 16);
  uint32_t applied = 0;
  ASSERT_EQ(0, SiroloSetLowLatency(kPort, 1, &applied));
  EXPECT_EQ(applied, SIROLO_LATENCY_TIMER) << "the timer, and no flag on a pty";
  EXPECT_EQ(ReadFile(timer), "1");
  ASSERT_EQ(0, SiroloGetLowLatency(kPort, &state, &ms));
  EXPECT_EQ(state, SIROLO_LATENCY_TIMER);
  EXPECT_EQ(ms, 1);
  ASSERT_EQ(0, SiroloSetLowLatency(kPort, 0, &applied));
  EXPECT_EQ(applied, 0u);
  EXPECT_EQ(ReadFile(timer), "16");

  ASSERT_EQ(0, SiroloSetLowLatency(kPort, 1, nullptr));
  ASSERT_EQ(0, UnInitializePort(kPort));
  EXPECT_EQ(ReadFile(timer), "16") << "the close puts the timer back";

  // A timer found low stays so: off puts back only what the port changed.
  WriteFile(timer, "4");
  ASSERT_EQ(0, OpenPort(pty_.path()));
  ASSERT_EQ(0, SiroloSetLowLatency(kPort, 0, &applied));
  EXPECT_EQ(ReadFile(timer), "4");
  ASSERT_EQ(0, SiroloSetLowLatency(kPort, 1, &applied));
  ASSERT_EQ(0, SiroloSetLowLatency(kPort, 1, &applied));
  ASSERT_EQ(0, UnInitializePort(kPort));
  EXPECT_EQ(ReadFile(timer), "4") << "what the first change found, not the second";
}

// ---- RS-485 over what the kernel holds ----

TEST(Rs485Test, TheModeChangesOurBitsAndDelaysAndKeepsTheDriversOwn) {
  serial_rs485 kernel{};
  kernel.flags = SER_RS485_ENABLED | SER_RS485_TERMINATE_BUS | SER_RS485_ADDRB |
                 SER_RS485_ADDR_RECV | (1u << 12);  // a bit this driver does not know
  kernel.delay_rts_before_send = 5;
  kernel.delay_rts_after_send = 6;
  kernel.addr_recv = 0x12;
  struct Case {
    const char* what;
    SiroloRs485 wanted;
    uint32_t flags;
  };
  const uint32_t kept = SER_RS485_ADDRB | SER_RS485_ADDR_RECV | (1u << 12);
  const Case cases[] = {
      {"on, RTS while sending",
       {SIROLO_RS485_ENABLED | SIROLO_RS485_RTS_ON_SEND, 1, 2},
       kept | SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND},
      {"on, RTS after sending, hearing the echo",
       {SIROLO_RS485_ENABLED | SIROLO_RS485_RTS_AFTER_SEND | SIROLO_RS485_RX_DURING_TX, 0, 0},
       kept | SER_RS485_ENABLED | SER_RS485_RTS_AFTER_SEND | SER_RS485_RX_DURING_TX},
      {"cleared", {0, 0, 0}, kept},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const serial_rs485 next = sirolo::tty::MergeRs485(kernel, c.wanted);
    EXPECT_EQ(next.flags, c.flags);
    EXPECT_EQ(next.delay_rts_before_send, c.wanted.delay_before_send_ms);
    EXPECT_EQ(next.delay_rts_after_send, c.wanted.delay_after_send_ms);
    EXPECT_EQ(next.addr_recv, 0x12) << "the driver's addressing";
    const SiroloRs485 back = sirolo::tty::Rs485Of(next);
    EXPECT_EQ(back.flags, c.wanted.flags) << "only our bits read back";
  }
}

// ---- A device that goes and comes back ----

// Schedules fn at a time of the virtual clock, run by a "sim:line" port's far end.
class VirtualTimeTest : public PtyPortTest {
 protected:
  static constexpr int32_t kSimPort = 8;
  static constexpr int32_t kSimDevice = 12;

  void SetUp() override {
    PtyPortTest::SetUp();
    ASSERT_EQ(0, SiroloMapDevice(kSimDevice, "sim:line"));
    ASSERT_EQ(0, InitializePort(kSimPort, kSimDevice, 0, 0, 0, 0, 64, 64, 0));
    static const SiroloFarEnd far_end = {nullptr, nullptr, [](void* context, int32_t) {
                                           (*static_cast<std::function<void()>*>(context))();
                                         }};
    ASSERT_EQ(0, SiroloSimSetFarEnd(kSimPort, &far_end, &at_));
  }
  void TearDown() override {
    if (IsPortAvailable(kSimPort) == 0) {
      EXPECT_EQ(0, UnInitializePort(kSimPort));
    }
    SiroloMapDevice(kSimDevice, nullptr);
    PtyPortTest::TearDown();
  }
  void At(int64_t delay_us, std::function<void()> fn) {
    at_ = std::move(fn);
    ASSERT_EQ(0, SiroloSimWake(kSimPort, delay_us));
  }

  std::function<void()> at_;
};

// Points link at target the way udev does, with a new link renamed over the old one.
void Relink(const fs::path& link, const std::string& target) {
  const fs::path fresh = link.string() + ".new";
  fs::create_symlink(target, fresh);
  fs::rename(fresh, link);
}

TEST_F(VirtualTimeTest, AWaitEndsAtTheMomentTheDeviceAppears) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const fs::path link = dir.path() / "usb-Example_Adapter-if00-port0";
  const fs::path file = dir.path() / "plain";
  WriteFile(file, "");
  At(30'000, [&] { fs::create_symlink(pty_.path(), link); });
  EXPECT_EQ(0, SiroloWaitDevice(link.c_str(), 1000));
  EXPECT_EQ(SiroloClockNow(), 30'000) << "looked at again when the event ran";
  EXPECT_EQ(0, SiroloWaitDevice(link.c_str(), 1000));
  EXPECT_EQ(SiroloClockNow(), 30'000) << "there already: no time passes";
  EXPECT_EQ(0, SiroloWaitDevice(pty_.path().c_str(), 0));
  EXPECT_EQ(SIROLO_E_NOT_TTY, SiroloWaitDevice(file.c_str(), 50));
  EXPECT_EQ(SiroloClockNow(), 80'000);
  fs::create_symlink(dir.path() / "nothing", dir.path() / "dangling");
  EXPECT_EQ(SIROLO_E_NO_DEVICE, SiroloWaitDevice((dir.path() / "dangling").c_str(), 0));
  if (geteuid() != 0) {
    ASSERT_EQ(0, chmod(pty_.path().c_str(), 0));
    EXPECT_EQ(SIROLO_E_PERMISSION, SiroloWaitDevice(pty_.path().c_str(), 0));
    ASSERT_EQ(0, chmod(pty_.path().c_str(), 0620));
  }
}

// The whole of a device going away and coming back by its stable name: the port sees it go, is
// closed, the wait finds the name again when udev's link points at the new device, and the port
// opens there and works.
TEST_F(VirtualTimeTest, ADeviceThatGoesComesBackUnderItsLink) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const fs::path link = dir.path() / "usb-Example_Adapter_0001-if00-port0";
  fs::create_symlink(pty_.path(), link);
  Pty next;  // the device when it comes back: another node, as a replugged adapter may get
  ASSERT_FALSE(next.path().empty());
  ASSERT_GE(next.Slave(), 0);

  ASSERT_EQ(0, OpenPort(link.string()));
  SiroloDeviceInfo info;
  ASSERT_EQ(0, SiroloDescribeDevice(link.c_str(), &info));
  EXPECT_STREQ(info.path, link.c_str()) << "the name to wait for";
  EXPECT_STREQ(info.node, pty_.path().c_str());

  pty_.CloseSlave();
  pty_.CloseMaster();  // unplugged
  auto gone = [] {
    PortControlBlock* pcb = SiroGetPcb(kPort);
    return (std::atomic_ref<uint32_t>(pcb->state).load(std::memory_order_acquire) &
            SIRO_STATE_DEVICE_GONE) != 0;
  };
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
  while (!gone() && Clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(gone());
  ASSERT_EQ(0, UnInitializePort(kPort));
  EXPECT_EQ(SIROLO_E_NO_DEVICE, SiroloWaitDevice(link.c_str(), 0)) << "the link dangles";

  const int64_t start = SiroloClockNow();
  At(50'000, [&] { Relink(link, next.path()); });
  ASSERT_EQ(0, SiroloWaitDevice(link.c_str(), 5000));
  EXPECT_EQ(SiroloClockNow() - start, 50'000);
  ASSERT_EQ(0, OpenPort(link.string()));
  ASSERT_EQ(1, write(next.master(), "x", 1));
  while (BytesInReceiveBuffer(kPort) < 1 && Clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(GetByte(kPort), 'x');
}

}  // namespace
