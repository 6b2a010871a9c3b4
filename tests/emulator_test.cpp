// The Hayes modem emulator behind "sim:modem" ports, driven through the driver on the virtual
// clock: what the DTE types, what comes back and when, the modem's lines, calls between two
// emulated modems and the data that crosses them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "siro.h"
#include "siro_emulator.h"
#include "sirolo.h"
#include "tests/support/sim_port.h"

namespace {

constexpr int64_t kMs = 1000;
constexpr int64_t kSecond = 1000 * kMs;
constexpr int64_t kChar = 1042;  // one character at 9600 bits per second, ten bits

// Every byte that crossed a simulated line, with its time: direction 0 reached the modem, 1
// reached the port.
struct Traffic {
  struct Byte {
    char c;
    int64_t at;
  };
  std::map<std::pair<int32_t, int32_t>, std::vector<Byte>> lines;

  static void Record(void* context, int32_t port, int32_t direction, const uint8_t* data,
                     int32_t count, int64_t at) {
    auto& bytes = static_cast<Traffic*>(context)->lines[{port, direction}];
    for (int32_t i = 0; i < count; ++i) bytes.push_back({static_cast<char>(data[i]), at});
  }
};

class EmulatorTest : public siro::test::LeakCheckedTest {
 protected:
  static constexpr int32_t kA = 3;
  static constexpr int32_t kB = 4;

  void SetUp() override {
    LeakCheckedTest::SetUp();
    SiroEmulatorReset();
    SiroloSimSetMonitor(&Traffic::Record, &traffic_);
  }

  void TearDown() override {
    for (int32_t port : open_) EXPECT_EQ(0, UnInitializePort(port));
    for (int32_t port : open_) SiroloMapDevice(Device(port), nullptr);
    SiroloSimSetMonitor(nullptr, nullptr);
    SiroEmulatorReset();
    LeakCheckedTest::TearDown();
  }

  static int32_t Device(int32_t port) { return port + 10; }

  // Opens port on device, at 9600 bits per second.
  void Open(int32_t port, const std::string& device, uint32_t receive_size = 4096,
            uint32_t transmit_size = 8192) {
    ASSERT_EQ(0, SiroloMapDevice(Device(port), device.c_str()));
    ASSERT_EQ(0, InitializePort(port, Device(port), 0, 0, 0, 0, receive_size, transmit_size, 0));
    open_.push_back(port);
  }

  void Close(int32_t port) {
    ASSERT_EQ(0, UnInitializePort(port));
    open_.erase(std::find(open_.begin(), open_.end(), port));
  }

  // Applies change to the port's configuration record.
  template <typename Change>
  void Configure(int32_t port, Change change) {
    PortControlBlock record{};
    ASSERT_EQ(0, LowGetPortConfig(port, &record));
    change(record);
    ASSERT_EQ(0, LowSetPortConfig(port, &record));
  }

  static void Type(int32_t port, const std::string& text) {
    ASSERT_EQ(0, LowPutBlock(port, static_cast<int32_t>(text.size()),
                             reinterpret_cast<const uint8_t*>(text.data())));
  }

  static void Run(int64_t microseconds) { ASSERT_EQ(0, SiroloClockAdvance(microseconds)); }

  // Takes what waits in the port's receive buffer.
  static std::string Read(int32_t port) {
    int32_t n = BytesInReceiveBuffer(port);
    std::string text(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) {
      EXPECT_EQ(0, LowGetBlock(port, n, reinterpret_cast<uint8_t*>(text.data())));
    }
    return text;
  }

  // Types text, lets run pass and takes the reply.
  static std::string Say(int32_t port, const std::string& text, int64_t run = 2 * kSecond) {
    Type(port, text);
    Run(run);
    return Read(port);
  }

  // When the first byte of the first text at or after byte from of what reached port arrived;
  // -1 when it did not.
  int64_t ArrivalOf(int32_t port, const std::string& text, size_t from = 0) {
    const std::vector<Traffic::Byte>& bytes = traffic_.lines[{port, 1}];
    std::string all;
    for (const Traffic::Byte& b : bytes) all.push_back(b.c);
    size_t at = all.find(text, from);
    return at == std::string::npos ? -1 : bytes[at].at;
  }

