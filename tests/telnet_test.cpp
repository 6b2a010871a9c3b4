// The Telnet decoder, encoders and negotiator, and the COM-PORT sessions on them: pure code, fed
// whole and split at every point, malformed input included.
#include <gtest/gtest.h>

#include <string>
#include <vector>

// The pieces are internal to the driver: compiled into this test.
#include "driver/net/rfc2217.cpp"
#include "driver/net/telnet.cpp"
#include "tests/support/hostile_telnet.h"
#include "tests/support/telnet_reference.h"

namespace {

using namespace sirolo::net;
using namespace sirolo::net::telnet;
using namespace sirolo::net::comport;
using Bytes = std::vector<uint8_t>;

// What a decoder reported, as text: data runs merged into one "d:" entry, so that how the input
// was split cannot show.
class Recorder : public TelnetSink {
 public:
  void Data(const uint8_t* data, size_t n) override {
    // rfind from position 0 can match only at the start, so this asks whether the last entry is a
    // data run. A run of no bytes would still open an entry, so a decoder that reports empty data
    // fails the comparisons.
    if (log_.empty() || log_.back().rfind("d:", 0) != 0) log_.push_back("d:");
    log_.back().append(reinterpret_cast<const char*>(data), n);
  }
  void Negotiation(uint8_t verb, uint8_t option) override {
    log_.push_back("n:" + std::to_string(verb) + "," + std::to_string(option));
  }
  void Subnegotiation(uint8_t option, const uint8_t* payload, size_t n) override {
    // Built with its length, so zero bytes in the payload stay in the entry.
    log_.push_back("s:" + std::to_string(option) + ":" +
                   std::string(reinterpret_cast<const char*>(payload), n));
  }
  void Command(uint8_t command) override { log_.push_back("c:" + std::to_string(command)); }
  const std::vector<std::string>& log() const { return log_; }

