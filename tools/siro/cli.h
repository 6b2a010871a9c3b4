// What the subcommands of the siro tool share: exit statuses, the command line's options, and a
// port opened on the device the user named.
//
// The tool is an ordinary program on siro.h and the driver's device map (sirolo.h): one port,
// one thread. Everything it says for people goes to stderr as "siro CMD: ..."; what a device
// answered goes to stdout.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "examples/xmodem/call.h"
#include "sirolo.h"

namespace siro::cli {

// Exit statuses.
constexpr int kOk = 0;
constexpr int kRefused = 1;   // the device answered, but not as asked (ERROR, BUSY, NO CARRIER)
constexpr int kUsage = 2;     // a wrong command line
constexpr int kNoDevice = 3;  // the device cannot be opened
constexpr int kNoReply = 4;   // no (complete) answer in time
constexpr int kGone = 5;      // the device went away, or failed, while in use
// A signal ended the command; the tool then ends by that signal (signals.h), once the device is
// closed.
constexpr int kInterrupted = 128;

// Prints "siro NAME: text" on stderr.
void Say(const char* name, const std::string& text);

// The line's settings; what is not given stays as the port opens (8N1, no flow control).
struct LineOptions {
  int32_t bit_rate = 115200;         // any rate: the speed code where it is one of theirs
  std::optional<int32_t> parity;     // SIRO_PARITY_*
  std::optional<int32_t> data_bits;  // SIRO_DATA_BITS_*
  std::optional<int32_t> stop_bits;  // SIRO_STOP_BITS_*
  int32_t flow = 0;                  // SIRO_C4_RTS_CTS, SIRO_C4_XON_XOFF
  bool hang_up = false;              // drop DTR and RTS at the end (else the device's HUPCL rules)
  bool low_latency = false;          // ask for the device's least latency
  std::optional<SiroloRs485> rs485;  // the kernel's RS-485 mode to set
};

// "8N1" into line's data bits, parity and stop bits: false for anything else.
bool ParseFormat(const std::string& text, LineOptions* line);

// The options every device subcommand takes, and its operands. Parse reads the arguments after
// the subcommand's name: false (with the problem in *error) for a wrong one. Options a
// subcommand takes of its own are listed in flags (no value) and valued (with a value); their
// values land in their maps.
struct Command {
  explicit Command(const char* command_name, std::vector<std::string> own_flags = {},
                   std::vector<std::string> own_valued = {})
      : name(command_name), flags(std::move(own_flags)), valued(std::move(own_valued)) {}

  const char* name;  // "at", "term", ...
  std::vector<std::string> flags;
  std::vector<std::string> valued;

  LineOptions line;
  std::optional<int32_t> timeout_ms;
  std::optional<double> sim_scale;     // the simulated modems' time scale
  std::optional<int32_t> sim_uart_hz;  // a simulated line's UART clock
  std::vector<std::string> sim_book;   // NUMBER=OUTCOME entries for simulated modems
  std::vector<std::string> set_flags;  // those of flags given
  std::vector<std::pair<std::string, std::string>> values;  // those of valued given
  std::vector<std::string> operands;
  bool help = false;

  bool Parse(const std::vector<std::string>& args, std::string* error);
  bool Has(const std::string& flag) const;
  std::optional<std::string> Value(const std::string& option) const;
};

// The help of the options every device subcommand takes.
extern const char* const kDeviceOptionsHelp;

// A port of the library opened on a device: a path, a name under /dev or /dev/serial/by-id, or
// a siro device name (sim:modem, sim:loopback, ...). It closes at destruction.
class Session {
 public:
  // What opening tells the user, one line at a time (without "siro CMD: ").
  using Reporter = std::function<void(const std::string&)>;

  // Opens the device with the line options: any bit rate (the device's own rounding told), low
  // latency and RS-485 as asked (what the device took told). Null after saying why, with the
  // exit status in *status. What it says goes to say, else to stderr as "siro CMD: ...".
  static std::unique_ptr<Session> Open(const Command& command, const std::string& device,
                                       int* status, const Reporter& say = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  int32_t port() const { return kPort; }
  const std::string& device() const { return device_; }
  // Ticks of the driver's timer for a time in milliseconds, at least 1.
  int32_t Ticks(int32_t ms) const;
  // True once the device has gone away (unplugged, the far end of a pty closed).
  bool Gone() const;
  // The format as "115200 8N1", at the rate the device runs at.
  std::string Describe() const;
  const LineOptions& line() const { return line_; }

  // Runs the line at another rate: true with what the device took in *said ("250000 bit/s"),
  // false with why not; the line as it was then.
  bool SetBitRate(int32_t bits_per_second, std::string* said);
  // Another format (data bits, parity, stop bits of format), the rate kept: as SetBitRate.
  bool SetFormat(const LineOptions& format, std::string* said);
  // The port's time-out function is the session's again (a signal ends its waits).
  void ArmWaits() const;

 private:
  static constexpr int32_t kPort = 0;
  static constexpr int32_t kDeviceIndex = 0;
  explicit Session(std::string device, const LineOptions& line)
      : device_(std::move(device)), line_(line) {}
  // Reads back the rate the line runs at into line_: what to tell when it is not the one asked.
  std::string TakeRate(int32_t asked);
  std::string device_;
  LineOptions line_;
  int32_t speed_code_ = 0;  // the configuration's speed code
  bool own_rate_ = false;   // a rate set in bits per second holds instead of the code's
};

// Why the device could not be opened, in the system's words: "Permission denied (...)".
std::string DescribeOpenFailure(int32_t port, const std::string& device, int32_t code);

// Places a call with the options --pulse, --init and --timeout of command: the modem's result.
xmodem::program::Call PlaceCall(const Session& session, const Command& command,
                                const std::string& number);
// Says why a call did not come up (the modem's refusal on stdout, as its answer): the exit
// status.
int CallFailed(const Session& session, const char* name, const xmodem::program::Call& call);

// The subcommands.
int List(const std::vector<std::string>& args);
int At(const std::vector<std::string>& args);
int Sreg(const std::vector<std::string>& args);
int Dial(const std::vector<std::string>& args);
int Hangup(const std::vector<std::string>& args);
int Term(const std::vector<std::string>& args);

}  // namespace siro::cli
