// The sending and receiving programs on the protocol library.
//
// Everything they say goes to stderr, one line each: that they wait for the far end (and how
// long), a note for what went unusually, the outcome of each file, and the reason of a failure
// last. On a terminal a progress line (bytes, rate, time left) is redrawn in place meanwhile.
#include "examples/xmodem/program.h"

#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "examples/xmodem/call.h"
#include "examples/xmodem/console.h"
#include "examples/xmodem/device_name.h"
#include "examples/xmodem/device_options.h"
#include "examples/xmodem/printable.h"
#include "examples/xmodem/stop.h"
#include "examples/xmodem/xmodem.h"
#include "siro.h"

namespace xmodem::program {
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds per tick of the driver's timer: short, so that time-outs end promptly and a wait
// that sleeps between its checks (see Link) sleeps little.
constexpr int32_t kTickMs = 1;
// The progress line is redrawn at most this often.
constexpr std::chrono::milliseconds kRedraw{250};

// Any rate in bits per second: the device says whether it can make it.
bool ParseBitRate(const std::string& text, int32_t* rate) {
  char* end = nullptr;
  long long value = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || value <= 0 || value > INT32_MAX) return false;
  *rate = static_cast<int32_t>(value);
  return true;
}

// Whole seconds, 1 to a day, as milliseconds.
bool ParseSeconds(const std::string& text, int32_t* ms) {
  char* end = nullptr;
  long value = std::strtol(text.c_str(), &end, 10);
  // A number too large for long comes back from strtol as LONG_MAX and fails the upper limit. That
  // limit also keeps the product below in range: 86400 * 1000 = 86400000 fits an int32_t.
  if (text.empty() || *end != '\0' || value < 1 || value > 86400) return false;
  *ms = static_cast<int32_t>(value * 1000);
  return true;
}

// How the device is to be opened: the options both programs take.
struct DeviceOptions {
  std::string device;
  int32_t bit_rate = 0;
  std::string dial;
  bool wait_device = false;
  bool low_latency = false;
  std::optional<SiroloRs485> rs485;

  // Takes args[*i] (and its value) when it is one of these options: true, or false with
  // *error set when it is one but wrong; *taken says whether it was one.
  bool Take(const std::vector<std::string>& args, size_t* i, bool* taken, std::string* error) {
    const std::string& arg = args[*i];
    const bool has_value = *i + 1 < args.size();
    *taken = true;
    if (arg == "--dial" && has_value) {
      dial = args[++*i];
    } else if (arg == "--device" && has_value) {
      device = args[++*i];
    } else if (arg == "--baud" && has_value) {
      if (!ParseBitRate(args[++*i], &bit_rate)) return *error = "bad --baud", false;
    } else if (arg == "--wait-device") {
      wait_device = true;
    } else if (arg == "--low-latency") {
      low_latency = true;
    } else if (arg == "--rs485" || arg.rfind("--rs485=", 0) == 0) {
      SiroloRs485 mode{};
      if (!ParseRs485(arg.size() > 8 ? arg.substr(8) : "", &mode, error)) return false;
      rs485 = mode;
    } else {
      *taken = false;
    }
    return true;
  }
};

// Opens the device the user named (waiting for it to be there with --wait-device), asks for
// what the options say and, with a number to dial, places the call: null after saying why, with
// the exit status in *status. The port closes with DTR dropped, which ends a call.
std::unique_ptr<Link> OpenDevice(const char* program, const DeviceOptions& options, int* status) {
  StopOnSignals();
  SiroSetTimerResolution(0, kTickMs);
  Link::Config config;
  config.device = DeviceName(options.device);
  config.bit_rate = options.bit_rate;
  auto say = [program](const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", program, text.c_str());
  };
  if (options.wait_device) {
    int32_t code = WaitForDevice(
        config.device, [] { return !Interrupted(); }, say);
    if (code != 0) {
      say(code < 0 ? "interrupted" : config.device + ": " + SiroloErrorText(code));
      *status = code < 0 ? kFailed : kNoDevice;
      return nullptr;
    }
  }
  std::string error;
  std::unique_ptr<Link> link = Link::Open(config, &error);
  if (!link) {
    say(error);
    *status = kNoDevice;
    return nullptr;
  }
  if (options.low_latency) say(ApplyLowLatency(link->port()));
  if (options.rs485) {
    std::string said;
    bool taken = ApplyRs485(link->port(), *options.rs485, &said);
    say(said);
    if (!taken) {
      *status = kNoDevice;
      return nullptr;
    }
  }
  const std::string& dial = options.dial;
  if (dial.empty()) return link;
  std::fprintf(stderr, "%s: dialling %s\n", program, dial.c_str());
  Call call = PlaceCall(link->port(), dial, {});
  if (!call.connected()) {
    std::fprintf(stderr, "%s: %s\n", program,
                 Interrupted()  ? "interrupted"
                 : link->Gone() ? "the line went down"
                                : call.Describe().c_str());
    *status = kFailed;
    return nullptr;
  }
  std::fprintf(stderr, "%s: %s\n", program, call.Describe().c_str());
  link->WatchCarrier();
  return link;
}