 private:
  std::vector<std::string> log_;
};

std::vector<std::string> DecodeWhole(const Bytes& in) {
  TelnetDecoder decoder;
  Recorder r;
  decoder.Decode(in.data(), in.size(), r);
  return r.log();
}

// One decoder takes all the pieces, so its state has to carry over each cut. The cuts must rise
// and stay within the input, because cut - at is unsigned; equal cuts, or a cut at 0, give an
// empty piece. The input's end is added here, so callers leave it out.
std::vector<std::string> DecodeSplit(const Bytes& in, std::vector<size_t> cuts) {
  TelnetDecoder decoder;
  Recorder r;
  size_t at = 0;
  cuts.push_back(in.size());
  for (size_t cut : cuts) {
    decoder.Decode(in.data() + at, cut - at, r);
    at = cut;
  }
  return r.log();
}

Bytes B(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

std::string D(const std::string& s) {
  return "d:" + s;
}

struct DecodeCase {
  // Becomes the test's name in the suite, so it must be unique and made of letters and digits.
  const char* name;
  Bytes in;
  std::vector<std::string> events;
};
void PrintTo(const DecodeCase& c, std::ostream* os) {
  *os << c.name;
}

std::string Sb(uint8_t option, const std::string& payload) {
  return "s:" + std::to_string(option) + ":" + payload;
}

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, WholeAndSplitAnywhereAlike) {
  const DecodeCase& c = GetParam();
  EXPECT_EQ(c.events, DecodeWhole(c.in));
  // Both ends are included, so an empty first piece and an empty last piece are tried too.
  for (size_t cut = 0; cut <= c.in.size(); ++cut)
    EXPECT_EQ(c.events, DecodeSplit(c.in, {cut})) << "split at " << cut;
  std::vector<size_t> every;
  for (size_t i = 1; i < c.in.size(); ++i) every.push_back(i);
  EXPECT_EQ(c.events, DecodeSplit(c.in, every)) << "one byte at a time";
}

// Kept apart from the literals because a hex escape takes every hex digit after it: "\xFFb" would
// be one escape, not 0xFF and then a letter.
const std::string kFF(1, '\xFF');

INSTANTIATE_TEST_SUITE_P(
    Telnet, DecodeTest,
    ::testing::Values(
        DecodeCase{"PlainData", {'a', 'b', 'c'}, {D("abc")}},
        DecodeCase{"DoubledIacIsOneDataByte", {'a', 255, 255, 'b'}, {D("a" + kFF + "b")}},
        DecodeCase{"Negotiation", {'x', 255, kDo, kComPort, 'y'}, {D("x"), "n:253,44", D("y")}},
        DecodeCase{"Subnegotiation",
                   {255, kSb, kComPort, 107, 0x30, 255, kSe, 'z'},
                   {Sb(44, "k0"), D("z")}},
        DecodeCase{"DoubledIacInsideSubnegotiation",
                   {255, kSb, kComPort, 101, 0, 0, 255, 255, 255, kSe},
                   {Sb(44, std::string("e\0\0", 3) + kFF)}},
        DecodeCase{"OptionByte255", {255, kSb, 255, 255, 'q', 255, kSe}, {Sb(255, "q")}},
        DecodeCase{"SubnegotiationWithoutOption", {'a', 255, kSb, 255, kSe, 'b'}, {D("ab")}},
        DecodeCase{"OtherCommands",
                   {255, kNop, 'a', 255, kBreak, 255, kGoAhead, 255, kSe},
                   {"c:241", D("a"), "c:243", "c:249", "c:240"}},
        // A sender that forgot to double its IAC meant both bytes as data.
        DecodeCase{"IacBeforeNoCommandIsData", {'a', 255, 'b', 'c'}, {D("a" + kFF + "bc")}},
        // Only IAC SE ends a subnegotiation: a command or a stray IAC inside one spoils it, and
        // it is dropped, the command with it; nothing of it is data.
        DecodeCase{"CommandInsideSubnegotiationSpoilsIt",
                   {255, kSb, kComPort, 1, 2, 255, kWill, kBinary, 'd', 255, kSe, 'e'},
                   {D("e")}},
        DecodeCase{"IacBelowSeInsideSubnegotiationSpoilsIt",
                   {255, kSb, kComPort, 255, 1, 'x', 255, kSe, 'y'},
                   {D("y")}},
        DecodeCase{"StrayIacAfterSb", {255, kSb, 255, 'o', 'p', 255, kSe, 'q'}, {D("q")}},
        DecodeCase{"UnfinishedSubnegotiationHoldsWhatFollows",
                   {'a', 255, kSb, kComPort, 1, 255, kNop, 'b', 'c'},
                   {D("a")}},
        DecodeCase{"NegotiationOfUnknownOption",
                   {255, kWill, 200, 255, kDont, 255},
                   {"n:251,200", "n:254,255"}}),
    [](const ::testing::TestParamInfo<DecodeCase>& row) { return std::string(row.param.name); });

// A subnegotiation longer than the decoder keeps is still one: reported with its first bytes, the
// rest consumed up to its IAC SE.
TEST(DecodeLimits, OversizedSubnegotiationIsConsumedToItsEnd) {
  Bytes in = {'<', 255, kSb, kComPort};
  for (size_t i = 0; i < kMaxSubnegotiation; ++i) in.push_back('s');
  in.insert(in.end(), {'t', 'a', 'i', 'l', 255, 255, 255, kSe, '>'});
  std::vector<std::string> expected = {D("<"), Sb(44, std::string(kMaxSubnegotiation, 's')),
                                       D(">")};
  EXPECT_EQ(expected, DecodeWhole(in));
  for (size_t cut = 0; cut <= in.size(); ++cut)
    EXPECT_EQ(expected, DecodeSplit(in, {cut})) << "split at " << cut;
}

TEST(DecodeLimits, SubnegotiationOfExactlyTheLimitIsTaken) {
  Bytes in = {255, kSb, kComPort};
  // The limit counts the payload alone, not the option byte before it.
  std::string payload(kMaxSubnegotiation, 'p');
  in.insert(in.end(), payload.begin(), payload.end());
  in.insert(in.end(), {255, kSe});
  EXPECT_EQ(std::vector<std::string>{Sb(44, payload)}, DecodeWhole(in));
}

TEST(DecodeLimits, TruncatedSequenceWaitsAndLosesNothingBefore) {
  TelnetDecoder decoder;
  Recorder r;
  const Bytes in = {'o', 'k', 255, kSb, kComPort, 7};
  decoder.Decode(in.data(), in.size(), r);
  // The open subnegotiation reports nothing yet; only the data before it has come out.
  EXPECT_TRUE(decoder.Pending());
  EXPECT_EQ(std::vector<std::string>{D("ok")}, r.log());
}

// ---- Hostile streams against the reference --------------------------------------------------

// The reference's events in the recorder's words.
std::vector<std::string> Readable(const siro::test::TelnetEvents& events) {
  std::vector<std::string> out;
  for (const std::string& e : events) {
    const auto byte = [&](size_t i) { return std::to_string(static_cast<uint8_t>(e[i])); };
    switch (e[0]) {
      case 'd':
        out.push_back(D(e.substr(1)));
        break;
      case 'n':
        out.push_back("n:" + byte(1) + "," + byte(2));
        break;
      case 's':
        out.push_back("s:" + byte(1) + ":" + e.substr(2));
        break;
      default:
        out.push_back("c:" + byte(1));
        break;
    }
  }
  return out;
}

std::string DataOf(const std::vector<std::string>& log) {
  std::string data;
  for (const std::string& e : log) {
    if (e.rfind("d:", 0) == 0) data += e.substr(2);
  }
  return data;
}

// The first event where got differs from want, shortened, or "" when they are the same: a
// megabyte of a wrong event is no help to read.
std::string FirstDifference(const std::vector<std::string>& want,
                            const std::vector<std::string>& got) {
  auto shown = [](const std::vector<std::string>& log, size_t i) {
    if (i >= log.size()) return std::string("(none)");
    return log[i].size() > 40
               ? log[i].substr(0, 40) + "... (" + std::to_string(log[i].size()) + " bytes)"
               : log[i];
  };
  for (size_t i = 0; i < std::max(want.size(), got.size()); ++i) {
    if (i >= want.size() || i >= got.size() || want[i] != got[i])
      return "event " + std::to_string(i) + ": want " + shown(want, i) + ", got " + shown(got, i);
  }
  return "";
}

class HostileStreamTest : public ::testing::TestWithParam<siro::test::HostileTelnet> {};

TEST_P(HostileStreamTest, DecodesAsTheReferenceWholeAndInPieces) {
  const siro::test::HostileTelnet& h = GetParam();
  const Bytes in = B(h.stream);
  const std::vector<std::string> reference =
      Readable(siro::test::DecodeTelnetWhole(in.data(), in.size(), kMaxSubnegotiation));
  ASSERT_EQ(h.data, DataOf(reference)) << "the table and the reference agree";
  EXPECT_EQ("", FirstDifference(reference, DecodeWhole(in)));
  // Cut anywhere in a short stream; near either end and in the middle of a long one.
  for (size_t cut = 0; cut <= in.size(); ++cut) {
    if (in.size() > 4096 && cut > 300 && cut + 300 < in.size() && cut != in.size() / 2) continue;
    std::string difference = FirstDifference(reference, DecodeSplit(in, {cut}));
    if (!difference.empty()) {
      ADD_FAILURE() << "split at " << cut << ": " << difference;
      break;
    }
  }
  TelnetDecoder decoder;
  Recorder bytewise;
  for (uint8_t byte : in) decoder.Decode(&byte, 1, bytewise);
  EXPECT_EQ("", FirstDifference(reference, bytewise.log())) << "one byte at a time";
  EXPECT_FALSE(decoder.Pending());

  // Both sessions give the application (or the modem) the same data.
  ClientSession client;
  ServerSession server("siro-modemd");
  std::string ignored;
  client.Start(&ignored);
  server.Start(&ignored);
  Bytes data(in.size() + 1);
  size_t n = client.Receive(in.data(), in.size(), data.data(), &ignored);
  EXPECT_TRUE(h.data == std::string(data.begin(), data.begin() + static_cast<long>(n)))
      << "the client's data";
  n = server.Receive(in.data(), in.size(), data.data(), &ignored);
  EXPECT_TRUE(h.data == std::string(data.begin(), data.begin() + static_cast<long>(n)))
      << "the server's data";
}

INSTANTIATE_TEST_SUITE_P(Telnet, HostileStreamTest,
                         ::testing::ValuesIn(siro::test::HostileTelnetStreams()),
                         [](const ::testing::TestParamInfo<siro::test::HostileTelnet>& row) {
                           return std::string(row.param.name);
                         });

// Bytes of every value, 0xFF often, survive escaping and decoding in any pieces.
TEST(Escaping, RoundTripsEveryByte) {
  Bytes data;
  // Every seventh byte is 0xFF. The others step by 37, which is odd, so cut to a byte they run
  // through all 256 values, 0xFF among them; that is why the doubled bytes are counted from the
  // data below.
  for (int i = 0; i < 2048; ++i) data.push_back(static_cast<uint8_t>(i % 7 == 0 ? 255 : i * 37));
  std::string wire;
  AppendEscaped(&wire, data.data(), data.size());
  size_t ffs = std::count(data.begin(), data.end(), 255);
  EXPECT_EQ(data.size() + ffs, wire.size());
  Bytes encoded(wire.begin(), wire.end());
  std::vector<std::string> expected = {D(std::string(data.begin(), data.end()))};
  EXPECT_EQ(expected, DecodeWhole(encoded));
  // The first bytes put the cuts on the pairs: data[0] is 0xFF and fills wire bytes 0 and 1, so
  // the cut at 1 splits it. data[7] fills wire bytes 8 and 9, so the cuts at 8 and 9 fall before
  // that pair and inside it.
  EXPECT_EQ(expected, DecodeSplit(encoded, {1, 7, 8, 9, 1000, 2047}));
}

TEST(Escaping, SubnegotiationPayloadAndOptionAreDoubled) {
  std::string wire;
  const uint8_t payload[] = {1, 255, 2};
  AppendSubnegotiation(&wire, 255, payload, 3);
  // In order: IAC SB, the option doubled, then 1, 255 doubled and 2, then IAC SE. Only the framing
  // IACs stay single.
  EXPECT_EQ(std::string("\xFF\xFA\xFF\xFF\x01\xFF\xFF\x02\xFF\xF0"), wire);
}

// ---- Negotiation ---------------------------------------------------------------------------

// A literal's bytes, zeros included.
template <size_t N>
Bytes L(const char (&s)[N]) {
  // N counts the literal's closing zero, which is left off. Going through a plain std::string
  // would stop at the first zero, and zero is the option byte of BINARY.
  return Bytes(s, s + N - 1);
}

// Runs a client against a server, handing each side's output to the other until both are quiet;
// the number of exchanges it took.
int Converse(ClientSession& client, ServerSession& server, std::string* client_data = nullptr) {
  std::string to_server, to_client;
  client.Start(&to_server);
  server.Start(&to_client);
  int rounds = 0;
  // Replies are swapped only after both sides have received, so what is written in one round is
  // delivered in the next. The bound of 50 ends a conversation that never falls quiet, and the
  // caller then sees the high count.
  while ((!to_server.empty() || !to_client.empty()) && rounds < 50) {
    ++rounds;
    std::string a, b;
    // One byte more than the input: an IAC held back from an earlier call can turn out to be data
    // and come out with this call's bytes, as when IacBeforeNoCommandIsData is cut right after its
    // 255.
    Bytes in = B(to_server), data(in.size() + 1);
    server.Receive(in.data(), in.size(), data.data(), &b);
    Bytes back = B(to_client);
    Bytes data2(back.size() + 1);
    size_t n = client.Receive(back.data(), back.size(), data2.data(), &a);
    if (client_data != nullptr) client_data->append(data2.begin(), data2.begin() + n);
    to_server = a;
    to_client = b;
  }
  return rounds;
}

TEST(Negotiation, ClientAndServerAgreeAndFallQuiet) {
  ClientSession client;
  ServerSession server("test server");
  int rounds = Converse(client, server);
  EXPECT_LT(rounds, 5);
  EXPECT_TRUE(client.Settled());
  EXPECT_TRUE(client.ComPortAgreed());
  EXPECT_TRUE(server.ComPortAgreed());
  EXPECT_TRUE(client.negotiator().Local(kBinary));
  EXPECT_TRUE(client.negotiator().Remote(kBinary));
  EXPECT_TRUE(client.negotiator().Remote(kSuppressGoAhead));
  // The server told the lines as soon as the option was agreed.
  EXPECT_TRUE(client.modem_known());
}

// What ser2net 4 sends when a client connects, answered without repeating what it already
// agreed: ECHO is refused, the rest is taken as the answers to our own offers.
TEST(Negotiation, PortServerGreetingIsAnsweredOnce) {
  ClientSession client;
  std::string out;
  client.Start(&out);
  // The opening offers: WILL and DO for options 0 and 3, then WILL 44.
  EXPECT_EQ(L("\xFF\xFB\x00\xFF\xFD\x00\xFF\xFB\x03\xFF\xFD\x03\xFF\xFB\x2C"), B(out));
  // WILL and DO for 0 and 3 and DO 44 answer offers already made, so they need no reply, and
  // neither does the second DO 3. WILL 1 is refused; the DONT 1 after it asks for what already
  // holds.
  const Bytes greeting = {255, kWill, 3, 255, kDo,   3, 255, kWill, 1,  255, kDont, 1,
                          255, kDo,   0, 255, kWill, 0, 255, kDo,   44, 255, kDo,   3};
  Bytes data(greeting.size() + 1);
  std::string answer;
  EXPECT_EQ(0u, client.Receive(greeting.data(), greeting.size(), data.data(), &answer));
  EXPECT_EQ(L("\xFF\xFE\x01"), B(answer)) << "only DONT ECHO";
  EXPECT_TRUE(client.Settled());
  EXPECT_TRUE(client.ComPortAgreed());
}

TEST(Negotiation, CommandsWaitForTheServersAgreementAndGoWhenRefused) {
  ClientSession client;
  std::string out;
  client.Start(&out);
  out.clear();
  client.SendBaud(19200, &out);
  EXPECT_TRUE(out.empty()) << "held until the server's DO";
  const Bytes agree = {255, kDo, kComPort};
  Bytes data(4);
  client.Receive(agree.data(), agree.size(), data.data(), &out);
  // Agreement releases the held command: 19200 is 0x4B00, sent as four bytes, high byte first,
  // after command 1.
  EXPECT_EQ(L("\xFF\xFA\x2C\x01\x00\x00\x4B\x00\xFF\xF0"), B(out));

  ClientSession refused;
  std::string none;
  refused.Start(&none);
  none.clear();
  // One command is sent before the refusal and one after it. Neither may reach the wire: the held
  // one is dropped when DONT arrives, the later one at once.
  refused.SendByte(kSetDataSize, 7, &none);
  const Bytes dont = {255, kDont, kComPort};
  refused.Receive(dont.data(), dont.size(), data.data(), &none);
  refused.SendByte(kSetDataSize, 8, &none);
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(refused.ComPortRefused());
}

// Two sides that both insist never loop: each request is answered at most once.
TEST(Negotiation, RepeatedRequestsAreNotAnsweredAgain) {
  // Each mask has one bit per option number, here BINARY alone, one for what this side may do and
  // one for what the other side may do.
  Negotiator n(uint64_t{1} << kBinary, uint64_t{1} << kBinary);
  std::string out;
  n.Received(kDo, kBinary, &out);
  n.Received(kDo, kBinary, &out);
  n.Received(kWill, kBinary, &out);
  n.Received(kWill, kBinary, &out);
  n.Received(kWill, kEcho, &out);
  n.Received(kDo, 99, &out);
  // One WILL and one DO for the repeated BINARY requests, then DONT for ECHO and WONT for option
  // 99 (0x63), which has no bit in a 64-bit mask and must still be refused.
  EXPECT_EQ(L("\xFF\xFB\x00\xFF\xFD\x00\xFF\xFE\x01\xFF\xFC\x63"), B(out));
  out.clear();
  n.Received(kDont, kBinary, &out);
  n.Received(kDont, kBinary, &out);
  // The first DONT switches the option off and is confirmed with WONT; the second changes nothing
  // and gets no reply.
  EXPECT_EQ(L("\xFF\xFC\x00"), B(out));
  EXPECT_FALSE(n.Local(kBinary));
}

// ---- COM-PORT notifications and commands ---------------------------------------------------

Bytes ComPort(uint8_t command, Bytes value) {
  std::string wire;
  // Commands from 100 up are the server's direction in RFC 2217: its answer to client command n
  // carries n + 100, so 101 answers a baud rate set with 1.
  AppendComPort(&wire, command, value.data(), value.size());
  return B(wire);
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string out;
    client_.Start(&out);
    // The server's DO for COM-PORT comes first, since the client holds its commands until then.
    // BINARY is agreed in both directions, and the replies are discarded.
    Feed({255, kDo, kComPort, 255, kDo, kBinary, 255, kWill, kBinary});
  }
  // Returns only what the client wants to send back; the decoded data gathers in data_ over all
  // calls of a test.
  std::string Feed(const Bytes& in) {
    Bytes data(in.size() + 1);
    std::string out;
    size_t n = client_.Receive(in.data(), in.size(), data.data(), &out);
    data_.append(data.begin(), data.begin() + n);
    return out;
  }
  ClientSession client_;
  std::string data_;
};

