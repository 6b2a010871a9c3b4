// siro at, sreg, dial and hangup: a Hayes modem (or any device that speaks AT commands) on the
// library's modem layer and its string reads.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "examples/xmodem/call.h"
#include "examples/xmodem/printable.h"
#include "siro.h"
#include "sirolo.h"
#include "tools/siro/cli.h"
#include "tools/siro/signals.h"

namespace siro::cli {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t kCommandTimeoutMs = 5000;
constexpr int32_t kCallTimeoutMs = 60000;  // ATD and ATA wait for a connection

// The cast to unsigned char is needed because toupper is undefined for negative values, which a
// plain char holds for bytes above 127 where char is signed.
std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// kNone marks a line that is not a final result, after which At goes on reading. The enumerators
// are scoped, so Result::kOk and Result::kRefused stay apart from the exit statuses of the same
// names.
enum class Result { kNone, kOk, kRefused };

// The final result a line is, in verbose form, as a single-digit numeric code (ATV0), or as a
// mobile phone's extended error.
Result Classify(const std::string& line) {
  std::string upper = Upper(line);
  // CONNECT is matched as a prefix because a speed may follow it, as in "CONNECT 9600"; OK has to
  // be the whole line, so that text which merely starts with it does not end the reply.
  if (upper == "OK" || upper.rfind("CONNECT", 0) == 0) return Result::kOk;
  for (const char* refusal : {"ERROR", "NO CARRIER", "BUSY", "NO DIALTONE", "NO DIAL TONE",
                              "NO ANSWER", "DELAYED", "BLACKLISTED"})
    if (upper == refusal) return Result::kRefused;
  // A prefix match again, since the error's number or text follows: "+CME ERROR: 10".
  if (upper.rfind("+CME ERROR", 0) == 0 || upper.rfind("+CMS ERROR", 0) == 0)
    return Result::kRefused;
  // Only a line of exactly one character is read as a numeric code, so a register value shown as
  // "013" does not end the reply. Code 2 is RING, which is no final result and falls to the
  // default.
  if (upper.size() == 1) {
    switch (upper[0]) {
      case '0':
      case '1':
        return Result::kOk;
      case '3':
      case '4':
      case '6':
      case '7':
      case '8':
        return Result::kRefused;
      default:
        break;
    }
  }
  return Result::kNone;
}

// Whole seconds are shown without a fraction: 5000 gives "5 s" and 2500 gives "2.5 s".
std::string Seconds(int32_t ms) {
  char text[32];
  if (ms % 1000 == 0)
    std::snprintf(text, sizeof text, "%d s", ms / 1000);
  else
    std::snprintf(text, sizeof text, "%.1f s", ms / 1000.0);
  return text;
}

// Parses the arguments, answers --help, checks the operand count: nullopt to go on, else the
// exit status.
std::optional<int> Start(Command& command, const std::vector<std::string>& args, const char* usage,
                         const char* help, size_t min_operands, size_t max_operands) {
  std::string error;
  if (!command.Parse(args, &error)) {
    std::fprintf(stderr, "siro %s: %s\n%s(siro %s --help tells more)\n", command.name,
                 error.c_str(), usage, command.name);
    return kUsage;
  }
  // Help is answered before the operands are counted, so that --help works without a DEVICE.
  if (command.help) {
    std::printf("%s%s%s", usage, help, kDeviceOptionsHelp);
    return kOk;
  }
  size_t n = command.operands.size();
  // Both bounds are inclusive and count DEVICE itself; At passes SIZE_MAX to have no upper limit.
  if (n < min_operands || n > max_operands) {
    std::fprintf(stderr, "siro %s: %s\n%s", command.name,
                 n < min_operands ? "missing operands" : "too many operands", usage);
    return kUsage;
  }
  return std::nullopt;
}

// Why the modem layer failed: the device went away, or the modem did not answer.
int NoAnswer(const Session& session, const char* name, const std::string& what) {
  // The signal is asked about first, since it may be what cut the wait short; otherwise an
  // interrupted command would be reported as a silent modem. main prints "interrupted" for this
  // case, so nothing is said here.
  if (Stopped()) return kInterrupted;
  if (session.Gone()) {
    Say(name, session.device() + ": the device went away");
    return kGone;
  }
  Say(name, "no reply from the modem to " + what);
  return kNoReply;
}

// Accepts decimal numbers from 0 to 255 and leaves *value alone when it returns false.
bool ParseRegister(const std::string& text, int32_t* value) {
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  // strtol has to stop at the end of the text, which refuses "7x". An empty text would pass that
  // test, so it is checked by itself. A number too large for long comes back as LONG_MAX or
  // LONG_MIN and fails the range check.
  if (text.empty() || *end != '\0' || v < 0 || v > 255) return false;
  *value = static_cast<int32_t>(v);
  return true;
}

const char kAtUsage[] = "usage: siro at [OPTIONS] DEVICE COMMAND...\n";
const char kAtHelp[] =
    "Sends each COMMAND (AT prepended where it lacks it) and shows the device's reply, without\n"
    "the echo of the command, until its final result. Stops at the first command that fails.\n"
    "  --timeout S       how long each reply may take (5 s; 60 s for ATD and ATA)\n"
    "Exit status: 0 every command answered OK (or CONNECT), 1 a command was refused (ERROR,\n"
    "BUSY, NO CARRIER, ...), 2 a wrong command line, 3 the device cannot be opened, 4 no final\n"
    "result in time, 5 the device went away.\n";

const char kSregUsage[] = "usage: siro sreg [OPTIONS] DEVICE N [VALUE]\n";
const char kSregHelp[] =
    "Shows S-register N of a Hayes modem (ATSn?), or sets it to VALUE (ATSn=v) and shows what\n"
    "it holds then. N and VALUE are 0 to 255.\n"
    "Exit status: 0 done, 1 refused (or a value that did not stick), 2 a wrong command line,\n"
    "3 the device cannot be opened, 4 no reply, 5 the device went away.\n";

const char kDialUsage[] = "usage: siro dial [OPTIONS] DEVICE NUMBER\n";
const char kDialHelp[] =
    "Brings a Hayes modem to attention, dials NUMBER and shows the result: CONNECT with the\n"
    "connect and carrier speeds, or the modem's refusal in its own words (BUSY, NO DIALTONE,\n"
    "NO CARRIER, NO ANSWER, ERROR), which ends the wait at once. The call ends when siro\n"
    "exits: closing the device drops DTR, which hangs up a modem set to AT&D2 (most are; a\n"
    "pseudo-terminal of siro-modemd counts its close as that). To use a call, dial it in the\n"
    "command that uses it: siro term --dial NUMBER DEVICE, siro send --dial NUMBER DEVICE\n"
    "FILE, siro recv --dial NUMBER DEVICE FILE.\n"
    "  --pulse           pulse dialling (ATDP) instead of tone (ATDT)\n"
    "  --init STRING     an init command to send first (Z, &F E1 V1, ...; AT is prepended)\n"
    "  --timeout S       how long the connection may take to come; else as long as the\n"
    "                    modem waits for a carrier (its S7, read from it) and the dialling,\n"
    "                    so that its own NO ANSWER or NO CARRIER ends the wait\n"
    "  --hangup          hang up with ATH before closing (besides the DTR drop)\n"
    "Exit status: 0 connected, 1 the modem refused the call (BUSY, NO DIALTONE, NO CARRIER,\n"
    "NO ANSWER, ERROR), 2 a wrong command line, 3 the device cannot be opened, 4 no reply,\n"
    "5 the device went away.\n";

const char kHangupUsage[] = "usage: siro hangup [OPTIONS] DEVICE\n";
const char kHangupHelp[] =
    "Ends a call: brings a Hayes modem back to command state (DTR dropped, the escape sequence\n"
    "where it must) and sends ATH.\n"
    "Exit status: 0 the modem hung up, 2 a wrong command line, 3 the device cannot be opened,\n"
    "4 no reply, 5 the device went away.\n";

}  // namespace