// Why an XMODEM transfer cannot write file, said before the device is opened (the receiver
// looks again as it begins): a name that is a directory's, or what the receiver would refuse to
// replace. Empty when it can.
std::string TargetProblem(const std::string& file, Existing existing) {
  const std::string name = BaseName(file);
  if (name.empty() || name == "." || name == "..")
    return file + ": names a directory; name the file to write";
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::symlink_status(file, error);
  if (std::filesystem::is_directory(status)) return file + ": a directory; name the file to write";
  if (!std::filesystem::exists(status)) return {};
  if (std::filesystem::is_symlink(status))
    return file + ": a symbolic link, which is not written through";
  if (!std::filesystem::is_regular_file(status)) return file + ": not a regular file";
  if (existing == Existing::kRefuse)
    return file + ": exists; --overwrite replaces it once a transfer is complete";
  return {};
}

// Before a call that the program dialled ends with the close (DTR dropped), what was sent last,
// the final ACK or end of file, is given time to cross it: the modems pass it on with a delay of
// their own, and a hang-up would drop it.
void LetTheCallSettle(Link& link) {
  constexpr int32_t kSettleMs = 250;
  link.Drain(1000);
  SiroDelay(link.port(), kSettleMs / kTickMs);
}

// Steps by 1024, so 1536 gives "1.5 KiB". It takes a double because rates go through it as well as
// byte counts.
std::string Amount(double bytes) {
  char text[32];
  if (bytes < 1024) {
    std::snprintf(text, sizeof text, "%.0f B", bytes);
  } else if (bytes < 1024.0 * 1024) {
    std::snprintf(text, sizeof text, "%.1f KiB", bytes / 1024);
  } else if (bytes < 1024.0 * 1024 * 1024) {
    std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1024.0 * 1024));
  } else {
    std::snprintf(text, sizeof text, "%.1f GiB", bytes / (1024.0 * 1024 * 1024));
  }
  return text;
}

// Rounds to the nearest second and shows hours only when there are some: 59.6 becomes 60 and
// prints "1:00"; 3725 prints "1:02:05".
std::string Duration(double seconds) {
  long s = static_cast<long>(seconds + 0.5);
  char text[32];
  if (s >= 3600)
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  return text;
}

// Shows what a transfer reports. The progress line is drawn only on a terminal; the lines that
// say what happened are written everywhere.
class Display {
 public:
  Display(const char* program, bool sending)
      : program_(program), sending_(sending), terminal_(ProgressTerminal()) {}

