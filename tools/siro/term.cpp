// siro term: a terminal on a device. Keys go to the device as they are typed, what the device
// sends goes to the screen as it comes (as text or hex bytes, each line with its time when
// asked, and to a log file). A local escape key, C-a unless --escape says another, is followed
// by a command key: the line's rate and format, DTR, RTS and break, the screen's ways, the log,
// a file sent or received by XMODEM or YMODEM inside the session, the line's states, quit.
// With --reconnect a device that goes away is waited for and opened again when it comes back.
//
// This file is the terminal's logic, the same on every host. What the host provides:
// - console.h: the keyboard in raw mode while the terminal runs, read with a time limit; the
//   screen written; the local time of day (console_posix.cpp, and its twin for another host);
// - signals.h: the signals that end the terminal, noted for Stopped() (signals_posix.cpp);
// - the device, through the library and the driver (siro.h, sirolo.h) alone.
// Notes of the terminal's own go to stderr, one line each, "siro term: ...".
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "examples/xmodem/device_name.h"
#include "examples/xmodem/device_options.h"
#include "examples/xmodem/printable.h"
#include "examples/xmodem/xmodem.h"
#include "siro.h"
#include "sirolo.h"
#include "tools/siro/cli.h"
#include "tools/siro/console.h"
#include "tools/siro/screen.h"
#include "tools/siro/signals.h"

