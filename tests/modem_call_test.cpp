// The modem layer end to end: two ports on emulated modems call each other on the virtual clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "siro_emulator.h"
#include "tests/support/sim_port.h"

namespace siro::test {
namespace {

// Runs complete calls between two ports on emulated modems in one thread. The fixture opens both
// ports; `Call` brings them to a connected state and `Carry` moves a block of data one way and
// compares it. Tests that are about ringing dial by hand instead, and the parameterised suite
// replaces the answering side with a scripted outcome for a number. The emulator is reset before
// and after each test, so numbers and calls do not carry over.
constexpr int32_t kCaller = 11;
constexpr int32_t kAnswerer = 12;

class ModemCallTest : public LeakCheckedTest {
 protected:
  void SetUp() override {
    LeakCheckedTest::SetUp();
    SiroEmulatorReset();
    ASSERT_EQ(0, SiroloMapDevice(kCaller, "sim:modem:5551001"));
    ASSERT_EQ(0, SiroloMapDevice(kAnswerer, "sim:modem:5551002"));
    // The port number doubles as the device number, which is why the mappings above use the same
    // constants.
    for (int32_t port : {kCaller, kAnswerer})
      ASSERT_EQ(0, InitializePort(port, port, 0, 0, 0, 0, 4096, 4096, 0));
  }
  void TearDown() override {
    for (int32_t port : {kCaller, kAnswerer}) {
      // A test may end early or close a port itself, so just the ports still open are closed; a
      // result of 0 means open here.
      if (IsPortAvailable(port) == 0) {
        EXPECT_EQ(0, UnInitializePort(port));
      }
      SiroloMapDevice(port, nullptr);
    }
    SiroEmulatorReset();
    // The base class goes last, after the ports are closed and the emulator is reset.
    LeakCheckedTest::TearDown();
  }

  // Both modems set up, the answerer to answer after two rings, and the call made.
  void Call() {
    // The answerer must be in answer mode before the number is dialled. A failed `ASSERT` in this
    // helper returns from the helper alone, and the test body goes on.
    ASSERT_EQ(0, ModemInit(kCaller));
    ASSERT_EQ(0, ModemAnswerMode(kAnswerer, 2));
    ASSERT_EQ(0, Dial(kCaller, 1, "5551002"));
    ASSERT_EQ(0, ModemConnect(kCaller));
    ASSERT_EQ(0, ModemConnect(kAnswerer));  // its replies have been waiting in its buffer
  }