TEST_F(ClientTest, ModemAndLineStateNotificationsAmidData) {
  Bytes in = {'a'};
  for (const Bytes& part :
       {ComPort(107, {kModemCd | kModemDsr | kModemCts | kModemDeltaCd}), Bytes{'b', 255, 255},
        ComPort(106, {kLineBreak | kLineParity | kLineDataReady}), Bytes{'c'}})
    in.insert(in.end(), part.begin(), part.end());
  Feed(in);
  // The literal is in two parts because 'c' is a hex digit and would be read into the \xFF escape.
  EXPECT_EQ(
      "ab\xFF"
      "c",
      data_);
  EXPECT_TRUE(client_.modem_known());
  EXPECT_EQ(kModemCd | kModemDsr | kModemCts | kModemDeltaCd, client_.modem_state());
  // Data-ready was sent as well but is no error or break, so it is left out of the events. Taking
  // them clears them, hence the 0 on the next call.
  EXPECT_EQ(kLineBreak | kLineParity, client_.TakeLineEvents());
  EXPECT_EQ(0, client_.TakeLineEvents());
  EXPECT_FALSE(client_.TakeRing());
}

TEST_F(ClientTest, RingIsSeenRisingOrByItsTrailingEdge) {
  Feed(ComPort(107, {kModemRi}));
  EXPECT_TRUE(client_.TakeRing());
  Feed(ComPort(107, {kModemRi}));
  EXPECT_FALSE(client_.TakeRing()) << "still up: no new ring";
  // Here the RI bit itself is down and only the trailing-edge bit is set. That alone counts as a
  // ring, even though the earlier rise was already taken.
  Feed(ComPort(107, {kModemRiTrailing}));
  EXPECT_TRUE(client_.TakeRing());
}

