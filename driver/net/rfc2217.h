// The Telnet COM-PORT option: what a client of a port server says and hears, and what a server
// answers. Pure, like the Telnet layer beneath it: bytes in, bytes and state out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "driver/net/telnet.h"

namespace sirolo::net {

namespace comport {
// Commands from the client; the server's answer to each carries the code plus kServerOffset.
inline constexpr uint8_t kSignature = 0;
inline constexpr uint8_t kSetBaudRate = 1;
inline constexpr uint8_t kSetDataSize = 2;
inline constexpr uint8_t kSetParity = 3;
inline constexpr uint8_t kSetStopSize = 4;
inline constexpr uint8_t kSetControl = 5;
inline constexpr uint8_t kNotifyLineState = 6;
inline constexpr uint8_t kNotifyModemState = 7;
inline constexpr uint8_t kFlowControlSuspend = 8;
inline constexpr uint8_t kFlowControlResume = 9;
inline constexpr uint8_t kSetLineStateMask = 10;
inline constexpr uint8_t kSetModemStateMask = 11;
inline constexpr uint8_t kPurgeData = 12;
inline constexpr uint8_t kServerOffset = 100;

// SET-PARITY values.
inline constexpr uint8_t kParityNone = 1, kParityOdd = 2, kParityEven = 3, kParityMark = 4,
                         kParitySpace = 5;
// SET-STOPSIZE values.
inline constexpr uint8_t kStopOne = 1, kStopTwo = 2, kStopOneAndHalf = 3;
// SET-CONTROL values.
inline constexpr uint8_t kFlowRequest = 0, kFlowNone = 1, kFlowXonXoff = 2, kFlowHardware = 3;
inline constexpr uint8_t kBreakRequest = 4, kBreakOn = 5, kBreakOff = 6;
inline constexpr uint8_t kDtrRequest = 7, kDtrOn = 8, kDtrOff = 9;
inline constexpr uint8_t kRtsRequest = 10, kRtsOn = 11, kRtsOff = 12;
inline constexpr uint8_t kInboundFlowRequest = 13, kInboundFlowNone = 14, kInboundFlowXonXoff = 15,
                         kInboundFlowHardware = 16;
// PURGE-DATA values: the server's receive buffer (from the device), its transmit buffer, both.
inline constexpr uint8_t kPurgeReceive = 1, kPurgeTransmit = 2, kPurgeBoth = 3;

// NOTIFY-LINESTATE bits.
inline constexpr uint8_t kLineTimeout = 0x80, kLineShiftEmpty = 0x40, kLineHoldingEmpty = 0x20,
                         kLineBreak = 0x10, kLineFraming = 0x08, kLineParity = 0x04,
                         kLineOverrun = 0x02, kLineDataReady = 0x01;
// NOTIFY-MODEMSTATE bits.
inline constexpr uint8_t kModemCd = 0x80, kModemRi = 0x40, kModemDsr = 0x20, kModemCts = 0x10,
                         kModemDeltaCd = 0x08, kModemRiTrailing = 0x04, kModemDeltaDsr = 0x02,
                         kModemDeltaCts = 0x01;
}  // namespace comport

// Appends IAC SB COM-PORT-OPTION command value... IAC SE.
void AppendComPort(std::string* out, uint8_t command, const uint8_t* value, size_t n);
void AppendComPortByte(std::string* out, uint8_t command, uint8_t value);
void AppendComPortBaud(std::string* out, uint8_t command, uint32_t bit_rate);

// What the two sides share: the Telnet decoder and negotiator, BINARY and SUPPRESS-GO-AHEAD both
// ways, COM-PORT-OPTION performed by the client's side (a server takes either way as agreed).
class Session : protected TelnetSink {
 public:
  // Decodes n bytes from the peer: data into data (room for n + 1 bytes), the count returned;
  // answers due to the peer appended to out. The rest is seen through the sessions' members.
  size_t Receive(const uint8_t* in, size_t n, uint8_t* data, std::string* out);

 protected:
  explicit Session(bool client);
  // The offers that open the connection.
  void Open(std::string* out);
  void Data(const uint8_t* data, size_t n) override;

  const bool client_;
  TelnetDecoder decoder_;
  Negotiator negotiator_;
  // Valid during Receive only.
  uint8_t* data_ = nullptr;
  size_t count_ = 0;
  std::string* out_ = nullptr;
};

// The client's side of a connection to a port server.
class ClientSession final : public Session {
 public:
  ClientSession() : Session(true) {}

  // The offers that open the connection: BINARY and SUPPRESS-GO-AHEAD both ways, COM-PORT-OPTION
  // on our side.
  void Start(std::string* out) { Open(out); }

  // A COM-PORT command, sent once the server has agreed to the option (kept until then; dropped
  // if it refuses).
  void Send(uint8_t command, const uint8_t* value, size_t n, std::string* out);
  void SendByte(uint8_t command, uint8_t value, std::string* out) { Send(command, &value, 1, out); }
  void SendBaud(uint32_t bit_rate, std::string* out);

