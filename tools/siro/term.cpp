// siro term: a plain terminal on a device. Keys go to the device as they are typed (the
// keyboard in raw mode, so that C-c and C-z are sent, not acted on), what the device sends goes
// to the screen as it comes. A local escape key, C-a unless --escape says another, is followed
// by a command key: quit, send a break, toggle DTR or RTS, show the lines.
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "siro.h"
#include "tools/siro/cli.h"
#include "tools/siro/signals.h"

namespace siro::cli {
namespace {

using Clock = std::chrono::steady_clock;

// How long a keyboard poll waits, so that the device's bytes are shown at most this late.
constexpr int kPollMs = 10;
// How often the device is looked at for having gone away.
constexpr std::chrono::milliseconds kHealthCheck{200};
// After the keyboard's end of file (a pipe), the terminal ends once the device has been quiet
// for this long.
constexpr std::chrono::milliseconds kQuietAfterInput{500};
constexpr int32_t kBreakMs = 250;

// The keyboard in raw mode while the terminal runs, put back as it was at the end.
class Keyboard {
 public:
  Keyboard() {
    if (isatty(STDIN_FILENO) != 1 || tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios raw = saved_;
    cfmakeraw(&raw);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    raw_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
  }
  ~Keyboard() {
    if (raw_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
  }
  Keyboard(const Keyboard&) = delete;
  Keyboard& operator=(const Keyboard&) = delete;
  // A line end that returns the carriage too while the terminal is raw.
  const char* Newline() const { return raw_ ? "\r\n" : "\n"; }

 private:
  termios saved_{};
  bool raw_ = false;
};

bool WriteAll(int fd, const unsigned char* data, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

std::string KeyName(unsigned char key) {
  return std::string("C-") + static_cast<char>('a' + key - 1);
}

const char kTermUsage[] = "usage: siro term [OPTIONS] DEVICE\n";
const char kTermHelp[] =
    "A plain terminal: what is typed goes to the device, what the device sends is shown. The\n"
    "keyboard is raw (C-c goes to the device); the escape key, then a command key, acts here:\n"
    "  C-x or q   quit            b   send a break           s   show the lines\n"
    "  C-a        send C-a        d   toggle DTR  r  RTS     h   show these keys\n"
    "  --escape X        the escape key: C-X for a letter X (a)\n"
    "  --echo            show what is typed, for devices that do not echo\n"
    "  --dial NUMBER     dial NUMBER on a Hayes modem first and talk over the call, which ends\n"
    "                    when the terminal does (DTR dropped at the close, AT&D2 hangs up)\n"
    "  --pulse           pulse dialling (ATDP) for --dial\n"
    "  --init STRING     an init command before dialling (AT is prepended)\n"
    "  --timeout S       how long the connection may take to come (29.7 s)\n"
    "With the keyboard at its end (input from a pipe) the terminal ends once the device has\n"
    "been quiet for half a second. b reports whether the device took the break.\n"
    "Exit status: 0 quit, 1 the modem refused the call (BUSY, NO CARRIER, NO ANSWER, ...),\n"
    "2 a wrong command line, 3 the device cannot be opened, 4 no connection in time, 5 the\n"
    "device went away.\n";

class Terminal {
 public:
  Terminal(Session& session, const Keyboard& keyboard, unsigned char escape, bool echo)
      : session_(session), keyboard_(keyboard), escape_(escape), echo_(echo) {}

  int Run() {
    Note(session_.device() + " at " + session_.Describe() + "; " + KeyName(escape_) + " " +
         "C-x quits, " + KeyName(escape_) + " h shows the keys");
    Clock::time_point checked = Clock::now();
    Clock::time_point heard = Clock::now();
    bool keyboard_open = true;
    while (!Stopped() && !quit_) {
      pollfd p{STDIN_FILENO, POLLIN, 0};
      int ready = keyboard_open ? poll(&p, 1, kPollMs) : poll(nullptr, 0, kPollMs);
      if (ready > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        unsigned char keys[256];
        ssize_t n = read(STDIN_FILENO, keys, sizeof keys);
        if (n > 0) {
          if (!Typed(keys, static_cast<size_t>(n))) return Gone();
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
          keyboard_open = false;
          heard = Clock::now();
        }
      }
      int shown = Show();
      if (shown < 0) return kOk;  // the screen is gone
      Clock::time_point now = Clock::now();
      if (shown > 0) heard = now;
      if (now - checked >= kHealthCheck) {
        checked = now;
        if (session_.Gone()) {
          Show();
          return Gone();
        }
      }
      if (!keyboard_open && now - heard >= kQuietAfterInput) break;
    }
    if (!Stopped()) Note("closed");
    return kOk;
  }

 private:
  // Handles typed keys: false when the device does not take them any more.
  bool Typed(const unsigned char* keys, size_t n) {
    std::vector<unsigned char> out;
    for (size_t i = 0; i < n && !quit_; ++i) {
      unsigned char key = keys[i];
      if (escaped_) {
        escaped_ = false;
        if (key == escape_) {
          out.push_back(key);
        } else if (!Flush(out) || !Command(key)) {
          return false;
        }
      } else if (key == escape_) {
        escaped_ = true;
      } else {
        out.push_back(key);
      }
    }
    return Flush(out);
  }

  bool Flush(std::vector<unsigned char>& out) {
    if (out.empty()) return true;
    if (echo_) WriteAll(STDOUT_FILENO, out.data(), out.size());
    SetTimeout(session_.port(), session_.Ticks(2000));
    int32_t sent = PutPacket(session_.port(), static_cast<int32_t>(out.size()), out.data());
    bool all = sent == static_cast<int32_t>(out.size());
    out.clear();
    return all || !session_.Gone();
  }

  bool Command(unsigned char key) {
    const int32_t port = session_.port();
    switch (std::tolower(key)) {
      case 'x' - 'a' + 1:  // C-x
      case 'x':
      case 'q':
        quit_ = true;
        break;
      case 'b':
        // What the device made of it: a pseudo-terminal takes a break as done and sends none.
        if (SendBreak(port, session_.Ticks(kBreakMs)) == 0)
          Note("break sent");
        else if (session_.Gone())
          return false;
        else
          Note("the device refused the break");
        break;
      case 'd':
        dtr_ = !dtr_;
        if ((dtr_ ? DtrOn(port) : DtrOff(port)) != 0) return !session_.Gone();
        Note(std::string("DTR ") + (dtr_ ? "on" : "off"));
        break;
      case 'r':
        rts_ = !rts_;
        if ((rts_ ? RtsOn(port) : RtsOff(port)) != 0) return !session_.Gone();
        Note(std::string("RTS ") + (rts_ ? "on" : "off"));
        break;
      case 's':
        Note(session_.Describe() + "; DTR " + OnOff(dtr_) + ", RTS " + OnOff(rts_) + "; CD " +
             OnOff(IsCarrierDetect(port) == 1) + ", DSR " + OnOff(IsDsr(port) == 1) + ", CTS " +
             OnOff(IsCts(port) == 1));
        break;
      case 'h':
      case '?':
        Note(KeyName(escape_) + " then: C-x or q quit, " + KeyName(escape_) + " send " +
             KeyName(escape_) + ", b break, d DTR, r RTS, s lines, h keys");
        break;
      default:
        break;
    }
    return true;
  }

  // Shows what the device sent: the bytes shown, -1 when the screen cannot take them.
  int Show() {
    const int32_t port = session_.port();
    int shown = 0;
    SetTimeout(port, 0);
    for (int32_t waiting = BytesInReceiveBuffer(port); waiting > 0;
         waiting = BytesInReceiveBuffer(port)) {
      unsigned char bytes[4096];
      int32_t n = GetPacket(port, waiting < 4096 ? waiting : 4096, bytes);
      if (n <= 0) break;
      if (!WriteAll(STDOUT_FILENO, bytes, static_cast<size_t>(n))) return -1;
      shown += n;
    }
    return shown;
  }

  int Gone() {
    Note(session_.device() + ": the device went away");
    return kGone;
  }

  void Note(const std::string& text) {
    const char* nl = keyboard_.Newline();
    std::fprintf(stderr, "%ssiro term: %s%s", started_ ? nl : "", text.c_str(), nl);
    started_ = true;
  }

  static const char* OnOff(bool on) { return on ? "on" : "off"; }

  Session& session_;
  const Keyboard& keyboard_;
  const unsigned char escape_;
  const bool echo_;
  bool escaped_ = false;
  bool quit_ = false;
  bool started_ = false;
  bool dtr_ = true;
  bool rts_ = true;
};

}  // namespace

int Term(const std::vector<std::string>& args) {
  Command command("term", {"--echo", "--pulse"}, {"--escape", "--dial", "--init"});
  std::string error;
  if (!command.Parse(args, &error)) {
    std::fprintf(stderr, "siro term: %s\n%s(siro term --help tells more)\n", error.c_str(),
                 kTermUsage);
    return kUsage;
  }
  if (command.help) {
    std::printf("%s%s%s", kTermUsage, kTermHelp, kDeviceOptionsHelp);
    return kOk;
  }
  if (command.operands.size() != 1) {
    std::fprintf(stderr, "siro term: give one DEVICE\n%s", kTermUsage);
    return kUsage;
  }
  unsigned char escape = 1;  // C-a
  if (std::optional<std::string> key = command.Value("--escape")) {
    if (key->size() != 1 || !std::isalpha(static_cast<unsigned char>((*key)[0]))) {
      std::fprintf(stderr, "siro term: --escape takes a letter\n%s", kTermUsage);
      return kUsage;
    }
    escape =
        static_cast<unsigned char>(std::tolower(static_cast<unsigned char>((*key)[0])) - 'a' + 1);
  }
  const std::optional<std::string> number = command.Value("--dial");
  if (number) command.line.hang_up = true;  // the call ends with the terminal
  int status = kOk;
  std::unique_ptr<Session> session = Session::Open(command, command.operands[0], &status);
  if (!session) return status;
  if (number) {
    Say(command.name, "dialling " + *number);
    xmodem::program::Call call = PlaceCall(*session, command, *number);
    if (!call.connected()) return CallFailed(*session, command.name, call);
    Say(command.name, call.Describe());
  }
  Keyboard keyboard;
  Terminal terminal(*session, keyboard, escape, command.Has("--echo"));
  return terminal.Run();
}

}  // namespace siro::cli