TEST_F(ClientTest, SuspendAndResume) {
  Feed(ComPort(108, {}));
  EXPECT_TRUE(client_.suspended());
  Feed(ComPort(109, {}));
  EXPECT_FALSE(client_.suspended());
}

TEST_F(ClientTest, MalformedAndUnknownSubnegotiationsAreIgnored) {
  Bytes in = {'1'};
  for (const Bytes& part :
       {ComPort(107, {}), ComPort(101, {1, 2}), ComPort(77, {1}), ComPort(6, {0x10}), Bytes{'2'}})
    in.insert(in.end(), part.begin(), part.end());
  std::string wire;
  AppendSubnegotiation(&wire, 24, reinterpret_cast<const uint8_t*>("\x01"), 1);  // terminal type
  in.insert(in.end(), wire.begin(), wire.end());
  in.push_back('3');
  Feed(in);
  EXPECT_EQ("123", data_);
  EXPECT_FALSE(client_.modem_known());
  EXPECT_EQ(0, client_.TakeLineEvents());
  EXPECT_EQ(5u, client_.ignored());
}

TEST_F(ClientTest, AnswersBaudAndSignature) {
  // High byte first: 0x0001C200 is 115200.
  Feed(ComPort(101, {0, 1, 0xC2, 0}));
  EXPECT_EQ(115200u, client_.answered_baud());
  Feed(ComPort(100, {'s', '2', 'n'}));
  EXPECT_EQ("s2n", client_.signature());
  // An empty signature command asks for the client's own name, which goes back under 100 (0x64).
  std::string answer = Feed(ComPort(0, {}));
  EXPECT_EQ(L("\xFF\xFA\x2C\x64siro\xFF\xF0"), B(answer));
}

