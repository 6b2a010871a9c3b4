// Command mode: the command line as it is typed, and what its commands do.
#include <cctype>
#include <cstdio>

#include "emulator/exchange.h"
#include "emulator/extended.h"
#include "emulator/modem.h"
#include "emulator/phone_book.h"

namespace siro::emulator {
namespace {

char Upper(uint8_t c) {
  return static_cast<char>(std::toupper(c));
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// The decimal number at line[*i], read past; fallback when no digit is there. Numbers too long
// for any command read as one that every range refuses.
int Argument(const std::string& line, size_t* i, int fallback) {
  if (*i >= line.size() || !IsDigit(line[*i])) return fallback;
  int value = 0;
  while (*i < line.size() && IsDigit(line[*i])) {
    if (value < 100'000) value = value * 10 + (line[*i] - '0');
    ++*i;
  }
  return value;
}

// The index of the kept switch prefix and letter name in kKeptSwitches, or -1.
int KeptIndex(char prefix, char letter) {
  for (size_t k = 0; k < kKeptCount; ++k) {
    if (kKeptSwitches[k].prefix == prefix && kKeptSwitches[k].letter == letter)
      return static_cast<int>(k);
  }
  return -1;
}

// settings as &V shows them, lines separated by end: the switches as the commands that would set
// them, the letters, the &-commands, the others with the extended parameters, then the
// S-registers eight to a line.
std::string Profile(const Settings& settings, const std::string& end) {
  auto number = [](const char* name, int value) { return name + std::to_string(value) + " "; };
  std::string groups[3] = {
      number("E", settings.echo) + number("L", settings.volume) + number("M", settings.speaker) +
          (settings.pulse ? "P " : "T ") + number("Q", settings.quiet) +
          number("V", settings.verbose) + number("X", settings.result_set),
      number("&C", settings.dcd_mode) + number("&D", settings.dtr_mode),
      "",
  };
  for (size_t k = 0; k < kKeptCount; ++k) {
    const KeptSwitch& kept = kKeptSwitches[k];
    std::string& group = groups[kept.prefix == 0 ? 0 : kept.prefix == '&' ? 1 : 2];
    if (kept.prefix != 0) group += kept.prefix;
    group += kept.letter + std::to_string(settings.kept[k]) + " ";
  }
  groups[2] += "+FCLASS=" + std::to_string(settings.service_class) +
               " +IPR=" + std::to_string(settings.dte_rate) +
               " +ICF=" + std::to_string(settings.framing[0]) + "," +
               std::to_string(settings.framing[1]) +
               " +IFC=" + std::to_string(settings.local_flow[0]) + "," +
               std::to_string(settings.local_flow[1]) + " ";
  std::string text;
  for (std::string& group : groups) {
    group.pop_back();  // the blank after the last
    text += (text.empty() ? "" : end) + group;
  }
  for (int reg = 0; reg < kRegisterCount; ++reg) {
    char entry[9];
    std::snprintf(entry, sizeof entry, "S%02d:%03u", reg, settings.s[static_cast<size_t>(reg)]);
    text += reg % 8 == 0 ? end : " ";
    text += entry;
  }
  return text;
}

// Both modems of a call train to the slower of their two lines; a line without a speed does not
// count.
int32_t LinkSpeed(int32_t a, int32_t b) {
  if (a <= 0) return b > 0 ? b : 0;
  if (b <= 0) return a;
  return a < b ? a : b;
}

}  // namespace

// Every byte is echoed in command mode (E1), also those outside a command line. A line is what
// follows "AT" (either case) up to the S3 character; S5 takes back a character, and taking back
// more goes back to waiting for the T. Blanks and control characters are not kept.
void Modem::CommandByte(uint8_t byte) {
  if (settings_.echo) Emit(std::string(1, static_cast<char>(byte)), Now());
  const char c = Upper(byte);
  switch (edit_) {
    case Edit::kIdle:
      if (c == 'A') edit_ = Edit::kGotA;
      break;
    case Edit::kGotA:
      if (c == 'T') {
        edit_ = Edit::kLine;
        line_.clear();
        line_too_long_ = false;
      } else if (c == '/') {
        edit_ = Edit::kIdle;
        ExecuteLine(last_line_);
      } else if (c != 'A') {
        edit_ = Edit::kIdle;
      }
      break;
    case Edit::kLine:
      if (byte == settings_.s[kCrChar]) {
        edit_ = Edit::kIdle;
        if (line_too_long_) {
          EmitResult(Result::kError, ResultTime());
        } else {
          last_line_ = line_;
          ExecuteLine(last_line_);
        }
      } else if (byte == settings_.s[kBackspaceChar]) {
        if (line_.empty()) {
          edit_ = Edit::kGotA;
        } else {
          line_.pop_back();
        }
      } else if (byte <= ' ' || byte >= 127) {
        // not part of any command
      } else if (line_.size() < kMaxLine) {
        line_.push_back(static_cast<char>(byte));
      } else {
        line_too_long_ = true;
      }
      break;
  }
}

// Runs the commands of one line in order. Their effects are immediate; what they report goes to
// the DTE together, kResultDelay later. The first command that fails ends the line with ERROR,
// after the effects of those before it. D, A and O end the line: their result comes later or
// from the call (a dial string ending in ';' runs the rest of the line once it is dialled).
void Modem::ExecuteLine(const std::string& line) {
  const int64_t at = ResultTime();
  std::string info;
  bool ok = true;
  bool report_ok = true;
  size_t i = 0;
  auto level = [&](int* field, int max) {
    int value = Argument(line, &i, 0);
    if (value > max) return false;
    *field = value;
    return true;
  };
  auto flag = [&](bool* field) {
    int value = 0;
    if (!level(&value, 1)) return false;
    *field = value == 1;
    return true;
  };
  while (ok && i < line.size()) {
    char c = Upper(static_cast<uint8_t>(line[i++]));
    char prefix = 0;
    if (c == '&' || c == '\\' || c == '%') {
      if (i >= line.size()) {
        ok = false;
        break;
      }
      prefix = c;
      c = Upper(static_cast<uint8_t>(line[i++]));
    }
    if (const int kept = KeptIndex(prefix, c); kept >= 0) {
      const int value = Argument(line, &i, 0);
      const uint32_t taken = kKeptSwitches[kept].values;
      if (!(ok = value < 32 && (taken >> value & 1) != 0)) break;
      settings_.kept[static_cast<size_t>(kept)] = static_cast<uint8_t>(value);
      continue;
    }
    if (prefix == '&') {
      ok = Ampersand(c, line, &i, &info);
      continue;
    }
    if (prefix != 0) {
      ok = false;
      break;
    }
    switch (c) {
      case 'E':
        ok = flag(&settings_.echo);
        break;
      case 'V':
        ok = flag(&settings_.verbose);
        break;
      case 'Q':
        ok = flag(&settings_.quiet);
        break;
      case 'X':
        ok = level(&settings_.result_set, 4);
        break;
      case 'M':
        ok = level(&settings_.speaker, 3);
        break;
      case 'L':
        ok = level(&settings_.volume, 3);
        break;
      case 'T':
        settings_.pulse = false;
        break;
      case 'P':
        settings_.pulse = true;
        break;
      case 'H': {
        int hook = 0;
        if (!(ok = level(&hook, 1))) break;
        if (hook == 0) {
          if (state_ != State::kCommand || off_hook_) EndCall(nullptr, 0);
        } else if (state_ == State::kCommand) {
          DropIncoming();
          off_hook_ = true;
        }
        break;
      }
      case 'Z': {
        int profile = 0;
        if (!(ok = level(&profile, 1))) break;
        if (state_ != State::kCommand || off_hook_) EndCall(nullptr, 0);
        settings_ = stored_;
        register_ = 0;
        UpdateLines();
        i = line.size();  // the rest of the line is not read after a reset
        break;
      }
      case 'S': {
        if (i >= line.size() || !IsDigit(line[i])) {
          ok = false;
          break;
        }
        int reg = Argument(line, &i, 0);
        if (reg >= kRegisterCount) {
          ok = false;
        } else {
          register_ = reg;
        }
        break;
      }
      case '?': {
        char value[4];
        std::snprintf(value, sizeof value, "%03u", settings_.s[static_cast<size_t>(register_)]);
        info += FormatInfo(settings_, value);
        break;
      }
      case '=': {
        int value = 0;
        if ((ok = level(&value, 255))) {
          settings_.s[static_cast<size_t>(register_)] = static_cast<uint8_t>(value);
        }
        break;
      }
      case 'I': {
        int page = 0;
        if (!(ok = level(&page, 4))) break;
        const std::string identity = std::string(kManufacturer) + " " + kModel;
        const std::string pages[] = {
            identity,
            std::string(Revision()),
            "",  // the self-test, which passes
            identity + " " + std::string(Revision()),
            "data modem, service class 0, Hayes and V.250 commands",
        };
        if (!pages[page].empty()) info += FormatInfo(settings_, pages[page]);
        break;
      }
      case '+':
        --i;  // the command's name begins with its '+'
        ok = RunExtended(line, &i, &settings_, number_.empty() ? "0" : number_, &info);
        break;
      case 'O': {
        int retrain = 0;
        if (!(ok = level(&retrain, 1) && state_ == State::kOnlineCommand)) break;
        Emit(std::move(info), at);
        info.clear();
        GoOnline(at);
        report_ok = false;
        i = line.size();
        break;
      }
      case 'A':
        if (!(ok = state_ == State::kCommand)) break;
        Answer();
        report_ok = false;
        i = line.size();
        break;
      case 'D':
        if (!(ok = state_ == State::kCommand)) break;
        Dial(std::string_view(line).substr(i));
        report_ok = false;
        i = line.size();
        break;
      default:
        ok = false;
        break;
    }
  }
  Emit(std::move(info), at);
  if (!ok) {
    EmitResult(Result::kError, at);
  } else if (report_ok) {
    EmitResult(Result::kOk, at);
  }
}

// The &-commands that are more than a kept value. &V shows the settings in use, those stored
// for Z and every S-register.
bool Modem::Ampersand(char c, const std::string& line, size_t* i, std::string* info) {
  int value = Argument(line, i, 0);
  switch (c) {
    case 'C':
      if (value > 1) return false;
      settings_.dcd_mode = value;
      UpdateLines();
      return true;
    case 'D':
      if (value > 3) return false;
      settings_.dtr_mode = value;
      return true;
    case 'F':
      if (value > 0) return false;
      settings_ = Settings{};
      UpdateLines();
      return true;
    case 'V': {
      if (value > 0) return false;
      const std::string end{static_cast<char>(settings_.s[kCrChar]),
                            static_cast<char>(settings_.s[kLfChar])};
      *info += FormatInfo(settings_, "ACTIVE PROFILE:" + end + Profile(settings_, end) + end + end +
                                         "STORED PROFILE:" + end + Profile(stored_, end));
      return true;
    }
    case 'W':
      if (value > 1) return false;
      stored_ = settings_;
      return true;
    default:
      return false;
  }
}

// A dial string is T (tone) and P (pulse) switches, which also set how later dialling goes, the
// digits, '*' and '#' of the number and ',' pauses, up to a ';' or the end of the line; anything
// else is skipped. The number decides the outcome: the phone book's entry, else the emulated
// modem under it, else a connection at the speed of the DTE's line. Dialling takes its time: the
// dial tone (unless the modem is off hook already), each digit, each pause.
//
// A ';' ends the dial string and has the modem stay off hook in command mode once it has
// dialled, with no call placed: what follows the ';' is run as the rest of the command line then,
// and the next D dials on from there, the digits added to those dialled so far.
bool Modem::Dial(std::string_view line) {
  if (state_ != State::kCommand) return false;
  DropIncoming();
  const size_t semicolon = line.find(';');
  const std::string_view dial_string = line.substr(0, semicolon);
  const bool stays = semicolon != std::string_view::npos;
  const int64_t now = Now();
  int64_t dialling = off_hook_ ? 0 : Scaled(kDialToneDelay);
  bool& pulse = settings_.pulse;
  for (char ch : dial_string) {
    const char c = Upper(static_cast<uint8_t>(ch));
    if (c == 'T') {
      pulse = false;
    } else if (c == 'P') {
      pulse = true;
    } else if (c == ',') {
      dialling += Seconds(kCommaPause);
    } else if (IsDigit(c) || c == '*' || c == '#') {
      if (!pulse) {
        dialling += Scaled(2 * int64_t{settings_.s[kToneDuration]} * kMillisecond);
      } else {
        int64_t pulses = c == '0' ? 10 : IsDigit(c) ? c - '0' : 0;
        dialling += Scaled(pulses * kPulse + kPulseGap);
      }
    }
  }
  const std::string digits = dialled_ + DialedDigits(dial_string);
  dialled_.clear();
  Outcome outcome;
  if (digits.empty()) {
    outcome.kind = Outcome::Kind::kNoCarrier;  // off hook in originate mode, nobody to call
  } else if (std::optional<Outcome> entry = LookUp(digits)) {
    outcome = *entry;
  } else if (Find(digits) != nullptr) {
    outcome.kind = Outcome::Kind::kCall;
    outcome.number = digits;
  }

  state_ = State::kDialing;
  off_hook_ = true;
  modem_call_ = false;
  far_answered_ = false;
  const uint64_t call = ++call_;
  const int64_t dialled = now + dialling;
  const int64_t give_up = dialled + Seconds(kCarrierWait);
  auto finish = [this, call](Result result) {
    return [this, call, result] {
      if (call == call_ && state_ == State::kDialing) EndCall(result, Now());
    };
  };
  if (stays && outcome.kind != Outcome::Kind::kNoDialtone) {
    At(dialled, [this, call, digits, rest = std::string(line.substr(semicolon + 1))] {
      if (call != call_ || state_ != State::kDialing) return;
      state_ = State::kCommand;
      dialled_ = digits;
      ExecuteLine(rest);
    });
    return true;
  }
  switch (outcome.kind) {
    case Outcome::Kind::kNoDialtone:
      At(now + Seconds(kDialToneWait), finish(Result::kNoDialtone));
      break;
    case Outcome::Kind::kBusy:
      At(dialled + Scaled(kBusyDetect), finish(Result::kBusy));
      break;
    case Outcome::Kind::kNoCarrier:
      At(give_up, finish(Result::kNoCarrier));
      break;
    case Outcome::Kind::kNoAnswer:
      At(give_up, finish(Result::kNoAnswer));
      break;
    case Outcome::Kind::kCall:
      At(dialled, [this, call, number = outcome.number] { PlaceCall(call, number); });
      At(give_up, [this, call] {
        // Without a far modem the call is ending already (busy, or the far modem went away).
        if (call != call_ || state_ != State::kDialing || partner_ == nullptr) return;
        EndCall(far_answered_ ? Result::kNoCarrier : Result::kNoAnswer, Now());
      });
      break;
    case Outcome::Kind::kConnect: {
      const int64_t connect_at = dialled + Scaled(kFarAnswer) + Scaled(kHandshake);
      if (connect_at > give_up) {
        At(give_up, finish(Result::kNoCarrier));
        break;
      }
      const int32_t speed = outcome.speed < 0 ? bit_rate_ : outcome.speed;
      At(connect_at, [this, call, speed, carrier = outcome.carrier] {
        if (call != call_ || state_ != State::kDialing) return;
        speed_ = speed;
        link_char_ = CharTime(speed > 0 ? speed : bit_rate_);
        if (carrier < 0) {
          GoOnline(Now());
          return;
        }
        carrier_ = true;
        UpdateLines();
        EmitResult(Result::kCarrier, Now(), carrier);
        At(Now() + Scaled(kProtocolDelay), [this, call] {
          if (call == call_ && state_ == State::kDialing) GoOnline(Now());
        });
      });
      break;
    }
  }
  return true;
}

// Answers the call that rings, or, with none, waits off hook for a carrier that does not come.
// Either way the modem gives up after S7 seconds without a carrier.
void Modem::Answer() {
  const int64_t now = Now();
  dialled_.clear();
  if (ringing_ && partner_ != nullptr) {
    ringing_ = false;
    state_ = State::kAnswering;
    off_hook_ = true;
    const int64_t at = now + Scaled(kHandshake);
    const int32_t speed = LinkSpeed(bit_rate_, partner_->bit_rate_);
    partner_->FarAnswered(at, speed);
    At(at, [this, call = call_, speed] { Connected(call, speed); });
  } else {
    state_ = State::kAnswering;
    off_hook_ = true;
    modem_call_ = false;
    ++call_;
  }
  At(now + Seconds(kCarrierWait), [this, call = call_] {
    if (call == call_ && state_ == State::kAnswering) EndCall(Result::kNoCarrier, Now());
  });
}

}  // namespace siro::emulator