  // Sends n bytes from one port and reads them at the other.
  void Carry(int32_t from, int32_t to, int n) {
    std::vector<unsigned char> out(static_cast<size_t>(n)), in(out.size());
    // The bytes step by 7 modulo 256, so index 37 gives 259 - 256 = 3. The pattern repeats only
    // after 256 bytes, which makes lost or swapped bytes visible.
    for (int i = 0; i < n; ++i) out[static_cast<size_t>(i)] = static_cast<unsigned char>(i * 7);
    ASSERT_EQ(0, SetTimeout(from, 200));
    ASSERT_EQ(0, SetTimeout(to, 200));
    ASSERT_EQ(n, PutPacket(from, n, out.data()));
    ASSERT_EQ(n, GetPacket(to, n, in.data()));
    EXPECT_EQ(in, out);
  }
};

TEST_F(ModemCallTest, DialConnectCarryDataAndHangUp) {
  Call();
  EXPECT_EQ(9600, ModemGetConnectSpeed(kCaller));
  EXPECT_EQ(9600, ModemGetConnectSpeed(kAnswerer));
  EXPECT_EQ(1, IsCarrierDetect(kCaller));
  EXPECT_EQ(1, IsCarrierDetect(kAnswerer));

  // Both blocks are smaller than the 4096-byte buffers, so one thread can send a whole block
  // before it starts to read.
  Carry(kCaller, kAnswerer, 3000);
  Carry(kAnswerer, kCaller, 1500);

  EXPECT_EQ(0, ModemHangup(kCaller));
  EXPECT_EQ(0, IsCarrierDetect(kCaller));
  // The side that did not hang up learns of it from the text in its own stream.
  EXPECT_EQ(0, WaitFor(kAnswerer, 100, "", "NO CARRIER"));
  EXPECT_EQ(0, IsCarrierDetect(kAnswerer));
  EXPECT_EQ(0, ModemHangup(kAnswerer));
}

TEST_F(ModemCallTest, EscapeToCommandModeAndBackOnLine) {
  Call();
  // 36 ticks of 55 ms are 1.98 seconds.
  ASSERT_EQ(0, SiroDelay(kCaller, 36)) << "the escape's guard time: two seconds of silence";
  ASSERT_EQ(0, ModemCommandState(kCaller));
  EXPECT_EQ(1, IsCarrierDetect(kCaller)) << "the call holds while the modem takes commands";
  // Writing a register and reading it back proves that the modem takes commands while the call is
  // held.
  EXPECT_EQ(0, ModemSetSRegister(kCaller, 12, 40));
  EXPECT_EQ(40, ModemGetSRegister(kCaller, 12));
  ASSERT_EQ(0, ModemOnline(kCaller));
  ASSERT_EQ(0, ModemConnect(kCaller));
  // The escape characters went to the far side as data, as they do on real modems.
  EXPECT_EQ(0, WaitFor(kAnswerer, 10, "", "+++"));
  // The wait above has already consumed the escape characters; otherwise they would be read as the
  // first bytes of this block.
  Carry(kCaller, kAnswerer, 500);
  Carry(kAnswerer, kCaller, 500);
}

TEST_F(ModemCallTest, TheApplicationCountsRingsAndAnswers) {
  ASSERT_EQ(0, ModemInit(kCaller));
  // Plain initialisation instead of answer mode, so that the answer comes from `ModemWaitForCall`
  // and not from the modem's own ring count.
  ASSERT_EQ(0, ModemInit(kAnswerer));
  // Returns before the call is answered, which leaves this thread free to serve the other port.
  ASSERT_EQ(0, Dial(kCaller, 1, "5551002"));
  // The answering side waits for the call itself: two rings, then its answer command.
  ASSERT_EQ(0, ModemWaitForCall(kAnswerer, 2, 1, nullptr));
  ASSERT_EQ(0, ModemConnect(kCaller));
  Carry(kCaller, kAnswerer, 200);
}

TEST_F(ModemCallTest, RingsAreSeenThroughTheLatchedBitAndTheStream) {
  ASSERT_EQ(0, ModemInit(kCaller));
  ASSERT_EQ(0, ModemInit(kAnswerer));
  ASSERT_EQ(0, Dial(kCaller, 1, "5551002"));
  ASSERT_EQ(0, ModemWaitForRing(kAnswerer, 1, 400));
  EXPECT_EQ(1, IsRing(kAnswerer)) << "the ring indicator latched the ring bit";
  // Peeking leaves the text in the buffer, where the next `IsRing` can still find it.
  ASSERT_EQ(0, WaitForPeek(kAnswerer, 400, "", "RING"));
  EXPECT_EQ(1, IsRing(kAnswerer)) << "the next RING, taken from the stream";
  EXPECT_EQ(0, ModemForceAnswer(kAnswerer));
  EXPECT_EQ(0, ModemConnect(kCaller));
  EXPECT_EQ(1, IsCarrierDetect(kAnswerer));
}

TEST_F(ModemCallTest, TheRemoteSideHangingUpByDtrEndsTheCall) {
  Call();
  ASSERT_EQ(0, DtrOff(kAnswerer));
  EXPECT_EQ(0, WaitFor(kCaller, 100, "", "NO CARRIER"));
  EXPECT_EQ(0, IsCarrierDetect(kCaller));
  ASSERT_EQ(0, DtrOn(kAnswerer));
  // An empty command succeeds, so the modem is answering commands again after DTR came back.
  EXPECT_EQ(0, ModemSendCommand(kAnswerer, ""));
}

// `outcome` is the script given to the emulator, `result` what `ModemConnect` must return, and the
// last two are the speeds reported afterwards.
struct BookCase {
  const char* name;
  const char* outcome;
  int32_t result;
  int32_t carrier, connect;
};

class PhoneBookCallTest : public ModemCallTest, public testing::WithParamInterface<BookCase> {};

TEST_P(PhoneBookCallTest, ConnectReportsWhatTheNumberDoes) {
  const BookCase& c = GetParam();
  // Registered without the hyphen that is dialled below, so the match must disregard it.
  ASSERT_EQ(0, SiroEmulatorSetNumber("5559999", c.outcome));
  ASSERT_EQ(0, ModemInit(kCaller));
  ASSERT_EQ(0, ModemSetSRegister(kCaller, 7, 20));  // give up on the carrier within the time-out
  ASSERT_EQ(0, Dial(kCaller, 1, "555-9999"));
  EXPECT_EQ(c.result, ModemConnect(kCaller));
  EXPECT_EQ(c.carrier, ModemGetCarrierSpeed(kCaller));
  EXPECT_EQ(c.connect, ModemGetConnectSpeed(kCaller));
}

// A lone connect speed also counts as the carrier speed, as 2400 does. With a separate carrier
// report the two differ, and without a number, or when the call fails, both stay at 9600. The
// lambda names each test after its case.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, PhoneBookCallTest,
    testing::Values(BookCase{"connect", "CONNECT 2400", 0, 2400, 2400},
                    BookCase{"carrier_first", "CARRIER 26400 CONNECT 57600", 0, 26400, 57600},
                    BookCase{"no_speed", "CONNECT", 0, 9600, 9600},
                    BookCase{"busy", "BUSY", -4, 9600, 9600},
                    BookCase{"no_dialtone", "NO DIALTONE", -3, 9600, 9600},
                    BookCase{"no_carrier", "NO CARRIER", -5, 9600, 9600}),
    [](const testing::TestParamInfo<BookCase>& param) { return param.param.name; });

}  // namespace
}  // namespace siro::test