// A value longer than one subnegotiation can carry (with its command byte) is cut to what fits,
// so that the peer still takes it as a subnegotiation and no part of it arrives as data.
TEST(ServerSessionTest, OverlongSignatureIsCutToOneSubnegotiation) {
  ClientSession client;
  // The length must exceed kMaxSubnegotiation for the cut to show at all.
  ServerSession server(std::string(300, 's'));
  Converse(client, server);
  std::string to_server, answers;
  client.Send(kSignature, nullptr, 0, &to_server);
  Bytes in = B(to_server), data(in.size() + 1);
  server.Receive(in.data(), in.size(), data.data(), &answers);
  Bytes back = B(answers), got(back.size() + 1);
  std::string none;
  // An oversized subnegotiation would give its tail back as data, so a count of 0 shows that the
  // server kept within the limit.
  EXPECT_EQ(0u, client.Receive(back.data(), back.size(), got.data(), &none)) << "no data";
  // One less than the limit, because the command byte takes the first place in the payload.
  EXPECT_EQ(std::string(kMaxSubnegotiation - 1, 's'), client.signature());
}

// What real clients send when they open a port, after the server's own offers: the server takes
// the option as agreed from any of them and answers the commands that follow.
struct ClientOpening {
  const char* name;
  Bytes negotiation;  // before the client's first command
  bool agreed;        // before the first command
};
void PrintTo(const ClientOpening& c, std::ostream* os) {
  *os << c.name;
}

