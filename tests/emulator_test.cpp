// The Hayes modem emulator behind "sim:modem" ports, driven through the driver on the virtual
// clock: what the DTE types, what comes back and when, the modem's lines, calls between two
// emulated modems and the data that crosses them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "siro.h"
#include "siro_emulator.h"
#include "sirolo.h"
#include "tests/support/sim_port.h"

namespace {

// Times in the tests are microseconds, the unit SiroloClockAdvance and the monitor's time stamps
// use, so 50 * kMs is 50000.
constexpr int64_t kMs = 1000;
constexpr int64_t kSecond = 1000 * kMs;
// Ten bits at 9600 bits per second take 1041.67 microseconds, rounded up here to a whole one.
// Rounding does not add up on the line: three characters back to back end at 3125, not at 3 * 1042
// = 3126, so the exact expectations use kChar for single characters and for runs paced by the
// modem.
constexpr int64_t kChar = 1042;  // one character at 9600 bits per second, ten bits

// Every byte that crossed a simulated line, with its time: direction 0 reached the modem, 1
// reached the port.
struct Traffic {
  struct Byte {
    char c;
    int64_t at;
  };
  // Keyed by port and direction. The bytes pile up from SetUp to the end of the test and taking
  // data from the port removes nothing here, so an index into one of these vectors counts from the
  // start of the test.
  std::map<std::pair<int32_t, int32_t>, std::vector<Byte>> lines;

  // Has the plain function signature the monitor calls for, so the Traffic to fill travels through
  // context. A block's bytes share the one time that was passed for it.
  static void Record(void* context, int32_t port, int32_t direction, const uint8_t* data,
                     int32_t count, int64_t at) {
    auto& bytes = static_cast<Traffic*>(context)->lines[{port, direction}];
    for (int32_t i = 0; i < count; ++i) bytes.push_back({static_cast<char>(data[i]), at});
  }
};

// The virtual clock moves when a test calls Run, so the usual pattern is to type, run and then
// read. Times taken from traffic_ are exact and can be compared with EXPECT_EQ.
class EmulatorTest : public siro::test::LeakCheckedTest {
 protected:
  static constexpr int32_t kA = 3;
  static constexpr int32_t kB = 4;

  // The emulator is reset before the monitor is set and before a port opens, so phone book entries
  // left by an earlier test cannot decide a call here.
  void SetUp() override {
    LeakCheckedTest::SetUp();
    SiroEmulatorReset();
    SiroloSimSetMonitor(&Traffic::Record, &traffic_);
  }

  // The order matters. Ports close before their devices are unmapped, the monitor lets go of
  // traffic_ before that member is destroyed, and the base class comes last so that its leak check
  // sees everything released.
  void TearDown() override {
    for (int32_t port : open_) EXPECT_EQ(0, UnInitializePort(port));
    for (int32_t port : open_) SiroloMapDevice(Device(port), nullptr);
    SiroloSimSetMonitor(nullptr, nullptr);
    SiroEmulatorReset();
    LeakCheckedTest::TearDown();
  }

  // Port 3 uses device 13 and port 4 device 14. Open and TearDown must agree on this mapping, as
  // TearDown unmaps by port number.
  static int32_t Device(int32_t port) { return port + 10; }

  // Opens port on device, at 9600 bits per second.
  void Open(int32_t port, const std::string& device, uint32_t receive_size = 4096,
            uint32_t transmit_size = 8192) {
    ASSERT_EQ(0, SiroloMapDevice(Device(port), device.c_str()));
    ASSERT_EQ(0, InitializePort(port, Device(port), 0, 0, 0, 0, receive_size, transmit_size, 0));
    // Reached when both calls above succeeded, so TearDown closes just the ports that did open. An
    // ASSERT in a helper leaves the helper, not the test that called it.
    open_.push_back(port);
  }

