// The command line's common options, and opening a port on the device the user named.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "examples/xmodem/device_name.h"
#include "examples/xmodem/device_options.h"
#include "examples/xmodem/system_error.h"
#include "siro.h"
#include "siro_emulator.h"
#include "sirolo.h"
#include "tools/siro/cli.h"
#include "tools/siro/host.h"
#include "tools/siro/signals.h"

namespace siro::cli {
namespace {

// Reads the options the commands share into a Command, and makes an open port of it. Session::Open
// maps the device, initializes the port, then applies the line settings, the bit rate, low latency
// and RS-485 in that order; once the Session exists, its destructor undoes the opening on every
// failure. A rate is either one of the driver's speed codes or a number of bits per second laid
// over a code: own_rate_ tells which, speed_code_ keeps the code, and line_.bit_rate follows what
// the device really runs at. SetBitRate and SetFormat change these later under the same rules.
constexpr uint32_t kBufferSize = 8192;

// The whole text must be one decimal number in low..high: "12x" stops at the x and is refused, as
// is an empty text. *value is written only on success.
bool ParseInt(const std::string& text, long low, long high, long* value) {
  char* end = nullptr;
  // strtol reports overflow through errno and does not clear it on success, so an old error would
  // refuse a good number.
  errno = 0;
  long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || v < low || v > high) return false;
  *value = v;
  return true;
}

// Seconds with a fraction, rounded up to whole milliseconds: 0.0001 becomes 1 ms, not 0. The limit
// of 86400 s is 86,400,000 ms, which fits an int32_t.
bool ParseSeconds(const std::string& text, int32_t* ms) {
  char* end = nullptr;
  double seconds = std::strtod(text.c_str(), &end);
  // Written as !(seconds > 0) so that "nan", which strtod accepts, is refused too.
  if (text.empty() || *end != '\0' || !(seconds > 0) || seconds > 86400) return false;
  *ms = static_cast<int32_t>(std::ceil(seconds * 1000));
  return true;
}

}  // namespace

// "8N1": data bits, parity letter, stop bits.
bool ParseFormat(const std::string& text, LineOptions* line) {
  if (text.size() != 3 || text[0] < '5' || text[0] > '8' || (text[2] != '1' && text[2] != '2'))
    return false;
  const std::string letters = "NOEMS";
  // The letter's place in the string is the parity code, in either case: "7e1" gives data bits 2,
  // parity 2. Nothing is written to line until all three characters have passed.
  size_t parity =
      letters.find(static_cast<char>(std::toupper(static_cast<unsigned char>(text[1]))));
  if (parity == std::string::npos) return false;
  line->data_bits = text[0] - '5';  // SIRO_DATA_BITS_5 is 0
  line->parity = static_cast<int32_t>(parity);
  line->stop_bits = text[2] == '1' ? SIRO_STOP_BITS_1 : SIRO_STOP_BITS_2;
  return true;
}

namespace {

// The speed code the driver runs at rate, or -1.
int32_t SpeedCode(int32_t rate) {
  for (int32_t code = 0; code < 22; ++code)
    if (SiroloBitRate(code) == rate) return code;
  return -1;
}

// Asked at every check of the port's waits: a signal ends them.
int32_t SIRO_CALL KeepWaiting(int32_t) {
  // Zero ends the wait, anything else lets it go on.
  return Stopped() ? 0 : 1;
}

}  // namespace

void Say(const char* name, const std::string& text) {
  std::fprintf(stderr, "siro %s: %s\n", name, text.c_str());
}