// IAC verb option, for each pair.
Bytes Negotiations(std::initializer_list<std::pair<uint8_t, uint8_t>> pairs) {
  Bytes out;
  for (auto [verb, option] : pairs) out.insert(out.end(), {255, verb, option});
  return out;
}

class ServerAgreementTest : public ::testing::TestWithParam<ClientOpening> {};

TEST_P(ServerAgreementTest, CommandsAreAnsweredWhicheverWayTheClientAgreed) {
  const ClientOpening& c = GetParam();
  ServerSession server("siro-modemd");
  std::string offers;
  server.Start(&offers);
  Bytes data(c.negotiation.size() + 1);
  std::string answers;
  server.Receive(c.negotiation.data(), c.negotiation.size(), data.data(), &answers);
  EXPECT_EQ(c.agreed, server.ComPortAgreed());

  // The commands pySerial sends next: speed, data size, DTR off, a purge.
  Bytes commands;
  for (const Bytes& part : {ComPort(kSetBaudRate, {0, 0, 0x4B, 0}), ComPort(kSetDataSize, {7}),
                            ComPort(kSetControl, {kDtrOff}), ComPort(kPurgeData, {kPurgeReceive})})
    commands.insert(commands.end(), part.begin(), part.end());
  std::string replies;
  Bytes more(commands.size() + 1);
  server.Receive(commands.data(), commands.size(), more.data(), &replies);
  EXPECT_TRUE(server.ComPortAgreed());
  EXPECT_EQ(19200u, server.port().bit_rate);
  EXPECT_EQ(7, server.port().data_size);
  EXPECT_FALSE(server.port().dtr);
  EXPECT_EQ(kPurgeReceive, server.TakePurges());

  // A client that answers nothing but the option's own commands hears every reply, and the
  // lines once: the replies carry the values it asked for.
  ClientSession client;
  std::string ignored;
  client.Start(&ignored);
  const Bytes agree = {255, kDo, kComPort};
  Bytes scratch(8);
  client.Receive(agree.data(), agree.size(), scratch.data(), &ignored);
  Bytes back = B(answers + replies), got(back.size() + 1);
  EXPECT_EQ(0u, client.Receive(back.data(), back.size(), got.data(), &ignored));
  EXPECT_EQ(19200u, client.answered_baud());
  EXPECT_TRUE(client.modem_known()) << "the lines were told once the option was agreed";
  EXPECT_EQ(0u, client.ignored());
  server.NotifyModemState(kModemDsr | kModemCts, &ignored);
}

