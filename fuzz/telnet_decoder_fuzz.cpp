// The Telnet decoder and the COM-PORT sessions on bytes from the network.
//
// The oracle, beyond "no crash, no leak, no undefined behaviour":
// - the decoder reports the events of the reference (tests/support/telnet_reference.h), which
//   reads the whole stream at once: no byte of a subnegotiation, however long and whatever it
//   holds, is data;
// - the decoder reports the same events whether the input comes whole or in pieces (the pieces'
//   lengths taken from the input's first bytes);
// - no call makes more data than it was given plus one byte;
// - any bytes, escaped and decoded again, are the same bytes;
// - the client and server sessions give the same data, answers and state whole or in pieces, and
//   their data is the reference's.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "driver/net/rfc2217.cpp"
#include "driver/net/telnet.cpp"
#include "tests/support/telnet_reference.h"

namespace {

using namespace sirolo::net;

class Recorder : public TelnetSink {
 public:
  explicit Recorder(size_t limit) : limit_(limit) {}
  void Data(const uint8_t* data, size_t n) override {
    call_data_ += n;
    if (call_data_ > limit_) std::abort();  // more data than the call was given, plus one
    if (log_.empty() || log_.back()[0] != 'd') log_.push_back("d");
    log_.back().append(reinterpret_cast<const char*>(data), n);
  }
  void Negotiation(uint8_t verb, uint8_t option) override {
    log_.push_back(std::string("n") + static_cast<char>(verb) + static_cast<char>(option));
  }
  void Subnegotiation(uint8_t option, const uint8_t* payload, size_t n) override {
    if (n > kMaxSubnegotiation) std::abort();
    log_.push_back(std::string("s") + static_cast<char>(option) +
                   std::string(reinterpret_cast<const char*>(payload), n));
  }
  void Command(uint8_t command) override {
    log_.push_back(std::string("c") + static_cast<char>(command));
  }
  void NewCall(size_t limit) {
    call_data_ = 0;
    limit_ = limit;
  }
  std::vector<std::string> log_;

 private:
  size_t limit_;
  size_t call_data_ = 0;
};

// Piece lengths from the seed: 1 to 16 bytes each, over and over.
std::vector<size_t> Pieces(uint8_t seed, size_t total) {
  std::vector<size_t> out;
  uint32_t x = seed | 1u;
  for (size_t at = 0; at < total;) {
    x = x * 1103515245u + 12345u;
    size_t n = 1 + (x >> 16) % 16;
    if (n > total - at) n = total - at;
    out.push_back(n);
    at += n;
  }
  return out;
}

template <typename Session>
std::string RunSession(Session& session, const uint8_t* data, const std::vector<size_t>& pieces,
                       std::string* answers) {
  std::string got;
  size_t at = 0;
  std::vector<uint8_t> out;
  for (size_t n : pieces) {
    out.assign(n + 1, 0);
    size_t count = session.Receive(data + at, n, out.data(), answers);
    if (count > n + 1) std::abort();
    got.append(reinterpret_cast<const char*>(out.data()), count);
    at += n;
  }
  return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t seed = data[0];
  const uint8_t* in = data + 1;
  const size_t n = size - 1;

  // Whole and in pieces alike.
  Recorder whole(n + 1);
  TelnetDecoder a;
  a.Decode(in, n, whole);
  Recorder split(0);
  TelnetDecoder b;
  size_t at = 0;
  for (size_t piece : Pieces(seed, n)) {
    split.NewCall(piece + 1);
    b.Decode(in + at, piece, split);
    at += piece;
  }
  if (whole.log_ != split.log_ || a.Pending() != b.Pending()) std::abort();
  const siro::test::TelnetEvents reference =
      siro::test::DecodeTelnetWhole(in, n, kMaxSubnegotiation);
  if (whole.log_ != reference) std::abort();
  const std::string reference_data = siro::test::TelnetDataOf(reference);

  // Escaping round-trips any bytes.
  std::string wire;
  AppendEscaped(&wire, in, n);
  Recorder back(wire.size() + 1);
  TelnetDecoder c;
  c.Decode(reinterpret_cast<const uint8_t*>(wire.data()), wire.size(), back);
  if (c.Pending()) std::abort();
  if (n == 0 ? !back.log_.empty()
             : back.log_.size() != 1 || back.log_[0] != "d" + std::string(in, in + n))
    std::abort();

  // The sessions: same data, answers and state, whole or in pieces.
  const std::vector<size_t> one = {n};
  const std::vector<size_t> pieces = Pieces(static_cast<uint8_t>(seed ^ 0x5A), n);
  {
    ClientSession x, y;
    std::string hx, hy;
    x.Start(&hx);
    y.Start(&hy);
    std::string ax, ay;
    std::string dx = RunSession(x, in, one, &ax);
    std::string dy = RunSession(y, in, pieces, &ay);
    if (dx != dy || dx != reference_data || ax != ay || x.modem_state() != y.modem_state() ||
        x.modem_known() != y.modem_known() || x.TakeLineEvents() != y.TakeLineEvents() ||
        x.suspended() != y.suspended() || x.ComPortAgreed() != y.ComPortAgreed() ||
        x.signature() != y.signature())
      std::abort();
    std::string more;
    x.SendBaud(9600, &more);  // never fails, whatever state the input left
  }
  {
    ServerSession x("fuzz"), y("fuzz");
    std::string hx, hy;
    x.Start(&hx);
    y.Start(&hy);
    std::string ax, ay;
    std::string dx = RunSession(x, in, one, &ax);
    std::string dy = RunSession(y, in, pieces, &ay);
    if (dx != dy || dx != reference_data || ax != ay || x.port().bit_rate != y.port().bit_rate ||
        x.port().dtr != y.port().dtr || x.suspended() != y.suspended())
      std::abort();
    std::string note;
    x.NotifyModemState(0xB0, &note);
  }
  return 0;
}