namespace {

// Between the host's words for the devices and for the signals.
const std::string kDeviceOptionsText =
    std::string(kDeviceNamesHelp) +
    "Line options:\n"
    "  --baud N          bit rate, any the device can make: 250000, 1000000, 31250 as well as\n"
    "                    the standard ones (115200); a device that rounds it says so, one that\n"
    "                    cannot make it within 2% refuses it\n"
    "  --format 8N1      data bits 5-8, parity N O E M S, stop bits 1 or 2 (8N1)\n"
    "  --flow none|rts|xon   flow control: none, RTS/CTS or XON/XOFF (none)\n"
    "  --hangup          drop DTR and RTS on the way out; else they are left to the device's\n"
    "                    HUPCL, which siro puts back as it found it: set (as Linux sets serial\n"
    "                    ports), the last close drops them; stty -F DEVICE -hupcl keeps them up\n"
    "  --low-latency     ask for the device's least latency: the kernel's low-latency flag and a\n"
    "                    USB adapter's latency timer at 1 ms (FTDI's holds bytes 16 ms); what it\n"
    "                    took is told, a device without either goes on as it is\n"
    "  --rs485[=LIST]    the kernel's RS-485 mode, RTS driving the transceiver; LIST is words\n"
    "                    separated by commas: rts-on-send (RTS active while sending, the "
    "default),\n"
    "                    rts-after-send, rx-during-tx (hear the echo), terminate (the bus\n"
    "                    terminated), delay-before=MS, delay-after=MS; or off. What the device\n"
    "                    took is told; one without the mode says \"not supported\" and is not "
    "used\n"
    "Simulated devices (sim:...):\n"
    "  --sim-scale S     run the modem's own times S times as long (0.05: twenty times quicker)\n"
    "  --sim-book NUMBER=OUTCOME   what dialling NUMBER does: CONNECT 9600, BUSY, NO CARRIER,\n"
    "                    NO DIALTONE, NO ANSWER, CARRIER 26400 CONNECT 57600 (default: connect)\n"
    "  --sim-uart HZ     make the line's rates as a UART with a clock of HZ does (clock / 16 /\n"
    "                    a whole divisor), refusing those it cannot make within 2%\n" +
    kEndingHelp;

}  // namespace

// Points into the string above, so it must stay below it in this file. Until this file's
// initializers have run it is null; no other file's initializer may count on it.
const char* const kDeviceOptionsHelp = kDeviceOptionsText.c_str();

// Goes through the arguments once; operands and options may be mixed. On false *error says why,
// and what was read before the bad argument stays in the Command.
bool Command::Parse(const std::vector<std::string>& args, std::string* error) {
  bool options_end = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    // A lone "-" is an operand, being too short for an option. An operand that begins with a dash,
    // such as "-5", has to come after "--".
    if (options_end || arg.size() < 2 || arg[0] != '-') {
      operands.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_end = true;
      continue;
    }
    std::optional<std::string> inline_value;
    // Only long options are split, and at the first '=': "--sim-book=555=BUSY" leaves "555=BUSY"
    // as the value.
    if (size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      inline_value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    // Takes the text after '=' or else the next argument, moving i past it so that the loop does
    // not read it again. That argument is taken even when it begins with a dash.
    auto value = [&](std::string* out) {
      if (inline_value) {
        *out = *inline_value;
        return true;
      }
      if (i + 1 >= args.size()) return false;
      *out = args[++i];
      return true;
    };
    // A flag given a value ("--hangup=1") matches no branch here and ends as an unknown option.
    auto is_flag = [&](const std::string& flag) { return arg == flag && !inline_value; };
    std::string v;
    if (is_flag("--help") || is_flag("-h")) {
      help = true;
    } else if (is_flag("--hangup")) {
      line.hang_up = true;
    } else if (arg == "--baud") {
      long rate = 0;
      // The comma operator fills *error and then returns false; the branches below use the same
      // form.
      if (!value(&v) || !ParseInt(v, 1, INT32_MAX, &rate)) return *error = "bad --baud", false;
      line.bit_rate = static_cast<int32_t>(rate);
    } else if (is_flag("--low-latency")) {
      line.low_latency = true;
    } else if (arg == "--rs485") {
      // An optional value, given only with '=': "--rs485 DEVICE" is the mode's defaults.
      SiroloRs485 mode{};
      if (!xmodem::program::ParseRs485(inline_value.value_or(""), &mode, error)) return false;
      line.rs485 = mode;
    } else if (arg == "--sim-uart") {
      long hz = 0;
      if (!value(&v) || !ParseInt(v, 1, INT32_MAX, &hz)) return *error = "bad --sim-uart", false;
      sim_uart_hz = static_cast<int32_t>(hz);
    } else if (arg == "--format") {
      if (!value(&v) || !ParseFormat(v, &line)) return *error = "bad --format (say 8N1)", false;
    } else if (arg == "--flow") {
      if (!value(&v)) return *error = "bad --flow", false;
      if (v == "none") {
        line.flow = 0;
      } else if (v == "rts" || v == "rtscts" || v == "hardware") {
        line.flow = SIRO_C4_RTS_CTS;
      } else if (v == "xon" || v == "xonxoff" || v == "software") {
        line.flow = SIRO_C4_XON_XOFF;
      } else {
        return *error = "bad --flow (none, rts or xon)", false;
      }
    } else if (arg == "--timeout") {
      int32_t ms = 0;
      if (!value(&v) || !ParseSeconds(v, &ms)) return *error = "bad --timeout (seconds)", false;
      timeout_ms = ms;
    } else if (arg == "--sim-scale") {
      char* end = nullptr;
      if (!value(&v)) return *error = "bad --sim-scale", false;
      double scale = std::strtod(v.c_str(), &end);
      if (v.empty() || *end != '\0' || !(scale > 0) || scale > 1000)
        return *error = "bad --sim-scale", false;
      sim_scale = scale;
    } else if (arg == "--sim-book") {
      // Only the '=' is checked here. Whether the outcome is one the emulator knows shows in
      // Session::Open, and only for a sim: device.
      if (!value(&v) || v.find('=') == std::string::npos)
        return *error = "bad --sim-book (NUMBER=OUTCOME)", false;
      sim_book.push_back(v);
    } else if (std::find(flags.begin(), flags.end(), arg) != flags.end() && !inline_value) {
      // The command's own options are looked up after the common ones, so a common option of the
      // same name would win.
      set_flags.push_back(arg);
    } else if (std::find(valued.begin(), valued.end(), arg) != valued.end()) {
      if (!value(&v)) return *error = "no value for " + arg, false;
      values.emplace_back(arg, v);
    } else {
      // args[i] rather than arg, so the message shows the option as typed, with its "=value".
      return *error = "unknown option " + args[i], false;
    }
  }
  return true;
}

