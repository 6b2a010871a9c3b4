// Every function that calls the driver or allocates, with its n-th driver call failing, and
// separately its n-th allocation, for n = 1, 2, ... until a run makes fewer calls than n.
//
// After each run: no crash (the sanitizers watch), a result that claims success has its effect,
// a failure leaves unchanged what the header promises to leave, the port is usable (bytes cross
// both ways, its profile is there) or cleanly closed, and once it is closed no block is left.
// One row a function; a row's judge says what its result promises.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "lowdriver/lowdriver.h"
#include "tests/support/sim_port.h"

namespace siro::test {
namespace {

// Rows() builds a table of calls, and FaultSweepTest::Run plays one row in a fresh World: open the
// port, prepare, take snapshots, arm one fault, call, disarm, judge, probe the port, close it and
// count blocks. Judges and probes add text to World::faults instead of failing at once, so the
// sweep can say which n broke a promise. Bytes taken from the port reach g_shown through Record,
// and World::stream holds what was sent, so comparing the two finds lost bytes. g_shown and
// g_polls are globals that Run resets before each call.
constexpr int32_t kPort = 3;
constexpr int32_t kDevice = 7;
constexpr int32_t kCaller = 4;  // the modem rows' other port, which calls or is called
constexpr int32_t kCallerDevice = 8;
constexpr int32_t kComNumber = kDevice + 1;  // OpenComPort's number for device index kDevice

// What a run saw: the bytes the data-stream function was shown, in order.
std::string g_shown;
// A plain function pointer carries no context, hence the global string. The port argument can be
// ignored because Run installs this on the row's own port and not on kCaller.
int32_t SIRO_CALL Record(int32_t, int32_t count, unsigned char* bytes) {
  g_shown.append(reinterpret_cast<char*>(bytes), static_cast<size_t>(count));
  return 0;
}

// Declared ahead because the function types below take a World, Row holds those functions, and
// World in turn points to its Row.
struct World;
using Step = std::function<void(World&)>;
using Call = std::function<int64_t(World&)>;
// Adds to w.faults what the result promised and did not keep.
using Judge = std::function<void(World&, int64_t result)>;

// One function under test. The rows are written with designated initializers, which must follow
// the order of the fields here, so a new field has to be placed where the rows can name it in
// order.
struct Row {
  const char* name = "";
  const char* device = "sim:line";  // "sim:modem" rows also open kCaller on a modem of its own
  int32_t port = kPort;
  // Run skips prepare on such a row, since there is no open port to prepare.
  bool opens = false;  // the call opens the port: it is not opened first
  Step prepare = {};   // after the port is open, before the fault is armed
  Call call = {};
  Judge judge = {};
};

// GoogleTest finds this by argument lookup and prints the row's name in its messages instead of
// the raw bytes of the struct.
void PrintTo(const Row& row, std::ostream* out) {
  *out << row.name;
}

// The state of a single run. Run makes a new one each time, so nothing gathered under one fault
// can leak into the judgement of the next.
struct World {
  const Row* row = nullptr;
  int32_t port = kPort;
  std::string stream;  // bytes the far end sends into the port for this run
  // This and the next two are taken after prepare and just before the fault is armed, so a judge
  // can tell what a failed call changed.
  PortControlBlock before{};
  int32_t lines_before = 0;
  int32_t queued_before = 0;
  int64_t blocks_open = 0;  // live blocks with the port open, before the call
  // Empty means every promise was kept; each broken one adds an indented line.
  std::string faults;

