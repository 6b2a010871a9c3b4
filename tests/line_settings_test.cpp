// Line parameters, break and control lines, as the configuration record and the far end see them.
#include <gtest/gtest.h>

#include "tests/support/sim_port.h"

namespace siro::test {
namespace {

// Changes speed, characteristics, flow control, break and control lines on an open simulated port
// and checks the result from two sides. `Config` reads back the driver's configuration record,
// while the `SiroloSim` calls tell what arrived at the far end and when. Times come from a clock
// that the tests advance themselves, so they can be compared to the microsecond. Some tests first
// arm a driver failure for one operation, which the next setter then runs into.
class LineSettingsTest : public SimPortTest {
 protected:
  void SetUp() override {
    SimPortTest::SetUp();
    Open();
  }
  // Returns a copy taken at the time of the call, so it must be called again after each setter. It
  // uses `EXPECT` because gtest's `ASSERT` cannot return from a function with a result.
  PortControlBlock Config() {
    PortControlBlock config{};
    EXPECT_EQ(0, LowGetPortConfig(kPort, &config));
    return config;
  }
};

TEST_F(LineSettingsTest, FlowControlCharactersLandSecondFirst) {
  EXPECT_EQ(0, SetFlowControlCharacters(kPort, 0x11, 0x13, 0x21, 0x23));
  PortControlBlock config = Config();
  // Reads the raw byte as well as the member, so the check also covers where the character lies in
  // the record.
  const auto* bytes = reinterpret_cast<const uint8_t*>(&config);
  EXPECT_EQ(bytes[offsetof(PortControlBlock, flow_char1)], 0x11);
  EXPECT_EQ(config.flow_char1, 0x11);
  EXPECT_EQ(config.flow_char2, 0x13);
  EXPECT_EQ(config.flow_char3, 0x21);
  EXPECT_EQ(config.flow_char4, 0x23);
  // Characters keep their low 8 bits: 0x111 becomes 0x11, 0x213 becomes 0x13, and both 0x1FF and
  // -1 become 0xFF.
  EXPECT_EQ(0, SetFlowControlCharacters(kPort, 0x111, 0x213, 0x1FF, -1));
  config = Config();
  EXPECT_EQ(config.flow_char1, 0x11);
  EXPECT_EQ(config.flow_char2, 0x13);
  EXPECT_EQ(config.flow_char3, 0xFF);
  EXPECT_EQ(config.flow_char4, 0xFF);
}

TEST_F(LineSettingsTest, CharacteristicsKeepTheirLowBitsAndLeaveTheBreakWord) {
  // The four characteristics are cut to 16 bits, so 0x10002 is stored as 2 and 0x40005 as 5.
  // `break_word` lies between the third and fourth of them and must stay 0.
  EXPECT_EQ(0, SetPortCharacteristics(kPort, 11, 0x10002, 0x20002, 0x30001, 0x40005));
  PortControlBlock config = Config();
  EXPECT_EQ(config.speed_code, 11);
  EXPECT_EQ(config.characteristic1, 2);
  EXPECT_EQ(config.characteristic2, 2);
  EXPECT_EQ(config.characteristic3, 1);
  EXPECT_EQ(config.characteristic4, 5);
  EXPECT_EQ(config.break_word, 0);
  EXPECT_EQ(0, SetBaud(kPort, 13));
  EXPECT_EQ(Config().speed_code, 13);
  // Thresholds keep all 32 bits, unlike the characteristics.
  EXPECT_EQ(0, SetFlowControlThreshold(kPort, 7, 0xFFFFFFFFu));
  EXPECT_EQ(Config().flow_threshold1, 7u);
  EXPECT_EQ(Config().flow_threshold2, 0xFFFFFFFFu);
}

TEST_F(LineSettingsTest, SettersReportPortStateAndDriverCodes) {
  // A valid port number that was not opened; the setters answer it with 2, whereas a number beyond
  // the range gets its own code.
  const int32_t closed = kPort + 1;
  EXPECT_EQ(2, SetBaud(closed, 7));
  EXPECT_EQ(2, SetPortCharacteristics(closed, 7, 0, 3, 0, 4));
  EXPECT_EQ(2, SetFlowControlCharacters(closed, 1, 2, 3, 4));
  EXPECT_EQ(2, SetFlowControlThreshold(closed, 1, 2));
  EXPECT_EQ(SIROLO_E_PORT_ID, SetBaud(SIROLO_MAX_PORTS, 7));
  EXPECT_EQ(SIROLO_E_CONFIG, SetBaud(kPort, 22));  // a code the driver does not define
  EXPECT_EQ(Config().speed_code, 7);
  // A setter reads the record, changes it and writes it back. Failing the read here and the write
  // below shows that either code reaches the caller unchanged and that the old speed stays in
  // force.
  ASSERT_EQ(0, SiroloFailNext(kPort, SIROLO_OP_GET_PORT_CONFIG, 1, 4242));
  EXPECT_EQ(4242, SetBaud(kPort, 8));
  ASSERT_EQ(0, SiroloFailNext(kPort, SIROLO_OP_SET_PORT_CONFIG, 1, 4343));
  EXPECT_EQ(4343, SetFlowControlThreshold(kPort, 1, 2));
  EXPECT_EQ(Config().speed_code, 7);
}

TEST_F(LineSettingsTest, ClosingGivesTheNextOpeningTheDriversDefaults) {
  ASSERT_EQ(0, SetFlowControlCharacters(kPort, 'Q', 'S', 1, 2));
  ASSERT_EQ(0, SetPortCharacteristics(kPort, 11, 2, 2, 1, 1));
  ASSERT_EQ(0, UnInitializePort(kPort));
  PortControlBlock config{};
  // The record can still be read after closing, which lets the test see the defaults before the
  // port is opened again.
  ASSERT_EQ(0, LowGetPortConfig(kPort, &config));
  EXPECT_EQ(config.state & SIRO_STATE_OPEN, 0u);
  EXPECT_EQ(config.flow_char1, 0x11);
  EXPECT_EQ(config.flow_char2, 0x13);
  EXPECT_EQ(config.flow_char3, 0);
  EXPECT_EQ(config.speed_code, 0);
  EXPECT_EQ(config.characteristic4, 0);
  EXPECT_EQ(config.receive_buffer, nullptr);
  EXPECT_EQ(config.extension, nullptr);
  ASSERT_EQ(0, InitializePort(kPort, kDevice, 0, 0, 0, 0, 64, 64, 0));
  EXPECT_EQ(Config().flow_char1, 0x11);
  // Opening sets speed code 7, although the closed port showed 0.
  EXPECT_EQ(Config().speed_code, 7);
}

TEST_F(LineSettingsTest, SpeedCodeSetsTheLinesCharacterTime) {
  struct Case {
    int32_t code;
    int64_t char_us;
    int64_t two_chars_us;  // the second ends two characters after the start, rounded once
  };
  // For code 7 a character takes 1041.67 us, rounded to 1042. Two take 2083.33, rounded to 2083;
  // adding up rounded characters would give 2084.
  for (Case c :
       {Case{7, 1042, 2083}, Case{11, 87, 174}, Case{2, 33333, 66667}, Case{13, 347, 694}}) {
    SCOPED_TRACE(c.code);
    ASSERT_EQ(0, SetBaud(kPort, c.code));
    int64_t start = SiroloClockNow();
    ASSERT_EQ(0, PutPacket(kPort, 2, reinterpret_cast<const unsigned char*>("ab")) == 2 ? 0 : 1);
    // One character time more than was sent, so rounding cannot leave the second byte on the way.
    SiroloClockAdvance(3 * c.char_us);
    uint8_t bytes[4];
    int64_t times[4];
    ASSERT_EQ(2, SiroloSimTake(kPort, bytes, 4, times));
    EXPECT_EQ(times[0] - start, c.char_us);
    EXPECT_EQ(times[1] - start, c.two_chars_us);
  }
}

TEST_F(LineSettingsTest, BreakIsHeldForItsTicksAsTheFarEndSeesIt) {
  int32_t lines[8];
  int64_t times[8];
  SiroloSimTakeLineChanges(kPort, lines, times, 8);  // the lines raised at open
  // A break of 0 ticks must still show both changes, on and off, at the same instant.
  for (int32_t ticks : {5, 0}) {
    SCOPED_TRACE(ticks);
    int64_t start = SiroloClockNow();
    EXPECT_EQ(0, SendBreak(kPort, ticks));
    ASSERT_EQ(2, SiroloSimTakeLineChanges(kPort, lines, times, 8));
    EXPECT_EQ(lines[0] & SIROLO_LINE_BREAK, SIROLO_LINE_BREAK);
    EXPECT_EQ(lines[1] & SIROLO_LINE_BREAK, 0);
    EXPECT_EQ(times[0], start);
    EXPECT_EQ(times[1] - times[0], TicksToUs(ticks));
    EXPECT_EQ(Config().break_word, 0);
  }
}

// A setting a message handler changes during the break stays: only the break word is put back.
TEST_F(LineSettingsTest, BreakEndsOnAFreshCopy) {
  // A static member, because the window takes a plain function pointer without an object.
  struct Changer {
    static intptr_t Proc(PlatformWindow, uint32_t, uintptr_t, intptr_t) {
      SetBaud(kPort, 11);
      return 0;
    }
  };
  PlatformWindow window = PlatformCreateWindow(&Changer::Proc);
  // The message waits in the queue until `SendBreak` handles messages during its wait; the wake-up
  // one tick in falls inside the 3-tick break. Writing back the copy taken at the start would
  // return the speed to 7 instead of 11.
  ASSERT_EQ(0, PlatformPostMessage(window, PLATFORM_WM_USER, 0, 0));
  ASSERT_EQ(0, SiroloSimWake(kPort, TicksToUs(1)));
  EXPECT_EQ(0, SendBreak(kPort, 3));
  EXPECT_EQ(Config().speed_code, 11);
  EXPECT_EQ(Config().break_word, 0);
  PlatformDestroyWindow(window);
}

TEST_F(LineSettingsTest, BreakFailures) {
  struct Case {
    int32_t op;
    int32_t after;
  };
  // `after` is the number of matching calls let through first. With 1, the write that begins the
  // break succeeds and the one that ends it fails.
  for (Case c : {Case{SIROLO_OP_GET_PORT_CONFIG, 0}, Case{SIROLO_OP_SET_PORT_CONFIG, 0},
                 Case{SIROLO_OP_SET_PORT_CONFIG, 1}}) {
    ASSERT_EQ(0, SiroloFailLater(kPort, c.op, c.after, 1, 999));
    EXPECT_EQ(-1, SendBreak(kPort, 2));
  }
  // The last case failed to end the break on a fresh copy: it was ended on the copy that began
  // it, and the line is not left in break.
  EXPECT_EQ(Config().break_word, 0);
  EXPECT_EQ(SiroloSimGetControlLines(kPort) & SIROLO_LINE_BREAK, 0);
  // On a port that is not open, a break gives -1, not the 2 that the setters return.
  EXPECT_EQ(-1, SendBreak(kPort + 1, 2));
}

TEST_F(LineSettingsTest, ControlLinesReachTheFarEnd) {
  // Opening the port has already raised both lines; each is then dropped and raised alone to show
  // that the other is unaffected.
  EXPECT_EQ(SiroloSimGetControlLines(kPort), SIROLO_LINE_DTR | SIROLO_LINE_RTS);
  EXPECT_EQ(0, DtrOff(kPort));
  EXPECT_EQ(SiroloSimGetControlLines(kPort), SIROLO_LINE_RTS);
  EXPECT_EQ(0, RtsOff(kPort));
  EXPECT_EQ(SiroloSimGetControlLines(kPort), 0);
  EXPECT_EQ(0, DtrOn(kPort));
  EXPECT_EQ(0, RtsOn(kPort));
  EXPECT_EQ(SiroloSimGetControlLines(kPort), SIROLO_LINE_DTR | SIROLO_LINE_RTS);
}

TEST_F(LineSettingsTest, ControlLineFailuresAreMinusOneWhateverTheCode) {
  using Fn = int32_t(SIRO_CALL*)(int32_t);
  struct Case {
    Fn fn;
    int32_t op;
  };
  // Each function is paired with the driver operation it uses, so the armed failure hits that very
  // call.
  for (Case c : {Case{&DtrOn, SIROLO_OP_DTR_ON}, Case{&DtrOff, SIROLO_OP_DTR_OFF},
                 Case{&RtsOn, SIROLO_OP_RTS_ON}, Case{&RtsOff, SIROLO_OP_RTS_OFF}}) {
    for (int32_t code : {1, 3, 12345}) {
      ASSERT_EQ(0, SiroloFailNext(kPort, c.op, 1, code));
      EXPECT_EQ(-1, c.fn(kPort));
    }
    EXPECT_EQ(-1, c.fn(kPort + 1));
  }
}

}  // namespace
}  // namespace siro::test