  // Whether both sides have answered every request made so far.
  bool Settled() const { return negotiator_.Settled(); }
  bool ComPortAgreed() const { return negotiator_.Local(telnet::kComPort); }
  bool ComPortRefused() const { return negotiator_.RefusedLocal(telnet::kComPort); }
  const Negotiator& negotiator() const { return negotiator_; }

  // The last NOTIFY-MODEMSTATE; modem_known false until one came.
  bool modem_known() const { return modem_known_; }
  uint8_t modem_state() const { return modem_state_; }
  // Line-state errors and rings seen since the last call (comport kLine* bits, and kModemRi for
  // a ring).
  uint8_t TakeLineEvents() {
    uint8_t bits = line_events_;
    line_events_ = 0;
    return bits;
  }
  bool TakeRing() {
    bool ring = ring_;
    ring_ = false;
    return ring;
  }
  // The server asked us to stop sending (FLOWCONTROL-SUSPEND) and not yet to go on.
  bool suspended() const { return suspended_; }
  // The server's last answers, 0 before any.
  uint32_t answered_baud() const { return answered_baud_; }
  const std::string& signature() const { return signature_; }
  // Subnegotiations and commands the session did not understand and ignored.
  uint32_t ignored() const { return ignored_; }
  // The commands the server acknowledged since the last call, one code a byte, in order.
  std::string TakeAnswers() {
    std::string answers;
    answers.swap(answers_);
    return answers;
  }

 private:
  void Negotiation(uint8_t verb, uint8_t option) override;
  void Subnegotiation(uint8_t option, const uint8_t* payload, size_t n) override;
  void FromServer(uint8_t command, const uint8_t* value, size_t n);

  std::string held_;  // COM-PORT commands waiting for the server's DO

  bool modem_known_ = false;
  uint8_t modem_state_ = 0;
  uint8_t line_events_ = 0;
  bool ring_ = false;
  bool suspended_ = false;
  uint32_t answered_baud_ = 0;
  std::string signature_;
  uint32_t ignored_ = 0;
  std::string answers_;
};

// Whether a server is taken to owe an answer to command: the settings, the controls and the
// purges. RFC 2217 asks for an answer to the notification masks too, which servers such as
// ser2net leave out; the flow-control suspends and resumes have none.
bool Answered(uint8_t command);

// The server's side: a serial port offered to a client, as siro-modemd serves an emulated modem.
class ServerSession final : public Session {
 public:
  // What the port looks like; the client's commands change it.
  struct Port {
    uint32_t bit_rate = 9600;
    uint8_t data_size = 8;
    uint8_t parity = comport::kParityNone;
    uint8_t stop_size = comport::kStopOne;
    uint8_t flow = comport::kFlowNone;
    uint8_t inbound_flow = comport::kInboundFlowNone;
    bool dtr = true;  // a port opens with DTR and RTS on
    bool rts = true;
    bool brk = false;
  };

  explicit ServerSession(std::string signature)
      : Session(false), signature_(std::move(signature)) {}

  // The server's offers: BINARY and SUPPRESS-GO-AHEAD both ways, and DO COM-PORT-OPTION.
  void Start(std::string* out) { Open(out); }

  // Tells the client of a modem-state change (under its mask), once the option is agreed.
  void NotifyModemState(uint8_t state, std::string* out);

  // Whether the client speaks COM-PORT-OPTION: it agreed in either direction (its WILL, or its
  // DO, which we answer with WILL), or it sent a COM-PORT command. A client that counts our DO
  // as settling the option before it offers anything never sends WILL, only its commands.
  bool ComPortAgreed() const {
    return negotiator_.Remote(telnet::kComPort) || negotiator_.Local(telnet::kComPort) ||
           commanded_;
  }
  const Port& port() const { return port_; }
  // The client asked us to stop sending (FLOWCONTROL-SUSPEND) and not yet to go on.
  bool suspended() const { return suspended_; }
  // PURGE-DATA requests since the last call (comport kPurge* bits).
  uint8_t TakePurges() {
    uint8_t p = purges_;
    purges_ = 0;
    return p;
  }

 private:
  void Negotiation(uint8_t verb, uint8_t option) override;
  void Subnegotiation(uint8_t option, const uint8_t* payload, size_t n) override;
  void Reply(uint8_t command, const uint8_t* value, size_t n);
  void ReplyByte(uint8_t command, uint8_t value) { Reply(command, &value, 1); }
  void Control(uint8_t value);
  // Once the option is first agreed, the client learns the lines as they are.
  void AgreedIfNew(bool had);

  const std::string signature_;
  bool commanded_ = false;  // a COM-PORT command came since the client last refused the option
  Port port_;
  bool suspended_ = false;
  uint8_t purges_ = 0;
  uint8_t modem_mask_ = 0xFF;
  uint8_t line_mask_ = 0;
  uint8_t last_modem_ = 0;
};

}  // namespace sirolo::net