INSTANTIATE_TEST_SUITE_P(
    ServerSessionTest, ServerAgreementTest,
    ::testing::Values(
        // pySerial when our offers came first: it counts our DO as its own WILL agreed and sends
        // only DO ECHO, WILL and DO SUPPRESS-GO-AHEAD, DO COM-PORT and its answers for BINARY.
        ClientOpening{"PySerialAfterOurOffers",
                      Negotiations({{kDo, kEcho},
                                    {kWill, 3},
                                    {kDo, 3},
                                    {kDo, kComPort},
                                    {kWill, kBinary},
                                    {kDo, kBinary}}),
                      true},
        // pySerial when its offers went first: WILL COM-PORT among them.
        ClientOpening{"PySerialBeforeOurOffers",
                      Negotiations({{kDo, kEcho},
                                    {kWill, 3},
                                    {kDo, 3},
                                    {kDo, kComPort},
                                    {kWill, kComPort},
                                    {kWill, kBinary},
                                    {kDo, kBinary}}),
                      true},
        // The client's DO alone: it asks us to perform the option, and we do.
        ClientOpening{"OnlyTheClientsDo", Negotiations({{kDo, kComPort}}), true},
        // No negotiation at all: the first command is the agreement.
        ClientOpening{"CommandsWithoutNegotiation", {}, false},
        // A refusal is not agreement, but a command sent after it is.
        ClientOpening{"RefusedThenCommands", Negotiations({{kWont, kComPort}}), false}),
    [](const ::testing::TestParamInfo<ClientOpening>& row) { return std::string(row.param.name); });