  void operator()(const Progress& p) {
    switch (p.stage) {
      case Progress::Stage::kWaiting:
        // Rounded up to whole seconds, so 1500 ms is shown as 2 s and a short wait never as 0 s.
        Line(std::string("waiting for the ") + (sending_ ? "receiver" : "sender") + " (up to " +
             std::to_string((p.wait_ms + 999) / 1000) + " s)");
        break;
      case Progress::Stage::kFile:
        Begin(p);
        break;
      case Progress::Stage::kBytes:
        // Bytes may be reported with no kFile before them; the clock then starts here. On a
        // terminal Begin has just drawn the line, so the redraw test below fails for this same
        // report.
        if (!began_) Begin(p);
        if (terminal_ && Clock::now() - drawn_ >= kRedraw) Draw(p);
        break;
      case Progress::Stage::kFileDone: {
        if (!began_) Begin(p);
        // Taken once, so the time and the rate in the line below agree.
        double seconds = Seconds();
        char rate[64] = "";
        // A file done within a millisecond gets no rate: the division would give a meaningless
        // figure, or infinity at zero.
        if (seconds > 0.001)
          std::snprintf(rate, sizeof rate, ", %s/s", Amount(p.bytes / seconds).c_str());
        char text[64];
        std::snprintf(text, sizeof text, "%.1f s", seconds);
        Line(std::string(sending_ ? "sent " : "received ") + BaseName(p.name) + ": " +
             std::to_string(p.bytes) + " bytes in " + text + rate);
        // The next file of a batch starts its own clock, through kFile or the first report that
        // finds this false.
        began_ = false;
        break;
      }
    }
  }

  // Ends a progress line that is drawn, so that what follows starts on a line of its own.
  void Finish() {
    if (!drawn_line_) return;
    // Back to the first column, then erase to the end of the line. As only a drawn line gets here,
    // no escape codes reach a stderr that is not a terminal.
    std::fputs("\r\033[K", stderr);
    drawn_line_ = false;
  }

  // Names that came from the line are among what is said: every line is made printable.
  void Line(const std::string& text) {
    Finish();
    std::fprintf(stderr, "%s: %s\n", program_, Printable(text).c_str());
  }

 private:
  // Starts the clock that rates and times are measured from, which leaves out the wait for the far
  // end before the file's first report.
  void Begin(const Progress& p) {
    began_ = true;
    start_ = Clock::now();
    drawn_ = Clock::time_point{};
    if (terminal_) Draw(p);
  }

  double Seconds() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

  void Draw(const Progress& p) {
    drawn_ = Clock::now();
    double seconds = Seconds();
    std::string name = BaseName(p.name);
    if (name.size() > 32) name = name.substr(0, 31) + "~";
    std::string line = Printable(name) + "  " + Amount(static_cast<double>(p.bytes));
    if (p.size) {
      line += " of " + Amount(static_cast<double>(*p.size));
      if (*p.size > 0) line += "  " + std::to_string(p.bytes * 100 / *p.size) + "%";
    }
    if (seconds >= 0.5 && p.bytes > 0) {
      double rate = p.bytes / seconds;
      line += "  " + Amount(rate) + "/s";
      if (p.size && *p.size >= p.bytes)
        line += "  " + Duration((*p.size - p.bytes) / rate) + " left";
    }
    std::fprintf(stderr, "\r%s\033[K", line.c_str());
    std::fflush(stderr);
    drawn_line_ = true;
  }

  const char* program_;
  bool sending_;
  bool terminal_;
  // True from a file's Begin to its kFileDone.
  bool began_ = false;
  // True while the cursor stands on a progress line without a newline; Finish clears it.
  bool drawn_line_ = false;
  Clock::time_point start_{};
  // When the line was last drawn, compared with kRedraw.
  Clock::time_point drawn_{};
};

// Prints the notes and the error, and gives the exit status. A transfer that a signal cut short
// is cancelled at the far end and reported as interrupted.
int Report(Display& display, Link& link, const Outcome& outcome, bool sending) {
  for (const std::string& note : outcome.notes) display.Line("note: " + note);
  if (outcome.ok()) return kDone;
  if (Interrupted()) {
    CancelTransfer(link, sending);
    display.Line("interrupted");
    return kFailed;
  }
  display.Line(outcome.error);
  return kFailed;
}

std::string Usage(const Style& style, bool sending) {
  std::string device = style.device_operand ? "DEVICE" : "--device DEVICE";
  std::string name = style.name;
  const std::string common =
      "[--baud N] [--wait S] [--dial NUMBER] [--wait-device] [--low-latency] [--rs485] ";
  if (sending) return "usage: " + name + " [--ymodem] [--1k] " + common + device + " FILE...\n";
  return "usage: " + name + " [--overwrite] " + common + device + " FILE\n       " + name +
         " --ymodem [--overwrite] " + common + device + " [--dir DIR]\n";
}

