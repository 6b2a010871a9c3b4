// The modem layer across the network, on the real clock with a 1 ms tick: against siro-modemd's
// own RFC 2217 and raw listeners, and through ser2net onto siro-modemd's pseudo-terminals.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "siro.h"
#include "sirolo.h"
#include "tests/support/ser2net.h"
#include "tools/siro-modemd/daemon_process.h"

namespace {

using modemd_test::Daemon;

constexpr int32_t kPort = 21, kDevice = 21;
constexpr int32_t kOther = 22, kOtherDevice = 22;

class NetModemTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0, SiroSetTimerResolution(0, 1)); }
  void TearDown() override {
    for (int32_t port : {kPort, kOther}) {
      if (IsPortAvailable(port) == 0) UnInitializePort(port);
    }
    SiroloMapDevice(kDevice, nullptr);
    SiroloMapDevice(kOtherDevice, nullptr);
    SiroSetTimerResolution(0, 0);
  }
  static int32_t Open(int32_t port, int32_t device, const std::string& name) {
    EXPECT_EQ(0, SiroloMapDevice(device, name.c_str()));
    int32_t code = InitializePort(port, device, 0, 0, 0, 0, 1024, 1024, 0);
    if (code == 0) {
      ModemModifyValue(port, SIRO_MODEM_REPLY_TIMEOUT, 2000);
      ModemModifyValue(port, SIRO_MODEM_LINE_DROP_DELAY, 50);
    }
    return code;
  }
};

TEST_F(NetModemTest, OverSiroModemdsOwnRfc2217Listener) {
  Daemon daemon({"--scale", "0.2", "--listen-rfc2217", "0", "--listen", "[::1]:0", "--book",
                 "5550123=CARRIER 26400 CONNECT 57600"},
                2);
  ASSERT_EQ(2u, daemon.paths.size());
  ASSERT_EQ(0u, daemon.paths[0].rfind("rfc2217:127.0.0.1:", 0)) << daemon.paths[0];
  ASSERT_EQ(0u, daemon.paths[1].rfind("tcp:[::1]:", 0)) << daemon.paths[1];
  ASSERT_EQ(0, Open(kPort, kDevice, daemon.paths[0]));
  EXPECT_EQ(0, ModemInit(kPort));
  EXPECT_EQ(0, ModemSetSRegister(kPort, 7, 33));
  EXPECT_EQ(33, ModemGetSRegister(kPort, 7));
  EXPECT_EQ(0, IsCarrierDetect(kPort)) << "the modem's own CD, notified";
  EXPECT_EQ(1, IsDsr(kPort));
  EXPECT_EQ(0, Dial(kPort, 1, "5550123"));
  EXPECT_EQ(0, ModemConnect(kPort));
  EXPECT_EQ(26400, ModemGetCarrierSpeed(kPort));
  EXPECT_EQ(57600, ModemGetConnectSpeed(kPort));
  EXPECT_TRUE(siro::test::WaitFor([] { return IsCarrierDetect(kPort) == 1; }));
  // DTR dropped by the client's command hangs the modem up (&D2), and the carrier goes.
  EXPECT_EQ(0, DtrOff(kPort));
  EXPECT_TRUE(siro::test::WaitFor([] { return IsCarrierDetect(kPort) == 0; }));
  EXPECT_EQ(0, DtrOn(kPort));
  EXPECT_EQ(0, ModemInit(kPort));

  // The raw listener: the same modem commands, no lines.
  ASSERT_EQ(0, Open(kOther, kOtherDevice, daemon.paths[1]));
  EXPECT_EQ(0, ModemInit(kOther));
  EXPECT_EQ(0, ModemSetSRegister(kOther, 7, 44));
  EXPECT_EQ(44, ModemGetSRegister(kOther, 7));
  EXPECT_EQ(0, UnInitializePort(kOther));
  EXPECT_EQ(0, UnInitializePort(kPort));
  EXPECT_EQ(0, daemon.Stop(SIGTERM));
}

// A raw client that sends and never reads what the modem echoes: the daemon stops reading it
// once enough waits for it, and TCP holds the client back, instead of the daemon keeping the
// echo without end.
TEST_F(NetModemTest, AClientThatNeverReadsIsHeldBackNotBuffered) {
  Daemon daemon({"--listen", "127.0.0.1:0"}, 1);
  ASSERT_EQ(1u, daemon.paths.size());
  const std::string& path = daemon.paths[0];
  ASSERT_EQ(0u, path.rfind("tcp:127.0.0.1:", 0)) << path;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(std::stoi(path.substr(path.rfind(':') + 1))));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ||
              errno == EINPROGRESS);
  // Far more than the kernel's buffers on both sides hold; the modem echoes each byte.
  constexpr size_t kLimit = 48u << 20;
  const std::string chunk(65536, 'A');
  size_t sent = 0;
  auto last_progress = std::chrono::steady_clock::now();
  while (sent < kLimit &&
         std::chrono::steady_clock::now() - last_progress < std::chrono::seconds(1)) {
    ssize_t n = send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      last_progress = std::chrono::steady_clock::now();
    } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINPROGRESS) {
      break;
    } else {
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, 50);
    }
  }
  EXPECT_LT(sent, kLimit) << "the daemon read on for ever";
  close(fd);
  EXPECT_EQ(0, daemon.Stop(SIGTERM));
}

TEST_F(NetModemTest, ModemLayerThroughSer2net) {
  Daemon daemon({"--scale", "0.2", "--book", "5550123=CARRIER 26400 CONNECT 57600"}, 1);
  ASSERT_EQ(1u, daemon.paths.size());
  siro::test::TempDir dir;
  siro::test::Ser2net server(dir.path(), "serialdev," + daemon.paths[0] + ",9600n81,local");
  ASSERT_EQ(0, Open(kPort, kDevice, server.Device(true)));
  EXPECT_EQ(0, ModemInit(kPort));
  EXPECT_EQ(0, ModemSetSRegister(kPort, 7, 33));
  EXPECT_EQ(33, ModemGetSRegister(kPort, 7));
  EXPECT_EQ(0, Dial(kPort, 1, "5550123"));
  EXPECT_EQ(0, ModemConnect(kPort));
  EXPECT_EQ(26400, ModemGetCarrierSpeed(kPort));
  EXPECT_EQ(57600, ModemGetConnectSpeed(kPort));
  // On line, data goes through (to a number of the book, which has no far end) and the modem
  // comes back through the escape and hangs up.
  EXPECT_EQ(-1, PutString(kPort, "data \xFF on line"));
  EXPECT_EQ(0, ModemHangup(kPort));
  EXPECT_EQ(0, ModemSendCommand(kPort, ""));
  EXPECT_EQ(0, UnInitializePort(kPort));
  EXPECT_EQ(0, daemon.Stop(SIGTERM));
}

}  // namespace