bool Command::Has(const std::string& flag) const {
  return std::find(set_flags.begin(), set_flags.end(), flag) != set_flags.end();
}

// The search runs to the end, so an option given twice has its last value; nullopt means it was
// not given.
std::optional<std::string> Command::Value(const std::string& option) const {
  std::optional<std::string> found;
  for (const auto& [given, v] : values)
    if (given == option) found = v;
  return found;
}

// The reason an open failed, for the user: the system's words when the port has a system error,
// else the driver's, then a hint that suits the code. The first two codes are answered without
// looking at the system error.
std::string DescribeOpenFailure(int32_t port, const std::string& device, int32_t code) {
  if (code == SIRO_WRONG_STATE) return "the port is open already";
  if (code == SIRO_NO_MEMORY) return "out of memory";
  int32_t err = SiroloLastSystemError(port);
  std::string text = err != 0 ? xmodem::SystemErrorText(err) : SiroloErrorText(code);
  switch (code) {
    case SIROLO_E_PERMISSION:
      text += PermissionHint(device);
      break;
    case SIROLO_E_DEVICE_BUSY:
      // A holder of 0 means that none was found, and the general words are used instead.
      if (int32_t holder = SiroloDeviceHolder(device.c_str())) {
        std::string name = ProcessName(holder);
        text +=
            " (held by process " + std::to_string(holder) + (name.empty() ? "" : ", " + name) + ")";
      } else {
        text += " (another program or port holds it)";
      }
      break;
    case SIROLO_E_NOT_TTY:
    case SIROLO_E_DEVICE_GONE:
      // With no system error the text is the driver's already, and adding it would say it twice.
      if (err != 0) text += std::string(" (") + SiroloErrorText(code) + ")";
      break;
    case SIROLO_E_NO_DEVICE:
      if (IsSystemDeviceName(device)) text += " (siro list shows the serial devices)";
      break;
    default:
      break;
  }
  return text;
}