  // Records and carries on, so one run can report several broken promises. It is also usable
  // inside a call that returns a value, where ASSERT_ macros do not compile.
  void Expect(bool ok, const std::string& what) {
    if (!ok) faults += "\n    " + what;
  }
  // What the port sent, taken from the far end.
  std::string Sent() {
    // Taking removes the bytes from the far end, so a second Sent() gives only what went out since
    // the first.
    std::string out;
    uint8_t chunk[256];
    // Takes up to 256 bytes at a time until nothing is left, so longer output is joined from
    // several chunks.
    for (int32_t n; (n = SiroloSimTake(port, chunk, sizeof chunk, nullptr)) > 0;)
      out.append(reinterpret_cast<char*>(chunk), static_cast<size_t>(n));
    return out;
  }
  // Everything still to come lands, then what waits in the receive buffer is taken.
  std::string Left() {
    // 50 ticks is far beyond the delays of 0 and 1 tick that the rows give to Arrives, so nothing
    // is still on its way when the buffer is counted.
    SiroloClockAdvance(TicksToUs(50));
    std::string out;
    int32_t n = BytesInReceiveBuffer(port);
    if (n > 0) {
      std::string buffer(static_cast<size_t>(n), '\0');
      // Reads at the low level so that these bytes are not added to g_shown as well. If the read
      // fails the result stays empty, and ExpectNothingLost then reports the bytes as missing.
      if (LowGetBlock(port, n, reinterpret_cast<uint8_t*>(buffer.data())) == 0) out = buffer;
    }
    return out;
  }
  // No byte of the stream was lost or taken twice: what was shown and what is left make it up.
  void ExpectNothingLost() {
    // Only the order of the joined text matters, not where it is split: for "abc", shown "a" with
    // "bc" left passes, while shown "a" with "c" left or shown "ab" with "bc" left does not.
    std::string left = Left();
    Expect(g_shown + left == stream,
           "shown \"" + g_shown + "\" and left \"" + left + "\" do not make up \"" + stream + "\"");
  }
  // The bytes join the expected stream at once but reach the port after the given ticks. Several
  // calls must therefore be made in order of arrival, or the stream would not match what the port
  // receives.
  void Arrives(const std::string& bytes, int64_t ticks = 1) {
    stream += bytes;
    SiroloSimSend(port, bytes.data(), static_cast<int32_t>(bytes.size()), TicksToUs(ticks));
  }
};

// Zeroed first, so no field is ever read uninitialized.
PortControlBlock Config(int32_t port) {
  PortControlBlock c{};
  LowGetPortConfig(port, &c);
  return c;
}

// ---- Judges shared by rows of a kind -------------------------------------------------------

// Setters: 0 and the configuration shows the change; otherwise it is as it was.
Judge ConfigJudge(std::function<bool(const PortControlBlock&)> changed) {
  return [changed](World& w, int64_t r) {
    PortControlBlock now = Config(w.port);
    if (r == 0) {
      w.Expect(changed(now), "claimed success, configuration unchanged");
    } else {
      // Only the fields ahead of state are compared; state and what follows it may differ after a
      // failed call.
      w.Expect(std::memcmp(&now, &w.before, offsetof(PortControlBlock, state)) == 0,
               "failed, configuration changed");
    }
  };
}

// Control lines: 0 and the far end sees bit at on; otherwise the lines are as they were.
Judge LineJudge(int32_t bit, bool on) {
  return [bit, on](World& w, int64_t r) {
    int32_t lines = SiroloSimGetControlLines(w.port);
    if (r == 0)
      w.Expect(((lines & bit) != 0) == on, "claimed success, line unchanged");
    else
      w.Expect(lines == w.lines_before, "failed, lines changed");
  };
}

// Transmitting: the far end gets exactly the bytes the result says were queued.
Judge SentJudge(std::string data, bool minus_one_is_all) {
  return [data, minus_one_is_all](World& w, int64_t r) {
    // Gives queued bytes time to leave, paced ones included, before the far end is read.
    SiroloClockAdvance(TicksToUs(50));
    std::string sent = w.Sent();
    size_t queued = r == -1 ? (minus_one_is_all ? data.size() : 0) : static_cast<size_t>(r);
    w.Expect(sent == data.substr(0, queued),
             "result " + std::to_string(r) + " but the far end got \"" + sent + "\"");
  };
}

// Consuming waits on the stream "xxERRORyyOKzz": the index names a pattern the bytes taken end
// with; no byte is lost.
Judge WaitJudge(std::vector<std::string> patterns, bool peek) {
  return [patterns, peek](World& w, int64_t r) {
    if (r >= 0) {
      // Expect does not stop the judge, so the index is clamped to the last pattern below to keep
      // a wrong result from reading past the vector.
      w.Expect(r < static_cast<int64_t>(patterns.size()), "an index beyond the table");
      const std::string& p =
          patterns[static_cast<size_t>(std::min<int64_t>(r, patterns.size() - 1))];
      if (peek)
        w.Expect(w.stream.find(p) != std::string::npos, "found a pattern the stream lacks");
      else
        w.Expect(g_shown.size() >= p.size() && g_shown.substr(g_shown.size() - p.size()) == p,
                 "matched a pattern the bytes taken do not end with");
    }
    // A peek may look at the bytes but must leave the whole stream in the buffer, whether it found
    // a pattern or failed.
    if (peek) w.Expect(g_shown.empty(), "a peek took bytes");
    w.ExpectNothingLost();
  };
}

// The order fixes the indexes the judges use: OK is 0 and ERROR is 1, though ERROR comes first in
// the stream. The null pointer ends the table, as no count is passed with it.
const char* const kText[] = {"OK", "ERROR", nullptr};
const unsigned char kOk[] = {'O', 'K'};
const unsigned char kError[] = {'E', 'R', 'R', 'O', 'R'};
const unsigned char* const kFixed[] = {kOk, kError, nullptr};
// Runs parallel to kFixed, whose patterns carry no terminator: 2 for OK and 5 for ERROR.
const int32_t kLengths[] = {2, 5, 0};

// The bytes come one tick later, inside the 5 ticks the waits allow, so the call starts with an
// empty buffer and has to wait for them.
void WaitStream(World& w) {
  w.Arrives("xxERRORyyOKzz");
}

// Registered strings: the list's strings, or "none" for no list.
std::string Strings(int32_t port) {
  intptr_t slot = LowGetUserSlot(port, 2);
  if (slot == 0) return "none";
  auto* list = reinterpret_cast<DataStringList*>(slot);
  std::string out;
  for (int32_t k = 0; k < list->count; ++k)
    out += std::string(reinterpret_cast<const char*>(list->pointers[k]),
                       static_cast<size_t>(list->lengths[k])) +
           ";";
  return out;
}

// The result is the index of the new string, so the first registered gives 0 and the second 1.
int32_t Register(int32_t port, const char* s) {
  return WaitForDataSetString(port, reinterpret_cast<const unsigned char*>(s),
                              static_cast<int32_t>(std::strlen(s)));
}

// ---- Modem rows ------------------------------------------------------------------------------

// kCaller dials kPort's modem, whose number is 5550100.
void CallIn(World&) {
  // A failed ASSERT returns from this function only. GoogleTest records the failure, and the run
  // goes on with its call.
  ASSERT_EQ(0, Dial(kCaller, 1, "5550100"));
}

// ModemWaitForCall's poll function: after a failed connection it would wait for the next call.
int32_t g_polls = 0;
// Returns 0 for 400 polls and -7 from the 401st on, which ends the wait. Run sets g_polls back to
// 0 so each run has the full allowance.
int32_t SIRO_CDECL GiveUp(int32_t) {
  return ++g_polls > 400 ? -7 : 0;
}

// An ordinary read of the register. It is free of faults because it is called from judges, which
// Run starts after disarming, so it must not be used inside a row's call.
int32_t UnfaultedSRegister(int32_t port, int32_t reg) {
  return ModemGetSRegister(port, reg);
}

// Builds the table anew at each call. The functions stored in it live longer than this function's
// locals, so shared helpers such as answers are captured by copy.
std::vector<Row> Rows() {
  std::vector<Row> rows;
  auto add = [&](Row row) { rows.push_back(std::move(row)); };

  // ---- Opening and closing
  add({.name = "InitializePort",
       .opens = true,
       .call = [](World& w) { return InitializePort(w.port, kDevice, 0, 0, 0, 0, 32, 32, 0); },
       .judge =
           [](World& w, int64_t r) {
             if (r == 0) {
               // IsPortAvailable gives 0 for a port that is open and 1 for one that is free.
               w.Expect(IsPortAvailable(w.port) == 0, "claimed success, port not open");
               w.Expect(ModemGetString(w.port, SIRO_MODEM_POSITIVE_REPLY) != nullptr, "no profile");
               w.Expect(GetTimeout(w.port) == 0 && ReceiveBufferSize(w.port) == 32, "no defaults");
             } else if (IsPortAvailable(w.port) == 0) {
               // Only when the driver refused to undo the opening: the port is left to close.
               w.Expect(r != SIRO_NO_MEMORY || LowGetUserSlot(w.port, 2) == 0, "failed, half open");
             }
           }});
  add({.name = "OpenComPort",
       .port = 0,
       .opens = true,
       .call = [](World&) { return OpenComPort(kComNumber, 32, 32); },
       .judge =
           [](World& w, int64_t r) {
             if (r == 0) w.Expect(IsPortAvailable(0) == 0, "claimed success, port not open");
           }});
  // Closing is all or nothing: after a failure the port is still open with its strings, its
  // profile and the same number of live blocks, so the caller can close it again.
  auto closing = [](World& w, int64_t r) {
    if (r == 0) {
      w.Expect(IsPortAvailable(w.port) == 1, "claimed success, port open");
    } else {
      w.Expect(IsPortAvailable(w.port) == 0, "failed, port closed");
      w.Expect(Strings(w.port) == "one;two;", "failed, strings lost: " + Strings(w.port));
      w.Expect(ModemGetString(w.port, SIRO_MODEM_POSITIVE_REPLY) != nullptr, "failed, no profile");
      w.Expect(LiveBlocks() == w.blocks_open, "failed, blocks released");
    }
  };
  // Gives the port blocks of its own to release, and strings whose loss a failed close would show.
  auto two_strings = [](World& w) {
    ASSERT_EQ(0, Register(w.port, "one"));
    ASSERT_EQ(1, Register(w.port, "two"));
  };
  add({.name = "UnInitializePort",
       .prepare = two_strings,
       .call = [](World& w) { return UnInitializePort(w.port); },
       .judge = closing});
  add({.name = "CloseComPort",
       .port = 0,
       .prepare = two_strings,
       .call = [](World& w) { return CloseComPort(w.port); },
       .judge = closing});

  // ---- Settings and control lines
  add({.name = "SetBaud",
       .call = [](World& w) { return SetBaud(w.port, 11); },
       .judge = ConfigJudge([](const PortControlBlock& c) { return c.speed_code == 11; })});
  add({.name = "SetPortCharacteristics",
       .call = [](World& w) { return SetPortCharacteristics(w.port, 9, 2, 2, 1, 0); },
       .judge = ConfigJudge([](const PortControlBlock& c) {
         return c.speed_code == 9 && c.characteristic1 == 2 && c.characteristic2 == 2 &&
                c.characteristic3 == 1 && c.characteristic4 == 0;
       })});
  add({.name = "SetFlowControlCharacters",
       .call = [](World& w) { return SetFlowControlCharacters(w.port, 1, 2, 3, 4); },
       .judge = ConfigJudge([](const PortControlBlock& c) {
         return c.flow_char1 == 1 && c.flow_char2 == 2 && c.flow_char3 == 3 && c.flow_char4 == 4;
       })});
  add({.name = "SetFlowControlThreshold",
       .call = [](World& w) { return SetFlowControlThreshold(w.port, 10, 20); },
       .judge = ConfigJudge([](const PortControlBlock& c) {
         return c.flow_threshold1 == 10 && c.flow_threshold2 == 20;
       })});
  add({.name = "SendBreak",
       .call = [](World& w) { return SendBreak(w.port, 2); },
       .judge =
           [](World& w, int64_t r) {
             // Looks through the recorded changes of the line, because a break that was sent
             // properly is over by the time the judge runs.
             std::vector<int32_t> lines(16);
             std::vector<int64_t> times(16);
             int32_t n = SiroloSimTakeLineChanges(w.port, lines.data(), times.data(), 16);
             bool broke = false;
             for (int32_t i = 0; i < n; ++i)
               broke = broke || (lines[static_cast<size_t>(i)] & SIROLO_LINE_BREAK);
             if (r == 0) w.Expect(broke, "claimed success, no break sent");
             // Checked whatever the result: a call that fails after starting the break must still
             // end it.
             w.Expect((SiroloSimGetControlLines(w.port) & SIROLO_LINE_BREAK) == 0,
                      "the line is left in break");
             w.Expect(Config(w.port).break_word == 0, "the break word is left set");
           }});
  add({.name = "DtrOff",
       .call = [](World& w) { return DtrOff(w.port); },
       .judge = LineJudge(SIROLO_LINE_DTR, false)});
  // Lowers the line first, so that a claimed success has a change to show.
  add({.name = "DtrOn",
       .prepare = [](World& w) { DtrOff(w.port); },
       .call = [](World& w) { return DtrOn(w.port); },
       .judge = LineJudge(SIROLO_LINE_DTR, true)});
  add({.name = "RtsOff",
       .call = [](World& w) { return RtsOff(w.port); },
       .judge = LineJudge(SIROLO_LINE_RTS, false)});
  add({.name = "RtsOn",
       .prepare = [](World& w) { RtsOff(w.port); },
       .call = [](World& w) { return RtsOn(w.port); },
       .judge = LineJudge(SIROLO_LINE_RTS, true)});
  add({.name = "FlushReceiveBuffer",
       .prepare =
           [](World& w) {
             w.Arrives("abcde", 0);
             // A single microsecond lets the undelayed bytes land, so all 5 are in the buffer
             // before the flush.
             SiroloClockAdvance(1);
           },
       .call = [](World& w) { return FlushReceiveBuffer(w.port); },
       .judge =
           [](World& w, int64_t r) {
             w.Expect(BytesInReceiveBuffer(w.port) == (r == 0 ? 0 : 5), "count after the flush");
           }});
  add({.name = "FlushTransmitBuffer",
       .prepare =
           [](World& w) {
             ASSERT_EQ(10,
                       PutPacket(w.port, 10, reinterpret_cast<const unsigned char*>("0123456789")));
           },
       .call = [](World& w) { return FlushTransmitBuffer(w.port); },
       .judge =
           [](World& w, int64_t r) {
             // Compares with the snapshot and not with the 10 bytes put, as some may have left the
             // queue for the device before the flush.
             w.Expect(BytesInTransmitBuffer(w.port) == (r == 0 ? 0 : w.queued_before),
                      "count after the flush");
           }});
  add({.name = "IsAllDataOut",
       .call = [](World& w) { return IsAllDataOut(w.port); },
       .judge = [](World& w, int64_t r) { w.Expect(r >= -1 && r <= 1, "a value outside -1..1"); }});

  // ---- Receiving
  auto stream_abc = [](World& w) {
    w.Arrives("abc", 0);
    SiroloClockAdvance(1);
    SetTimeout(w.port, 3);
  };
  add({.name = "GetByte",
       .prepare = stream_abc,
       .call = [](World& w) { return GetByte(w.port); },
       .judge =
           [](World& w, int64_t r) {
             if (r >= 0) w.Expect(r == 'a' && g_shown == "a", "not the first byte");
             w.ExpectNothingLost();
           }});
  add({.name = "PeekChar",
       .prepare = stream_abc,
       .call = [](World& w) { return PeekChar(w.port); },
       .judge =
           [](World& w, int64_t r) {
             if (r >= 0) w.Expect(r == 'a', "not the first byte");
             w.Expect(g_shown.empty(), "a peek was shown");
             w.ExpectNothingLost();
           }});
  add({.name = "GetPacket",
       .prepare =
           [](World& w) {
             w.Arrives("ab", 0);
             // The last four bytes come a tick later than the first two, so a request for 4 has to
             // wait in the middle. A full read takes "abcd" and leaves "ef".
             w.Arrives("cdef", 1);
             SiroloClockAdvance(1);
             SetTimeout(w.port, 3);
           },
       .call =
           [](World& w) {
             unsigned char buffer[4] = {};
             int32_t r = GetPacket(w.port, 4, buffer);
             // Compared here and not in the judge, because the buffer ends with this function.
             if (r > 0)
               w.Expect(
                   std::string(reinterpret_cast<char*>(buffer), static_cast<size_t>(r)) == g_shown,
                   "the bytes stored are not those shown");
             return r;
           },
       .judge =
           [](World& w, int64_t r) {
             if (r >= 0)
               w.Expect(static_cast<size_t>(r) == g_shown.size(), "count and bytes taken differ");
             w.ExpectNothingLost();
           }});
  add({.name = "GetString",
       .prepare =
           [](World& w) {
             w.Arrives("\r\nOK", 0);
             // The line end comes a tick after the text, so the call has to wait for it within its
             // 3 ticks. The leading carriage return and line feed are not part of what is stored.
             w.Arrives("\r\nrest", 1);
             SiroloClockAdvance(1);
             SetTimeout(w.port, 3);
           },
       .call =
           [](World& w) {
             char buffer[16] = {};
             int32_t r = GetString(w.port, sizeof buffer, buffer);
             // A string cut short is accepted as long as it is a true beginning: a result of 1
             // goes with "O" and 2 with "OK".
             if (r > 0)
               w.Expect(std::string(buffer) == std::string("OK").substr(0, static_cast<size_t>(r)),
                        "stored \"" + std::string(buffer) + "\"");
             return r;
           },
       .judge = [](World& w, int64_t) { w.ExpectNothingLost(); }});
  add({.name = "DataStreamGetByte",
       .prepare = stream_abc,
       .call =
           [](World& w) {
             unsigned char b = 0;
             int32_t r = DataStreamGetByte(w.port, &b);
             if (r == 0) w.Expect(b == 'a', "not the first byte");
             return r;
           },
       .judge = [](World& w, int64_t) { w.ExpectNothingLost(); }});
  add({.name = "DataStreamGetPacket",
       .prepare = stream_abc,
       .call =
           [](World& w) {
             unsigned char b[2] = {};
             return DataStreamGetPacket(w.port, 2, b);
           },
       .judge =
           [](World& w, int64_t r) {
             // A failed call may have taken some bytes, provided they were shown; only success
             // must have taken exactly two.
             if (r == 0) w.Expect(g_shown == "ab", "claimed success, not taken");
             w.ExpectNothingLost();
           }});
  // Letters stand on both sides of the digits, so the call must skip "ab" and stop at "x". Whether
  // the "x" is taken or left does not matter to the judge.
  add({.name = "GetNumber",
       .prepare = [](World& w) { w.Arrives("ab123x", 1); },
       .call =
           [](World& w) {
             char buffer[8] = {};
             int32_t r = GetNumber(w.port, sizeof buffer, buffer);
             if (r == 0)
               w.Expect(std::string(buffer) == "123", "read \"" + std::string(buffer) + "\"");
             return r;
           },
       .judge = [](World& w, int64_t) { w.ExpectNothingLost(); }});

  // ---- Transmitting
  add({.name = "PutByte",
       .call = [](World& w) { return PutByte(w.port, 'x'); },
       .judge =
           [](World& w, int64_t r) {
             SiroloClockAdvance(TicksToUs(5));
             w.Expect(w.Sent() == (r == 0 ? "x" : ""), "sent and result disagree");
           }});
  add({.name = "PutPacket",
       .call =
           [](World& w) {
             return PutPacket(w.port, 6, reinterpret_cast<const unsigned char*>("abcdef"));
           },
       .judge = SentJudge("abcdef", false)});
  add({.name = "PutString",
       .call = [](World& w) { return PutString(w.port, "hello"); },
       .judge = SentJudge("hello", true)});
  // The same function as the row above with a pace time of one tick, which brings the timing
  // between characters under the sweep.
  add({.name = "PutStringPaced",
       .prepare = [](World& w) { SetPaceTime(w.port, 1); },
       .call = [](World& w) { return PutString(w.port, "hello"); },
       .judge = SentJudge("hello", true)});

  // ---- Waits
  add({.name = "WaitForTable",
       .prepare = WaitStream,
       .call = [](World& w) { return WaitForTable(w.port, 5, "AT", kText); },
       .judge = WaitJudge({"OK", "ERROR"}, false)});
  add({.name = "WaitFor",
       .prepare = WaitStream,
       .call = [](World& w) { return WaitFor(w.port, 5, "AT", "OK"); },
       .judge = WaitJudge({"OK"}, false)});
  add({.name = "WaitForTableFixed",
       .prepare = WaitStream,
       .call =
           [](World& w) {
             // The 2 is the length of "AT", not the number of patterns; rows that send nothing
             // pass a null pointer and 0 in the same places.
             return WaitForTableFixed(w.port, 5, reinterpret_cast<const unsigned char*>("AT"),
                                      kFixed, 2, kLengths);
           },
       .judge = WaitJudge({"OK", "ERROR"}, false)});
  add({.name = "WaitForFixed",
       .prepare = WaitStream,
       .call = [](World& w) { return WaitForFixed(w.port, 5, nullptr, kOk, 0, 2); },
       .judge = WaitJudge({"OK"}, false)});
  add({.name = "WaitForPeekTable",
       .prepare = WaitStream,
       .call = [](World& w) { return WaitForPeekTable(w.port, 5, "AT", kText); },
       .judge = WaitJudge({"OK", "ERROR"}, true)});
  add({.name = "WaitForPeek",
       .prepare = WaitStream,
       .call = [](World& w) { return WaitForPeek(w.port, 5, "", "OK"); },
       .judge = WaitJudge({"OK"}, true)});
  add({.name = "WaitForPeekTableFixed",
       .prepare = WaitStream,
       .call =
           [](World& w) { return WaitForPeekTableFixed(w.port, 5, nullptr, kFixed, 0, kLengths); },
       .judge = WaitJudge({"OK", "ERROR"}, true)});
  add({.name = "WaitForPeekFixed",
       .prepare = WaitStream,
       .call = [](World& w) { return WaitForPeekFixed(w.port, 5, nullptr, kError, 0, 5); },
       .judge = WaitJudge({"ERROR"}, true)});

  // ---- Registered strings
  add({.name = "WaitForDataSetStringFirst",
       .call = [](World& w) { return Register(w.port, "OK"); },
       .judge =
           [](World& w, int64_t r) {
             // After a failed first registration there must be no list at all, not an empty one.
             w.Expect(Strings(w.port) == (r == 0 ? "OK;" : "none"),
                      "result " + std::to_string(r) + ", strings " + Strings(w.port));
           }});
  add({.name = "WaitForDataSetString",
       .prepare = [](World& w) { ASSERT_EQ(0, Register(w.port, "A")); },
       .call = [](World& w) { return Register(w.port, "OK"); },
       .judge =
           [](World& w, int64_t r) {
             // The string registered earlier must survive a failure to add the second.
             w.Expect(Strings(w.port) == (r == 1 ? "A;OK;" : "A;"),
                      "result " + std::to_string(r) + ", strings " + Strings(w.port));
           }});
  add({.name = "WaitForDataClearStrings",
       .prepare = two_strings,
       .call = [](World& w) { return WaitForDataClearStrings(w.port); },
       .judge =
           [](World& w, int64_t r) {
             // Success leaves an empty list in place, so "" is expected here and not "none".
             w.Expect(Strings(w.port) == (r == 0 ? "" : "one;two;"), "strings " + Strings(w.port));
           }});
  // Registered in the order OK, ERROR, to give the same indexes as kText, so WaitJudge can serve
  // these rows too.
  auto registered = [](World& w) {
    ASSERT_EQ(0, Register(w.port, "OK"));
    ASSERT_EQ(1, Register(w.port, "ERROR"));
    WaitStream(w);
  };
  add({.name = "WaitForData",
       .prepare = registered,
       .call = [](World& w) { return WaitForData(w.port, 5); },
       .judge = WaitJudge({"OK", "ERROR"}, false)});
  add({.name = "WaitForDataPeek",
       .prepare = registered,
       .call = [](World& w) { return WaitForDataPeek(w.port, 5); },
       .judge = WaitJudge({"OK", "ERROR"}, true)});

  // ---- Timers
  add({.name = "SiroDelay",
       .call =
           [](World& w) {
             // Measured on the driver's tick clock. The delay must be 3 ticks even when a driver
             // call fails under it, as the function has no result to report a failure with.
             int64_t start = NowTicks();
             SiroDelay(w.port, 3);
             return NowTicks() - start;
           },
       .judge = [](World& w,
                   int64_t r) { w.Expect(r == 3, "waited " + std::to_string(r) + " ticks"); }});

  // ---- The modem layer, on an emulated modem (5550100), with kCaller on another (5550199)
  auto modem = [&](Row row) {
    row.device = "sim:modem:5550100";
    add(std::move(row));
  };
  // For results that promise nothing these rows can check. Run still demands a profile, a clean
  // close and no block left.
  auto any = [](World&, int64_t) {};
  // An empty command must be accepted, which shows that the modem is in command state and
  // replying.
  auto answers = [](World& w) {
    w.Expect(ModemSendCommand(w.port, "") == 0, "the modem does not answer");
  };
  modem({.name = "ModemSendCommand",
         .call = [](World& w) { return ModemSendCommand(w.port, "E0"); },
         .judge = any});
  modem({.name = "ModemAttention",
         .call = [](World& w) { return ModemAttention(w.port); },
         .judge =
             [answers](World& w, int64_t r) {
               if (r == 0) answers(w);
             }});
  modem({.name = "ModemCommandState",
         .call = [](World& w) { return ModemCommandState(w.port); },
         .judge = any});
  modem({.name = "ModemInit",
         .call = [](World& w) { return ModemInit(w.port); },
         .judge =
             [answers](World& w, int64_t r) {
               if (r == 0) answers(w);
             }});
  modem({.name = "ModemHangup",
         .call = [](World& w) { return ModemHangup(w.port); },
         .judge =
             [](World& w, int64_t r) {
               if (r == 0) w.Expect(IsCarrierDetect(w.port) == 0, "claimed success, carrier up");
             }});
  modem({.name = "ModemGetSRegister",
         .call = [](World& w) { return ModemGetSRegister(w.port, 7); },
         .judge =
             [](World& w, int64_t r) {
               if (r >= 0) {
                 const int32_t value = UnfaultedSRegister(w.port, 7);
                 w.Expect(r == value,
                          "gave " + std::to_string(r) + ", S7 is " + std::to_string(value));
               }
             }});
  modem({.name = "ModemSetSRegister",
         .call = [](World& w) { return ModemSetSRegister(w.port, 7, 45); },
         .judge =
             [](World& w, int64_t r) {
               if (r == 0)
                 w.Expect(UnfaultedSRegister(w.port, 7) == 45, "claimed success, S7 unchanged");
             }});
  modem({.name = "ModemSpeaker",
         .call = [](World& w) { return ModemSpeaker(w.port, 1); },
         .judge = any});
  modem({.name = "ModemVolume",
         .call = [](World& w) { return ModemVolume(w.port, 2); },
         .judge = any});
  modem({.name = "ModemOffHook",
         .call = [](World& w) { return ModemOffHook(w.port); },
         .judge = any});
  modem({.name = "ModemAnswerMode",
         .call = [](World& w) { return ModemAnswerMode(w.port, 2); },
         .judge =
             [](World& w, int64_t r) {
               // Read back through register 0, which holds the 2 that was passed as the answer
               // mode.
               if (r == 0)
                 w.Expect(UnfaultedSRegister(w.port, 0) == 2, "claimed success, S0 unchanged");
             }});
  // A connection has to be visible in two places, the carrier line and the stored connect speed; a
  // result other than 0 claims nothing.
  auto connected = [](World& w, int64_t r) {
    if (r == 0) {
      w.Expect(IsCarrierDetect(w.port) == 1, "claimed a connection, no carrier");
      w.Expect(ModemGetConnectSpeed(w.port) > 0, "claimed a connection, no speed");
    }
  };
  modem({.name = "Dial",
         .call = [](World& w) { return Dial(w.port, 1, "5550199"); },
         .judge =
             [](World& w, int64_t r) {
               // kCaller's modem rings when the number went out.
               if (r == 0)
                 w.Expect(ModemWaitForRing(kCaller, 1, 200) == 0, "claimed success, no call");
             }});
  // The other side has rung and answered before the fault is armed, so the failing calls all fall
  // within ModemConnect itself.
  modem({.name = "ModemConnect",
         .prepare =
             [](World& w) {
               ASSERT_EQ(0, Dial(w.port, 1, "5550199"));
               ASSERT_EQ(0, ModemWaitForRing(kCaller, 1, 200));
               ASSERT_EQ(0, ModemForceAnswer(kCaller));
             },
         .call = [](World& w) { return ModemConnect(w.port); },
         .judge = connected});
  modem({.name = "ModemWaitForRing",
         .prepare = CallIn,
         .call = [](World& w) { return ModemWaitForRing(w.port, 1, 200); },
         .judge = any});
  modem({.name = "IsRing",
         .prepare =
             [](World& w) {
               CallIn(w);
               // Time for the ring to reach the port, since IsRing is a single question and is not
               // given a time to wait.
               SiroloClockAdvance(TicksToUs(200));
             },
         .call = [](World& w) { return IsRing(w.port); },
         .judge = [](World& w, int64_t r) { w.Expect(r == 0 || r == 1, "neither 0 nor 1"); }});
  modem({.name = "ModemForceAnswer",
         .prepare = CallIn,
         .call = [](World& w) { return ModemForceAnswer(w.port); },
         .judge = connected});
  modem({.name = "ModemWaitForCall",
         .prepare = CallIn,
         .call = [](World& w) { return ModemWaitForCall(w.port, 1, 1, &GiveUp); },
         .judge = connected});
  // Makes a full connection and then returns to command state, the position from which going
  // online makes sense.
  modem({.name = "ModemOnline",
         .prepare =
             [](World& w) {
               ASSERT_EQ(0, Dial(w.port, 1, "5550199"));
               ASSERT_EQ(0, ModemWaitForRing(kCaller, 1, 200));
               ASSERT_EQ(0, ModemForceAnswer(kCaller));
               ASSERT_EQ(0, ModemConnect(w.port));
               ASSERT_EQ(0, ModemCommandState(w.port));
             },
         .call = [](World& w) { return ModemOnline(w.port); },
         .judge = any});
  return rows;
}

// ---- The sweep ---------------------------------------------------------------------------------

enum class Fault { kDriverCall, kAllocation };

// What the sweep needs from one run: whether the n-th call was reached, and what went wrong.
struct Outcome {
  int64_t made = 0;  // driver calls or allocations the run made
  std::string faults;
};

class FaultSweepTest : public LeakCheckedTest, public ::testing::WithParamInterface<Row> {
 protected:
  // Cleans up after a run that left something open. Faults are disarmed first so that closing can
  // succeed, and ports are closed before their devices are unmapped and before the base class
  // finishes.
  void TearDown() override {
    low::FailCall(0);
    for (int32_t p : {0, kPort, kCaller})
      if (IsPortAvailable(p) == 0) UnInitializePort(p);
    SiroloMapDevice(kDevice, nullptr);
    SiroloMapDevice(kCallerDevice, nullptr);
    LeakCheckedTest::TearDown();
  }