  // When the last byte the port sent reached its modem.
  int64_t LastDelivered(int32_t port) {
    const std::vector<Traffic::Byte>& bytes = traffic_.lines[{port, 0}];
    return bytes.empty() ? -1 : bytes.back().at;
  }

  static uint8_t ModemLines(int32_t port) {
    uint8_t area[2] = {0, 0};
    EXPECT_EQ(0, LowGetLineStatus(port, area));
    return area[0];
  }
  static bool Carrier(int32_t port) { return (ModemLines(port) & SIRO_MSR_DCD) != 0; }

  static uint32_t Flags(int32_t port) {
    auto lookup = reinterpret_cast<SiroloLookup>(LowGetPortTable()[SIROLO_ENTRY_LOOKUP]);
    PortControlBlock* pcb = lookup(port);
    return pcb != nullptr ? pcb->extension->flags : 0;
  }

  Traffic traffic_;
  std::vector<int32_t> open_;
};

// ---- Command mode -----------------------------------------------------------------------------

struct Exchange {
  const char* name;
  const char* sent;
  const char* answered;
};

class CommandModeTest : public EmulatorTest, public ::testing::WithParamInterface<Exchange> {};

TEST_P(CommandModeTest, AnswersAsAModemDoes) {
  Open(kA, "sim:modem");
  EXPECT_EQ(GetParam().answered, Say(kA, GetParam().sent));
}

// Results are framed CR LF (S3, S4) in words, or are a number and CR after V0; echo comes first,
// as the characters arrive; a line's results come together after its CR.
const Exchange kExchanges[] = {
    {"Attention", "AT\r", "AT\r\r\nOK\r\n"},
    {"LowerCase", "at\r", "at\r\r\nOK\r\n"},
    {"RegisterRead", "ATS7?\r", "ATS7?\r\r\n050\r\n\r\nOK\r\n"},
    {"RegisterWriteThenRead", "ATS7=60\rATS7?\r",
     "ATS7=60\r\r\nOK\r\nATS7?\r\r\n060\r\n\r\nOK\r\n"},
    {"SeveralCommands", "ATE1V1S7=60S0=2S7?S0?\r",
     "ATE1V1S7=60S0=2S7?S0?\r\r\n060\r\n\r\n002\r\n\r\nOK\r\n"},
    {"BlanksIgnored", "AT S7 = 61 S7 ?\r", "AT S7 = 61 S7 ?\r\r\n061\r\n\r\nOK\r\n"},
    {"EchoOff", "ATE0\rAT\r", "ATE0\r\r\nOK\r\n\r\nOK\r\n"},
    {"Numeric", "ATV0\r", "ATV0\r0\r"},
    {"NumericError", "ATV0\rATK\r", "ATV0\r0\rATK\r4\r"},
    {"NumericRegister", "ATV0S12?\r", "ATV0S12?\r050\r\n0\r"},
    {"Quiet", "ATQ1\rAT\r", "ATQ1\rAT\r"},
    {"QuietStillShowsRegisters", "ATQ1S2?\r", "ATQ1S2?\r\r\n043\r\n"},
    {"QuietOffAgain", "ATQ1\rATQ0\r", "ATQ1\rATQ0\r\r\nOK\r\n"},
    {"UnknownCommand", "ATK\r", "ATK\r\r\nERROR\r\n"},
    {"ValueTooLarge", "ATS7=256\r", "ATS7=256\r\r\nERROR\r\n"},
    {"NoSuchRegister", "ATS40?\r", "ATS40?\r\r\nERROR\r\n"},
    {"RegisterWithoutNumber", "ATS=3\r", "ATS=3\r\r\nERROR\r\n"},
    {"SwitchOutOfRange", "ATE2\r", "ATE2\r\r\nERROR\r\n"},
    {"SpeakerAndVolume", "ATM0M1M2M3L0L1L2L3\r", "ATM0M1M2M3L0L1L2L3\r\r\nOK\r\n"},
    {"SpeakerOutOfRange", "ATM4\r", "ATM4\r\r\nERROR\r\n"},
    {"VolumeOutOfRange", "ATL4\r", "ATL4\r\r\nERROR\r\n"},
    {"Hook", "ATH0H1H\r", "ATH0H1H\r\r\nOK\r\n"},
    {"ErrorKeepsWhatCameBefore", "ATS7=9X9S7=8\rATS7?\r",
     "ATS7=9X9S7=8\r\r\nERROR\r\nATS7?\r\r\n009\r\n\r\nOK\r\n"},
    {"Backspace", "ATS7?\b\b0?\r", "ATS7?\b\b0?\r\r\n000\r\n\r\nOK\r\n"},
    {"BackspaceOverTheT", "AT\bT\r", "AT\bT\r\r\nOK\r\n"},
    {"OtherBackspace", "ATS5=42\rATK*\r", "ATS5=42\r\r\nOK\r\nATK*\r\r\nOK\r\n"},
    {"OtherCarriageReturn", "ATS3=33\rAT!", "ATS3=33\r!\nOK!\nAT!!\nOK!\n"},
    {"TextOutsideALine", "hello\rAT\r", "hello\rAT\r\r\nOK\r\n"},
    {"ResetRestoresDefaults", "ATE0V0S7=9\rATZ\rATS7?\r",
     "ATE0V0S7=9\r0\r\r\nOK\r\nATS7?\r\r\n050\r\n\r\nOK\r\n"},
    {"FactorySettings", "ATV0&F\r", "ATV0&F\r\r\nOK\r\n"},
    {"ResetRestoresStored", "ATS7=77&W\rATS7=1Z\rATS7?\r",
     "ATS7=77&W\r\r\nOK\r\nATS7=1Z\r\r\nOK\r\nATS7?\r\r\n077\r\n\r\nOK\r\n"},
    {"Repeat", "ATS0=3S0?\rA/", "ATS0=3S0?\r\r\n003\r\n\r\nOK\r\nA/\r\n003\r\n\r\nOK\r\n"},
    {"Identity", "ATI\r", "ATI\r\r\nsiro Hayes modem emulator\r\n\r\nOK\r\n"},
    {"OnlineWithoutCall", "ATO\r", "ATO\r\r\nERROR\r\n"},
};

INSTANTIATE_TEST_SUITE_P(Exchanges, CommandModeTest, ::testing::ValuesIn(kExchanges),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(EmulatorTest, ALineTooLongIsAnError) {
  Open(kA, "sim:modem");
  std::string line = "AT" + std::string(300, 'E') + "\r";
  EXPECT_EQ(line + "\r\nERROR\r\n", Say(kA, line));
  EXPECT_EQ("AT\r\r\nOK\r\n", Say(kA, "AT\r"));
}

// ---- Timing -----------------------------------------------------------------------------------

TEST_F(EmulatorTest, EchoFollowsEachCharacterAndTheResultComesFiftyMillisecondsAfterTheCr) {
  Open(kA, "sim:modem");
  Type(kA, "AT\r");
  Run(kSecond);
  const int64_t cr = LastDelivered(kA);
  ASSERT_EQ(3 * kChar, cr);  // three characters at 9600 bits per second
  EXPECT_EQ(2 * kChar, ArrivalOf(kA, "A"));
  EXPECT_EQ(cr + kChar, ArrivalOf(kA, "\r"));
  EXPECT_EQ(cr + 50 * kMs + kChar, ArrivalOf(kA, "\r\nOK", 3));
  EXPECT_EQ(cr + 50 * kMs + 6 * kChar, ArrivalOf(kA, "\n", 8));  // the last byte of the result
}

TEST_F(EmulatorTest, TheTimeScaleShortensTheModemsOwnTimesButNotTheLine) {
  ASSERT_EQ(0, SiroEmulatorSetTimeScale(0.1));
  Open(kA, "sim:modem");
  Type(kA, "AT\r");
  Run(kSecond);
  EXPECT_EQ(LastDelivered(kA) + 5 * kMs + kChar, ArrivalOf(kA, "\r\nOK", 3));
}

TEST_F(EmulatorTest, TheTimeScaleMustBeAPositiveNumber) {
  for (double scale : {0.0, -1.0, 1.0 / 0.0, 0.0 / 0.0}) {
    EXPECT_EQ(-1, SiroEmulatorSetTimeScale(scale)) << scale;
  }
  EXPECT_EQ(1.0, SiroEmulatorGetTimeScale());
  EXPECT_EQ(0, SiroEmulatorSetTimeScale(0.01));
  EXPECT_EQ(0.01, SiroEmulatorGetTimeScale());
}

// ---- Dialling ---------------------------------------------------------------------------------

struct Dialling {
  const char* name;
  const char* outcome;  // the phone book's entry for 5551234, or null for none
  const char* typed;
  const char* reported;  // after the echo
  bool carrier;          // CD once it is reported
};

class DiallingTest : public EmulatorTest, public ::testing::WithParamInterface<Dialling> {};

TEST_P(DiallingTest, ReportsWhatTheNumberDoes) {
  const Dialling& row = GetParam();
  if (row.outcome != nullptr) {
    ASSERT_EQ(0, SiroEmulatorSetNumber("555-1234", row.outcome));
  }
  Open(kA, "sim:modem");
  std::string reply = Say(kA, row.typed, 90 * kSecond);
  EXPECT_EQ(std::string(row.typed) + row.reported, reply);
  EXPECT_EQ(row.carrier, Carrier(kA));
}

const Dialling kDiallings[] = {
    {"Connect", "CONNECT 9600", "ATDT5551234\r", "\r\nCONNECT 9600\r\n", true},
    {"ConnectFaster", "connect 57600", "ATDT5551234\r", "\r\nCONNECT 57600\r\n", true},
    {"ConnectWithoutSpeed", "CONNECT", "ATDT5551234\r", "\r\nCONNECT\r\n", true},
    {"CarrierThenConnect", "CARRIER 26400 CONNECT 57600", "ATDT5551234\r",
     "\r\nCARRIER 26400\r\n\r\nCONNECT 57600\r\n", true},
    {"NotInTheBook", nullptr, "ATDT5551234\r", "\r\nCONNECT 9600\r\n", true},
    {"Pulse", "CONNECT 2400", "ATDP555-1234\r", "\r\nCONNECT 2400\r\n", true},
    {"Busy", "BUSY", "ATDT5551234\r", "\r\nBUSY\r\n", false},
    {"NoDialtone", "NO DIALTONE", "ATDT5551234\r", "\r\nNO DIALTONE\r\n", false},
    {"NoCarrier", "NO CARRIER", "ATDT5551234\r", "\r\nNO CARRIER\r\n", false},
    {"NoAnswer", "NO ANSWER", "ATDT5551234\r", "\r\nNO ANSWER\r\n", false},
    {"CarrierWaitTooShort", "CONNECT 9600", "ATS7=3DT5551234\r", "\r\nNO CARRIER\r\n", false},
    {"NothingToDial", nullptr, "ATD\r", "\r\nNO CARRIER\r\n", false},
    {"AnswerWithoutCall", nullptr, "ATA\r", "\r\nNO CARRIER\r\n", false},
    {"Numeric", "CONNECT 9600", "ATV0DT5551234\r", "12\r", true},
    {"NumericCarrier", "CARRIER 26400 CONNECT 57600", "ATV0DT5551234\r", "57\r18\r", true},
    {"QuietConnect", "CONNECT 9600", "ATQ1DT5551234\r", "", true},
    {"BasicResultsNoSpeed", "CARRIER 26400 CONNECT 57600", "ATX0DT5551234\r",
     "\r\nCONNECT\r\n", true},
    {"BasicResultsBusy", "BUSY", "ATX0DT5551234\r", "\r\nNO CARRIER\r\n", false},
    {"NoBusyDetection", "BUSY", "ATX2DT5551234\r", "\r\nNO CARRIER\r\n", false},
    {"NoDialtoneDetection", "NO DIALTONE", "ATX3DT5551234\r", "\r\nNO CARRIER\r\n", false},
};

INSTANTIATE_TEST_SUITE_P(PhoneBook, DiallingTest, ::testing::ValuesIn(kDiallings),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(EmulatorTest, ANumberNotInTheBookConnectsAtTheLinesSpeed) {
  Open(kA, "sim:modem");
  Configure(kA, [](PortControlBlock& r) { r.speed_code = 10; });  // 57600
  EXPECT_EQ("ATD5551234\r\r\nCONNECT 57600\r\n", Say(kA, "ATD5551234\r", 20 * kSecond));
}

// The wait for the carrier (S7) starts after the last digit; a ',' pauses S8 seconds; no dial
// tone is reported S6 seconds after going off hook. Each is measured as the difference a register
// makes, so the fixed times of dialling cancel out.
TEST_F(EmulatorTest, DialTimesFollowTheirRegisters) {
  SiroEmulatorSetNumber("5551234", "NO CARRIER");
  SiroEmulatorSetNumber("5550000", "NO DIALTONE");
  Open(kA, "sim:modem");
  auto reported_after = [this](const std::string& line) {
    size_t from = traffic_.lines[{kA, 1}].size();
    Type(kA, line);
    Run(120 * kSecond);
    Read(kA);
    int64_t cr = LastDelivered(kA);
    return ArrivalOf(kA, "\r\nNO ", from) - cr;
  };
  int64_t s7_10 = reported_after("ATS7=10DT5551234\r");
  int64_t s7_30 = reported_after("ATS7=30DT5551234\r");
  EXPECT_EQ(20 * kSecond, s7_30 - s7_10);
  int64_t s8_2 = reported_after("ATS7=10DT555,1234\r");
  int64_t s8_5 = reported_after("ATS7=10S8=5DT555,1234\r");
  EXPECT_EQ(2 * kSecond, s8_2 - s7_10);
  EXPECT_EQ(3 * kSecond, s8_5 - s8_2);
  EXPECT_EQ(5 * kSecond + kChar, reported_after("ATS6=5DT5550000\r"));
}

TEST_F(EmulatorTest, ConnectingTakesSecondsAndRaisesCarrierDetectWithTheCarrier) {
  SiroEmulatorSetNumber("5551234", "CARRIER 26400 CONNECT 57600");
  Open(kA, "sim:modem");
  Type(kA, "ATDT5551234\r");
  Run(kSecond);
  const int64_t cr = LastDelivered(kA);
  int64_t first_carrier = -1;
  while (first_carrier < 0 && SiroloClockNow() < 30 * kSecond) {
    Run(kMs);
    if (Carrier(kA)) first_carrier = SiroloClockNow();
  }
  Run(100 * kMs);
  const int64_t report = ArrivalOf(kA, "\r\nCARRIER");
  ASSERT_GT(report, 0);
  EXPECT_LE(first_carrier, report);
  EXPECT_GT(first_carrier, report - 2 * kMs);
  EXPECT_GT(report - cr, 3 * kSecond);
  EXPECT_LT(report - cr, 10 * kSecond);
}

TEST_F(EmulatorTest, ATypedCharacterAbortsDialling) {
  SiroEmulatorSetNumber("5551234", "CONNECT 9600");
  Open(kA, "sim:modem");
  Say(kA, "ATDT5551234\r", kSecond);
  EXPECT_EQ("\r\nNO CARRIER\r\n", Say(kA, "x", kSecond));
  EXPECT_EQ("", Say(kA, "", 20 * kSecond));
  EXPECT_EQ("AT\r\r\nOK\r\n", Say(kA, "AT\r"));
}

}  // namespace