  void Close(int32_t port) {
    ASSERT_EQ(0, UnInitializePort(port));
    // The port must have come from Open and still be listed, since erasing the end iterator is
    // undefined. Taking it off the list keeps TearDown from closing it a second time.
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

  // Queues the text and returns. Under the virtual clock its characters reach the modem during a
  // later Run.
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

  // The first of the two status bytes holds the modem's lines as SIRO_MSR bits; the second is not
  // used here.
  static uint8_t ModemLines(int32_t port) {
    uint8_t area[2] = {0, 0};
    EXPECT_EQ(0, LowGetLineStatus(port, area));
    return area[0];
  }
  static bool Carrier(int32_t port) { return (ModemLines(port) & SIRO_MSR_DCD) != 0; }

  // Reaches the port's control block through the lookup function in the driver's port table, since
  // the flags are in its extension. A port without a control block gives 0.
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
  // In kExchanges this is the whole of what is typed, CR included. In kCommandSet it is the middle
  // of a line, to which the test adds AT and CR.
  const char* sent;
  // In kExchanges this is everything that comes back, echo included. In kCommandSet it is just
  // what appears between the echo and the final OK, empty for a command that merely sets
  // something.
  const char* answered;
};

class CommandModeTest : public EmulatorTest, public ::testing::WithParamInterface<Exchange> {};

TEST_P(CommandModeTest, AnswersAsAModemDoes) {
  Open(kA, "sim:modem");
  // Compares the entire reply, so a missing echo, a stray line end or an extra result fails as
  // surely as a wrong word.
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

// The row's name becomes part of the test's name, so it must be unique in its table and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Exchanges, CommandModeTest, ::testing::ValuesIn(kExchanges),
                         [](const auto& row) { return std::string(row.param.name); });

// What init strings send: the settings a modem keeps although the emulation does not depend on
// them, each within the range that real modems take; the extended commands of V.250 with ';'
// between them; the identification. Echo and the final OK are left out of the rows.
const Exchange kCommandSet[] = {
    {"InitString", "&F&C1&D2&K3W2B0Y0&S0\\N3%C1", ""},
    {"KeptAtTheirLimits", "B1W2Y1&G2&J1&K6&L1&P1&Q6&R0&S1&Y1\\A0\\J1\\K0\\N5\\Q0\\V1%C0%E2", ""},
    {"ValuesLeftOut", "BWY&G&K\\N%C", ""},
    {"DialModes", "TPT", ""},
    {"ExtendedSettings", "+FCLASS=0;+IPR=115200;+ICF=3,3;+IFC=2,2", ""},
    {"ExtendedAmongBasic", "E1+FCLASS=0;V1+IPR=0", ""},
    {"ExtendedLast", "+FCLASS=0;", ""},
    {"ExtendedLowerCase", "+fclass=0;+ifc?", "\r\n+IFC: 2,2\r\n"},
    {"ServiceClassRead", "+FCLASS?", "\r\n0\r\n"},
    {"ServiceClassTest", "+FCLASS=?", "\r\n0\r\n"},
    {"RateRead", "+IPR=57600;+IPR?", "\r\n+IPR: 57600\r\n"},
    {"RateTest", "+IPR=?",
     "\r\n+IPR: (0,300,600,1200,2400,4800,9600,19200,38400,57600,115200,230400)\r\n"},
    {"FramingRead", "+ICF=5,1;+ICF?", "\r\n+ICF: 5,1\r\n"},
    {"FramingValueLeftOut", "+ICF=,0;+ICF?", "\r\n+ICF: 3,0\r\n"},
    {"FramingTest", "+ICF=?", "\r\n+ICF: (0-6),(0-3)\r\n"},
    {"FlowTest", "+IFC=?", "\r\n+IFC: (0-2),(0-2)\r\n"},
    {"Identification", "+GMI;+GMM;+GMR;+GSN",
     "\r\nsiro\r\n\r\nHayes modem emulator\r\n\r\n0.1.0\r\n\r\n0\r\n"},
    {"IdentificationTest", "+GMI=?", ""},
    {"Capabilities", "+GCAP", "\r\n+GCAP: +FCLASS\r\n"},
    {"InformationPages", "I0I1I2I3I4",
     "\r\nsiro Hayes modem emulator\r\n\r\n0.1.0\r\n\r\nsiro Hayes modem emulator 0.1.0\r\n"
     "\r\ndata modem, service class 0, Hayes and V.250 commands\r\n"},
};

class CommandSetTest : public EmulatorTest, public ::testing::WithParamInterface<Exchange> {};

TEST_P(CommandSetTest, TakesWhatHayesCompatibleModemsTake) {
  Open(kA, "sim:modem");
  const std::string line = std::string("AT") + GetParam().sent + "\r";
  // For the row "+FCLASS?" the line is "AT+FCLASS?\r", and the reply must be that echo, then
  // "\r\n0\r\n", then "\r\nOK\r\n". One OK ends the line however many commands it holds.
  EXPECT_EQ(line + GetParam().answered + "\r\nOK\r\n", Say(kA, line));
}

INSTANTIATE_TEST_SUITE_P(Accepted, CommandSetTest, ::testing::ValuesIn(kCommandSet),
                         [](const auto& row) { return std::string(row.param.name); });

// What real modems refuse: letters and prefixed commands they do not have, values out of
// range, basic commands given a value they take none of, and extended commands that are unknown,
// malformed or not of the form they take.
class RefusedTest : public EmulatorTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(RefusedTest, IsAnError) {
  Open(kA, "sim:modem");
  const std::string line = std::string("AT") + GetParam() + "\r";
  // ERROR must follow the echo directly, so a command that printed something before being refused
  // would fail here.
  EXPECT_EQ(line + "\r\nERROR\r\n", Say(kA, line));
}

// No name function is given, so the tests are numbered by position: the rows are mostly
// punctuation, which test names cannot contain.
INSTANTIATE_TEST_SUITE_P(CommandSet, RefusedTest,
                         ::testing::Values("E2", "&D4", "&C2", "&F1", "&W2", "B2", "W3", "Y2",
                                           "&Q1", "&K7", "\\N6", "%C4", "&V1", "I5", "T0", "N1",
                                           "&U", "&", "\\", "%", "\\Z", "%Z", ";", "+FOO", "+",
                                           "+=0", "+FCLASS", "+FCLASS=1", "+FCLASS=0E1",
                                           "+FCLASS?0", "+FCLASS=?0", "+IPR=1234",
                                           "+IPR=99999999999", "+IPR=-1", "+IPR=1,2", "+ICF=7",
                                           "+ICF=1,4", "+ICF=1,2,3", "+ICF=\"3\"", "+IFC=3",
                                           "+GMI?", "+GMI=1"));

TEST_F(EmulatorTest, ARefusedExtendedSettingKeepsWhatWasThere) {
  Open(kA, "sim:modem");
  EXPECT_EQ("AT+ICF=5,1\r\r\nOK\r\n", Say(kA, "AT+ICF=5,1\r"));
  // The 6 is within its range of 0 to 6 but the 9 is beyond 3. The next reply must still be 5,1
  // rather than 6,1: the values of one setting are taken together or not at all.
  EXPECT_EQ("AT+ICF=6,9\r\r\nERROR\r\n", Say(kA, "AT+ICF=6,9\r"));
  EXPECT_EQ("AT+ICF?\r\r\n+ICF: 5,1\r\n\r\nOK\r\n", Say(kA, "AT+ICF?\r"));
}

// &V shows the settings in use and those Z restores, with every S-register.
TEST_F(EmulatorTest, AmpersandVShowsTheActiveAndTheStoredProfile) {
  Open(kA, "sim:modem");
  // Changes four settings without &W, so the active profile must show the new values and the
  // stored one the defaults.
  Say(kA, "ATS7=60P\\N5+ICF=5,1\r");
  const std::string view = Say(kA, "AT&V\r");
  const size_t stored = view.find("STORED PROFILE:");
  ASSERT_NE(std::string::npos, stored) << view;
  // The view is cut in two because both halves hold the same labels; a search of the whole could
  // find a value in the wrong profile.
  const std::string active = view.substr(0, stored);
  const std::string kept = view.substr(stored);
  // Position 0 ties the echo, the heading and the first settings to the start of the view, in this
  // order.
  EXPECT_EQ(0u,
            active.find("AT&V\r\r\nACTIVE PROFILE:\r\nE1 L2 M1 P Q0 V1 X4 B0 W0 Y0\r\n&C1 &D2 "))
      << active;
  for (const char* shown : {"\r\n\\A3 ", " \\N5 ", "+ICF=5,1", "\r\nS00:000 S01:000 S02:043",
                            "S07:060", "S39:000\r\n\r\n"})
    EXPECT_NE(std::string::npos, active.find(shown)) << shown;
  for (const char* shown : {" T ", " \\N3 ", "+ICF=3,3", "S07:050", "S39:000\r\n\r\nOK\r\n"})
    EXPECT_NE(std::string::npos, kept.find(shown)) << shown;
  // The text searched for is 8 characters long, so its first match must end exactly where the view
  // ends. A second OK or anything after it would break the equality.
  EXPECT_EQ(kept.size(), kept.find("\r\n\r\nOK\r\n") + 8) << "OK comes last";
}

// The library's ModemInit with an init string of the kind real programs send: each command in it
// is one that Hayes-compatible modems take.
TEST_F(EmulatorTest, ModemInitTakesARealWorldInitString) {
  Open(kA, "sim:modem");
  // The string is given without AT or CR, and goes in before ModemInit, which is what sends it.
  ASSERT_EQ(0, ModemModifyString(kA, SIRO_MODEM_INIT_COMMAND,
                                 "&F&C1&D2&K3W2B0Y0&S0\\N3%C1S0=0L1M1T+FCLASS=0;E1V1Q0X4"));
  EXPECT_EQ(0, ModemInit(kA));
}

TEST_F(EmulatorTest, ALineTooLongIsAnError) {
  Open(kA, "sim:modem");
  // 303 characters in all. The whole line is still echoed although it is refused, and the AT that
  // follows shows that no remainder of it stays behind in the modem.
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
  ASSERT_EQ(3125, cr);  // three characters at 9600 bits per second: 3 x 10 / 9600 s
  // The A takes one character time to reach the modem and its echo another to come back: 2 * 1042
  // = 2084. Arrival means the end of a character, not its start.
  EXPECT_EQ(2 * kChar, ArrivalOf(kA, "A"));
  EXPECT_EQ(4 * kChar, ArrivalOf(kA, "\r"));  // after the echoes before it, at the modem's pace
  // The search starts at index 3, past the echoed "AT\r". The first result byte then needs its own
  // character time after the 50 ms.
  EXPECT_EQ(cr + 50 * kMs + kChar, ArrivalOf(kA, "\r\nOK", 3));
  EXPECT_EQ(cr + 50 * kMs + 6 * kChar, ArrivalOf(kA, "\n", 8));  // the last byte of the result
}

TEST_F(EmulatorTest, TheTimeScaleShortensTheModemsOwnTimesButNotTheLine) {
  ASSERT_EQ(0, SiroEmulatorSetTimeScale(0.1));
  Open(kA, "sim:modem");
  Type(kA, "AT\r");
  Run(kSecond);
  // A tenth of 50 ms is 5 ms, while the character time is still the full 1042 microseconds, as it
  // comes from the port's speed.
  EXPECT_EQ(LastDelivered(kA) + 5 * kMs + kChar, ArrivalOf(kA, "\r\nOK", 3));
}

TEST_F(EmulatorTest, TheTimeScaleMustBeAPositiveNumber) {
  // The last two values are infinity and NaN. NaN fails every ordered comparison, so a plain test
  // for scale <= 0 would let it through.
  for (double scale : {0.0, -1.0, 1.0 / 0.0, 0.0 / 0.0}) {
    EXPECT_EQ(-1, SiroEmulatorSetTimeScale(scale)) << scale;
  }
  // The refused values have left the scale at its starting value.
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
    // Stored with a hyphen and dialled without one in most rows: punctuation does not count when
    // numbers are compared.
    ASSERT_EQ(0, SiroEmulatorSetNumber("555-1234", row.outcome));
  }
  Open(kA, "sim:modem");
  // Must outlast the slowest row. With S7 at its default of 50 the modem waits 50 s for a carrier
  // after the last digit, and dialling comes on top of that.
  std::string reply = Say(kA, row.typed, 90 * kSecond);
  EXPECT_EQ(std::string(row.typed) + row.reported, reply);
  EXPECT_EQ(row.carrier, Carrier(kA));
}

// An outcome that the X setting hides turns into NO CARRIER, and X0 also drops the CARRIER line
// and the speed. In CarrierWaitTooShort the far end would need 5 s after the last digit but S7
// allows 3, so the call fails although the book says CONNECT.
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
    {"BasicResultsNoSpeed", "CARRIER 26400 CONNECT 57600", "ATX0DT5551234\r", "\r\nCONNECT\r\n",
     true},
    {"BasicResultsBusy", "BUSY", "ATX0DT5551234\r", "\r\nNO CARRIER\r\n", false},
    {"NoBusyDetection", "BUSY", "ATX2DT5551234\r", "\r\nNO CARRIER\r\n", false},
    {"NoDialtoneDetection", "NO DIALTONE", "ATX3DT5551234\r", "\r\nNO CARRIER\r\n", false},
    // A dial string ending in ';': back to command mode once dialled, the rest of the line run
    // then; no call is made.
    {"BackToCommandMode", "CONNECT 9600", "ATDT5551234;\r", "\r\nOK\r\n", false},
    {"RestOfTheLineAfterDialling", "CONNECT 9600", "ATDT555;S7?\r", "\r\n050\r\n\r\nOK\r\n", false},
    {"RefusedAfterDialling", "CONNECT 9600", "ATDT555;E2\r", "\r\nERROR\r\n", false},
    {"NoDialtoneAllTheSame", "NO DIALTONE", "ATDT5551234;\r", "\r\nNO DIALTONE\r\n", false},
};