// Null on failure, with the reason told through reporter (or Say when that is empty) and *status
// set: kUsage for an option that does not fit, kNoDevice when the device or one of its settings
// fails.
std::unique_ptr<Session> Session::Open(const Command& command, const std::string& name, int* status,
                                       const Reporter& reporter) {
  const Reporter say =
      reporter ? reporter : [&command](const std::string& text) { Say(command.name, text); };
  const std::string device = xmodem::program::DeviceName(name);
  const LineOptions& line = command.line;
  // A rate of the speed codes' goes by its code; any other is set in bits per second over the
  // code of the rate the port would have had.
  int32_t speed = SpeedCode(line.bit_rate);
  const bool own_rate = speed < 0;
  if (own_rate) speed = SpeedCode(115200);
  // The time scale and the number book are looked at only for sim: devices; with any other device
  // they are passed over without a word.
  if (device.rfind("sim:", 0) == 0) {
    if (command.sim_scale) SiroEmulatorSetTimeScale(*command.sim_scale);
    for (const std::string& entry : command.sim_book) {
      size_t eq = entry.find('=');
      if (SiroEmulatorSetNumber(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str()) != 0) {
        say("bad --sim-book " + entry);
        *status = kUsage;
        return nullptr;
      }
    }
  }
  // Before the port is opened: from here on a signal only sets a flag, so it cannot end the
  // process while the device's settings are changed.
  CatchSignals();
  SiroSetTimerResolution(0, 1);  // ticks of 1 ms: the time-outs are counted in milliseconds
  if (int32_t code = SiroloMapDevice(kDeviceIndex, device.c_str())) {
    say(device + ": " + SiroloErrorText(code));
    *status = kNoDevice;
    return nullptr;
  }
  int32_t code = InitializePort(kPort, kDeviceIndex, 0, 0, 0, 0, kBufferSize, kBufferSize, 0);
  if (code != SIRO_OK) {
    say(device + ": " + DescribeOpenFailure(kPort, device, code));
    // No Session owns the mapping yet, so this path has to undo it itself.
    SiroloMapDevice(kDeviceIndex, nullptr);
    *status = kNoDevice;
    return nullptr;
  }
  // From here the Session owns the port and the mapping: each "return nullptr" below destroys it,
  // which closes the one and drops the other.
  std::unique_ptr<Session> session(new Session(device, line));
  session->ArmWaits();
  *status = kNoDevice;  // for each failure below
  // Set before any rate, so that the rates below are made from this clock. With 48000000 Hz,
  // 230400 gets the divisor 13: 48000000 / 16 / 13 = 230769. For 2000000 the nearest are 3000000
  // and 1500000, both more than 2% off, so it is refused.
  if (command.sim_uart_hz && SiroloSimSetUartClock(kPort, *command.sim_uart_hz) != 0) {
    say(device + ": --sim-uart is for simulated devices");
    *status = kUsage;
    return nullptr;
  }
  // What --format left unset is 8N1.
  code = SetPortCharacteristics(kPort, speed, line.parity.value_or(SIRO_PARITY_NONE),
                                line.data_bits.value_or(SIRO_DATA_BITS_8),
                                line.stop_bits.value_or(SIRO_STOP_BITS_1),
                                line.flow | (line.hang_up ? SIRO_C4_HANG_UP : 0));
  if (code != SIRO_OK) {
    say(device + ": the line settings " + session->Describe() +
        " were refused: " + SiroloErrorText(code));
    return nullptr;
  }
  // Kept for SetFormat, which has to pass a speed code along with each new format.
  session->speed_code_ = speed;
  if (own_rate) {
    int32_t taken = 0;
    // After the characteristics, since this rate is laid over the code they set.
    if ((code = SiroloSetBitRate(kPort, line.bit_rate, &taken)) != 0) {
      say(device + ": the bit rate " + std::to_string(line.bit_rate) +
          " was refused: " + SiroloErrorText(code));
      return nullptr;
    }
    session->own_rate_ = true;
  }
  if (std::string rounded = session->TakeRate(line.bit_rate); !rounded.empty())
    say(device + ": " + rounded);
  // Low latency is a wish: what came of it is told and the port is used either way. RS-485 below
  // is a condition, and a device that does not take it is closed again.
  if (line.low_latency) say(device + ": " + xmodem::program::ApplyLowLatency(kPort));
  if (line.rs485) {
    std::string said;
    const bool taken = xmodem::program::ApplyRs485(kPort, *line.rs485, &said);
    say(device + ": " + said);
    if (!taken) return nullptr;
  }
  *status = kOk;
  return session;
}

// Undoes Open in reverse: the port first, then the mapping it was opened through.
Session::~Session() {
  UnInitializePort(kPort);
  SiroloMapDevice(kDeviceIndex, nullptr);
}

// Rounds up, so a wait is not shorter than asked: 25 ms at 10 ms a tick is (25 + 9) / 10 = 3
// ticks. The least is 1, even for 0 ms.
int32_t Session::Ticks(int32_t ms) const {
  int32_t tick = LowGetTimerResolution();
  int32_t ticks = (ms + tick - 1) / tick;
  return ticks > 0 ? ticks : 1;
}

bool Session::Gone() const {
  return IsAllDataOut(kPort) == -1;
}

void Session::ArmWaits() const {
  SiroSetTimeoutFunction(kPort, &KeepWaiting);
}

// Stores the rate the driver says it runs at, or asked when it gives none, in line_. The text is
// empty when the two are equal, so callers can use it as the sign of rounding: 230400 asked and
// 230769 running gives a text.
std::string Session::TakeRate(int32_t asked) {
  int32_t runs = 0;
  if (SiroloGetBitRate(kPort, &runs) != 0 || runs <= 0) runs = asked;
  line_.bit_rate = runs;
  if (runs == asked) return "";
  return "runs at " + std::to_string(runs) + " bit/s for the " + std::to_string(asked) +
         " asked (the device's nearest)";
}

