// The modem layer against a scripted far end on the virtual clock: what goes out, what comes
// back, and at which tick each function gives up.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/far_end.h"
#include "tests/support/sim_port.h"

namespace siro::test {
namespace {

// Ticks of the profile's delays at 55 ms.
constexpr int64_t kReplyTicks = 36;
constexpr int64_t kConnectTicks = 540;
constexpr int64_t kLineDropTicks = 18;

class ModemTest : public SimPortTest {
 protected:
  void SetUp() override {
    SimPortTest::SetUp();
    Open("sim:line", 256, 256);
    ASSERT_EQ(0, SiroloSimSetInstant(kPort, 1));
    modem_ = std::make_unique<ScriptedFarEnd>(kPort);
  }
  void TearDown() override {
    modem_.reset();
    SimPortTest::TearDown();
  }
  // Starts over with a far end that has no rules and has received nothing.
  void Fresh() {
    modem_.reset();
    modem_ = std::make_unique<ScriptedFarEnd>(kPort);
  }
  // A modem that echoes command and answers OK, as most do.
  void AnswersOk(const std::string& command) { modem_->On(command, command + "\r\nOK\r\n"); }
  std::string Waiting() {
    std::string bytes(static_cast<size_t>(BytesInReceiveBuffer(kPort)), '\0');
    LowPeekBlock(kPort, static_cast<int32_t>(bytes.size()), reinterpret_cast<uint8_t*>(bytes.data()));
    return bytes;
  }
  int DtrDrops() const {
    int drops = 0;
    for (int32_t lines : modem_->line_changes()) drops += (lines & SIROLO_LINE_DTR) == 0;
    return drops;
  }