// Returns the exit status, so a caller can report and leave in one statement.
int Wrong(const Style& style, bool sending, const std::string& problem) {
  std::fprintf(stderr, "%s: %s\n%s(%s --help tells more)\n", style.name, problem.c_str(),
               Usage(style, sending).c_str(), style.name);
  return kUsage;
}

const char kCommonHelp[] =
    "  --baud N    the line's bit rate (else the port's own: 9600)\n"
    "  --dial NUMBER  dial NUMBER on a Hayes modem first (ATDT) and transfer over the call,\n"
    "              which ends with the program (DTR dropped at the close; AT&D2 hangs up)\n"
    "  --wait-device  wait for DEVICE to be there (plugged in, switched on) before the\n"
    "              transfer, telling so; a device that goes away during one ends it\n"
    "  --low-latency  ask the device for its least latency (the kernel's low-latency flag, a\n"
    "              USB adapter's latency timer at 1 ms, which quickens every block's answer);\n"
    "              what it took is told, a device without it goes on as it is\n"
    "  --rs485[=LIST]  the kernel's RS-485 mode, RTS driving the transceiver: LIST is words\n"
    "              separated by commas: rts-on-send (the default), rts-after-send,\n"
    "              rx-during-tx, terminate, delay-before=MS, delay-after=MS, or off; what\n"
    "              the device took is told, a device without the mode is not used\n"
    "  --help      this text\n";

int SendHelp(const Style& style) {
  std::printf(
      "%s"
      "Sends files over a serial line: one file with XMODEM-CRC (no name, padded to whole\n"
      "blocks), or a YMODEM batch, each file under its base name with its size and time.\n"
      "  --ymodem    YMODEM batch\n"
      "  --1k        1024-byte blocks (XMODEM-1K)\n"
      "  --wait S    how long the receiver has to start, in seconds (60)\n"
      "%s%s",
      Usage(style, true).c_str(), kCommonHelp, kDeviceHelp);
  return kDone;
}

int ReceiveHelp(const Style& style) {
  std::printf(
      "%s"
      "Receives files over a serial line: one file with XMODEM (128- or 1024-byte blocks, CRC),\n"
      "written as it came, padding included; or a YMODEM batch into DIR (the current directory)\n"
      "under the names they were sent with, each cut to the size it was sent with.\n"
      "A file is written under a temporary name beside it and takes its name only once it is\n"
      "complete: a transfer that fails (a full disk, a size limit, the sender gone, an\n"
      "interrupt) leaves no partial file. A file that exists already is refused, as rb and rx\n"
      "refuse it, and the transfer fails (XMODEM: before the sender is asked to start).\n"
      "XMODEM's FILE must name a file: a directory, a symbolic link or a device there is\n"
      "refused before the device is opened, --overwrite or not.\n"
      "  --overwrite, -y  replace an existing regular file, once the new one is complete\n"
      "  --ymodem    YMODEM batch\n"
      "  --dir DIR   where YMODEM files go\n"
      "  --wait S    how long the sender has to start, in seconds (60)\n"
      "%s%s",
      Usage(style, false).c_str(), kCommonHelp, kDeviceHelp);
  return kDone;
}

}  // namespace

int Send(const Style& style, const std::vector<std::string>& args) {
  bool ymodem = false;
  SendOptions options;
  DeviceOptions device_options;
  std::string& device = device_options.device;
  std::vector<std::string> files;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    bool has_value = i + 1 < args.size();
    bool taken = false;
    std::string error;
    if (!device_options.Take(args, &i, &taken, &error)) return Wrong(style, true, error);
    if (taken) continue;
    if (arg == "--help" || arg == "-h") {
      return SendHelp(style);
    } else if (arg == "--ymodem") {
      ymodem = true;
    } else if (arg == "--1k") {
      options.one_k = true;
    } else if (arg == "--wait" && has_value) {
      if (!ParseSeconds(args[++i], &options.timing.start_ms))
        return Wrong(style, true, "bad --wait");
    } else if (arg == "--") {
      files.insert(files.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    } else if (arg.size() > 1 && arg[0] == '-') {
      return Wrong(style, true, "unknown option " + arg);
    } else {
      files.push_back(arg);
    }
  }
  if (style.device_operand && device.empty() && !files.empty()) {
    device = files.front();
    files.erase(files.begin());
  }
  if (device.empty()) return Wrong(style, true, style.device_operand ? "no device" : "no --device");
  if (files.empty()) return Wrong(style, true, "no file to send");
  if (!ymodem && files.size() > 1)
    return Wrong(style, true, "XMODEM sends one file; use --ymodem for more");

  int status = kDone;
  std::unique_ptr<Link> link = OpenDevice(style.name, device_options, &status);
  if (!link) return status;
  Display display(style.name, true);
  options.progress = [&display](const Progress& p) { display(p); };
  Outcome outcome =
      ymodem ? SendYmodem(*link, files, options) : SendXmodem(*link, files[0], options);
  int result = Report(display, *link, outcome, true);
  if (!device_options.dial.empty()) LetTheCallSettle(*link);
  return result;
}