// operands[0] is the device and the others are commands, sent one at a time: each is written, then
// lines are read until Classify finds a final result. The session is owned here, so it is
// destroyed on every return, early ones included.
int At(const std::vector<std::string>& args) {
  Command command("at");
  if (std::optional<int> done = Start(command, args, kAtUsage, kAtHelp, 2, SIZE_MAX)) return *done;
  int status = kOk;
  std::unique_ptr<Session> session = Session::Open(command, command.operands[0], &status);
  if (!session) return status;
  const int32_t port = session->port();

  for (size_t i = 1; i < command.operands.size(); ++i) {
    std::string text = command.operands[i];
    std::string upper = Upper(text);
    // "I" becomes "ATI", while "ate0" stays as typed because the test is made on the upper-case
    // copy. "A/" repeats the last command and takes no AT. upper has to change along with text, as
    // the timeout choice and the echo check both use it.
    if (upper.rfind("AT", 0) != 0 && upper.rfind("A/", 0) != 0) {
      text = "AT" + text;
      upper = "AT" + upper;
    }
    // Only the start counts: "ATDT123" gets 60 s and "ATI" gets 5 s, unless --timeout was given,
    // which then holds for each command alike.
    bool call = upper.rfind("ATD", 0) == 0 || upper.rfind("ATA", 0) == 0;
    int32_t timeout_ms = command.timeout_ms.value_or(call ? kCallTimeoutMs : kCommandTimeoutMs);

    // Input left over from before, such as late lines of the previous command, would otherwise be
    // taken for this command's reply.
    FlushReceiveBuffer(port);
    // The write gets a second of its own. The read loop below changes the same port timeout, so
    // without this line a later command would be written with whatever time the previous reply had
    // left.
    SetTimeout(port, session->Ticks(1000));
    // Here -1 means that the whole string went out; another value is a failed write. The carriage
    // return is what makes the modem carry out the command.
    if (PutString(port, (text + "\r").c_str()) != -1) {
      if (session->Gone()) return NoAnswer(*session, command.name, text);
      Say(command.name, session->device() + ": the device does not take data");
      return kGone;
    }
    // One deadline covers the whole reply, so a device that keeps sending lines without a final
    // result cannot stretch the wait. The steady clock keeps changes of the system time out of it.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    bool echo_seen = false;
    bool answered = false;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      char line[1024];
      int32_t n = 0;
      // Once the time is used up no read is made, n stays 0 and the branch below reports the
      // timeout.
      if (left.count() > 0) {
        SetTimeout(port, session->Ticks(static_cast<int32_t>(left.count())));
        n = GetString(port, sizeof line, line);
      }
      // An empty read can mean a signal, a lost device or the deadline, and they are told apart in
      // that order. answered stays false when only the echo came, so the message is then "no
      // reply" rather than "no final result".
      if (n == 0) {
        if (Stopped()) return kInterrupted;
        if (session->Gone()) {
          Say(command.name, session->device() + ": the device went away");
          return kGone;
        }
        Say(command.name, std::string(answered ? "no final result" : "no reply") + " to " + text +
                              " within " + Seconds(timeout_ms));
        return kNoReply;
      }
      std::string reply(line, static_cast<size_t>(n));
      // The line end has to go before the comparisons: "OK\r\n" would match neither the echo check
      // nor Classify's whole-line tests.
      while (!reply.empty() && std::isspace(static_cast<unsigned char>(reply.back())))
        reply.pop_back();
      // Only the first match is dropped as the echo, compared without regard to case; the same
      // text coming again is shown as part of the reply.
      if (!echo_seen && Upper(reply) == upper) {
        echo_seen = true;
        continue;
      }
      answered = true;
      // The device's words, which may hold what a terminal would act on.
      std::printf("%s\n", xmodem::Printable(reply).c_str());
      // Each line is flushed so that it is seen at once even through a pipe, while the command may
      // still wait up to a minute for its result.
      std::fflush(stdout);
      Result result = Classify(reply);
      // A refusal ends the whole run and the commands after it are not sent. An OK leaves only the
      // inner loop, for the next command, and any other line leads to another read.
      if (result == Result::kRefused) return kRefused;
      if (result == Result::kOk) break;
    }
  }
  return kOk;
}

