// Telnet as a port server speaks it: the stream decoder, the encoders, and option negotiation.
//
// Everything here is pure: no I/O, no clock, no threads. The decoder keeps its whole state between
// calls, so that a stream split into pieces anywhere (inside a command, inside a subnegotiation,
// between an IAC and what follows it) decodes to exactly what the whole stream decodes to.
//
// A subnegotiation is never data: it lasts from IAC SB up to its IAC SE, however long, and only
// IAC SE ends it. What the decoder makes of input that breaks the protocol:
// - IAC followed by a byte that is no command (below SE), outside a subnegotiation, is data: both
//   bytes, as a sender that forgot to double its IAC meant them.
// - A subnegotiation longer than kMaxSubnegotiation payload bytes is reported with its first
//   kMaxSubnegotiation bytes; the rest is consumed and dropped.
// - IAC followed by anything but IAC or SE inside a subnegotiation (a command, a negotiation, a
//   byte below SE) spoils it: it still lasts up to its IAC SE, and is then dropped unreported,
//   the commands inside it with it.
// - IAC SB IAC SE, a subnegotiation without an option, is dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace sirolo::net {

namespace telnet {
inline constexpr uint8_t kSe = 240;
inline constexpr uint8_t kNop = 241;
inline constexpr uint8_t kDataMark = 242;
inline constexpr uint8_t kBreak = 243;
inline constexpr uint8_t kGoAhead = 249;
inline constexpr uint8_t kSb = 250;
inline constexpr uint8_t kWill = 251;
inline constexpr uint8_t kWont = 252;
inline constexpr uint8_t kDo = 253;
inline constexpr uint8_t kDont = 254;
inline constexpr uint8_t kIac = 255;

inline constexpr uint8_t kBinary = 0;
inline constexpr uint8_t kEcho = 1;
inline constexpr uint8_t kSuppressGoAhead = 3;
inline constexpr uint8_t kComPort = 44;
}  // namespace telnet

// The longest subnegotiation payload (option byte excluded) the decoder takes.
inline constexpr size_t kMaxSubnegotiation = 256;

// What the decoder finds, in stream order.
class TelnetSink {
 public:
  virtual ~TelnetSink() = default;
  // A run of data bytes, undoubled.
  virtual void Data(const uint8_t* data, size_t n) = 0;
  // WILL, WONT, DO or DONT with its option.
  virtual void Negotiation(uint8_t verb, uint8_t option) = 0;
  // A complete subnegotiation: its option and payload, undoubled.
  virtual void Subnegotiation(uint8_t option, const uint8_t* payload, size_t n) = 0;
  // Any other two-byte command (NOP, BREAK, GA, ...).
  virtual void Command(uint8_t /*command*/) {}
};

class TelnetDecoder {
 public:
  // Decodes n bytes into sink. Never emits more data bytes than it was given plus one (an IAC
  // held back from the previous call that turns out to be data).
  void Decode(const uint8_t* in, size_t n, TelnetSink& sink);

  // Whether a sequence was begun and not finished.
  bool Pending() const { return state_ != State::kData; }

 private:
  enum class State { kData, kIac, kVerb, kSbOption, kSbOptionIac, kSb, kSbIac };

  // Keeps a payload byte while there is room; past kMaxSubnegotiation it is consumed unkept.
  void Keep(uint8_t c) {
    if (length_ < kMaxSubnegotiation) payload_[length_++] = c;
  }

  State state_ = State::kData;
  uint8_t verb_ = 0;
  uint8_t option_ = 0;
  bool spoiled_ = false;  // the subnegotiation held an IAC that was neither IAC IAC nor IAC SE
  size_t length_ = 0;     // payload bytes kept
  uint8_t payload_[kMaxSubnegotiation];
};

// Appends data to out with every IAC doubled.
void AppendEscaped(std::string* out, const uint8_t* data, size_t n);
// Appends IAC verb option.
void AppendNegotiation(std::string* out, uint8_t verb, uint8_t option);
// Appends IAC SB option payload IAC SE, the payload's IACs doubled.
void AppendSubnegotiation(std::string* out, uint8_t option, const uint8_t* payload, size_t n);

// Option negotiation for one side of a connection, by the rules that keep two sides from looping:
// an answer is sent only for a request that would change an option's state, and a request of
// ours that the far end acknowledges is not answered again.
class Negotiator {
 public:
  // accept_local: options this side performs when asked (DO); accept_remote: options this side
  // lets the far end perform (WILL). Bit n stands for option n, for options below 64.
  Negotiator(uint64_t accept_local, uint64_t accept_remote)
      : accept_local_(accept_local), accept_remote_(accept_remote) {}

  // Asks to perform option (WILL) or that the far end does (DO); appends the request to out
  // unless it is in effect or asked for already.
  void Offer(uint8_t option, std::string* out);
  void Ask(uint8_t option, std::string* out);

  // A negotiation the far end sent; appends the answer, if one is due, to out.
  void Received(uint8_t verb, uint8_t option, std::string* out);

  // Whether this side performs option / the far end does, as agreed so far.
  bool Local(uint8_t option) const { return Bit(local_, option); }
  bool Remote(uint8_t option) const { return Bit(remote_, option); }
  // Whether the far end has answered (either way) every request of ours.
  bool Settled() const { return asked_local_ == 0 && asked_remote_ == 0; }
  // Whether the far end refused option on this side (DONT or no DO after our WILL).
  bool RefusedLocal(uint8_t option) const { return Bit(refused_local_, option); }

 private:
  static bool Bit(uint64_t set, uint8_t option) {
    return option < 64 && ((set >> option) & 1u) != 0;
  }
  static void Put(uint64_t* set, uint8_t option, bool on) {
    if (option >= 64) return;
    if (on) {
      *set |= uint64_t{1} << option;
    } else {
      *set &= ~(uint64_t{1} << option);
    }
  }

  const uint64_t accept_local_;
  const uint64_t accept_remote_;
  uint64_t local_ = 0;
  uint64_t remote_ = 0;
  uint64_t asked_local_ = 0;   // our WILL not answered yet
  uint64_t asked_remote_ = 0;  // our DO not answered yet
  uint64_t refused_local_ = 0;
};

}  // namespace sirolo::net
