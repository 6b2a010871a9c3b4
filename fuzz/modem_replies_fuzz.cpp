// The modem layer's reading of replies, from a far end that plays back bytes of the input.
//
// ModemConnect gets the whole stream as it comes; ModemGetSRegister, ModemSendCommand and
// GetNumber get one reply from the input for each command they send (each ended by CR). The
// replies come one tick apart, well within every time-out, so what the layer makes of them does
// not depend on time, and the oracle is a plain reading of each function's rules:
// - ModemConnect: its result, the carrier and connect speeds it records, and every byte after
//   the connect reply's line left unread for the application;
// - ModemGetSRegister: the register's value read from the first reply that holds two numbers,
//   the first the register's own, and then the positive reply, within three tries; -1 when none
//   does;
// - ModemSendCommand: 0 exactly when one of its three tries is answered with the positive reply;
// - GetNumber: the first run of digits, cut to the buffer, and nothing written beyond its zero;
// and beyond that no crash, no leak, no undefined behaviour.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_port.h"
#include "siro.h"

namespace {

using siro::fuzz::Check;
using siro::fuzz::Input;

constexpr int32_t kPort = 6;
constexpr int32_t kDevice = 9;
constexpr size_t kMaxStream = 2048;

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Bytes a consuming wait takes until what it took ends with one of the patterns (the lowest
// index among those ending at the same byte): the index, or -1 with every byte taken.
int32_t ConsumeUntil(const std::string& s, size_t* at, const std::vector<std::string>& patterns) {
  std::string seen;
  while (*at < s.size()) {
    seen += s[(*at)++];
    for (size_t i = 0; i < patterns.size(); ++i)
      if (EndsWith(seen, patterns[i])) return static_cast<int32_t>(i);
  }
  return -1;
}

// ---- ModemConnect -----------------------------------------------------------------------------

struct ConnectOutcome {
  int32_t result = -1;
  int32_t carrier_speed = 0;
  int32_t connect_speed = 0;
  std::string left;
  bool operator==(const ConnectOutcome&) const = default;
};

std::string Describe(const ConnectOutcome& o) {
  return "result " + std::to_string(o.result) + ", carrier " + std::to_string(o.carrier_speed) +
         ", connect " + std::to_string(o.connect_speed) + ", " + std::to_string(o.left.size()) +
         " bytes left";
}

// The rest of a carrier or connect line: spaces, then the speed's digits, then anything, up to
// CR, LF or CR LF (or the end of the stream). The speed, or -1 for none or one beyond 31 bits.
int64_t LineSpeed(const std::string& s, size_t* at) {
  int64_t speed = -1;
  bool rest = false;
  while (*at < s.size()) {
    char c = s[(*at)++];
    if (c == '\n') break;
    if (c == '\r') {
      if (*at < s.size() && s[*at] == '\n') ++*at;
      break;
    }
    if (rest) continue;
    if (IsDigit(c))
      speed = std::min<int64_t>(std::max<int64_t>(speed, 0) * 10 + (c - '0'), int64_t{1} << 31);
    else if (c != ' ' || speed != -1)
      rest = true;
  }
  return speed < (int64_t{1} << 31) ? speed : -1;
}

ConnectOutcome ModelConnect(const std::string& s) {
  // NO ANSWER and ERROR end the wait as NO CARRIER does.
  const std::vector<std::string> replies = {"NO CARRIER",  "CARRIER",   "CONNECT", "BUSY",
                                            "NO DIALTONE", "NO ANSWER", "ERROR"};
  ConnectOutcome o;
  o.carrier_speed = o.connect_speed = 9600;  // the speed the port opens with
  bool carrier = false;
  size_t at = 0;
  for (;;) {
    int32_t reply = ConsumeUntil(s, &at, replies);
    if (reply == 3 || reply == 4 || reply == 0 || reply >= 5 || reply < 0) {
      o.result = reply == 3 ? -4 : reply == 4 ? -3 : reply >= 0 ? -5 : carrier ? 0 : -1;
      break;
    }
    int64_t speed = LineSpeed(s, &at);
    if (reply == 2) {
      if (speed >= 0) {
        o.connect_speed = static_cast<int32_t>(speed);
        if (!carrier) o.carrier_speed = static_cast<int32_t>(speed);
      }
      o.result = 0;
      break;
    }
    carrier = true;
    if (speed >= 0) o.carrier_speed = o.connect_speed = static_cast<int32_t>(speed);
  }
  o.left = s.substr(at);
  return o;
}

// ---- Numbers ----------------------------------------------------------------------------------

// GetNumber's reading: non-digits skipped, then up to max digits, and the byte after the last of
// them taken too. Nothing when the stream ends before a digit.
std::optional<std::string> Number(const std::string& s, size_t* at, size_t max) {
  while (*at < s.size() && !IsDigit(s[*at])) ++*at;
  if (*at == s.size()) return std::nullopt;
  std::string digits;
  std::optional<char> byte = s[(*at)++];
  while (digits.size() < max && byte && IsDigit(*byte)) {
    digits += *byte;
    byte = *at < s.size() ? std::optional<char>(s[(*at)++]) : std::nullopt;
  }
  return digits;
}

// The first number is the register's own, echoed: a reply whose first number is another is the
// rest of some other reply, and its try fails.
int32_t ModelSRegister(int32_t reg, const std::vector<std::string>& replies) {
  for (size_t k = 0; k < 3; ++k) {
    const std::string s = k < replies.size() ? replies[k] : "";
    size_t at = 0;
    std::optional<std::string> echoed = Number(s, &at, 4);
    if (!echoed || echoed->empty() || std::stoi(*echoed) != reg) continue;
    std::optional<std::string> value = Number(s, &at, 4);
    if (!value) continue;
    if (ConsumeUntil(s, &at, {"OK"}) == 0) return value->empty() ? 0 : std::stoi(*value);
  }
  return -1;
}

int32_t ModelSendCommand(const std::vector<std::string>& replies) {
  for (size_t k = 0; k < 3; ++k) {
    size_t at = 0;
    if (k < replies.size() && ConsumeUntil(replies[k], &at, {"OK"}) == 0) return 0;
  }
  return -1;
}

// ---- The far end ------------------------------------------------------------------------------

// Answers each command (each CR the port sends) with the next reply, a tick later.
struct Answers {
  std::vector<std::string> replies;
  size_t next = 0;
  std::string heard;
};

void Heard(void* context, int32_t port, const uint8_t* data, int32_t count) {
  auto* answers = static_cast<Answers*>(context);
  for (int32_t i = 0; i < count; ++i) {
    answers->heard += static_cast<char>(data[i]);
    if (data[i] != '\r' || answers->next >= answers->replies.size()) continue;
    const std::string& reply = answers->replies[answers->next++];
    if (!reply.empty())
      SiroloSimSend(port, reply.data(), static_cast<int32_t>(reply.size()),
                    siro::fuzz::TicksToUs(1));
  }
}

void Open() {
  siro::fuzz::ResetDriver();
  SiroloMapDevice(kDevice, "sim:line");
  Check(InitializePort(kPort, kDevice, 0, 0, 0, 0, 4096, 256, 0) == 0, "the port does not open");
  SiroloSimSetInstant(kPort, 1);
}

void Close() {
  SiroloSimSetFarEnd(kPort, nullptr, nullptr);
  SiroloClockAdvance(siro::fuzz::TicksToUs(1000));
  Check(UnInitializePort(kPort) == 0, "the port does not close");
}

// A stream in up to eight pieces, each arriving a tick after the one before: all of it within
// the shortest time limit of a wait (the reply time-out, 36 ticks).
void SendSpread(Input& in, const std::string& stream) {
  size_t at = 0;
  for (int64_t tick = 1; at < stream.size(); ++tick) {
    size_t n = tick == 8 ? stream.size() - at : std::min<size_t>(in.Byte(), stream.size() - at);
    if (n > 0)
      SiroloSimSend(kPort, stream.data() + at, static_cast<int32_t>(n),
                    siro::fuzz::TicksToUs(tick));
    at += n;
  }
}

void FuzzConnect(Input& in) {
  // The sizes of the pieces come from bytes of their own, so that the stream is the rest as it is.
  std::string sizes = in.Bytes(7);
  Input pieces(reinterpret_cast<const uint8_t*>(sizes.data()), sizes.size());
  const std::string stream = in.Rest().substr(0, kMaxStream);
  const ConnectOutcome want = ModelConnect(stream);
  Open();
  SendSpread(pieces, stream);
  ConnectOutcome got;
  got.result = ModemConnect(kPort);
  got.carrier_speed = ModemGetCarrierSpeed(kPort);
  got.connect_speed = ModemGetConnectSpeed(kPort);
  SiroloClockAdvance(siro::fuzz::TicksToUs(2 * static_cast<int64_t>(stream.size()) + 2));
  got.left = siro::fuzz::Drain(kPort);
  Close();
  Check(got == want, "ModemConnect over " + siro::fuzz::Quote(stream) +
                         "\n  rules:   " + Describe(want) + "\n  library: " + Describe(got));
}

std::vector<std::string> Replies(Input& in) {
  std::vector<std::string> replies;
  for (uint32_t n = in.Below(5); n > 0; --n) replies.push_back(in.Bytes(48));
  return replies;
}

void FuzzSRegister(Input& in) {
  const int32_t reg = static_cast<int32_t>(in.Below(300)) - 1;
  Answers answers;
  answers.replies = Replies(in);
  const int32_t want = reg < 0 ? -1 : ModelSRegister(reg, answers.replies);
  Open();
  SiroloFarEnd far_end{&Heard, nullptr, nullptr};
  SiroloSimSetFarEnd(kPort, &far_end, &answers);
  const int32_t got = ModemGetSRegister(kPort, reg);
  Close();
  Check(got == want, "ModemGetSRegister(" + std::to_string(reg) + ") gave " + std::to_string(got) +
                         ", its rules " + std::to_string(want));
}

void FuzzSendCommand(Input& in) {
  const std::string command = in.Bytes(8);
  Answers answers;
  answers.replies = Replies(in);
  // A command holding CR ends early for the far end; those are left out.
  if (command.find('\r') != std::string::npos || command.find('\0') != std::string::npos) return;
  const int32_t want = ModelSendCommand(answers.replies);
  Open();
  SiroloFarEnd far_end{&Heard, nullptr, nullptr};
  SiroloSimSetFarEnd(kPort, &far_end, &answers);
  auto text = siro::fuzz::CText(command);
  const int32_t got = ModemSendCommand(kPort, text.get());
  Close();
  Check(got == want,
        "ModemSendCommand gave " + std::to_string(got) + ", its rules " + std::to_string(want));
  Check(answers.heard.rfind("AT" + command + "\r", 0) == 0, "the command went out as given");
}

void FuzzGetNumber(Input& in) {
  const int32_t size = static_cast<int32_t>(in.Below(10));
  const std::string stream = in.Rest().substr(0, kMaxStream);
  size_t at = 0;
  std::optional<std::string> want =
      size < 1 ? std::nullopt : Number(stream, &at, static_cast<size_t>(size - 1));
  Open();
  if (!stream.empty()) SiroloSimSend(kPort, stream.data(), static_cast<int32_t>(stream.size()), 0);
  constexpr char kUntouched = '\x5A';
  auto buffer = std::make_unique<char[]>(static_cast<size_t>(std::max(size, 1)));
  std::fill(buffer.get(), buffer.get() + std::max(size, 1), kUntouched);
  const int32_t got = GetNumber(kPort, size, size == 0 ? nullptr : buffer.get());
  const std::string left = siro::fuzz::Drain(kPort);
  Close();
  Check((got == 0) == want.has_value(), "GetNumber gave " + std::to_string(got));
  if (!want) return;
  Check(std::string(buffer.get()) == *want,
        "GetNumber read " + std::string(buffer.get()) + ", its rules " + *want);
  for (size_t i = want->size() + 1; i < static_cast<size_t>(size); ++i)
    Check(buffer[i] == kUntouched, "GetNumber wrote beyond its number");
  Check(left == stream.substr(at), "GetNumber took more than its number and the byte after it");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  switch (in.Byte() % 4) {
    case 0:
      FuzzConnect(in);
      break;
    case 1:
      FuzzSRegister(in);
      break;
    case 2:
      FuzzSendCommand(in);
      break;
    default:
      FuzzGetNumber(in);
      break;
  }
  return 0;
}