namespace siro::cli {
namespace {

using Clock = std::chrono::steady_clock;

// How long a keyboard read waits, so that the device's bytes are shown at most this late.
constexpr int kPollMs = 10;
// How often the device is looked at for having gone away.
constexpr std::chrono::milliseconds kHealthCheck{200};
// After the keyboard's end of file (a pipe), the terminal ends once the device has been quiet
// for this long.
constexpr std::chrono::milliseconds kQuietAfterInput{500};
constexpr int32_t kBreakMs = 250;
// A device that is back but does not open yet (busy, its group not set yet) is tried this often.
constexpr int kReopenPauseMs = 500;
// The progress line of a transfer is redrawn at most this often.
constexpr std::chrono::milliseconds kRedraw{250};

constexpr unsigned char kCtrlC = 0x03;
constexpr unsigned char kCtrlG = 0x07;
constexpr unsigned char kBackspace = 0x08;
constexpr unsigned char kCtrlU = 0x15;
constexpr unsigned char kCtrlX = 0x18;
constexpr unsigned char kEsc = 0x1b;
constexpr unsigned char kDelete = 0x7f;

std::string KeyName(unsigned char key) {
  return std::string("C-") + static_cast<char>('a' + key - 1);
}

// The command keys, for the help screen and --help alike.
struct CommandKey {
  const char* keys;
  const char* what;
};
const CommandKey kCommandKeys[] = {
    {"q, C-x", "quit"},
    {"h, ?", "show these keys"},
    {"c", "change the bit rate (any the device makes: 9600, 250000, 1000000)"},
    {"f", "change the format (8N1, 7E1, 8O2: data bits, parity, stop bits)"},
    {"b", "send a break (and say whether the device took it)"},
    {"d", "DTR off or on"},
    {"r", "RTS off or on"},
    {"s", "show the line: rate, format, DTR, RTS, CD, DSR, CTS, errors seen"},
    {"e", "local echo (show what is typed) on or off"},
    {"x", "hex display of received bytes on or off"},
    {"t", "timestamps at each line on or off"},
    {"l", "log to a file (asks its name), or stop logging"},
    {"u", "send a file: XMODEM, XMODEM-1K or YMODEM (asks which, and the files)"},
    {"g", "receive a file: XMODEM (asks its name) or YMODEM (asks the directory)"},
};

// "  q, C-x   quit" for each key, and the escape key itself, each line after indent.
std::string KeysTable(const std::string& escape, const std::string& indent, const char* newline) {
  auto line = [&](const std::string& keys, const std::string& what) {
    return indent + keys + std::string(keys.size() < 9 ? 9 - keys.size() : 1, ' ') + what +
           newline;
  };
  std::string text;
  for (const CommandKey& k : kCommandKeys) text += line(k.keys, k.what);
  return text + line(escape, "send " + escape + " itself");
}

const char kTermUsage[] = "usage: siro term [OPTIONS] DEVICE\n";
const char kTermHelpStart[] =
    "A terminal on a serial device: what is typed goes to the device, what the device sends is\n"
    "shown. The keyboard is raw (C-c goes to the device); the escape key, C-a, then a command\n"
    "key acts here (C-a C-a sends C-a; a command key held with Ctrl counts as the key):\n";
const char kTermHelpEnd[] =
    "A command that asks (a rate, a file) takes a line: Enter takes it, Backspace and C-u edit\n"
    "it, Esc or C-c cancels; what the device sends meanwhile waits. During a transfer C-c, C-x\n"
    "or the escape key cancels it at both ends; received files are written under a temporary\n"
    "name and take theirs once complete, a file that exists is refused.\n"
    "Options:\n"
    "  --escape X        the escape key: C-X for a letter X (a)\n"
    "  --echo            local echo: show what is typed, for devices that do not echo\n"
    "  --hex             show received bytes in hex, 16 to a line\n"
    "  --timestamps      begin each line of received text with the time (12:34:56.789)\n"
    "  --log FILE        log what the device sends to FILE (appended to, as shown: with the\n"
    "                    times and in hex when those are on)\n"
    "  --reconnect       wait for a device that is not there yet, and when it goes away\n"
    "                    (unplugged) wait for it to come back and open it again by its stable\n"
    "                    name (its /dev/serial/by-id link, or the link given), saying so each "
    "time\n"
    "  --dial NUMBER     dial NUMBER on a Hayes modem first and talk over the call, which ends\n"
    "                    when the terminal does (DTR dropped at the close, AT&D2 hangs up)\n"
    "  --pulse           pulse dialling (ATDP) for --dial\n"
    "  --init STRING     an init command before dialling (AT is prepended)\n"
    "  --timeout S       how long the connection may take to come; else as long as the\n"
    "                    modem waits for a carrier (its S7, read from it) and the dialling,\n"
    "                    so that its own NO ANSWER or NO CARRIER ends the wait\n"
    "With the keyboard at its end (input from a pipe) the terminal ends once the device has\n"
    "been quiet for half a second.\n"
    "Exit status: 0 quit, 1 the modem refused the call (BUSY, NO CARRIER, NO ANSWER, ...),\n"
    "2 a wrong command line, 3 the device cannot be opened (or not with the settings asked),\n"
    "4 no connection in time, 5 the device went away.\n";

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (c == ' ' || c == '\t') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

std::string Trimmed(const std::string& text) {
  size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

const char* OnOff(bool on) {
  return on ? "on" : "off";
}

class Terminal;
// The terminal running a transfer: its keys are looked at from the transfer's waits.
Terminal* g_transferring = nullptr;

class Terminal {
 public:
  struct Settings {
    unsigned char escape = 1;  // C-a
    bool echo = false;
    bool reconnect = false;
    std::string stable;  // the name to wait for when the device goes away
  };

  Terminal(Console& console, const Command& command, std::unique_ptr<Session> session,
           const Settings& settings)
      : console_(console),
        command_(command),
        session_(std::move(session)),
        settings_(settings),
        echo_(settings.echo),
        format_(&LocalTimeStamp, console.Newline()) {}

  ScreenFormat& format() { return format_; }
  SessionLog& log() { return log_; }

  int Run() {
    if (!session_) {
      // --reconnect with the device not there yet.
      if (!Reopen()) return Ended();
    } else {
      Note(session_->device() + " at " + session_->Describe() + "; " + KeyName(esc()) +
           " C-x quits, " + KeyName(esc()) + " h shows the keys");
    }
    Clock::time_point checked = Clock::now();
    Clock::time_point heard = Clock::now();
    while (!Stopped() && !quit_) {
      unsigned char keys[256];
      int n = console_.ReadKeys(keys, sizeof keys, kPollMs);
      if (n > 0) {
        if (!Typed(keys, static_cast<size_t>(n)) && !Away()) return Ended();
      } else if (n < 0 && keyboard_open_) {
        keyboard_open_ = false;
        heard = Clock::now();
      }
      int shown = prompt_ ? 0 : Show();
      if (shown < 0) return kOk;  // the screen is gone
      Clock::time_point now = Clock::now();
      if (shown > 0) heard = now;
      if (now - checked >= kHealthCheck) {
        checked = now;
        if (session_ && session_->Gone()) {
          Show();
          if (!Away()) return Ended();
          heard = Clock::now();
        }
      }
      if (!keyboard_open_ && !prompt_ && now - heard >= kQuietAfterInput) break;
    }
    return Ended();
  }

  // Whether a key that cancels a transfer was typed; other keys typed meanwhile are dropped.
  bool CancelTyped() {
    unsigned char keys[64];
    int n = console_.ReadKeys(keys, sizeof keys, 0);
    for (int i = 0; i < n; ++i) {
      unsigned char key = keys[i];
      if (key == kCtrlC || key == kCtrlX || key == kEsc || key == esc()) return true;
    }
    return false;
  }

 private:
  // A line being asked for, or one key (a choice).
  struct Prompt {
    std::string text;
    bool one_key = false;
    void (Terminal::*done)(const std::string& answer) = nullptr;
  };

  unsigned char esc() const { return settings_.escape; }

  int Ended() {
    if (Stopped()) return kOk;
    if (quit_ || !gone_) {
      Note("closed");
      return kOk;
    }
    return kGone;
  }

  // The device went away. Without --reconnect: says so, false. With it: waits for the device
  // to come back and opens it again, true; false when the user quit meanwhile.
  bool Away() {
    gone_ = true;
    const std::string name = session_ ? session_->device() : settings_.stable;
    if (!settings_.reconnect) {
      Note(name + ": the device went away");
      return false;
    }
    if (session_) command_.line = session_->line();  // opened again as it is now
    session_.reset();
    Note(name + ": the device went away; " + KeyName(esc()) + " q quits while it is waited for");
    if (!Reopen()) return false;
    gone_ = false;
    return true;
  }

  // Waits for the device under its stable name and opens it: true once it is open; false when
  // the user quit, a signal came, or the name can never be opened.
  bool Reopen() {
    dtr_ = rts_ = true;  // the port opens with them on
    for (;;) {
      auto go_on = [this] {
        unsigned char keys[64];
        int n = console_.ReadKeys(keys, sizeof keys, 0);
        if (n > 0) Typed(keys, static_cast<size_t>(n));
        return !Stopped() && !quit_;
      };
      int32_t code = xmodem::program::WaitForDevice(
          settings_.stable, go_on, [this](const std::string& text) { Note(text); });
      if (code != 0) {
        if (code > 0) Note(settings_.stable + ": " + SiroloErrorText(code));
        gone_ = code > 0;
        return false;
      }
      // A device that is back but does not open (busy, not ours yet) is tried again and again:
      // each reason is told once.
      int status = kOk;
      std::vector<std::string> said;
      session_ = Session::Open(command_, settings_.stable, &status, [&](const std::string& text) {
        said.push_back(text);
        if (std::find(told_.begin(), told_.end(), text) == told_.end()) Note(text);
      });
      told_ = session_ ? std::vector<std::string>{} : said;
      if (session_) {
        Note(session_->device() + " is there, at " + session_->Describe());
        return true;
      }
      if (status == kUsage) return false;
      for (int waited = 0; waited < kReopenPauseMs && go_on(); waited += kPollMs)
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
      if (Stopped() || quit_) return false;
    }
  }

  // Handles typed keys: false when the device does not take them any more.
  bool Typed(const unsigned char* keys, size_t n) {
    std::vector<unsigned char> out;
    for (size_t i = 0; i < n && !quit_; ++i) {
      unsigned char key = keys[i];
      if (prompt_) {
        if (!Flush(out)) return false;
        PromptKey(key);
      } else if (escaped_) {
        escaped_ = false;
        if (key == esc()) {
          out.push_back(key);
        } else if (!Flush(out) || !RunCommand(key)) {
          return false;
        }
      } else if (key == esc()) {
        escaped_ = true;
      } else {
        out.push_back(key);
      }
    }
    return Flush(out);
  }

  bool Flush(std::vector<unsigned char>& out) {
    if (out.empty()) return true;
    if (!session_) {  // away: typed keys go nowhere
      out.clear();
      return true;
    }
    if (echo_) {
      console_.Write(out.data(), out.size());
      if (out.back() == '\n') format_.LineEnded();
    }
    SetTimeout(session_->port(), session_->Ticks(2000));
    int32_t sent = PutPacket(session_->port(), static_cast<int32_t>(out.size()), out.data());
    bool all = sent == static_cast<int32_t>(out.size());
    out.clear();
    return all || !session_->Gone();
  }

  // The command after the escape key: false when the device went away meanwhile.
  bool RunCommand(unsigned char key) {
    if (key == kCtrlX) key = 'q';
    if (key >= 1 && key <= 26) key = static_cast<unsigned char>('a' + key - 1);
    key = static_cast<unsigned char>(std::tolower(key));
    switch (key) {
      case 'q':
        quit_ = true;
        return true;
      case 'h':
      case '?':
        Help();
        return true;
      case 'e':
        echo_ = !echo_;
        Note(std::string("local echo ") + OnOff(echo_));
        return true;
      case 'x':
        Screen(format_.SetHex(!format_.hex()));
        Note(std::string("hex display ") + OnOff(format_.hex()));
        return true;
      case 't':
        format_.SetTimestamps(!format_.timestamps());
        Note(std::string("timestamps ") + OnOff(format_.timestamps()));
        return true;
      case 'l':
        if (log_.open()) {
          const std::string path = log_.path();
          uint64_t bytes = log_.Close();
          Note("log closed: " + path + ", " + std::to_string(bytes) + " bytes");
        } else {
          Ask({"log to file: ", false, &Terminal::StartLog});
        }
        return true;
      default:
        break;
    }
    if (!session_) {
      Note("the device is away; " + KeyName(esc()) + " q quits");
      return true;
    }
    const int32_t port = session_->port();
    switch (key) {
      case 'c':
        Ask({"bit rate (now " + std::to_string(session_->line().bit_rate) + "): ", false,
             &Terminal::ChangeBitRate});
        break;
      case 'f':
        Ask({"format (now " + FormatName(session_->line()) + "): ", false,
             &Terminal::ChangeFormat});
        break;
      case 'b':
        // What the device made of it: a pseudo-terminal takes a break as done and sends none.
        if (SendBreak(port, session_->Ticks(kBreakMs)) == 0)
          Note("break sent");
        else if (session_->Gone())
          return false;
        else
          Note("the device refused the break");
        break;
      case 'd':
      case 'r': {
        bool& on = key == 'd' ? dtr_ : rts_;
        const char* name = key == 'd' ? "DTR" : "RTS";
        int32_t result =
            key == 'd' ? (on ? DtrOff(port) : DtrOn(port)) : (on ? RtsOff(port) : RtsOn(port));
        if (result != 0) {
          if (session_->Gone()) return false;
          Note(std::string("the device refused ") + name + " " + OnOff(!on) + "; it stays " +
               OnOff(on));
          break;
        }
        on = !on;
        Note(std::string(name) + " " + OnOff(on));
        break;
      }
      case 's':
        ShowLines();
        break;
      case 'u':
        Ask({"send with x XMODEM, k XMODEM-1K or y YMODEM? ", true, &Terminal::ChooseSend});
        break;
      case 'g':
        Ask({"receive with x XMODEM or y YMODEM? ", true, &Terminal::ChooseReceive});
        break;
      default:
        Note(KeyName(esc()) + " " + KeyLabel(key) + ": no such command; " + KeyName(esc()) +
             " h shows the keys");
        break;
    }
    return true;
  }

  static std::string KeyLabel(unsigned char key) {
    if (key < 0x20) return KeyName(key);
    if (key == kDelete) return "DEL";
    if (key >= 0x80)
      return "\\x" + std::string(1, "0123456789abcdef"[key >> 4]) + "0123456789abcdef"[key & 0x0f];
    return std::string(1, static_cast<char>(key));
  }

  static std::string FormatName(const LineOptions& line) {
    std::string text;
    text += static_cast<char>('5' + line.data_bits.value_or(SIRO_DATA_BITS_8));
    text += "NOEMS"[line.parity.value_or(SIRO_PARITY_NONE)];
    text += line.stop_bits.value_or(SIRO_STOP_BITS_1) == SIRO_STOP_BITS_2 ? '2' : '1';
    return text;
  }

  void Help() {
    const char* nl = console_.Newline();
    BeginNote();
    std::fprintf(stderr, "siro term: %s then:%s%s", KeyName(esc()).c_str(), nl,
                 KeysTable(KeyName(esc()), "    ", nl).c_str());
  }

  void ShowLines() {
    const int32_t port = session_->port();
    std::string text = session_->Describe() + "; DTR " + OnOff(dtr_) + ", RTS " + OnOff(rts_) +
                       "; CD " + OnOff(IsCarrierDetect(port) == 1) + ", DSR " +
                       OnOff(IsDsr(port) == 1) + ", CTS " + OnOff(IsCts(port) == 1);
    std::string seen;
    // Each test reports its event once (and clears it), so each is asked once.
    auto latched = [&](int32_t result, const char* what) {
      if (result == 1) seen += std::string(seen.empty() ? "" : ", ") + what;
    };
    latched(IsBreak(port), "break");
    latched(IsFramingError(port), "framing error");
    latched(IsParityError(port), "parity error");
    latched(IsOverrunError(port), "overrun");
    latched(IsInputOverrun(port), "receive buffer overrun");
    if (!seen.empty()) text += "; seen since the last look: " + seen;
    Note(text);
    SiroloRs485 rs485{};
    if (SiroloGetRs485(port, &rs485) == 0) Note(xmodem::program::DescribeRs485(rs485));
    uint32_t latency = 0;
    int32_t timer_ms = -1;
    if (SiroloGetLowLatency(port, &latency, &timer_ms) == 0) {
      std::string low = std::string("low-latency flag ") + OnOff(latency & SIROLO_LATENCY_FLAG);
      if (timer_ms >= 0) low += ", latency timer " + std::to_string(timer_ms) + " ms";
      Note(low);
    }
    Note(std::string("local echo ") + OnOff(echo_) + ", hex display " + OnOff(format_.hex()) +
         ", timestamps " + OnOff(format_.timestamps()) + ", " +
         (log_.open() ? "logging to " + log_.path() : std::string("no log")));
  }

  // ---- Prompts ----------------------------------------------------------------------------

  void Ask(const Prompt& prompt) {
    prompt_ = prompt;
    answer_.clear();
    BeginNote();
    std::fprintf(stderr, "siro term: %s", prompt.text.c_str());
  }

  void PromptKey(unsigned char key) {
    if (key == kEsc || key == kCtrlC || key == kCtrlG || key == esc()) {
      std::fprintf(stderr, " (cancelled)%s", console_.Newline());
      prompt_.reset();
      return;
    }
    if (prompt_->one_key) {
      std::fprintf(stderr, "%s%s", KeyLabel(key).c_str(), console_.Newline());
      Answered(std::string(1, static_cast<char>(key)));
      return;
    }
    if (key == '\r' || key == '\n') {
      std::fputs(console_.Newline(), stderr);
      Answered(answer_);
    } else if (key == kDelete || key == kBackspace) {
      if (answer_.empty()) return;
      // A character of several bytes (UTF-8) goes whole.
      while (answer_.size() > 1 && (static_cast<unsigned char>(answer_.back()) & 0xc0) == 0x80)
        answer_.pop_back();
      answer_.pop_back();
      std::fputs("\b \b", stderr);
    } else if (key == kCtrlU) {
      for (size_t i = 0; i < answer_.size(); ++i)
        if ((static_cast<unsigned char>(answer_[i]) & 0xc0) != 0x80) std::fputs("\b \b", stderr);
      answer_.clear();
    } else if (key >= 0x20) {
      answer_ += static_cast<char>(key);
      std::fputc(key, stderr);
    }
  }

  void Answered(const std::string& answer) {
    Prompt prompt = *prompt_;
    prompt_.reset();
    format_.LineEnded();
    started_ = true;
    (this->*prompt.done)(answer);
  }

  void StartLog(const std::string& answer) {
    const std::string path = Trimmed(answer);
    if (path.empty()) return Note("no log");
    std::string error;
    if (!log_.Open(path, &error)) return Note("no log: " + error);
    Note("logging to " + path + (log_.appended() ? " (after what it held)" : ""));
  }

  void ChangeBitRate(const std::string& answer) {
    if (!session_) return;
    const std::string text = Trimmed(answer);
    char* end = nullptr;
    long long rate = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || rate <= 0 || rate > INT32_MAX)
      return Note("not a bit rate: " + text + "; the line stays at " +
                  std::to_string(session_->line().bit_rate));
    std::string said;
    session_->SetBitRate(static_cast<int32_t>(rate), &said);
    Note(said);
  }

  void ChangeFormat(const std::string& answer) {
    if (!session_) return;
    LineOptions format;
    const std::string text = Trimmed(answer);
    if (!ParseFormat(text, &format))
      return Note("not a format: " + text + " (say 8N1, 7E1); the line stays " +
                  session_->Describe());
    std::string said;
    session_->SetFormat(format, &said);
    Note(said);
  }

  void ChooseSend(const std::string& answer) {
    const char choice = static_cast<char>(std::tolower(static_cast<unsigned char>(answer[0])));
    if (choice != 'x' && choice != 'k' && choice != 'y')
      return Note("no such protocol: x, k or y; nothing sent");
    send_protocol_ = choice;
    Ask({choice == 'y' ? "files to send (separated by spaces): " : "file to send: ", false,
         &Terminal::SendFiles});
  }

  void ChooseReceive(const std::string& answer) {
    const char choice = static_cast<char>(std::tolower(static_cast<unsigned char>(answer[0])));
    if (choice == 'x')
      Ask({"file to write: ", false, &Terminal::ReceiveXmodem});
    else if (choice == 'y')
      Ask({"directory to write in (.): ", false, &Terminal::ReceiveYmodem});
    else
      Note("no such protocol: x or y; nothing received");
  }

  // ---- Transfers --------------------------------------------------------------------------

  // Shows what a transfer reports: a line for each stage, a progress line redrawn in place on a
  // terminal.
  class TransferDisplay {
   public:
    TransferDisplay(Terminal& terminal, bool sending) : terminal_(terminal), sending_(sending) {}
    void operator()(const xmodem::Progress& p) {
      using Stage = xmodem::Progress::Stage;
      switch (p.stage) {
        case Stage::kWaiting:
          terminal_.Note(std::string("waiting for the ") + (sending_ ? "receiver" : "sender") +
                         " (up to " + std::to_string((p.wait_ms + 999) / 1000) + " s); C-c " +
                         "cancels");
          break;
        case Stage::kFile:
        case Stage::kBytes:
          if (p.stage == Stage::kFile || !began_) {
            began_ = true;
            start_ = Clock::now();
          }
          if (terminal_.console_.raw() && Clock::now() - drawn_ >= kRedraw) Draw(p);
          break;
        case Stage::kFileDone: {
          double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
          char took[32];
          std::snprintf(took, sizeof took, "%.1f s", began_ ? seconds : 0.0);
          terminal_.Note(std::string(sending_ ? "sent " : "received ") + xmodem::BaseName(p.name) +
                         ": " + std::to_string(p.bytes) + " bytes in " + took);
          began_ = false;
          break;
        }
      }
    }

   private:
    void Draw(const xmodem::Progress& p) {
      drawn_ = Clock::now();
      std::string line =
          xmodem::Printable(xmodem::BaseName(p.name)) + "  " + std::to_string(p.bytes);
      if (p.size && *p.size > 0)
        line += " of " + std::to_string(*p.size) + " bytes  " +
                std::to_string(p.bytes * 100 / *p.size) + "%";
      else
        line += " bytes";
      std::fprintf(stderr, "\r%s\033[K", line.c_str());
      terminal_.progress_drawn_ = true;
    }

    Terminal& terminal_;
    const bool sending_;
    bool began_ = false;
    Clock::time_point start_{};
    Clock::time_point drawn_{};
  };

  // Runs a transfer on the session's port, cancelled at both ends by a key or a signal.
  template <typename Body>
  void Transfer(bool sending, const Body& body) {
    std::unique_ptr<xmodem::Link> link =
        xmodem::Link::Attach(session_->port(), session_->line().bit_rate, &TransferGoOn);
    if (!link) return Note("the port cannot run a transfer");
    g_transferring = this;
    TransferDisplay display(*this, sending);
    xmodem::ProgressFunction progress = [&display](const xmodem::Progress& p) { display(p); };
    xmodem::Outcome outcome = body(*link, progress);
    for (const std::string& note : outcome.notes) Note("note: " + note);
    if (!outcome.ok()) {
      if (xmodem::Interrupted()) {
        xmodem::CancelTransfer(*link, sending);
        Note(Stopped() ? "interrupted" : "cancelled");
      } else {
        Note(outcome.error);
      }
    }
    link.reset();
    g_transferring = nullptr;
    xmodem::ClearInterrupt();
    session_->ArmWaits();
  }

  static int32_t SIRO_CALL TransferGoOn(int32_t) {
    if (Stopped()) return 0;
    return g_transferring != nullptr && g_transferring->CancelTyped() ? 0 : 1;
  }

  void SendFiles(const std::string& answer) {
    if (!session_) return;
    std::vector<std::string> files = Words(answer);
    if (files.empty()) return Note("no file; nothing sent");
    if (send_protocol_ != 'y' && files.size() > 1)
      return Note("XMODEM sends one file (YMODEM several); nothing sent");
    const char protocol = send_protocol_;
    Note(std::string("sending with ") + (protocol == 'y'   ? "YMODEM"
                                         : protocol == 'k' ? "XMODEM-1K"
                                                           : "XMODEM"));
    Transfer(true, [&](xmodem::Link& link, const xmodem::ProgressFunction& progress) {
      xmodem::SendOptions options;
      options.one_k = protocol == 'k';
      options.progress = progress;
      return protocol == 'y' ? xmodem::SendYmodem(link, files, options)
                             : xmodem::SendXmodem(link, files[0], options);
    });
  }

  void ReceiveXmodem(const std::string& answer) {
    if (!session_) return;
    const std::string file = Trimmed(answer);
    if (file.empty()) return Note("no file; nothing received");
    Note("receiving " + file + " with XMODEM");
    Transfer(false, [&](xmodem::Link& link, const xmodem::ProgressFunction& progress) {
      return xmodem::ReceiveXmodem(link, file, xmodem::Timing{}, progress,
                                   xmodem::Existing::kRefuse);
    });
  }

  void ReceiveYmodem(const std::string& answer) {
    if (!session_) return;
    std::string dir = Trimmed(answer);
    if (dir.empty()) dir = ".";
    Note("receiving into " + dir + " with YMODEM");
    Transfer(false, [&](xmodem::Link& link, const xmodem::ProgressFunction& progress) {
      std::vector<xmodem::ReceivedFile> files;
      return xmodem::ReceiveYmodem(link, dir, xmodem::Timing{}, &files, progress,
                                   xmodem::Existing::kRefuse);
    });
  }

  // ---- The screen -------------------------------------------------------------------------

  // Shows what the device sent (and logs it): the bytes shown, -1 when the screen cannot take
  // them.
  int Show() {
    if (!session_) return 0;
    const int32_t port = session_->port();
    int shown = 0;
    SetTimeout(port, 0);
    for (int32_t waiting = BytesInReceiveBuffer(port); waiting > 0;
         waiting = BytesInReceiveBuffer(port)) {
      unsigned char bytes[4096];
      int32_t n = GetPacket(port, waiting < 4096 ? waiting : 4096, bytes);
      if (n <= 0) break;
      const std::string text = format_.Render(bytes, static_cast<size_t>(n));
      if (!Screen(text)) return -1;
      if (log_.open() && !log_.Write(text))
        Note("the log could not be written (a full disk?); logging stopped after " +
             std::to_string(log_.bytes()) + " bytes");
      shown += n;
    }
    return shown;
  }

  // Ends a line the device left open (or a progress line), so that a note starts a line.
  void BeginNote() {
    const char* nl = console_.Newline();
    if (progress_drawn_) {
      std::fputs("\r\033[K", stderr);
      progress_drawn_ = false;
    } else if (started_ && !format_.at_line_start()) {
      std::fputs(nl, stderr);
    }
    format_.LineEnded();
    started_ = true;
  }

  bool Screen(const std::string& text) { return console_.Write(text.data(), text.size()); }

  // A note may carry what came from the line (a file name a sender chose): made printable.
  void Note(const std::string& text) {
    BeginNote();
    std::fprintf(stderr, "siro term: %s%s", xmodem::Printable(text).c_str(), console_.Newline());
  }

  Console& console_;
  Command command_;
  std::unique_ptr<Session> session_;
  const Settings settings_;
  bool echo_;
  ScreenFormat format_;
  SessionLog log_;
  std::vector<std::string> told_;  // what the last attempt to open the device again said
  std::optional<Prompt> prompt_;
  std::string answer_;
  char send_protocol_ = 'x';
  bool escaped_ = false;
  bool quit_ = false;
  bool gone_ = false;
  bool started_ = false;
  bool progress_drawn_ = false;
  bool keyboard_open_ = true;
  bool dtr_ = true;
  bool rts_ = true;
};

}  // namespace

int Term(const std::vector<std::string>& args) {
  Command command("term", {"--echo", "--pulse", "--reconnect", "--hex", "--timestamps"},
                  {"--escape", "--dial", "--init", "--log"});
  std::string error;
  if (!command.Parse(args, &error)) {
    std::fprintf(stderr, "siro term: %s\n%s(siro term --help tells more)\n", error.c_str(),
                 kTermUsage);
    return kUsage;
  }
  if (command.help) {
    std::printf("%s%s%s%s%s", kTermUsage, kTermHelpStart, KeysTable("C-a", "  ", "\n").c_str(),
                kTermHelpEnd, kDeviceOptionsHelp);
    return kOk;
  }
  if (command.operands.size() != 1) {
    std::fprintf(stderr, "siro term: give one DEVICE\n%s", kTermUsage);
    return kUsage;
  }
  Terminal::Settings settings;
  if (std::optional<std::string> key = command.Value("--escape")) {
    if (key->size() != 1 || !std::isalpha(static_cast<unsigned char>((*key)[0]))) {
      std::fprintf(stderr, "siro term: --escape takes a letter\n%s", kTermUsage);
      return kUsage;
    }
    settings.escape =
        static_cast<unsigned char>(std::tolower(static_cast<unsigned char>((*key)[0])) - 'a' + 1);
  }
  settings.echo = command.Has("--echo");
  settings.reconnect = command.Has("--reconnect");
  const std::optional<std::string> number = command.Value("--dial");
  if (number && settings.reconnect) {
    std::fprintf(stderr, "siro term: --reconnect cannot bring back a call; give one of them\n%s",
                 kTermUsage);
    return kUsage;
  }
  if (number) command.line.hang_up = true;  // the call ends with the terminal

  const std::string device = xmodem::program::DeviceName(command.operands[0]);
  std::unique_ptr<Session> session;
  if (settings.reconnect) {
    // The name to wait for: the link given, else the device's by-id link.
    SiroloDeviceInfo info{};
    settings.stable = SiroloDescribeDevice(device.c_str(), &info) == 0 ? info.path : device;
  }
  if (!settings.reconnect || SiroloWaitDevice(settings.stable.c_str(), 0) == 0) {
    int status = kOk;
    session = Session::Open(command, settings.reconnect ? settings.stable : device, &status);
    if (!session) return status;
  }
  if (number) {
    Say(command.name, "dialling " + *number);
    xmodem::program::Call call = PlaceCall(*session, command, *number);
    if (!call.connected()) return CallFailed(*session, command.name, call);
    Say(command.name, call.Describe());
  }
  const std::optional<std::string> log_path = command.Value("--log");
  if (log_path) {
    // Tried before the keyboard turns raw, so that the reason reads as the other errors do.
    SessionLog trial;
    if (!trial.Open(*log_path, &error)) {
      Say(command.name, "--log " + error);
      return kUsage;
    }
  }
  Console console;
  Terminal terminal(console, command, std::move(session), settings);
  if (log_path && !terminal.log().Open(*log_path, &error)) {
    Say(command.name, "--log " + error);
    return kUsage;
  }
  if (command.Has("--hex")) terminal.format().SetHex(true);
  if (command.Has("--timestamps")) terminal.format().SetTimestamps(true);
  return terminal.Run();
}

}  // namespace siro::cli