int Receive(const Style& style, const std::vector<std::string>& args) {
  bool ymodem = false;
  DeviceOptions device_options;
  std::string& device = device_options.device;
  std::string dir;
  std::vector<std::string> operands;
  std::optional<int32_t> wait_ms;
  Existing existing = Existing::kRefuse;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    bool has_value = i + 1 < args.size();
    bool taken = false;
    std::string error;
    if (!device_options.Take(args, &i, &taken, &error)) return Wrong(style, false, error);
    if (taken) continue;
    if (arg == "--help" || arg == "-h") {
      return ReceiveHelp(style);
    } else if (arg == "--overwrite" || arg == "-y") {
      existing = Existing::kReplace;
    } else if (arg == "--ymodem") {
      ymodem = true;
    } else if (arg == "--dir" && has_value) {
      dir = args[++i];
    } else if (arg == "--wait" && has_value) {
      int32_t ms = 0;
      if (!ParseSeconds(args[++i], &ms)) return Wrong(style, false, "bad --wait");
      wait_ms = ms;
    } else if (arg.size() > 1 && arg[0] == '-') {
      return Wrong(style, false, "unknown option " + arg);
    } else {
      operands.push_back(arg);
    }
  }
  if (style.device_operand && device.empty() && !operands.empty()) {
    device = operands.front();
    operands.erase(operands.begin());
  }
  if (device.empty())
    return Wrong(style, false, style.device_operand ? "no device" : "no --device");
  if (operands.size() > 1) return Wrong(style, false, "more than one file");
  std::string file = operands.empty() ? "" : operands[0];
  if (ymodem && !file.empty())
    return Wrong(style, false, "YMODEM names its files: give --dir, not a file");
  if (!ymodem && file.empty())
    return Wrong(style, false, "XMODEM sends no name: give the file to write");
  if (!ymodem && !dir.empty()) return Wrong(style, false, "--dir is for --ymodem");

  // What cannot be written is refused before the device is touched: a sender would otherwise
  // send the whole file for nothing.
  if (std::string problem = ymodem ? "" : TargetProblem(file, existing); !problem.empty()) {
    std::fprintf(stderr, "%s: %s\n", style.name, Printable(problem).c_str());
    return kFailed;
  }
  int status = kDone;
  std::unique_ptr<Link> link = OpenDevice(style.name, device_options, &status);
  if (!link) return status;
  Timing timing;
  // The sender is asked again every request_ms at most; the requests share the wait evenly, so
  // that they add up to it.
  if (wait_ms) {
    timing.requests = (*wait_ms + timing.request_ms - 1) / timing.request_ms;
    timing.request_ms = *wait_ms / timing.requests;
  }
  Display display(style.name, false);
  ProgressFunction progress = [&display](const Progress& p) { display(p); };
  Outcome outcome;
  if (ymodem) {
    std::vector<ReceivedFile> files;
    outcome = ReceiveYmodem(*link, dir.empty() ? "." : dir, timing, &files, progress, existing);
  } else {
    outcome = ReceiveXmodem(*link, file, timing, progress, existing);
  }
  int result = Report(display, *link, outcome, false);
  if (!device_options.dial.empty()) LetTheCallSettle(*link);
  return result;
}

}  // namespace xmodem::program