INSTANTIATE_TEST_SUITE_P(PhoneBook, DiallingTest, ::testing::ValuesIn(kDiallings),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(EmulatorTest, ANumberNotInTheBookConnectsAtTheLinesSpeed) {
  Open(kA, "sim:modem");
  Configure(kA, [](PortControlBlock& r) { r.speed_code = 10; });  // 57600
  // Open sets 9600, so 57600 in the reply can only come from the changed port speed; the phone
  // book has no entry for this number.
  EXPECT_EQ("ATD5551234\r\r\nCONNECT 57600\r\n", Say(kA, "ATD5551234\r", 20 * kSecond));
}

// The wait for the carrier (S7) starts after the last digit; a ',' pauses S8 seconds; no dial
// tone is reported S6 seconds after going off hook. Each is measured as the difference a register
// makes, so the fixed times of dialling cancel out.
TEST_F(EmulatorTest, DialTimesFollowTheirRegisters) {
  SiroEmulatorSetNumber("5551234", "NO CARRIER");
  SiroEmulatorSetNumber("5550000", "NO DIALTONE");
  Open(kA, "sim:modem");
  // Gives the time from the line's CR to the first byte of the failure report. The text "\r\nNO "
  // matches both NO CARRIER and NO DIALTONE, and from keeps the reports of earlier calls out of
  // the search.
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
  // Registers last from one line to the next, so S7 is put back to 10 here after the 30 above. S8
  // still has its default of 2, which the 2 s difference confirms.
  int64_t s8_2 = reported_after("ATS7=10DT555,1234\r");
  int64_t s8_5 = reported_after("ATS7=10S8=5DT555,1234\r");
  EXPECT_EQ(2 * kSecond, s8_2 - s7_10);
  EXPECT_EQ(3 * kSecond, s8_5 - s8_2);
  // Nothing is dialled in this case, so the time is exact instead of a difference: 5 s, then one
  // character for the first byte of the report.
  EXPECT_EQ(5 * kSecond + kChar, reported_after("ATS6=5DT5550000\r"));
}

// T and P set how D dials; a T or P in a dial string sets it for later dialling too. Pulses take
// longer than tones: 5551234 is 25 pulses and 7 gaps, against 7 tones of 2 * S11 ms.
TEST_F(EmulatorTest, TAndPSetTheDialModeForLaterDialling) {
  SiroEmulatorSetNumber("5551234", "NO CARRIER");
  Open(kA, "sim:modem");
  // As in the test above, measures from the CR to the report. The settings that one line leaves
  // behind are what the next line is checked for, so the calls below depend on their order.
  auto reported_after = [this](const std::string& line) {
    size_t from = traffic_.lines[{kA, 1}].size();
    Type(kA, line);
    Run(120 * kSecond);
    Read(kA);
    return ArrivalOf(kA, "\r\nNO CARRIER", from) - LastDelivered(kA);
  };
  const int64_t tone = reported_after("ATTD5551234\r");
  const int64_t pulse = reported_after("ATPD5551234\r");
  // 2500 ms of pulses and 4900 ms of gaps, less 1330 ms of tones, make 6070 ms. The dial tone and
  // the wait for the carrier are the same in both and drop out.
  EXPECT_EQ(25 * 100 * kMs + 7 * 700 * kMs - 7 * 190 * kMs, pulse - tone);
  EXPECT_EQ(pulse, reported_after("ATD5551234\r"));
  // The T inside the dial string replaces the P set earlier, and the plain D after it must stay
  // with tones.
  EXPECT_EQ(tone, reported_after("ATDT5551234\r"));
  EXPECT_EQ(tone, reported_after("ATD5551234\r"));
}

// After a dial string ending in ';' the modem stays off hook: its OK comes once the digits are
// dialled, and the next D dials on, with no second dial tone. A hang-up forgets the digits.
TEST_F(EmulatorTest, ASemicolonDialStaysOffHookAndTheNextDialGoesOn) {
  ASSERT_EQ(0, SiroEmulatorSetNumber("5551234", "CONNECT 2400"));
  Open(kA, "sim:modem");
  Type(kA, "ATDT555;\r");
  Run(5 * kSecond);
  EXPECT_EQ("ATDT555;\r\r\nOK\r\n", Read(kA));
  // The dial tone, three tones of 2 * S11 ms, the result's delay.
  EXPECT_EQ(LastDelivered(kA) + 1000 * kMs + 3 * 190 * kMs + 50 * kMs + kChar,
            ArrivalOf(kA, "\r\nOK"));
  EXPECT_FALSE(Carrier(kA));
  // The digits join up as 5551234, whose entry gives 2400. Had 1234 been dialled alone the reply
  // would be 9600, the speed of a number that is not in the book.
  EXPECT_EQ("ATD1234\r\r\nCONNECT 2400\r\n", Say(kA, "ATD1234\r", 10 * kSecond));
  // Four tones, the far end's answer and the handshake.
  EXPECT_EQ(LastDelivered(kA) + 4 * 190 * kMs + 5 * kSecond + kChar, ArrivalOf(kA, "\r\nCONNECT"));
  // The escape needs silence before it, 1 s by default; then Say's two seconds cover the silence
  // after it.
  Run(1500 * kMs);
  ASSERT_EQ("\r\nOK\r\n", Say(kA, "+++"));
  ASSERT_EQ("ATH\r\r\nOK\r\n", Say(kA, "ATH\r"));

  ASSERT_EQ("ATDT555;\r\r\nOK\r\n", Say(kA, "ATDT555;\r", 5 * kSecond));
  ASSERT_EQ("ATH\r\r\nOK\r\n", Say(kA, "ATH\r"));
  EXPECT_EQ("ATD1234\r\r\nCONNECT 9600\r\n", Say(kA, "ATD1234\r", 10 * kSecond))
      << "1234 alone is not in the book";
}

TEST_F(EmulatorTest, ConnectingTakesSecondsAndRaisesCarrierDetectWithTheCarrier) {
  SiroEmulatorSetNumber("5551234", "CARRIER 26400 CONNECT 57600");
  Open(kA, "sim:modem");
  Type(kA, "ATDT5551234\r");
  Run(kSecond);
  const int64_t cr = LastDelivered(kA);
  int64_t first_carrier = -1;
  // Looks at the line once per millisecond, as a change of carrier leaves no mark in the traffic.
  // The 30 s limit ends the loop when no carrier comes.
  while (first_carrier < 0 && SiroloClockNow() < 30 * kSecond) {
    Run(kMs);
    if (Carrier(kA)) first_carrier = SiroloClockNow();
  }
  Run(100 * kMs);
  const int64_t report = ArrivalOf(kA, "\r\nCARRIER");
  ASSERT_GT(report, 0);
  EXPECT_LE(first_carrier, report);
  // The first byte of the report needs 1.042 ms after the carrier, and polling sees the carrier up
  // to 1 ms late, so the two times lie less than 2 ms apart.
  EXPECT_GT(first_carrier, report - 2 * kMs);
  EXPECT_GT(report - cr, 3 * kSecond);
  EXPECT_LT(report - cr, 10 * kSecond);
}

TEST_F(EmulatorTest, ATypedCharacterAbortsDialling) {
  SiroEmulatorSetNumber("5551234", "CONNECT 9600");
  Open(kA, "sim:modem");
  // After one second the modem is still busy with the 1000 ms dial tone and the digits, so the x
  // below arrives while it dials.
  Say(kA, "ATDT5551234\r", kSecond);
  // The x itself is not echoed: it is used up in ending the attempt.
  EXPECT_EQ("\r\nNO CARRIER\r\n", Say(kA, "x", kSecond));
  // Waits longer than the call would have taken, to show that the abandoned attempt reports
  // nothing later.
  EXPECT_EQ("", Say(kA, "", 20 * kSecond));
  EXPECT_EQ("AT\r\r\nOK\r\n", Say(kA, "AT\r"));
}

// ---- On line ----------------------------------------------------------------------------------

// One modem on line to a far end of the phone book.
class OnlineTest : public EmulatorTest {
 protected:
  // Dials with settings before the D, and takes the replies.
  void Connect(const std::string& settings = "") {
    ASSERT_EQ(0, SiroEmulatorSetNumber("5551234", "CONNECT 9600"));
    Open(kA, "sim:modem");
    std::string line = "AT" + settings + "DT5551234\r";
    ASSERT_EQ(line + "\r\nCONNECT 9600\r\n", Say(kA, line, 10 * kSecond));
    ASSERT_TRUE(Carrier(kA));
  }
};

struct Escape {
  const char* name;
  // Commands put before the D, such as S12=25 to halve the guard time. S12 counts fiftieths of a
  // second, so the default 50 is 1 s and 25 is 500 ms.
  const char* settings;
  // Each piece is typed after a pause; a data byte comes before the first pause.
  std::vector<std::pair<int64_t, const char*>> typed;
  int64_t guard;  // when the escape is taken: its guard time, else -1
};

class EscapeTest : public OnlineTest, public ::testing::WithParamInterface<Escape> {};

TEST_P(EscapeTest, TakesTheEscapeOnlyWithItsGuardTimes) {
  const Escape& row = GetParam();
  Connect(row.settings);
  const size_t from = traffic_.lines[{kA, 1}].size();
  // Gives the silence before the escape a definite start; each pause in the row then runs from the
  // piece typed before it.
  Type(kA, "d");
  for (const auto& [pause, text] : row.typed) {
    Run(pause);
    Type(kA, text);
  }
  Run(100 * kMs);
  // Taken after 100 ms, when the last piece has reached the modem, because the guard time after an
  // escape counts from that arrival.
  const int64_t last = LastDelivered(kA);
  Run(3 * kSecond);
  if (row.guard < 0) {
    EXPECT_EQ("", Read(kA));
    // A modem in command mode would echo this AT. Silence means that it went to the far end as
    // data.
    EXPECT_EQ("", Say(kA, "AT\r")) << "still on line: commands are data";
    return;
  }
  EXPECT_EQ("\r\nOK\r\n", Read(kA));
  // The OK starts as soon as the guard time is over, without the 50 ms that follows a command
  // line. With S12=0 its first byte comes one character after the third plus.
  EXPECT_EQ(last + row.guard + kChar, ArrivalOf(kA, "\r\nOK", from));
  EXPECT_EQ("AT\r\r\nOK\r\n", Say(kA, "AT\r"));
  EXPECT_TRUE(Carrier(kA)) << "the call stays up in command mode";
  EXPECT_EQ("ATO\r\r\nCONNECT 9600\r\n", Say(kA, "ATO\r"));
  EXPECT_EQ("", Say(kA, "AT\r")) << "back on line";
}

// The pauses lie close to the limits on both sides: 900 ms is too short for the default 1 s, 600
// ms is enough for S12=25 and 400 ms is not. S2 holds the code of the escape character, 42 being
// '*', and 200 turns the escape off.
const Escape kEscapes[] = {
    {"GuardTimesKept", "", {{1500 * kMs, "+++"}}, kSecond},
    {"PacedOneTenthApart", "", {{1100 * kMs, "+"}, {110 * kMs, "+"}, {110 * kMs, "+"}}, kSecond},
    {"DataJustBefore", "", {{1500 * kMs, "x+++"}}, -1},
    {"DataJustAfter", "", {{1500 * kMs, "+++"}, {500 * kMs, "y"}}, -1},
    {"TooLittleSilenceBefore", "", {{900 * kMs, "+++"}}, -1},
    {"TooFarApart", "", {{1500 * kMs, "+"}, {1100 * kMs, "+"}, {1100 * kMs, "+"}}, -1},
    {"FourInARow", "", {{1500 * kMs, "++++"}}, -1},
    {"ShorterGuard", "S12=25", {{600 * kMs, "+++"}}, 500 * kMs},
    {"ShorterGuardNotKept", "S12=25", {{400 * kMs, "+++"}}, -1},
    {"NoGuardTime", "S12=0", {{0, "+++"}}, 0},
    {"OtherEscapeCharacter", "S2=42", {{1500 * kMs, "***"}}, kSecond},
    {"PlusIsThenData", "S2=42", {{1500 * kMs, "+++"}}, -1},
    {"EscapeSwitchedOff", "S2=200", {{1500 * kMs, "+++"}}, -1},
};

INSTANTIATE_TEST_SUITE_P(Guards, EscapeTest, ::testing::ValuesIn(kEscapes),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(OnlineTest, HangingUpInCommandModeDropsCarrierDetect) {
  Connect();
  Run(1500 * kMs);
  ASSERT_EQ("\r\nOK\r\n", Say(kA, "+++"));
  EXPECT_EQ("ATH\r\r\nOK\r\n", Say(kA, "ATH\r"));
  EXPECT_FALSE(Carrier(kA));
  // ATO needs a call to return to, so the error shows that the call is gone and not just the
  // carrier line.
  EXPECT_EQ("ATO\r\r\nERROR\r\n", Say(kA, "ATO\r"));
}

struct DtrDrop {
  const char* name;
  const char* settings;
  const char* reported;
  bool on_line_after;  // the call is still up
};

class DtrDropTest : public OnlineTest, public ::testing::WithParamInterface<DtrDrop> {};

TEST_P(DtrDropTest, DoesWhatAmpersandDSays) {
  Connect(GetParam().settings);
  ASSERT_EQ(0, LowDtrOff(kA));
  Run(kSecond);
  // DTR is raised again before the checks, so a modem that had merely paused while it was low
  // would show its carrier again here.
  ASSERT_EQ(0, LowDtrOn(kA));
  Run(kSecond);
  EXPECT_EQ(GetParam().reported, Read(kA));
  EXPECT_EQ(GetParam().on_line_after, Carrier(kA));
}

// The row without settings tests &D2, which the default profile holds. &D1 goes to command mode
// and keeps the call, so it reports OK with the carrier still up.
const DtrDrop kDtrDrops[] = {
    {"HangsUp", "", "\r\nNO CARRIER\r\n", false},
    {"Ignored", "&D0", "", true},
    {"CommandMode", "&D1", "\r\nOK\r\n", true},
    {"HangsUpAndResets", "&D3S12=25", "\r\nNO CARRIER\r\n", false},
};

INSTANTIATE_TEST_SUITE_P(AmpersandD, DtrDropTest, ::testing::ValuesIn(kDtrDrops),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(OnlineTest, AfterAResetByDtrTheStoredSettingsHold) {
  Connect("&D3S12=25");
  ASSERT_EQ(0, LowDtrOff(kA));
  Run(kSecond);
  ASSERT_EQ(0, LowDtrOn(kA));
  Run(kSecond);
  Read(kA);
  // S12 was 25 during the call and was not stored, so reading 50 shows that the stored profile was
  // loaded.
  EXPECT_EQ("ATS12?\r\r\n050\r\n\r\nOK\r\n", Say(kA, "ATS12?\r"));
}

TEST_F(EmulatorTest, ADtrDropInCommandModeForgetsThePartLineAndTheModemAnswersAfterwards) {
  Open(kA, "sim:modem");
  EXPECT_EQ("ATS7=1", Say(kA, "ATS7=1", kSecond));
  ASSERT_EQ(0, LowDtrOff(kA));
  Run(kSecond);
  ASSERT_EQ(0, LowDtrOn(kA));
  Run(kSecond);
  // The 9 is echoed as text outside a command line and gets no result. Had the part line survived,
  // it would have ended as ATS7=19 with an OK, and the read below would show 19.
  EXPECT_EQ("9\r", Say(kA, "9\r"));
  EXPECT_EQ("ATS7?\r\r\n050\r\n\r\nOK\r\n", Say(kA, "ATS7?\r"));
  EXPECT_EQ("AT\r\r\nOK\r\n", Say(kA, "AT\r"));
}

TEST_F(EmulatorTest, ADtrDropWhileDiallingGivesUp) {
  SiroEmulatorSetNumber("5551234", "CONNECT 9600");
  Open(kA, "sim:modem");
  Say(kA, "ATDT5551234\r", kSecond);
  ASSERT_EQ(0, LowDtrOff(kA));
  // DTR is still low while the report arrives. The run is longer than the call would have needed,
  // so a CONNECT that slipped through would show up.
  EXPECT_EQ("\r\nNO CARRIER\r\n", Say(kA, "", 20 * kSecond));
  EXPECT_FALSE(Carrier(kA));
}

// ---- Two emulated modems ----------------------------------------------------------------------

class CallTest : public EmulatorTest {
 protected:
  void SetUp() override {
    EmulatorTest::SetUp();
    Open(kA, "sim:modem:5551111");
    Open(kB, "sim:modem:5552222");
  }

  // A calls B, which answers at the first ring; the replies are taken.
  void Connect() {
    // The called modem must be set to answer before the call is placed, or it would go on ringing
    // and the caller would see no CONNECT.
    ASSERT_EQ("ATS0=1\r\r\nOK\r\n", Say(kB, "ATS0=1\r"));
    ASSERT_EQ("ATDT5552222\r\r\nCONNECT 9600\r\n", Say(kA, "ATDT5552222\r", 10 * kSecond));
    // Both modems run on the same clock, so B's ring and answer have already happened during the
    // ten seconds that A waited.
    ASSERT_EQ("\r\nRING\r\n\r\nCONNECT 9600\r\n", Read(kB));
    ASSERT_TRUE(Carrier(kA));
    ASSERT_TRUE(Carrier(kB));
  }

  // Escapes to command mode on port, guard times kept.
  void Escape(int32_t port) {
    Run(1500 * kMs);
    Type(port, "+++");
    Run(1500 * kMs);
    ASSERT_EQ("\r\nOK\r\n", Read(port));
  }

  static std::string Pattern(size_t n, unsigned seed) {
    std::string text(n, '\0');
    for (size_t i = 0; i < n; ++i) {
      // A linear congruential step; unsigned overflow wraps by definition, so the same size and
      // seed give the same text on each run. The byte comes from bit 16 upwards, as the low bits
      // of such a generator repeat after short periods. Seed 1 gives 1103527590, and its first
      // byte is 198.
      seed = seed * 1103515245u + 12345u;
      text[i] = static_cast<char>(seed >> 16);
    }
    return text;
  }
};

TEST_F(CallTest, TheCalledModemRingsUntilAnsweredAndCountsTheRings) {
  Type(kA, "ATDT5552222\r");
  // Long enough for two rings six seconds apart and too short for a third. The caller sees nothing
  // but its echo while the other end rings.
  Run(12 * kSecond);
  EXPECT_EQ("ATDT5552222\r", Read(kA));
  EXPECT_EQ("\r\nRING\r\n\r\nRING\r\n", Read(kB));
  const int64_t first = ArrivalOf(kB, "RING");
  // One report, "\r\nRING\r\n", is 8 bytes long, so a search from index 8 finds the second ring.
  EXPECT_EQ(6 * kSecond, ArrivalOf(kB, "RING", 8) - first);
  EXPECT_NE(0u, Flags(kB) & SIRO_FLAG_RING);
  EXPECT_FALSE(Carrier(kA));
  EXPECT_FALSE(Carrier(kB));
  EXPECT_EQ("ATS1?\r\r\n002\r\n\r\nOK\r\n", Say(kB, "ATS1?\r"));

  Type(kB, "ATA\r");
  Run(5 * kSecond);
  EXPECT_EQ("\r\nCONNECT 9600\r\n", Read(kA));
  EXPECT_EQ("ATA\r\r\nCONNECT 9600\r\n", Read(kB));
  // Both ends report at the same instant, since the handshake ends for both together and both
  // lines run at one speed.
  EXPECT_EQ(ArrivalOf(kA, "\r\nCONNECT"), ArrivalOf(kB, "\r\nCONNECT"));
  EXPECT_TRUE(Carrier(kA));
  EXPECT_TRUE(Carrier(kB));
}

TEST_F(CallTest, RingsPulseTheRingIndicator) {
  Type(kA, "ATDT5552222\r");
  bool ri_seen = false;
  // Polls at 10 ms steps for up to 6 s, as the ring indicator is a pulse that a single look after
  // the run could miss.
  for (int i = 0; i < 600 && !ri_seen; ++i) {
    Run(10 * kMs);
    ri_seen = (ModemLines(kB) & SIRO_MSR_RI) != 0;
  }
  EXPECT_TRUE(ri_seen);
}

TEST_F(CallTest, AutoAnswerTakesTheCallAtTheRingThatS0Names) {
  ASSERT_EQ("ATS0=2\r\r\nOK\r\n", Say(kB, "ATS0=2\r"));
  Type(kA, "ATDT5552222\r");
  Run(20 * kSecond);
  EXPECT_EQ("ATDT5552222\r\r\nCONNECT 9600\r\n", Read(kA));
  EXPECT_EQ("\r\nRING\r\n\r\nRING\r\n\r\nCONNECT 9600\r\n", Read(kB));
}

TEST_F(CallTest, BothReportTheSlowerOfTheirLines) {
  Configure(kA, [](PortControlBlock& r) { r.speed_code = 9; });  // 38400
  ASSERT_EQ("ATS0=1\r\r\nOK\r\n", Say(kB, "ATS0=1\r"));
  EXPECT_EQ("ATDT5552222\r\r\nCONNECT 9600\r\n", Say(kA, "ATDT5552222\r", 10 * kSecond));
  EXPECT_EQ("\r\nRING\r\n\r\nCONNECT 9600\r\n", Read(kB));
}

TEST_F(CallTest, DataCrossesBothWaysWithoutLoss) {
  Connect();
  const std::string there = Pattern(3000, 1);
  const std::string back = Pattern(3000, 2);
  Type(kA, there);
  Type(kB, back);
  // 3000 characters take 3125 ms at 9600 bits per second. Nothing is read until the end, so each
  // text has to fit the 4096 bytes of its receive buffer.
  Run(8 * kSecond);
  EXPECT_EQ(there, Read(kB));
  EXPECT_EQ(back, Read(kA));
}

// A reader slower than the line: its port holds RTS down, the modem behind it stops, the link
// fills, and the sending modem lowers CTS to its own port. Nothing is lost on the way.
TEST_F(CallTest, FlowControlCarriesASlowReadersPaceBackToTheSender) {
  auto hardware_flow = [](PortControlBlock& r) {
    r.characteristic4 = SIROLO_C4_RTS_CTS;
    r.flow_threshold1 = 64;
    r.flow_threshold2 = 192;
  };
  // The buffer size is an argument of InitializePort, so the port is opened again to get 256
  // bytes, small enough for the slow reader to fill. Both flow thresholds lie below that size.
  Close(kB);
  Open(kB, "sim:modem:5552222", 256);
  Configure(kB, hardware_flow);
  Configure(kA, [&](PortControlBlock& r) {
    hardware_flow(r);
    r.speed_code = 9;  // 38400: the port outruns the 9600 link
  });
  Connect();
  const std::string sent = Pattern(6000, 3);
  // All 6000 bytes fit the 8192 of the transmit buffer at once, so the pace from here on is set by
  // the lines and the reader, not by the test.
  Type(kA, sent);
  std::string received;
  bool cts_dropped = false;
  // Fifty bytes per 100 ms is 500 a second, against 960 on the link. The text needs at least 120
  // rounds, or 12 s; the limit of 600 rounds stops the loop if data is lost.
  for (int i = 0; i < 600 && received.size() < sent.size(); ++i) {
    Run(100 * kMs);
    // Sampled in each round and kept, because CTS rises again whenever the modem has room and
    // would not show at the end.
    cts_dropped |= (ModemLines(kA) & SIRO_MSR_CTS) == 0;
    int32_t n = std::min(BytesInReceiveBuffer(kB), 50);
    std::string chunk(static_cast<size_t>(n), '\0');
    ASSERT_EQ(0, LowGetBlock(kB, n, reinterpret_cast<uint8_t*>(chunk.data())));
    received += chunk;
  }
  EXPECT_EQ(sent, received);
  EXPECT_TRUE(cts_dropped);
  EXPECT_EQ(0u, Flags(kB) & SIRO_FLAG_INPUT_OVERRUN);
}

TEST_F(CallTest, DataForAModemInCommandModeWaitsUntilItIsBackOnLine) {
  Connect();
  Escape(kA);
  EXPECT_EQ("+++", Read(kB)) << "the escape characters are data too";
  Type(kB, "hello");
  Run(2 * kSecond);
  EXPECT_EQ("", Read(kA));
  // The held data must come after the CONNECT report, so that a program can tell the modem's words
  // from the far end's.
  EXPECT_EQ("ATO\r\r\nCONNECT 9600\r\nhello", Say(kA, "ATO\r"));
}

TEST_F(CallTest, HangingUpEndsTheCallAtTheFarModem) {
  Connect();
  Escape(kA);
  // Discards the "+++" that crossed the call, so the later comparison sees just the loss of the
  // carrier.
  Read(kB);
  Type(kA, "ATH\r");
  Run(3 * kSecond);
  EXPECT_EQ("ATH\r\r\nOK\r\n", Read(kA));
  EXPECT_EQ("\r\nNO CARRIER\r\n", Read(kB));
  // The far modem misses the carrier for S10 tenths of a second before it gives up.
  EXPECT_EQ(LastDelivered(kA) + 1400 * kMs + kChar, ArrivalOf(kB, "\r\nNO CARRIER"));
  EXPECT_FALSE(Carrier(kA));
  EXPECT_FALSE(Carrier(kB));
  EXPECT_EQ("AT\r\r\nOK\r\n", Say(kB, "AT\r"));
  // Both are free for the next call.
  Type(kA, "ATDT5552222\r");
  // S0=1 still holds on B from Connect, so it answers by itself at the first ring.
  Run(10 * kSecond);
  EXPECT_EQ("\r\nRING\r\n\r\nCONNECT 9600\r\n", Read(kB));
}

TEST_F(CallTest, ADtrDropOnEitherSideEndsTheCall) {
  // The second round starts with a new Connect on the same two modems, so it also shows that both
  // went back to idle after the first.
  for (int32_t dropping : {kA, kB}) {
    SCOPED_TRACE(dropping == kA ? "caller" : "called");
    int32_t other = dropping == kA ? kB : kA;
    Connect();
    ASSERT_EQ(0, LowDtrOff(dropping));
    // Must exceed the 1400 ms for which the other modem tolerates a missing carrier before it
    // reports.
    Run(3 * kSecond);
    ASSERT_EQ(0, LowDtrOn(dropping));
    EXPECT_EQ("\r\nNO CARRIER\r\n", Read(dropping));
    EXPECT_EQ("\r\nNO CARRIER\r\n", Read(other));
    EXPECT_FALSE(Carrier(kA));
    EXPECT_FALSE(Carrier(kB));
  }
}

TEST_F(CallTest, ClosingAPortEndsItsCall) {
  Connect();
  Close(kB);
  // No command is sent by either end: losing the peer's port must be enough to end the call at A.
  EXPECT_EQ("\r\nNO CARRIER\r\n", Say(kA, "", 3 * kSecond));
  EXPECT_FALSE(Carrier(kA));
}

TEST_F(CallTest, AModemOffHookOrTheCallersOwnNumberIsBusy) {
  ASSERT_EQ("ATH1\r\r\nOK\r\n", Say(kB, "ATH1\r"));
  EXPECT_EQ("ATDT5552222\r\r\nBUSY\r\n", Say(kA, "ATDT5552222\r", 10 * kSecond));
  EXPECT_EQ("", Read(kB));
  // A modem that is dialling is off hook itself, so its own number cannot be free.
  EXPECT_EQ("ATDT5551111\r\r\nBUSY\r\n", Say(kA, "ATDT5551111\r", 10 * kSecond));
}

TEST_F(CallTest, AnUnansweredCallEndsAfterS7AndTheRingingStops) {
  Type(kA, "ATS7=20DT5552222\r");
  Run(60 * kSecond);
  EXPECT_EQ("ATS7=20DT5552222\r\r\nNO ANSWER\r\n", Read(kA));
  const int64_t gave_up = ArrivalOf(kA, "\r\nNO ANSWER");
  const int64_t dialled = LastDelivered(kA);
  EXPECT_GT(gave_up - dialled, 20 * kSecond);
  // The dial tone and seven tones take 1000 + 1330 ms before S7 starts, which puts the report
  // about 22.3 s after the CR.
  EXPECT_LT(gave_up - dialled, 25 * kSecond);
  std::string rings = Read(kB);
  EXPECT_EQ(std::string::npos, rings.find("RING", rings.rfind("RING") + 1));
  int64_t last_ring = 0;
  for (size_t at = 0; (at = rings.find("RING", at)) != std::string::npos; at += 4)
    last_ring = ArrivalOf(kB, "RING", at);
  EXPECT_LT(last_ring, gave_up);
  EXPECT_EQ("ATS1?\r\r\n000\r\n\r\nOK\r\n", Say(kB, "ATS1?\r"))
      << "the ring count is forgotten a while after the last ring";
}

TEST_F(CallTest, ACallerThatGivesUpStopsTheRinging) {
  Type(kA, "ATDT5552222\r");
  // Five seconds cover dialling and the first ring; the second would come six seconds after that
  // one.
  Run(5 * kSecond);
  ASSERT_EQ("\r\nRING\r\n", Read(kB));
  Read(kA);
  EXPECT_EQ("\r\nNO CARRIER\r\n", Say(kA, "x", 3 * kSecond));
  // Would span three more ring intervals if the ringing went on.
  EXPECT_EQ("", Say(kB, "", 20 * kSecond));
}

TEST_F(CallTest, ASemicolonDialRingsNobodyUntilTheDialStringEnds) {
  ASSERT_EQ("ATDT5552222;\r\r\nOK\r\n", Say(kA, "ATDT5552222;\r", 10 * kSecond));
  EXPECT_EQ("", Say(kB, "", 10 * kSecond));
  // This D carries no digits of its own. It completes the number dialled before the semicolon, and
  // now the other modem rings.
  Type(kA, "ATD\r");
  Run(5 * kSecond);
  EXPECT_EQ("\r\nRING\r\n", Read(kB));
}

TEST_F(CallTest, ThePhoneBookCanSendANumberToAModem) {
  // The key word is taken in lower case and the hyphen is skipped. The call goes to the modem with
  // that number, so its ring stands in place of a fixed outcome.
  ASSERT_EQ(0, SiroEmulatorSetNumber("0", "call 555-2222"));
  Type(kA, "ATDT0\r");
  Run(5 * kSecond);
  EXPECT_EQ("\r\nRING\r\n", Read(kB));
}

TEST_F(CallTest, ANumberServesOneModemAtATime) {
  ASSERT_EQ(0, SiroloMapDevice(Device(5), "sim:modem:5552222"));
  EXPECT_EQ(SIROLO_E_DEVICE_BUSY, InitializePort(5, Device(5), 0, 0, 0, 0, 256, 256, 0));
  // Port 5 did not open and is not in open_, so TearDown would not unmap its device.
  SiroloMapDevice(Device(5), nullptr);
  Close(kB);
  // Opening succeeds again because closing the port has given the number back.
  Open(kB, "sim:modem:5552222");
}

// On the real clock the modems run on the simulation's thread. With the modems' times scaled down
// a call is made and carries data in a fraction of a second; the wait for each reply is bounded.
TEST_F(EmulatorTest, OnTheRealClockACallIsMadeAndCarriesData) {
  // The clock is switched while no port is open, here and at the end of the test, and goes back to
  // virtual because the other tests advance it by hand.
  ASSERT_EQ(0, SiroloClockSetVirtual(0));
  ASSERT_EQ(0, SiroEmulatorSetTimeScale(0.01));
  Open(kA, "sim:modem:5551111");
  Open(kB, "sim:modem:5552222");
  // Gathers what arrives until the text is in it, or for at most 20 s of real time. On a timeout
  // it returns what it has, so the comparison fails and shows it instead of hanging.
  auto await = [](int32_t port, const std::string& text) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (got.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      got += Read(port);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return got;
  };
  Type(kB, "ATS0=1\r");
  // A may dial only after this OK, or the call could reach B before it is set to answer.
  EXPECT_EQ("ATS0=1\r\r\nOK\r\n", await(kB, "OK\r\n"));
  Type(kA, "ATDT5552222\r");
  EXPECT_EQ("ATDT5552222\r\r\nCONNECT 9600\r\n", await(kA, "CONNECT 9600\r\n"));
  // Both reports are awaited before data is typed: a character sent while the modem still dials
  // would abort the call.
  EXPECT_EQ("\r\nRING\r\n\r\nCONNECT 9600\r\n", await(kB, "CONNECT 9600\r\n"));
  Type(kA, "ping");
  Type(kB, "pong");
  EXPECT_EQ("ping", await(kB, "ping"));
  EXPECT_EQ("pong", await(kA, "pong"));
  Close(kA);
  Close(kB);
  ASSERT_EQ(0, SiroloClockSetVirtual(1));
}

// ---- The phone book ---------------------------------------------------------------------------

TEST(PhoneBookTest, TakesTheOutcomesItKnowsAndRefusesTheRest) {
  struct Entry {
    const char* number;
    const char* outcome;
    int32_t result;
  };
  // A number may hold digits, '*', '#' and separators but needs something to dial. Outcomes ignore
  // case and extra blanks, must be complete with nothing after them, and take a speed above 0
  // where they take one. A null outcome is accepted, unlike an empty one.
  const Entry entries[] = {
      {"5551234", "CONNECT 9600", 0},
      {"5551234", "  carrier   26400 connect 57600 ", 0},
      {"5551234", "CARRIER 26400 CONNECT", 0},
      {"5551234", "BUSY", 0},
      {"5551234", "NO DIALTONE", 0},
      {"5551234", "NO CARRIER", 0},
      {"5551234", "NO ANSWER", 0},
      {"5551234", "CALL 5552222", 0},
      {"5551234", nullptr, 0},
      {"*70,555#", "CONNECT", 0},
      {"", "CONNECT", -1},
      {"abc", "CONNECT", -1},
      {nullptr, "CONNECT", -1},
      {"5551234", "", -1},
      {"5551234", "CONNECT fast", -1},
      {"5551234", "CONNECT 0", -1},
      {"5551234", "CONNECT 9600 now", -1},
      {"5551234", "CARRIER 26400", -1},
      {"5551234", "CARRIER CONNECT 9600", -1},
      {"5551234", "NO", -1},
      {"5551234", "CALL", -1},
      {"5551234", "CALL nobody", -1},
      {"5551234", "RING", -1},
  };
  for (const Entry& e : entries) {
    EXPECT_EQ(e.result, SiroEmulatorSetNumber(e.number, e.outcome))
        << (e.number ? e.number : "(null)") << " -> " << (e.outcome ? e.outcome : "(null)");
  }
  SiroEmulatorReset();
}

}  // namespace