int Sreg(const std::vector<std::string>& args) {
  Command command("sreg");
  if (std::optional<int> done = Start(command, args, kSregUsage, kSregHelp, 2, 3)) return *done;
  int32_t reg = 0;
  int32_t value = 0;
  const bool set = command.operands.size() == 3;
  // The numbers are checked before the device is opened, so a mistyped one leaves the port
  // untouched.
  if (!ParseRegister(command.operands[1], &reg) ||
      (set && !ParseRegister(command.operands[2], &value))) {
    std::fprintf(stderr, "siro sreg: N and VALUE are numbers from 0 to 255\n%s", kSregUsage);
    return kUsage;
  }
  int status = kOk;
  std::unique_ptr<Session> session = Session::Open(command, command.operands[0], &status);
  if (!session) return status;
  const int32_t port = session->port();
  // A bare AT first, so that silence is told from a refusal.
  if (ModemSendCommand(port, "") != 0) return NoAnswer(*session, command.name, "AT");
  // (Built up in place: "S" + std::to_string(...) draws a false -Wrestrict from GCC 12.)
  std::string name = "S";
  name += std::to_string(reg);
  if (set && ModemSetSRegister(port, reg, value) != 0) {
    Say(command.name, "the modem refused AT" + name + "=" + std::to_string(value));
    return kRefused;
  }
  // The register is read back after a set as well, so the number printed is what the modem holds
  // and not what was asked for.
  int32_t now = ModemGetSRegister(port, reg);
  if (now < 0) {
    Say(command.name, "the modem gave no value for AT" + name + "?");
    return kRefused;
  }
  std::printf("%d\n", now);
  // A modem may accept a value and keep another: if 200 is set and 60 read back, 60 is printed,
  // the difference is told and the status is that of a refusal.
  if (set && now != value) {
    Say(command.name, name + " holds " + std::to_string(now) + ", not " + std::to_string(value));
    return kRefused;
  }
  return kOk;
}

