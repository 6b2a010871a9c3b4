// The COM-PORT option's client and server sessions.
#include "driver/net/rfc2217.h"

#include <cstring>

namespace sirolo::net {

using namespace telnet;
using namespace comport;

// Carries serial-port control over a Telnet connection, for either end. Receive runs incoming
// bytes through the decoder, which calls back into the session: plain bytes gather in the caller's
// buffer, while negotiation and subnegotiations update the session's fields and append replies to
// the caller's output string. The client holds back commands until the option is agreed and
// records what the server reports. The server applies each command to its port settings, answers
// with the value now in force, and reports modem line changes once the option is agreed.
void AppendComPort(std::string* out, uint8_t command, const uint8_t* value, size_t n) {
  // The command byte and the value together are one subnegotiation's payload.
  uint8_t payload[kMaxSubnegotiation];
  // One byte of the buffer belongs to the command, so a longer value is cut rather than written
  // past the end.
  if (n > kMaxSubnegotiation - 1) n = kMaxSubnegotiation - 1;
  payload[0] = command;
  if (n > 0) std::memcpy(payload + 1, value, n);
  AppendSubnegotiation(out, kComPort, payload, n + 1);
}

void AppendComPortByte(std::string* out, uint8_t command, uint8_t value) {
  AppendComPort(out, command, &value, 1);
}

void AppendComPortBaud(std::string* out, uint8_t command, uint32_t bit_rate) {
  // The rate travels most significant byte first: 115200 is 0x0001C200 and goes out as 00 01 C2
  // 00.
  const uint8_t value[4] = {static_cast<uint8_t>(bit_rate >> 24),
                            static_cast<uint8_t>(bit_rate >> 16),
                            static_cast<uint8_t>(bit_rate >> 8), static_cast<uint8_t>(bit_rate)};
  AppendComPort(out, command, value, 4);
}

// ---- Both sides ----------------------------------------------------------------------------

namespace {
// One bit per Telnet option number, so only options below 64 fit in such a mask.
constexpr uint64_t kBoth = (uint64_t{1} << kBinary) | (uint64_t{1} << kSuppressGoAhead);
constexpr uint64_t kWithComPort = kBoth | (uint64_t{1} << kComPort);
}  // namespace

// A client performs COM-PORT-OPTION when asked; a server asks the client to perform it and
// answers a client's DO with WILL, as real clients ask either way.
Session::Session(bool client)
    : client_(client), negotiator_(kWithComPort, client ? kBoth : kWithComPort) {}

// Telnet agrees each direction of an option by itself, so binary and suppress-go-ahead are both
// offered and asked for. COM-PORT goes one way only: the client offers it, the server asks for it.
void Session::Open(std::string* out) {
  negotiator_.Offer(kBinary, out);
  negotiator_.Ask(kBinary, out);
  negotiator_.Offer(kSuppressGoAhead, out);
  negotiator_.Ask(kSuppressGoAhead, out);
  if (client_) {
    negotiator_.Offer(kComPort, out);
  } else {
    negotiator_.Ask(kComPort, out);
  }
}

// Returns how many plain bytes were put in data, which needs room for all that the decoder passes
// on. data_ and out_ are set only for this call, so handlers that reply through out_ must run
// inside it.
size_t Session::Receive(const uint8_t* in, size_t n, uint8_t* data, std::string* out) {
  data_ = data;
  count_ = 0;
  out_ = out;
  decoder_.Decode(in, n, *this);
  data_ = nullptr;
  out_ = nullptr;
  return count_;
}

void Session::Data(const uint8_t* data, size_t n) {
  // One Receive can deliver its data in several runs, split by Telnet commands; count_ makes each
  // run follow the last.
  std::memcpy(data_ + count_, data, n);
  count_ += n;
}

// ---- Client --------------------------------------------------------------------------------

void ClientSession::Send(uint8_t command, const uint8_t* value, size_t n, std::string* out) {
  // Before the option is settled the command waits in held_; after a refusal it is dropped without
  // any sign to the caller.
  if (ComPortAgreed()) {
    AppendComPort(out, command, value, n);
  } else if (!ComPortRefused()) {
    AppendComPort(&held_, command, value, n);
  }
}

void ClientSession::SendBaud(uint32_t bit_rate, std::string* out) {
  const uint8_t value[4] = {static_cast<uint8_t>(bit_rate >> 24),
                            static_cast<uint8_t>(bit_rate >> 16),
                            static_cast<uint8_t>(bit_rate >> 8), static_cast<uint8_t>(bit_rate)};
  Send(kSetBaudRate, value, 4, out);
}

void ClientSession::Negotiation(uint8_t verb, uint8_t option) {
  bool had = ComPortAgreed();
  // The negotiator gets out_ first, so whatever it answers precedes the held commands, which then
  // leave in the order they were sent.
  negotiator_.Received(verb, option, out_);
  if (!had && ComPortAgreed()) {
    out_->append(held_);
    held_.clear();
  } else if (ComPortRefused()) {
    held_.clear();
  }
}

void ClientSession::Subnegotiation(uint8_t option, const uint8_t* payload, size_t n) {
  if (option != kComPort || n == 0) {
    ++ignored_;
    return;
  }
  FromServer(payload[0], payload + 1, n - 1);
}

// A case that returns has used the message; one that breaks, for a short value or an unknown
// command, falls to the ignored_ count at the end.
void ClientSession::FromServer(uint8_t command, const uint8_t* value, size_t n) {
  switch (command) {
    case kNotifyModemState + kServerOffset:
      if (n < 1) break;
      // A ring shows as RI rising, or as the trailing edge of a pulse too short to be seen up.
      if (((value[0] & kModemRi) != 0 && (!modem_known_ || (modem_state_ & kModemRi) == 0)) ||
          (value[0] & kModemRiTrailing) != 0)
        ring_ = true;
      // Stored only after the ring test, which needs the previous state to see RI rise.
      modem_state_ = value[0];
      modem_known_ = true;
      return;
    case kNotifyLineState + kServerOffset:
      if (n < 1) break;
      // Events add up across notifications, so a later one without a bit does not erase an earlier
      // error.
      line_events_ |= value[0] & (kLineBreak | kLineFraming | kLineParity | kLineOverrun);
      return;
    case kFlowControlSuspend + kServerOffset:
    case kFlowControlSuspend:
      suspended_ = true;
      return;
    case kFlowControlResume + kServerOffset:
    case kFlowControlResume:
      suspended_ = false;
      return;
    case kSetBaudRate + kServerOffset:
      if (n < 4) break;
      // answers_ lists the answered commands in order of arrival; the rate is kept apart because
      // the server may answer with another than was asked.
      answers_ += static_cast<char>(kSetBaudRate);
      answered_baud_ = (uint32_t{value[0]} << 24) | (uint32_t{value[1]} << 16) |
                       (uint32_t{value[2]} << 8) | value[3];
      return;
    case kSignature + kServerOffset:
      signature_.assign(reinterpret_cast<const char*>(value), n);
      return;
    case kSignature:
      // The server asks who we are.
      if (out_ != nullptr)
        AppendComPort(out_, kSignature + kServerOffset, reinterpret_cast<const uint8_t*>("siro"),
                      4);
      return;
    case kSetDataSize + kServerOffset:
    case kSetParity + kServerOffset:
    case kSetStopSize + kServerOffset:
    case kSetControl + kServerOffset:
    case kSetLineStateMask + kServerOffset:
    case kSetModemStateMask + kServerOffset:
    case kPurgeData + kServerOffset:
      if (n < 1) break;
      // The offset is taken off so that the entry equals the command the client sent. The answered
      // value itself is not kept.
      answers_ += static_cast<char>(command - kServerOffset);
      return;
    default:
      break;
  }
  ++ignored_;
}

bool Answered(uint8_t command) {
  switch (command) {
    case kSetBaudRate:
    case kSetDataSize:
    case kSetParity:
    case kSetStopSize:
    case kSetControl:
    case kPurgeData:
      return true;
    default:
      return false;  // the masks too: ser2net, for one, answers neither
  }
}

// ---- Server --------------------------------------------------------------------------------

void ServerSession::NotifyModemState(uint8_t state, std::string* out) {
  // Deltas are measured against the last state passed in, whether or not that one was sent. RI has
  // no delta for rising, only the trailing-edge bit when it falls.
  uint8_t deltas = 0;
  if ((state ^ last_modem_) & kModemCd) deltas |= kModemDeltaCd;
  if ((state ^ last_modem_) & kModemDsr) deltas |= kModemDeltaDsr;
  if ((state ^ last_modem_) & kModemCts) deltas |= kModemDeltaCts;
  if ((last_modem_ & kModemRi) && !(state & kModemRi)) deltas |= kModemRiTrailing;
  last_modem_ = state;
  // Lines sit in the high four bits and deltas in the low four: CTS rising from 0x00 to 0x10 gives
  // 0x11.
  uint8_t value = static_cast<uint8_t>((state & 0xF0) | deltas);
  if (!ComPortAgreed() || (value & modem_mask_) == 0) return;
  AppendComPortByte(out, kNotifyModemState + kServerOffset, value & modem_mask_);
}

void ServerSession::Negotiation(uint8_t verb, uint8_t option) {
  const bool had = ComPortAgreed();
  negotiator_.Received(verb, option, out_);
  // Once the peer turns the option down, an earlier command no longer counts as a sign that it
  // speaks it.
  if (option == kComPort && (verb == kWont || verb == kDont)) commanded_ = false;
  AgreedIfNew(had);
}

void ServerSession::AgreedIfNew(bool had) {
  if (had || !ComPortAgreed()) return;
  // Every line counts as changed, but RI: a ring's trailing edge would be a ring that was not.
  uint8_t state = last_modem_;
  // With state 0x30 this stores 0x8F, so CD, DSR and CTS all differ and the first report is 0x3B
  // before masking. NotifyModemState then puts the real state back.
  last_modem_ = static_cast<uint8_t>(~state & ~kModemRi);
  NotifyModemState(state, out_);
}

void ServerSession::Reply(uint8_t command, const uint8_t* value, size_t n) {
  AppendComPort(out_, static_cast<uint8_t>(command + kServerOffset), value, n);
}

void ServerSession::Subnegotiation(uint8_t option, const uint8_t* payload, size_t n) {
  if (option != kComPort || n == 0) return;
  const bool had = ComPortAgreed();
  // Set between the two looks at the agreement, so that if the command itself brings it about, the
  // modem state goes out ahead of the reply.
  commanded_ = true;
  AgreedIfNew(had);
  const uint8_t command = payload[0];
  const uint8_t* value = payload + 1;
  const size_t size = n - 1;
  switch (command) {
    case kSignature:
      // Only an empty signature is a question; one with text is the client naming itself and gets
      // no answer.
      if (size == 0) {
        Reply(kSignature, reinterpret_cast<const uint8_t*>(signature_.data()), signature_.size());
      }
      return;
    case kSetBaudRate: {
      if (size < 4) return;
      uint32_t rate = (uint32_t{value[0]} << 24) | (uint32_t{value[1]} << 16) |
                      (uint32_t{value[2]} << 8) | value[3];
      // Zero asks for the current rate and changes nothing; either way the reply carries the rate
      // now in force.
      if (rate != 0) port_.bit_rate = rate;
      const uint8_t now[4] = {
          static_cast<uint8_t>(port_.bit_rate >> 24), static_cast<uint8_t>(port_.bit_rate >> 16),
          static_cast<uint8_t>(port_.bit_rate >> 8), static_cast<uint8_t>(port_.bit_rate)};
      Reply(kSetBaudRate, now, 4);
      return;
    }
    case kSetDataSize:
      if (size < 1) return;
      // Any other size, zero included, leaves the setting alone: a request for 9 while at 8 is
      // answered with 8. Parity and stop size work the same way.
      if (value[0] >= 5 && value[0] <= 8) port_.data_size = value[0];
      ReplyByte(kSetDataSize, port_.data_size);
      return;
    case kSetParity:
      if (size < 1) return;
      if (value[0] >= kParityNone && value[0] <= kParitySpace) port_.parity = value[0];
      ReplyByte(kSetParity, port_.parity);
      return;
    case kSetStopSize:
      if (size < 1) return;
      if (value[0] >= kStopOne && value[0] <= kStopOneAndHalf) port_.stop_size = value[0];
      ReplyByte(kSetStopSize, port_.stop_size);
      return;
    case kSetControl:
      if (size < 1) return;
      Control(value[0]);
      return;
    case kFlowControlSuspend:
      suspended_ = true;
      return;
    case kFlowControlResume:
      suspended_ = false;
      return;
    case kSetLineStateMask:
      if (size < 1) return;
      line_mask_ = value[0];
      ReplyByte(kSetLineStateMask, line_mask_);
      return;
    case kSetModemStateMask:
      if (size < 1) return;
      modem_mask_ = value[0];
      ReplyByte(kSetModemStateMask, modem_mask_);
      return;
    case kPurgeData:
      if (size < 1 || value[0] < kPurgeReceive || value[0] > kPurgeBoth) return;
      // Purges gather as bits until they are taken, so a receive purge and a transmit purge add up
      // to both.
      purges_ |= value[0];
      ReplyByte(kPurgeData, value[0]);
      return;
    default:
      return;
  }
}

// value becomes the answer: a setting is stored and echoed, a request is replaced by the code for
// the present state.
void ServerSession::Control(uint8_t value) {
  switch (value) {
    case kFlowRequest:
      break;
    case kFlowNone:
    case kFlowXonXoff:
    case kFlowHardware:
      port_.flow = value;
      break;
    case kBreakRequest:
      value = port_.brk ? kBreakOn : kBreakOff;
      break;
    case kBreakOn:
    case kBreakOff:
      port_.brk = value == kBreakOn;
      break;
    case kDtrRequest:
      value = port_.dtr ? kDtrOn : kDtrOff;
      break;
    case kDtrOn:
    case kDtrOff:
      port_.dtr = value == kDtrOn;
      break;
    case kRtsRequest:
      value = port_.rts ? kRtsOn : kRtsOff;
      break;
    case kRtsOn:
    case kRtsOff:
      port_.rts = value == kRtsOn;
      break;
    case kInboundFlowRequest:
      value = port_.inbound_flow;
      break;
    case kInboundFlowNone:
    case kInboundFlowXonXoff:
    case kInboundFlowHardware:
      port_.inbound_flow = value;
      break;
    default:
      return;  // DCD, DTR and DSR flow control: not offered, no answer
  }
  // The outbound flow request leaves the switch unchanged and is turned into the current setting
  // here.
  if (value == kFlowRequest) value = port_.flow;
  ReplyByte(kSetControl, value);
}

}  // namespace sirolo::net
