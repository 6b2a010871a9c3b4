// The Telnet decoder, encoders and negotiator.
#include "driver/net/telnet.h"

#include <cstring>

namespace sirolo::net {

using namespace telnet;

// Runs one state machine over the input, with state_, verb_, option_, length_ and payload_ carried
// between calls, so a sequence may be cut at any byte. The kData and kSb cases take a whole run,
// move i themselves and continue; the other cases consume one byte through the ++i at the bottom.
// Data runs are passed as pointers into in, so the sink must use or copy them before it returns.
void TelnetDecoder::Decode(const uint8_t* in, size_t n, TelnetSink& sink) {
  size_t i = 0;
  while (i < n) {
    const uint8_t c = in[i];
    switch (state_) {
      case State::kData: {
        const void* found = std::memchr(in + i, kIac, n - i);
        size_t end =
            found != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(found) - in) : n;
        if (end > i) sink.Data(in + i, end - i);
        i = end;
        if (i < n) {
          state_ = State::kIac;
          ++i;
        }
        continue;
      }
      case State::kIac:
        // Set first, as most branches end the sequence here; a verb or SB then overrides it. The
        // order of the tests matters: 255 is also >= kWill, so IAC must be taken out first,
        // leaving 251 to 254 as verbs, 250 as SB and 240 to 249 as plain commands.
        state_ = State::kData;
        if (c == kIac) {
          sink.Data(&c, 1);
        } else if (c >= kWill) {
          verb_ = c;
          state_ = State::kVerb;
        } else if (c == kSb) {
          state_ = State::kSbOption;
        } else if (c >= kSe) {
          sink.Command(c);
        } else {
          // Built locally because the IAC may have been the last byte of the previous call and so
          // not be in this input.
          const uint8_t both[2] = {kIac, c};
          sink.Data(both, 2);
        }
        break;
      case State::kVerb:
        state_ = State::kData;
        sink.Negotiation(verb_, c);
        break;
      case State::kSbOption:
        option_ = c;
        length_ = 0;
        spoiled_ = false;
        // An option byte of 255 arrives doubled, so a single IAC here may be half of one, or the
        // start of IAC SE.
        state_ = c == kIac ? State::kSbOptionIac : State::kSb;
        break;
      case State::kSbOptionIac:
        if (c == kSe) {
          state_ = State::kData;  // no option: nothing to report
        } else {
          spoiled_ = c != kIac;  // IAC IAC: option 255
          state_ = State::kSb;
        }
        break;
      case State::kSb: {
        // The payload up to the next IAC in one step: a long one costs no call per byte.
        const void* found = std::memchr(in + i, kIac, n - i);
        size_t end =
            found != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(found) - in) : n;
        size_t keep = end - i;
        // length_ never passes kMaxSubnegotiation, so the subtraction cannot wrap. With 250 bytes
        // kept and a run of 20, keep becomes 6, and the other 14 are skipped when i moves to end.
        if (keep > kMaxSubnegotiation - length_) keep = kMaxSubnegotiation - length_;
        if (keep > 0) std::memcpy(payload_ + length_, in + i, keep);
        length_ += keep;
        i = end;
        if (i < n) {
          state_ = State::kSbIac;
          ++i;
        }
        continue;
      }
      case State::kSbIac:
        state_ = State::kSb;
        if (c == kSe) {
          state_ = State::kData;
          // payload_ is reused by the next subnegotiation, so the sink may not hold on to the
          // pointer.
          if (!spoiled_) sink.Subnegotiation(option_, payload_, length_);
        } else if (c == kIac) {
          Keep(c);
        } else {
          spoiled_ = true;
        }
        break;
    }
    ++i;
  }
}

void AppendEscaped(std::string* out, const uint8_t* data, size_t n) {
  size_t i = 0;
  while (i < n) {
    const void* found = std::memchr(data + i, kIac, n - i);
    // The run includes the IAC it ends with, and the push below adds its twin: 01 FF 02 goes out
    // as 01 FF, FF, then 02.
    size_t end =
        found != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(found) - data) + 1 : n;
    out->append(reinterpret_cast<const char*>(data + i), end - i);
    if (found != nullptr) out->push_back(static_cast<char>(kIac));
    i = end;
  }
}

void AppendNegotiation(std::string* out, uint8_t verb, uint8_t option) {
  const char bytes[3] = {static_cast<char>(kIac), static_cast<char>(verb),
                         static_cast<char>(option)};
  out->append(bytes, 3);
}

void AppendSubnegotiation(std::string* out, uint8_t option, const uint8_t* payload, size_t n) {
  out->push_back(static_cast<char>(kIac));
  out->push_back(static_cast<char>(kSb));
  AppendEscaped(out, &option, 1);
  AppendEscaped(out, payload, n);
  out->push_back(static_cast<char>(kIac));
  out->push_back(static_cast<char>(kSe));
}

void Negotiator::Offer(uint8_t option, std::string* out) {
  if (Local(option) || Bit(asked_local_, option)) return;
  // Remembered so that the DO that comes back is read as the answer to this WILL and not answered
  // with another.
  Put(&asked_local_, option, true);
  AppendNegotiation(out, kWill, option);
}

void Negotiator::Ask(uint8_t option, std::string* out) {
  if (Remote(option) || Bit(asked_remote_, option)) return;
  Put(&asked_remote_, option, true);
  AppendNegotiation(out, kDo, option);
}

void Negotiator::Received(uint8_t verb, uint8_t option, std::string* out) {
  switch (verb) {
    case kWill: {
      bool asked = Bit(asked_remote_, option);
      Put(&asked_remote_, option, false);
      // A repeat of what is already in effect gets no answer, which keeps two sides from
      // acknowledging each other forever.
      if (Remote(option)) return;
      if (Bit(accept_remote_, option)) {
        Put(&remote_, option, true);
        if (!asked) AppendNegotiation(out, kDo, option);
      } else {
        AppendNegotiation(out, kDont, option);
      }
      return;
    }
    case kWont: {
      bool asked = Bit(asked_remote_, option);
      Put(&asked_remote_, option, false);
      if (Remote(option)) {
        Put(&remote_, option, false);
        AppendNegotiation(out, kDont, option);
      } else if (!asked) {
        // Already off: nothing to answer.
      }
      return;
    }
    case kDo: {
      bool asked = Bit(asked_local_, option);
      Put(&asked_local_, option, false);
      if (Local(option)) return;
      if (Bit(accept_local_, option)) {
        Put(&local_, option, true);
        // An accepted DO overrides an earlier DONT, so RefusedLocal does not stay set for an
        // option now in effect.
        Put(&refused_local_, option, false);
        if (!asked) AppendNegotiation(out, kWill, option);
      } else {
        AppendNegotiation(out, kWont, option);
      }
      return;
    }
    case kDont: {
      bool asked = Bit(asked_local_, option);
      Put(&asked_local_, option, false);
      // Only a DONT that switches off an option in effect is acknowledged; one that refuses our
      // WILL finds it off already and just settles the request.
      if (Local(option)) {
        Put(&local_, option, false);
        AppendNegotiation(out, kWont, option);
      }
      if (asked || !Local(option)) Put(&refused_local_, option, true);
      return;
    }
    default:
      return;
  }
}

}  // namespace sirolo::net
