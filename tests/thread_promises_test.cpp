// What siro.h promises about threads, each promise stressed on the real clock, where the
// driver's simulation thread fills and drains the rings meanwhile; run under ThreadSanitizer too.
// (Closing a port while another thread is inside a call on it is the driver's, tested there.)
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "siro_emulator.h"
#include "tests/support/sim_port.h"

namespace siro::test {
namespace {

using Clock = std::chrono::steady_clock;

class ThreadPromisesTest : public LeakCheckedTest {
 protected:
  void SetUp() override {
    LeakCheckedTest::SetUp();
    SiroloClockSetVirtual(0);
    SiroSetTimerResolution(0, 1);
  }
  void TearDown() override {
    for (int32_t port = 0; port < 64; ++port) {
      if (IsPortAvailable(port) == 0) {
        EXPECT_EQ(0, UnInitializePort(port));
      }
    }
    for (int32_t device = 0; device < 64; ++device) SiroloMapDevice(device, nullptr);
    SiroEmulatorReset();
    SiroSetTimerResolution(0, 0);
    SiroloClockSetVirtual(1);
    LeakCheckedTest::TearDown();
  }
};

std::string Bytes(int32_t n, int32_t seed) {
  std::string out(static_cast<size_t>(n), '\0');
  for (int32_t i = 0; i < n; ++i)
    out[static_cast<size_t>(i)] = static_cast<char>('a' + (i * 7 + seed) % 26);
  return out;
}

// Calls on different ports, from different threads, at once: all of them, opening and closing
// included (the memory helpers, the serial numbers of openings and the noted string lists are
// shared by every port).
// The time-outs are far above what a round needs: the threads share the machine with other tests.
TEST_F(ThreadPromisesTest, DifferentPortsOnDifferentThreads) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 15;
  std::atomic<int> failures{0};
  auto work = [&](int32_t port) {
    auto fail = [&](const char* what) {
      ADD_FAILURE() << "port " << port << ": " << what;
      ++failures;
    };
    if (SiroloMapDevice(port, "sim:loopback") != 0) return fail("map");
    for (int round = 0; round < kRounds && failures == 0; ++round) {
      if (InitializePort(port, port, 0, 0, 0, 0, 128, 128, 0) != 0) return fail("open");
      SetTimeout(port, 3000);
      if (SetBaud(port, SIRO_SPEED_115200) != 0) fail("SetBaud");
      if (WaitForDataSetString(port, reinterpret_cast<const unsigned char*>("END"), 3) != 0)
        fail("register");
      if (PutString(port, "hello\r") != -1) fail("PutString");
      char line[16] = {};
      if (GetString(port, sizeof line, line) != 5 || std::string(line) != "hello")
        fail("GetString");
      if (PutString(port, "xxEND") != -1 || WaitForData(port, 3000) != 0) fail("WaitForData");
      const std::string block = Bytes(100, port + round);
      if (PutPacket(port, 100, reinterpret_cast<const unsigned char*>(block.data())) != 100)
        fail("PutPacket");
      std::string back(100, '\0');
      if (GetPacket(port, 100, reinterpret_cast<unsigned char*>(back.data())) != 100 ||
          back != block)
        fail("GetPacket");
      if (WaitFor(port, 3000, "AT\r", "AT\r") != 0) fail("WaitFor");
      if (SendBreak(port, 1) != 0 || DtrOff(port) != 0 || DtrOn(port) != 0) fail("lines");
      if (ModemModifyString(port, SIRO_MODEM_POSITIVE_REPLY, "OK") != 0) fail("profile");
      if (UnInitializePort(port) != 0) fail("close");
    }
  };
  const int64_t blocks = LiveBlocks();
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back(work, 40 + i);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(0, failures.load());
  EXPECT_EQ(blocks, LiveBlocks());
}

// On one port, one thread sends while another receives, the far end in between being a cable to
// a second port whose own two threads do the same.
TEST_F(ThreadPromisesTest, OneThreadSendsWhileAnotherReceives) {
  constexpr int32_t kA = 20, kB = 21;
  constexpr int kLines = 300;
  for (int32_t port : {kA, kB}) {
    ASSERT_EQ(0, SiroloMapDevice(port, "sim:null-modem:5"));
    ASSERT_EQ(0, InitializePort(port, port, 0, 0, 0, 0, 64, 64, 0));
    ASSERT_EQ(0, SetPortCharacteristics(port, 16, 0, 3, 0, SIRO_C4_RTS_CTS | SIRO_C4_HANG_UP));
    ASSERT_EQ(0, SetTimeout(port, 3000));
  }
  std::atomic<int> lines_read[2] = {0, 0};
  auto sender = [](int32_t port) {
    for (int i = 0; i < kLines; ++i) {
      const std::string line = "line " + std::to_string(i) + "\r";
      if (PutString(port, line.c_str()) != -1) return;
    }
  };
  auto receiver = [&](int32_t port, int side) {
    for (int i = 0; i < kLines; ++i) {
      char buffer[32] = {};
      if (GetString(port, sizeof buffer, buffer) <= 0) return;
      if (std::string(buffer) != "line " + std::to_string(i)) {
        ADD_FAILURE() << "port " << port << " read \"" << buffer << "\" for line " << i;
        return;
      }
      ++lines_read[side];
    }
  };
  std::thread threads[] = {std::thread(sender, kA), std::thread(receiver, kA, 0),
                           std::thread(sender, kB), std::thread(receiver, kB, 1)};
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(kLines, lines_read[0].load());
  EXPECT_EQ(kLines, lines_read[1].load());
}

// The queries that only read what the driver keeps current, and the latched-event tests, from
// any thread while another thread moves data through the port and a third plays its far end:
// each latched event is reported once, to one of the testing threads.
TEST_F(ThreadPromisesTest, QueriesAndLatchedTestsFromOtherThreads) {
  constexpr int32_t kPort = 22;
  constexpr int kLatches = 200;
  ASSERT_EQ(0, SiroloMapDevice(kPort, "sim:line"));
  ASSERT_EQ(0, InitializePort(kPort, kPort, 0, 0, 0, 0, 256, 256, 0));
  ASSERT_EQ(0, SiroloSimSetInstant(kPort, 1));
  ASSERT_EQ(0, SetTimeout(kPort, 2000));
  std::atomic<bool> done{false};
  std::atomic<int> reported{0};
  std::atomic<int> bad_values{0};
  auto queries = [&] {
    while (!done) {
      const int32_t size = ReceiveBufferSize(kPort);
      const int32_t waiting = BytesInReceiveBuffer(kPort);
      if (size != 256 || waiting < 0 || waiting > size || SpaceInReceiveBuffer(kPort) < 0 ||
          BytesInTransmitBuffer(kPort) < 0 || SpaceTransmitBuffer(kPort) < 0 ||
          TransmitBufferSize(kPort) != 256 || IsPortAvailable(kPort) != 0 ||
          SiroGetPcb(kPort) == nullptr)
        ++bad_values;
      IsReceiveBufferEmpty(kPort);
      IsTransmitBufferEmpty(kPort);
      IsCarrierDetect(kPort);
      IsCts(kPort);
      IsDsr(kPort);
      reported += IsBreak(kPort);
    }
  };
  // The far end sends what the port sent back to it, latches breaks and toggles CTS.
  std::atomic<bool> moved{false};
  auto far_end = [&] {
    for (int i = 0; !moved; ++i) {
      uint8_t chunk[64];
      int32_t n = SiroloSimTake(kPort, chunk, sizeof chunk, nullptr);
      if (n > 0) SiroloSimSend(kPort, chunk, n, 0);
      if (i < kLatches) SiroloSimLatch(kPort, SIRO_FLAG_BREAK, 0);
      SiroloSimSetModemLines(kPort, (i & 1) ? SIRO_MSR_CTS : 0, SIRO_MSR_CTS, 0);
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  };
  std::thread q1(queries), q2(queries), far(far_end);
  int32_t echoed = 0;
  for (int i = 0; i < 100; ++i) {
    const std::string block = Bytes(40, i);
    std::string back(40, '\0');
    if (PutPacket(kPort, 40, reinterpret_cast<const unsigned char*>(block.data())) != 40) break;
    // The far end echoes it once it runs: poll until it has.
    if (GetPacket(kPort, 40, reinterpret_cast<unsigned char*>(back.data())) != 40) break;
    if (back == block) ++echoed;
  }
  moved = true;
  far.join();
  done = true;
  q1.join();
  q2.join();
  reported += IsBreak(kPort);
  EXPECT_EQ(100, echoed);
  EXPECT_EQ(0, bad_values.load());
  EXPECT_GE(reported.load(), 1);
  EXPECT_LE(reported.load(), kLatches) << "a latched break reported more than once";
}

// The far end's API from other threads while the application thread moves data both ways.
TEST_F(ThreadPromisesTest, TheFarEndApiFromOtherThreads) {
  constexpr int32_t kPort = 23;
  constexpr int32_t kBytes = 20000;
  ASSERT_EQ(0, SiroloMapDevice(kPort, "sim:line"));
  ASSERT_EQ(0, InitializePort(kPort, kPort, 0, 0, 0, 0, 128, 128, 0));
  ASSERT_EQ(0, SiroloSimSetInstant(kPort, 1));
  ASSERT_EQ(0, SetTimeout(kPort, 3000));
  const std::string in = Bytes(kBytes, 3);
  const std::string out = Bytes(kBytes, 4);
  std::string taken;
  std::thread sender([&] {
    // Sent in pieces no larger than the receive buffer's free space, as a flow-controlled far end.
    for (int32_t at = 0; at < kBytes;) {
      int32_t room = SpaceInReceiveBuffer(kPort);
      int32_t n = std::min<int32_t>(std::min(room, 32), kBytes - at);
      if (n <= 0) {
        std::this_thread::yield();
        continue;
      }
      SiroloSimSend(kPort, in.data() + at, n, 0);
      at += n;
    }
  });
  std::thread taker([&] {
    uint8_t chunk[100];
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(20);
    while (static_cast<int32_t>(taken.size()) < kBytes && Clock::now() < deadline) {
      int32_t n = SiroloSimTake(kPort, chunk, sizeof chunk, nullptr);
      if (n > 0)
        taken.append(reinterpret_cast<char*>(chunk), static_cast<size_t>(n));
      else
        std::this_thread::yield();
    }
  });
  std::thread writer([&] {
    EXPECT_EQ(kBytes, PutPacket(kPort, kBytes, reinterpret_cast<const unsigned char*>(out.data())));
  });
  std::string got(static_cast<size_t>(kBytes), '\0');
  EXPECT_EQ(kBytes, GetPacket(kPort, kBytes, reinterpret_cast<unsigned char*>(got.data())));
  sender.join();
  writer.join();
  taker.join();
  EXPECT_TRUE(got == in);
  EXPECT_TRUE(taken == out);
}

// A wait on one thread ends when another thread posts the cancel command to its window.
TEST_F(ThreadPromisesTest, AMessagePostedFromAnotherThreadEndsAWait) {
  constexpr int32_t kPort = 24;
  ASSERT_EQ(0, SiroloMapDevice(kPort, "sim:line"));
  ASSERT_EQ(0, InitializePort(kPort, kPort, 0, 0, 0, 0, 64, 64, 0));
  for (int round = 0; round < 20; ++round) {
    std::atomic<PlatformWindow> window{0};
    std::atomic<int32_t> result{99};
    std::thread waiter([&] {
      window = PlatformCreateWindow(
          [](PlatformWindow, uint32_t, uintptr_t, intptr_t) -> intptr_t { return 0; });
      result = WaitFor(kPort, 60000, "", "never");
      PlatformDestroyWindow(window);
    });
    while (window == 0) std::this_thread::yield();
    const Clock::time_point start = Clock::now();
    ASSERT_EQ(0, PlatformPostMessage(window, PLATFORM_WM_COMMAND, PLATFORM_IDCANCEL, 0));
    waiter.join();
    EXPECT_EQ(-1, result.load());
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  }
}

// OpenComPort on one thread while another holds port 0 waits for the close, and then opens it
// at once: the closing thread must be done with the port's records by then (its profile, slots
// and extension are the new opening's as soon as the driver has closed the port).
TEST_F(ThreadPromisesTest, OpenComPortWaitsForAnotherThreadToClosePortZero) {
  ASSERT_EQ(0, SiroloMapDevice(0, "sim:loopback"));
  for (int round = 0; round < 50; ++round) {
    ASSERT_EQ(0, OpenComPort(1, 64, 64));
    std::atomic<bool> opened{false};
    std::thread opener([&] {
      EXPECT_EQ(0, OpenComPort(1, 32, 32));
      opened = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(opened.load()) << "opened while port 0 was open";
    EXPECT_EQ(0, CloseComPort(0));
    opener.join();
    EXPECT_EQ(32, ReceiveBufferSize(0));
    EXPECT_STREQ("OK", ModemGetString(0, SIRO_MODEM_POSITIVE_REPLY));
    EXPECT_EQ(0, CloseComPort(0));
  }
}

// The functions that take no port, on every thread at once: the checksums (whose kernels are
// chosen once, at first use) and timers without a port on each thread's own records.
TEST_F(ThreadPromisesTest, FunctionsWithoutAPortOnEveryThread) {
  const std::string message = Bytes(4096, 9);
  const uint16_t crc16 = SiroCrc16(static_cast<int32_t>(message.size()), message.data());
  const uint32_t crc32 = SiroCrc32(static_cast<int32_t>(message.size()), message.data());
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 200; ++k) {
        const int32_t n = 1 + (k * 37 + i) % 4096;
        if (SiroCrc16(static_cast<int32_t>(message.size()), message.data()) != crc16 ||
            SiroCrc32(static_cast<int32_t>(message.size()), message.data()) != crc32 ||
            SiroReturnStringAddress(message.data()) != message.data())
          ++wrong;
        SiroCrc16(n, message.data());
        SiroCrc32(n, message.data());
        if (k % 20 == 0) {
          TimerRecord timer;
          if (SiroSetTime(SIRO_NO_PORT, 2, &timer) != 0) ++wrong;
          while (SiroCheckTime(&timer) != 0) {
          }
          SiroDelay(SIRO_NO_PORT, 1);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(0, wrong.load());
}

// The emulator's phone book and time scale, changed from another thread while ports on emulated
// modems dial.
TEST_F(ThreadPromisesTest, ThePhoneBookChangesUnderDiallingPorts) {
  SiroEmulatorSetTimeScale(0.001);
  std::atomic<bool> done{false};
  std::thread book([&] {
    const char* outcomes[] = {"CONNECT 9600", "BUSY", "NO CARRIER", "NO DIALTONE", nullptr};
    for (int i = 0; !done; ++i) {
      SiroEmulatorSetNumber("5551234", outcomes[i % 5]);
      SiroEmulatorSetTimeScale(i % 2 ? 0.001 : 0.002);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  auto dialler = [](int32_t port) {
    ASSERT_EQ(0, SiroloMapDevice(port, "sim:modem"));
    ASSERT_EQ(0, InitializePort(port, port, 0, 0, 0, 0, 256, 256, 0));
    ASSERT_EQ(0, ModemModifyValue(port, SIRO_MODEM_LINE_DROP_DELAY, 5));  // ticks of 1 ms
    for (int round = 0; round < 3; ++round) {
      EXPECT_EQ(0, ModemInit(port));
      if (Dial(port, SIRO_DIAL_TONE, "5551234") != 0) continue;
      const int32_t r = ModemConnect(port);
      EXPECT_TRUE(r == 0 || r == -1 || r == -3 || r == -4 || r == -5) << r;
      ModemHangup(port);
    }
    EXPECT_EQ(0, UnInitializePort(port));
  };
  std::thread a(dialler, 25), b(dialler, 26);
  a.join();
  b.join();
  done = true;
  book.join();
}

}  // namespace
}  // namespace siro::test