  // One run with the n-th driver call or allocation failing (n = 0: none).
  Outcome Run(const Row& row, Fault fault, int64_t n) {
    ResetDriver();
    World w;
    w.row = &row;
    w.port = row.port;
    // Counted before any port is opened, so the comparison at the end covers opening, preparing,
    // the call and closing.
    const int64_t blocks = LiveBlocks();
    const bool modem = std::strncmp(row.device, "sim:modem", 9) == 0;
    EXPECT_EQ(0, SiroloMapDevice(kDevice, row.device));
    if (modem) {
      EXPECT_EQ(0, SiroloMapDevice(kCallerDevice, "sim:modem:5550199"));
      EXPECT_EQ(0, InitializePort(kCaller, kCallerDevice, 0, 0, 0, 0, 256, 256, 0));
    }
    if (!row.opens) {
      EXPECT_EQ(0, InitializePort(row.port, kDevice, 0, 0, 0, 0, 256, 256, 0));
      SetDataStreamFunction(row.port, &Record);
      if (row.prepare) row.prepare(w);
    }
    // Preparing a modem row can take replies through Record, and those are not the call's doing.
    // The stream is kept, since what prepare sent is what the call is to receive.
    g_shown.clear();
    g_polls = 0;
    w.before = Config(row.port);
    w.lines_before = SiroloSimGetControlLines(row.port);
    w.queued_before = BytesInTransmitBuffer(row.port);
    w.blocks_open = LiveBlocks();

    Outcome out;
    const int64_t asked = AllocationsAsked();
    // In the clean run n is 0, and a call number that is never reached takes its place, so that
    // the calls are counted without one failing. AllocationsAsked is a running total, hence the
    // difference taken below.
    if (fault == Fault::kDriverCall)
      low::FailCall(n > 0 ? n : INT64_MAX);
    else
      FailAllocation(n);
    const int64_t result = row.call(w);
    out.made = fault == Fault::kDriverCall ? low::CallsMade() : AllocationsAsked() - asked;
    low::FailCall(0);
    FailAllocation(0);
    SiroloFailClear();

    // Judges read registers, lines and buffers through the driver, so they run only after the
    // faults are disarmed.
    row.judge(w, result);
    // An opening row gets Record only now, as it had no port before the call. 32 is the receive
    // buffer size both opening rows ask for.
    if (row.opens && IsPortAvailable(row.port) == 0 && ReceiveBufferSize(row.port) == 32)
      SetDataStreamFunction(row.port, &Record);
    // Usable or cleanly closed.
    if (IsPortAvailable(row.port) == 0) {
      w.Expect(ModemGetString(row.port, SIRO_MODEM_POSITIVE_REPLY) != nullptr,
               "open without a profile");
      // The raw bytes are tried on plain lines only, because a modem would treat them as its own
      // input. Whatever the row left in the buffers, pace and timeout is cleared first, so the
      // answer depends on the port alone.
      if (!modem) {
        FlushReceiveBuffer(row.port);
        FlushTransmitBuffer(row.port);
        SetPaceTime(row.port, 0);
        SetTimeout(row.port, 2);
        SiroloSimSetInstant(row.port, 1);
        SiroloClockAdvance(TicksToUs(5));  // a byte the device was sending goes out
        // Empties the far end, so the next Sent() holds the "u" and nothing older.
        w.Sent();
        w.Expect(PutByte(row.port, 'u') == 0, "PutByte fails");
        SiroloClockAdvance(TicksToUs(5));
        w.Expect(w.Sent() == "u", "bytes no longer go out");
        SiroloSimSend(row.port, "v", 1, 0);
        w.Expect(GetByte(row.port) == 'v', "bytes no longer come in");
      }
      // With no fault armed the close has to work, also after a close that failed under the fault.
      // A port the call closed itself skips this whole block.
      w.Expect(UnInitializePort(row.port) == 0, "the port does not close");
    }
    // kCaller's blocks must be back before the count, or they would be taken for a leak.
    if (modem) {
      EXPECT_EQ(0, UnInitializePort(kCaller));
    }
    w.Expect(LiveBlocks() == blocks, std::to_string(LiveBlocks() - blocks) + " block(s) left");
    out.faults = w.faults;
    return out;
  }
};

int64_t g_runs = 0;  // faulted runs of the whole table, for the report

// The clean run comes first, so a row that is wrong by itself is told apart from one that breaks
// under a fault. If a call makes 3 driver calls whatever fails, n = 1 to 3 are swept, and the run
// for n = 4 makes only 3 and ends the loop.
TEST_P(FaultSweepTest, EveryFaultLeavesAPromiseKept) {
  const Row& row = GetParam();
  const Outcome clean = Run(row, Fault::kDriverCall, 0);
  EXPECT_EQ("", clean.faults) << "without a fault";
  std::string failures;
  int shown = 0;
  int64_t swept[2] = {0, 0};
  for (Fault fault : {Fault::kDriverCall, Fault::kAllocation}) {
    const char* kind = fault == Fault::kDriverCall ? "driver call" : "allocation";
    // The upper limit stops a row whose calls keep growing with n; normally the break below ends
    // the loop.
    for (int64_t n = 1; n <= 5000; ++n) {
      const Outcome out = Run(row, fault, n);
      ++g_runs;
      // The last run of each kind does not reach its n-th call, so it counts in g_runs but not
      // here.
      if (out.made >= n) ++swept[fault == Fault::kDriverCall ? 0 : 1];
      // Only the first four broken runs are written out. That is enough to fail the test and keeps
      // one fault that shows at each n from flooding the report.
      if (!out.faults.empty() && shown++ < 4)
        failures += "\n  " + std::string(kind) + " " + std::to_string(n) + " failing:" + out.faults;
      if (out.made < n) break;  // the run no longer reached the n-th
    }
  }
  EXPECT_EQ("", failures);
  std::printf("  %s: %lld driver calls and %lld allocations swept\n", row.name,
              static_cast<long long>(swept[0]), static_cast<long long>(swept[1]));
}

// GoogleTest needs parameter names that are unique and made of letters, digits and underscores, so
// a row's name must be too. A function with two rows needs a second name, as PutStringPaced has.
INSTANTIATE_TEST_SUITE_P(Functions, FaultSweepTest, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row>& row) {
                           return std::string(row.param.name);
                         });

// The table's size, for the report.
class Count : public ::testing::Environment {
 public:
  // Runs once after the last test, when g_runs is final. With a test filter the runs cover the
  // chosen rows only, while the number of functions is still that of the whole table.
  void TearDown() override {
    std::printf("fault sweep: %lld faulted runs over %zu functions\n",
                static_cast<long long>(g_runs), Rows().size());
  }
};
// Initializing the global registers the environment before the tests start. GoogleTest owns the
// object from then on, so it must not be deleted here.
const auto* const g_count = ::testing::AddGlobalTestEnvironment(new Count);

}  // namespace
}  // namespace siro::test