TEST(ServerSessionTest, TheClientsDoIsAnsweredWillOnce) {
  ServerSession server("siro-modemd");
  std::string out;
  server.Start(&out);
  out.clear();
  const Bytes twice = {255, kDo, kComPort, 255, kDo, kComPort};
  Bytes data(8);
  server.Receive(twice.data(), twice.size(), data.data(), &out);
  // WILL, then the lines as they are (no line up yet: every delta).
  EXPECT_EQ(L("\xFF\xFB\x2C\xFF\xFA\x2C\x6B\x0B\xFF\xF0"), B(out));
}

TEST(ServerSessionTest, CommandsChangeThePortAndAreAnswered) {
  ClientSession client;
  ServerSession server("siro-modemd");
  Converse(client, server);
  std::string to_server;
  client.SendBaud(2400, &to_server);
  client.SendByte(kSetDataSize, 7, &to_server);
  client.SendByte(kSetParity, kParityEven, &to_server);
  client.SendByte(kSetStopSize, kStopTwo, &to_server);
  client.SendByte(kSetControl, kDtrOn, &to_server);
  client.SendByte(kSetControl, kRtsOn, &to_server);
  client.SendByte(kSetControl, kBreakOn, &to_server);
  client.SendByte(kSetControl, kFlowHardware, &to_server);
  client.SendByte(kPurgeData, kPurgeBoth, &to_server);
  client.Send(kFlowControlSuspend, nullptr, 0, &to_server);
  client.Send(kSignature, nullptr, 0, &to_server);
  // Modem data follows the commands in the same buffer, with its 0xFF doubled, so a single Receive
  // has to part the two and undo the doubling.
  AppendEscaped(&to_server, reinterpret_cast<const uint8_t*>("AT\xFF\r"), 4);
  Bytes in = B(to_server), data(in.size() + 1);
  std::string answers;
  size_t n = server.Receive(in.data(), in.size(), data.data(), &answers);
  EXPECT_EQ("AT\xFF\r", std::string(data.begin(), data.begin() + n));
  const ServerSession::Port& p = server.port();
  EXPECT_EQ(2400u, p.bit_rate);
  EXPECT_EQ(7, p.data_size);
  EXPECT_EQ(kParityEven, p.parity);
  EXPECT_EQ(kStopTwo, p.stop_size);
  EXPECT_TRUE(p.dtr && p.rts && p.brk);
  EXPECT_EQ(kFlowHardware, p.flow);
  EXPECT_EQ(kPurgeBoth, server.TakePurges());
  EXPECT_TRUE(server.suspended());
  Bytes back = B(answers), ignored(back.size() + 1);
  std::string none;
  EXPECT_EQ(0u, client.Receive(back.data(), back.size(), ignored.data(), &none));
  EXPECT_EQ(2400u, client.answered_baud());
  EXPECT_EQ("siro-modemd", client.signature());
  // Every answer the server wrote was one the client recognised.
  EXPECT_EQ(0u, client.ignored());

  // DTR dropping is told to the modem; the state goes back as a notification with its delta.
  std::string note;
  // The first call sets the state that the second is compared with: only carrier differs, so only
  // its delta bit is expected. Both notifications reach the client in one Receive, and modem_state
  // holds the later one.
  server.NotifyModemState(kModemCd | kModemDsr | kModemCts, &note);
  server.NotifyModemState(kModemDsr | kModemCts, &note);
  Bytes notes = B(note), out(notes.size() + 1);
  client.Receive(notes.data(), notes.size(), out.data(), &none);
  EXPECT_EQ(kModemDsr | kModemCts | kModemDeltaCd, client.modem_state());
}

}  // namespace