// Changes the rate of the open port, by speed code if the rate has one. On failure it tries to
// keep or bring back the old rate and returns false; *said is filled either way. The old rate and
// its kind are noted first, because both can change on the way.
bool Session::SetBitRate(int32_t bits_per_second, std::string* said) {
  const int32_t before = line_.bit_rate;
  const bool had_own_rate = own_rate_;
  const int32_t speed = SpeedCode(bits_per_second);
  int32_t code = 0;
  if (speed >= 0) {
    // A configuration with the same code keeps a rate set in bits per second: end it first.
    if (own_rate_) SiroloSetBitRate(kPort, 0, nullptr);
    own_rate_ = false;
    code = SetBaud(kPort, speed);
    if (code == SIRO_OK) {
      speed_code_ = speed;
    } else if (had_own_rate) {
      // The old rate was ended above to try the code, so it is set again; own_rate_ is true only
      // if that worked.
      own_rate_ = SiroloSetBitRate(kPort, before, nullptr) == 0;
    }
  } else {
    int32_t taken = 0;
    // speed_code_ stays as it is: it is still the code that lies under this rate.
    code = SiroloSetBitRate(kPort, bits_per_second, &taken);
    if (code == 0) own_rate_ = true;
  }
  if (code != 0) {
    *said = "the bit rate " + std::to_string(bits_per_second) +
            " was refused: " + SiroloErrorText(code) + "; the line stays at " +
            std::to_string(before);
    // Reads the rate back from the driver, so that line_ does not rest on the restoring having
    // worked.
    TakeRate(before);
    return false;
  }
  std::string rounded = TakeRate(bits_per_second);
  *said = rounded.empty() ? std::to_string(line_.bit_rate) + " bit/s" : rounded;
  return true;
}

// Sets data bits, parity and stop bits, and keeps rate, flow control and hang-up. A field left
// unset in format goes to its 8N1 value, not to the one in use. line_ changes only once the driver
// has accepted.
bool Session::SetFormat(const LineOptions& format, std::string* said) {
  // Passing the code already in force leaves a rate set in bits per second as it is.
  const int32_t code = SetPortCharacteristics(
      kPort, speed_code_, format.parity.value_or(SIRO_PARITY_NONE),
      format.data_bits.value_or(SIRO_DATA_BITS_8), format.stop_bits.value_or(SIRO_STOP_BITS_1),
      line_.flow | (line_.hang_up ? SIRO_C4_HANG_UP : 0));
  if (code != SIRO_OK) {
    *said = std::string("the format was refused: ") + SiroloErrorText(code);
    return false;
  }
  line_.parity = format.parity;
  line_.data_bits = format.data_bits;
  line_.stop_bits = format.stop_bits;
  *said = Describe();
  return true;
}

std::string Session::Describe() const {
  // As the driver holds it while the port is open: what the line runs with, not what was asked.
  int32_t rate = line_.bit_rate;
  int32_t parity = line_.parity.value_or(SIRO_PARITY_NONE);
  int32_t data_bits = line_.data_bits.value_or(SIRO_DATA_BITS_8);
  int32_t stop_bits = line_.stop_bits.value_or(SIRO_STOP_BITS_1);
  int32_t flow = line_.flow;
  // Without a control block the values in line_ stand.
  if (const PortControlBlock* pcb = SiroGetPcb(kPort)) {
    parity = pcb->characteristic1;
    data_bits = pcb->characteristic2;
    stop_bits = pcb->characteristic3;
    flow = pcb->characteristic4;
    if (int32_t runs = 0; SiroloGetBitRate(kPort, &runs) == 0 && runs > 0) rate = runs;
  }
  std::string text = std::to_string(rate) + " ";
  // The codes count up from 5 bits and along "NOEMS": data bits 2 and parity 2 give "7E". The
  // clamps keep an odd code from reading outside the string.
  text += static_cast<char>('5' + std::clamp(data_bits, 0, 3));
  text += "NOEMS"[std::clamp(parity, 0, 4)];
  text += stop_bits == SIRO_STOP_BITS_2 ? '2' : '1';
  if (flow & SIRO_C4_RTS_CTS) text += " rts/cts";
  if (flow & SIRO_C4_XON_XOFF) text += " xon/xoff";
  return text;
}

}  // namespace siro::cli