int Dial(const std::vector<std::string>& args) {
  Command command("dial", {"--pulse"}, {"--init"});
  if (std::optional<int> done = Start(command, args, kDialUsage, kDialHelp, 2, 2)) return *done;
  // The user's --hangup is saved before the next line overwrites it; it decides below whether ATH
  // is sent too. The overwrite has to come before Session::Open, which is given the command.
  const bool hang_up = command.line.hang_up;
  command.line.hang_up = true;  // the call ends with the command: DTR drops at the close
  int status = kOk;
  std::unique_ptr<Session> session = Session::Open(command, command.operands[0], &status);
  if (!session) return status;
  const int32_t port = session->port();
  const std::string& number = command.operands[1];
  Say(command.name, "dialling " + number);
  xmodem::program::Call call = PlaceCall(*session, command, number);
  // A failed call may be a refusal, a timeout, a signal or a lost device; CallFailed picks the
  // message and the exit status.
  if (!call.connected()) return CallFailed(*session, command.name, call);
  std::printf("%s\n", call.Describe().c_str());
  std::fflush(stdout);
  if (hang_up) {
    if (ModemHangup(port) != 0) return NoAnswer(*session, command.name, "ATH");
    Say(command.name, "hung up");
  }
  return kOk;
}

// The option names must be spelled as Dial declares them to Command. Without --timeout,
// connect_ticks keeps the default of CallOptions.
xmodem::program::Call PlaceCall(const Session& session, const Command& command,
                                const std::string& number) {
  xmodem::program::CallOptions options;
  options.pulse = command.Has("--pulse");
  options.init = command.Value("--init").value_or("");
  if (command.timeout_ms) options.connect_ticks = session.Ticks(*command.timeout_ms);
  return xmodem::program::PlaceCall(session.port(), number, options);
}

// The order of the tests matters: a signal comes before all else, and a lost device before the
// timeout, which would otherwise be blamed on the modem.
int CallFailed(const Session& session, const char* name, const xmodem::program::Call& call) {
  if (Stopped()) return kInterrupted;
  // A refusal is the modem's answer, so it goes to stdout as a CONNECT does, not through Say.
  if (call.refused()) {
    std::printf("%s\n", call.Describe().c_str());
    std::fflush(stdout);
    return kRefused;
  }
  // An init string that is too long is a mistake in the command line, hence the usage status.
  if (call.result == xmodem::program::Call::kInitTooLong) {
    Say(name, call.Describe());
    return kUsage;
  }
  if (session.Gone()) {
    Say(name, session.device() + ": the device went away");
    return kGone;
  }
  // The wait is read back from the port, since without --timeout no figure is at hand here. It is
  // in ticks, and the tick's length makes it milliseconds: 600 ticks of 100 ms give 60000, shown
  // as "60 s".
  if (call.result == -1) {
    Say(name, "no connection within " +
                  Seconds(ModemGetValue(session.port(), SIRO_MODEM_CONNECT_TIMEOUT) *
                          LowGetTimerResolution()));
    return kNoReply;
  }
  Say(name, call.Describe());
  return kNoReply;
}

int Hangup(const std::vector<std::string>& args) {
  Command command("hangup");
  if (std::optional<int> done = Start(command, args, kHangupUsage, kHangupHelp, 1, 1)) return *done;
  int status = kOk;
  std::unique_ptr<Session> session = Session::Open(command, command.operands[0], &status);
  if (!session) return status;
  // Any failure is handled as a missing answer, so this command has no status for a refusal, as
  // its help text shows.
  if (ModemHangup(session->port()) != 0) return NoAnswer(*session, command.name, "ATH");
  Say(command.name, "hung up");
  return kOk;
}

}  // namespace siro::cli