  std::unique_ptr<ScriptedFarEnd> modem_;
};

// ---- Command engine ------------------------------------------------------------------------

TEST_F(ModemTest, SendCommandIsConfirmedByOk) {
  AnswersOk("ATZ\r");
  EXPECT_EQ(0, ModemSendCommand(kPort, "Z"));
  EXPECT_EQ(modem_->received(), "ATZ\r");
  EXPECT_EQ(SiroloClockNow(), 50'000);  // the OK arrives 50 ms after the CR
}

TEST_F(ModemTest, SendCommandTriesThreeTimesThenGivesUp) {
  struct Case {
    const char* name;
    std::string reply;
  };
  for (const Case& c : {Case{"silent", ""}, Case{"error", "ATZ\r\r\nERROR\r\n"}}) {
    SCOPED_TRACE(c.name);
    Fresh();
    if (!c.reply.empty()) modem_->On("ATZ\r", c.reply);
    int64_t start = NowTicks();
    EXPECT_EQ(-1, ModemSendCommand(kPort, "Z"));
    EXPECT_EQ(modem_->received(), "ATZ\rATZ\rATZ\r");
    EXPECT_EQ(NowTicks() - start, 3 * kReplyTicks);  // only OK ends a try early
  }
}

// A try whose command could not be queued has failed, and its end is not sent, which would have
// the modem confirm the bare prefix; the next try sends the whole command.
TEST_F(ModemTest, ACommandThatWasNotQueuedIsNoSuccess) {
  AnswersOk("AT\r");
  AnswersOk("ATZ\r");
  ASSERT_EQ(0, SiroloFailLater(kPort, SIROLO_OP_PUT_BLOCK, 1, 1, 555));  // the first "Z"
  EXPECT_EQ(0, ModemSendCommand(kPort, "Z"));
  EXPECT_EQ(modem_->received(), "ATATZ\r");
}

TEST_F(ModemTest, AttentionOnAModemThatAnswersDropsDtrOnceAndSendsNoEscape) {
  AnswersOk("AT\r");
  EXPECT_EQ(0, ModemAttention(kPort));
  EXPECT_EQ(modem_->received(), "AT\r");
  EXPECT_EQ(DtrDrops(), 1);
  EXPECT_EQ(NowTicks(), 2 * kLineDropTicks);
  EXPECT_EQ(SiroloSimGetControlLines(kPort) & SIROLO_LINE_DTR, SIROLO_LINE_DTR);
}

TEST_F(ModemTest, AttentionEscapesWhenTheBareCommandGoesUnanswered) {
  modem_->On("+++", "\r\nOK\r\n", 1'000'000);
  ASSERT_EQ(0, SetPaceTime(kPort, 0));
  EXPECT_EQ(0, ModemAttention(kPort));
  EXPECT_EQ(modem_->received(), "AT\rAT\rAT\r+++");
  EXPECT_EQ(GetPaceTime(kPort), 0);
}

TEST_F(ModemTest, AttentionGivesUpAfterThreeFullAttempts) {
  EXPECT_EQ(-1, ModemAttention(kPort));
  EXPECT_EQ(DtrDrops(), 3);
  EXPECT_EQ(modem_->Count("+++"), 3);
  EXPECT_EQ(modem_->Count("ATV1Q0\r"), 9);
}

TEST_F(ModemTest, CommandStateEscapesWithoutDroppingDtr) {
  AnswersOk("ATV1Q0\r");
  EXPECT_EQ(0, ModemCommandState(kPort));
  EXPECT_EQ(modem_->received(), "+++ATV1Q0\r");
  EXPECT_EQ(DtrDrops(), 0);
}

TEST_F(ModemTest, GetNumber) {
  char number[12];
  Send("28800");
  EXPECT_EQ(0, GetNumber(kPort, 3, number));
  EXPECT_STREQ(number, "28");
  EXPECT_EQ(Waiting(), "00");
  ASSERT_EQ(0, FlushReceiveBuffer(kPort));

  Send("CONNECT 9600\r\n");
  EXPECT_EQ(0, GetNumber(kPort, sizeof number, number));
  EXPECT_STREQ(number, "9600");
  EXPECT_EQ(Waiting(), "\n");

  Send("x7");
  EXPECT_EQ(0, GetNumber(kPort, 1, number));  // a digit arrived, none fits
  EXPECT_STREQ(number, "");

  ASSERT_EQ(0, SetTimeout(kPort, 3));
  int64_t start = NowTicks();
  EXPECT_EQ(-1, GetNumber(kPort, sizeof number, number));
  EXPECT_EQ(NowTicks() - start, kReplyTicks);
  EXPECT_EQ(GetTimeout(kPort), 3);
}

// ---- Dialling and connection ---------------------------------------------------------------

TEST_F(ModemTest, DialSendsTheNumberAtTheCommandPace) {
  for (int32_t tone : {1, 0}) {
    Fresh();
    AnswersOk("AT\r");
    EXPECT_EQ(0, Dial(kPort, tone, "5551234"));
    EXPECT_EQ(modem_->received(), tone ? "AT\rATDT5551234\r" : "AT\rATDP5551234\r");
    EXPECT_EQ(GetPaceTime(kPort), 0);
  }
  // Attention's exchange, then twice the command pace, then one pace after each of 12 bytes.
  Fresh();
  modem_->On("AT\r", "AT\r\r\nOK\r\n", 1000);
  int64_t start = SiroloClockNow();
  EXPECT_EQ(0, Dial(kPort, 1, "5551234"));
  EXPECT_EQ(SiroloClockNow() - start, TicksToUs(2 * kLineDropTicks + 2 + 12) + 1000);
}

TEST_F(ModemTest, DialFailsWhenTheModemDoesNotAnswer) {
  EXPECT_EQ(-1, Dial(kPort, 1, "5551234"));
  EXPECT_EQ(modem_->Count("ATDT"), 0);
  EXPECT_EQ(-1, Dial(kPort, 1, nullptr));
}

// The reply sequences of real modems. Every byte after the connect line is the connection's own
// and stays in the receive buffer: each row runs without such data and with it.
struct ConnectCase {
  const char* name;
  std::string replies;
  int32_t result;
  int32_t carrier;
  int32_t connect;
  std::string left = "";  // what of the replies themselves is not taken
};

struct ConnectRow {
  ConnectCase reply;
  const char* data_name;
  std::string data;
};

class ModemConnectTest : public ModemTest, public testing::WithParamInterface<ConnectRow> {};

TEST_P(ModemConnectTest, Replies) {
  const ConnectRow& row = GetParam();
  const ConnectCase& c = row.reply;
  Send(c.replies + row.data, 1'000'000);
  EXPECT_EQ(c.result, ModemConnect(kPort));
  EXPECT_EQ(c.carrier, ModemGetCarrierSpeed(kPort));
  EXPECT_EQ(c.connect, ModemGetConnectSpeed(kPort));
  EXPECT_EQ(Waiting(), c.left + row.data);
  EXPECT_EQ(modem_->received(), "");
}

const ConnectCase kConnectCases[] = {
    {"connect", "\r\nCONNECT\r\n", 0, 9600, 9600},
    {"connect_2400", "\r\nCONNECT 2400\r\n", 0, 2400, 2400},
    {"connect_with_protocol", "\r\nCONNECT 33600/ARQ/V42BIS\r\n", 0, 33600, 33600},
    {"carrier_protocol_connect",
     "\r\nCARRIER 28800\r\n\r\nPROTOCOL: LAP-M\r\n\r\nCONNECT 115200\r\n", 0, 28800, 115200},
    {"carrier_then_connect", "\r\nCARRIER 26400\r\n\r\nCONNECT 57600\r\n", 0, 26400, 57600},
    {"carrier_then_connect_without_speed", "\r\nCARRIER 26400\r\n\r\nCONNECT\r\n", 0, 26400, 26400},
    {"busy", "\r\nBUSY\r\n", -4, 9600, 9600, "\r\n"},
    {"no_dialtone", "\r\nNO DIALTONE\r\n", -3, 9600, 9600, "\r\n"},
    {"no_carrier", "\r\nNO CARRIER\r\n", -5, 9600, 9600, "\r\n"},
    {"carrier_then_no_carrier", "\r\nCARRIER 2400\r\n\r\nNO CARRIER\r\n", -5, 2400, 2400, "\r\n"},
    // The far end never picked up, and a dial string the modem refused: no call, said at once.
    {"no_answer", "\r\nNO ANSWER\r\n", -5, 9600, 9600, "\r\n"},
    {"error", "\r\nERROR\r\n", -5, 9600, 9600, "\r\n"},
    {"carrier_then_error", "\r\nCARRIER 2400\r\n\r\nERROR\r\n", -5, 2400, 2400, "\r\n"},
    {"line_ended_by_cr_alone", "\r\nCONNECT 4800\r", 0, 4800, 4800},
    {"rings_are_not_replies", "\r\nRING\r\n\r\nCONNECT 33600\r\n", 0, 33600, 33600},
    // A number that does not fit in 31 bits is no speed.
    {"speed_of_32_bits", "\r\nCONNECT 4294967295\r\n", 0, 9600, 9600},
    {"speed_just_too_large", "\r\nCONNECT 2147483648\r\n", 0, 9600, 9600},
    {"speed_of_eleven_digits", "\r\nCONNECT 99999999999\r\n", 0, 9600, 9600},
    {"largest_speed", "\r\nCONNECT 2147483647\r\n", 0, INT32_MAX, INT32_MAX},
};

// What a far end sends first on a connection: a prompt, a banner with a number in it, or the
// modem's own report that the call dropped again at once.
const std::pair<const char*, std::string> kFirstData[] = {
    {"no_data", ""},
    {"login", "login: "},
    {"banner", "Node 2 ready\r\n"},
    {"dropped", "\r\nNO CARRIER\r\n"},
};

std::vector<ConnectRow> ConnectRows() {
  std::vector<ConnectRow> rows;
  for (const ConnectCase& c : kConnectCases) {
    for (const auto& [name, data] : kFirstData) rows.push_back({c, name, data});
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Cases, ModemConnectTest, testing::ValuesIn(ConnectRows()),
                         [](const testing::TestParamInfo<ConnectRow>& param) {
                           return std::string(param.param.reply.name) + "_" + param.param.data_name;
                         });

// The connect line ends the call at once: the connection's data is the application's to wait for.
TEST_F(ModemTest, ConnectReturnsAtTheEndOfTheConnectLine) {
  Send("\r\nCONNECT 2400\r\n", 1'000'000);
  Send("login: ", 1'500'000);
  EXPECT_EQ(0, ModemConnect(kPort));
  EXPECT_EQ(SiroloClockNow(), 1'000'000);
  SiroDelay(kPort, 10);
  EXPECT_EQ(Waiting(), "login: ");
  ASSERT_EQ(0, FlushReceiveBuffer(kPort));
  // A line that is cut short ends with the reply time-out, and what the line held counts.
  Send("\r\nCONNECT 9600", 0);
  int64_t start = NowTicks();
  EXPECT_EQ(0, ModemConnect(kPort));
  EXPECT_EQ(NowTicks() - start, kReplyTicks);
  EXPECT_EQ(9600, ModemGetConnectSpeed(kPort));
}

// After a carrier report the connect report is awaited for the reply time-out; without one the
// line is up at the carrier's speed.
TEST_F(ModemTest, CarrierWithoutAConnectReport) {
  Send("\r\nCARRIER 26400\r\n", 1'000'000);
  EXPECT_EQ(0, ModemConnect(kPort));
  EXPECT_EQ(SiroloClockNow(), 1'000'000 + TicksToUs(kReplyTicks));
  EXPECT_EQ(26400, ModemGetCarrierSpeed(kPort));
  EXPECT_EQ(26400, ModemGetConnectSpeed(kPort));
}

// Every refusal ends the wait at the tick it arrives, not at the connect time-out.
TEST_F(ModemTest, ConnectEndsAtARefusal) {
  for (const char* refusal : {"BUSY", "NO DIALTONE", "NO CARRIER", "NO ANSWER", "ERROR"}) {
    SCOPED_TRACE(refusal);
    ASSERT_EQ(0, FlushReceiveBuffer(kPort));
    const int64_t start = SiroloClockNow();
    Send(std::string("\r\n") + refusal + "\r\n", 2'600'000);
    EXPECT_GT(0, ModemConnect(kPort));
    EXPECT_EQ(SiroloClockNow() - start, 2'600'000);
  }
}

// An application that emptied the error reply (the layer did not read it before) keeps a
// ModemConnect that waits for the others.
TEST_F(ModemTest, ConnectWithoutAnErrorReply) {
  ASSERT_EQ(0, ModemModifyString(kPort, SIRO_MODEM_ERROR_REPLY, ""));
  Send("\r\nCONNECT 2400\r\n", 1'000'000);
  EXPECT_EQ(0, ModemConnect(kPort));
  EXPECT_EQ(2400, ModemGetConnectSpeed(kPort));
}

TEST_F(ModemTest, ConnectTimesOutAfterTheConnectTimeout) {
  EXPECT_EQ(-1, ModemConnect(kPort));
  EXPECT_EQ(NowTicks(), kConnectTicks);
  EXPECT_EQ(9600, ModemGetConnectSpeed(kPort));
}

TEST_F(ModemTest, ConnectStartsFromTheConfiguredSpeed) {
  ASSERT_EQ(0, SetBaud(kPort, 13));
  Send("\r\nCONNECT\r\n");
  EXPECT_EQ(0, ModemConnect(kPort));
  EXPECT_EQ(28800, ModemGetCarrierSpeed(kPort));
  ASSERT_EQ(0, SetBaud(kPort, 16));  // a driver speed beyond the library's table entry
  Send("\r\nCONNECT\r\n");
  EXPECT_EQ(0, ModemConnect(kPort));
  EXPECT_EQ(115200, ModemGetConnectSpeed(kPort));
}

TEST_F(ModemTest, OneCommandFunctions) {
  struct Case {
    const char* name;
    int32_t (*call)();
    std::string sent;
    int drops;
  };
  const Case cases[] = {
      {"hangup", [] { return ModemHangup(kPort); }, "AT\rATH\r", 1},
      {"init", [] { return ModemInit(kPort); }, "AT\rATV1Q0\r", 1},
      {"off_hook", [] { return ModemOffHook(kPort); }, "ATH1\r", 0},
      {"speaker_on", [] { return ModemSpeaker(kPort, 1); }, "ATM1\r", 0},
      {"speaker_off", [] { return ModemSpeaker(kPort, 0); }, "ATM0\r", 0},
      {"volume_low", [] { return ModemVolume(kPort, 0); }, "ATL1\r", 0},
      {"volume_medium", [] { return ModemVolume(kPort, 1); }, "ATL2\r", 0},
      {"volume_high", [] { return ModemVolume(kPort, 2); }, "ATL3\r", 0},
      {"set_register", [] { return ModemSetSRegister(kPort, 7, 60); }, "ATS7=60\r", 0},
      {"answer_mode", [] { return ModemAnswerMode(kPort, 3); }, "AT\rATS0=3\r", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    for (const char* command :
         {"AT\r", "ATH\r", "ATV1Q0\r", "ATH1\r", "ATM1\r", "ATM0\r", "ATL1\r", "ATL2\r", "ATL3\r",
          "ATS7=60\r", "ATS0=3\r"})
      AnswersOk(command);
    ASSERT_EQ(0, SetPaceTime(kPort, 0));
    EXPECT_EQ(0, c.call());
    EXPECT_EQ(modem_->received(), c.sent);
    EXPECT_EQ(DtrDrops(), c.drops);
  }
}

TEST_F(ModemTest, ChoicesOutOfRangeSendNothing) {
  EXPECT_EQ(-1, ModemSpeaker(kPort, 2));
  EXPECT_EQ(-1, ModemSpeaker(kPort, -1));
  EXPECT_EQ(-1, ModemVolume(kPort, 3));
  EXPECT_EQ(modem_->received(), "");
}

TEST_F(ModemTest, OnlineSendsWithoutWaiting) {
  ASSERT_EQ(0, SetPaceTime(kPort, 4));
  EXPECT_EQ(0, ModemOnline(kPort));
  EXPECT_EQ(modem_->received(), "ATO\r");
  EXPECT_EQ(NowTicks(), 4);  // four bytes at the command pace of one tick
  EXPECT_EQ(GetPaceTime(kPort), 4);
}

TEST_F(ModemTest, SettingsAreRestoredOnEveryWayOut) {
  ASSERT_EQ(0, SetPaceTime(kPort, 3));
  ASSERT_EQ(0, SetTimeout(kPort, 7));
  char number[8];
  ModemSendCommand(kPort, "Z");
  ModemAttention(kPort);
  ModemCommandState(kPort);
  GetNumber(kPort, sizeof number, number);
  ModemGetSRegister(kPort, 1);
  EXPECT_EQ(GetPaceTime(kPort), 3);
  EXPECT_EQ(GetTimeout(kPort), 7);
}

// ---- S-registers ---------------------------------------------------------------------------

TEST_F(ModemTest, GetSRegisterReadsTheSecondNumberOfTheEchoedReply) {
  modem_->On("ATS0?\r", "ATS0?\r\r\n002\r\n\r\nOK\r\n");
  EXPECT_EQ(2, ModemGetSRegister(kPort, 0));
  modem_->On("ATS12?\r", "ATS12?\r\r\n12345\r\n\r\nOK\r\n");
  EXPECT_EQ(1234, ModemGetSRegister(kPort, 12));  // at most four digits of each number
}

TEST_F(ModemTest, GetSRegisterOnASilentModemMakesThreeTries) {
  EXPECT_EQ(-1, ModemGetSRegister(kPort, 7));
  EXPECT_EQ(modem_->received(), "ATS7?\rATS7?\rATS7?\r");
  EXPECT_EQ(NowTicks(), 3 * (6 + kReplyTicks));  // six bytes at the command pace, then the wait
  EXPECT_EQ(-1, ModemGetSRegister(kPort, -1));
}

// ---- Answering -----------------------------------------------------------------------------

int g_polls = 0;
int32_t SIRO_CDECL PollSeven(int32_t) { return ++g_polls == 1 ? 7 : 0; }
int32_t SIRO_CDECL PollUntilTick200(int32_t) { return NowTicks() > 200 ? 9 : 0; }

TEST_F(ModemTest, WaitForCallRefusesOtherModes) {
  EXPECT_EQ(-1, ModemWaitForCall(kPort, 1, 2, nullptr));
  EXPECT_EQ(-1, ModemWaitForCall(kPort, 1, -1, nullptr));
  EXPECT_EQ(modem_->received(), "");
}

TEST_F(ModemTest, PollFunctionEndsTheWait) {
  g_polls = 0;
  EXPECT_EQ(7, ModemWaitForCall(kPort, 1, 1, &PollSeven));
  EXPECT_EQ(g_polls, 1);
  EXPECT_EQ(modem_->received(), "");
}

TEST_F(ModemTest, TooFewRingsSendNoAnswer) {
  Send("\r\nRING\r\n", TicksToUs(1));
  EXPECT_EQ(9, ModemWaitForCall(kPort, 2, 1, &PollUntilTick200));
  EXPECT_EQ(modem_->received(), "");
  EXPECT_GE(NowTicks(), 1 + 180);  // the second ring was awaited for the ring time-out
}

TEST_F(ModemTest, EnoughRingsAreAnswered) {
  Send("\r\nRING\r\n", TicksToUs(1));
  Send("\r\nRING\r\n", TicksToUs(60));
  modem_->On("ATA\r", "ATA\r\r\nCONNECT 9600\r\n", 2'000'000);
  EXPECT_EQ(0, ModemWaitForCall(kPort, 2, 1, nullptr));
  EXPECT_EQ(modem_->received(), "ATA\r");
  EXPECT_EQ(9600, ModemGetConnectSpeed(kPort));
}

TEST_F(ModemTest, AutoAnswerLetsTheModemAnswer) {
  modem_->On("AT\r", "AT\r\r\nOK\r\n");
  AnswersOk("ATS0=2\r");
  Send("\r\nRING\r\n\r\nRING\r\n\r\nCONNECT 4800\r\n", TicksToUs(100));
  EXPECT_EQ(0, ModemWaitForCall(kPort, 2, 0, nullptr));
  EXPECT_EQ(modem_->received(), "AT\rATS0=2\r");
  EXPECT_EQ(4800, ModemGetConnectSpeed(kPort));
}

TEST_F(ModemTest, ForceAnswer) {
  modem_->On("ATA\r", "ATA\r\r\nNO CARRIER\r\n");
  EXPECT_EQ(-5, ModemForceAnswer(kPort));
  EXPECT_EQ(modem_->received(), "ATA\r");
}

TEST_F(ModemTest, WaitForRing) {
  EXPECT_EQ(0, ModemWaitForRing(kPort, 0, 5));
  Send("\r\nRING\r\n\r\nRING\r\n", TicksToUs(1));
  EXPECT_EQ(0, ModemWaitForRing(kPort, 2, 5));
  EXPECT_EQ(-1, ModemWaitForRing(kPort, 1, 5));
  EXPECT_EQ(NowTicks(), 1 + 5);
}

TEST_F(ModemTest, IsRingFromTheLatchedBitOrTheStream) {
  ASSERT_EQ(0, SiroloSimRing(kPort, 0));
  EXPECT_EQ(1, IsRing(kPort));
  EXPECT_EQ(SiroGetPcb(kPort)->extension->flags & SIRO_FLAG_RING, 0u);
  EXPECT_EQ(0, IsRing(kPort));
  Send("xx\r\nRING\r\nyy");
  EXPECT_EQ(1, IsRing(kPort));
  EXPECT_EQ(Waiting(), "\r\nyy");
  EXPECT_EQ(0, IsRing(kPort));
  EXPECT_EQ(Waiting(), "\r\nyy");
}

TEST_F(ModemTest, PortNotOpen) {
  const int32_t closed = kPort + 1;
  char number[8];
  EXPECT_EQ(-1, ModemSendCommand(closed, "Z"));
  EXPECT_EQ(-1, ModemAttention(closed));
  EXPECT_EQ(-1, ModemCommandState(closed));
  EXPECT_EQ(-1, GetNumber(closed, sizeof number, number));
  EXPECT_EQ(-1, Dial(closed, 1, "1"));
  EXPECT_EQ(-1, ModemConnect(closed));
  EXPECT_EQ(-1, ModemGetCarrierSpeed(closed));
  EXPECT_EQ(-1, ModemGetConnectSpeed(closed));
  EXPECT_EQ(-1, ModemHangup(closed));
  EXPECT_EQ(-1, ModemInit(closed));
  EXPECT_EQ(-1, ModemOnline(closed));
  EXPECT_EQ(-1, ModemOffHook(closed));
  EXPECT_EQ(-1, ModemAnswerMode(closed, 1));
  EXPECT_EQ(-1, ModemWaitForCall(closed, 1, 0, nullptr));
  EXPECT_EQ(-1, ModemForceAnswer(closed));
  EXPECT_EQ(-1, ModemWaitForRing(closed, 1, 1));
  EXPECT_EQ(0, IsRing(closed));
  EXPECT_EQ(-1, ModemGetSRegister(closed, 0));
  EXPECT_EQ(-1, ModemSetSRegister(closed, 0, 1));
  EXPECT_EQ(-1, ModemSpeaker(closed, 1));
  EXPECT_EQ(-1, ModemVolume(closed, 1));
  EXPECT_EQ(-1, ModemSendCommand(kPort, nullptr));
  EXPECT_EQ(-1, GetNumber(kPort, 0, number));
  EXPECT_EQ(-1, GetNumber(kPort, 4, nullptr));
  EXPECT_EQ(NowTicks(), 0);
}

}  // namespace
}  // namespace siro::test
