// Block framing, the CRC and cancelling: what both sides of a transfer share.
#include "examples/xmodem/wire.h"

#include <algorithm>
#include <cstring>

#include "examples/xmodem/xmodem.h"
#include "siro.h"

namespace xmodem {
namespace wire {

std::vector<uint8_t> Frame(uint8_t number, const uint8_t* data, int32_t n, int32_t block, bool crc,
                           uint8_t pad) {
  std::vector<uint8_t> frame(static_cast<size_t>(1 + BodySize(block, crc)), 0);
  frame[0] = block == kLongBlock ? kStx : kSoh;
  frame[1] = number;
  frame[2] = static_cast<uint8_t>(~number);
  uint8_t* payload = frame.data() + 3;
  if (n > 0) std::memcpy(payload, data, static_cast<size_t>(n));
  std::fill(payload + n, payload + block, pad);
  if (crc) {
    // The two bytes after the data are still zero: siro's CRC-16 over data and them is the
    // CRC-16/XMODEM of the data.
    uint16_t sum = SiroCrc16(block + 2, payload);
    payload[block] = static_cast<uint8_t>(sum >> 8);
    payload[block + 1] = static_cast<uint8_t>(sum);
  } else {
    uint8_t sum = 0;
    for (int32_t i = 0; i < block; ++i) sum = static_cast<uint8_t>(sum + payload[i]);
    payload[block] = sum;
  }
  return frame;
}

bool BodyIntact(const uint8_t* body, int32_t block) {
  if (static_cast<uint8_t>(body[0] ^ body[1]) != 0xFF) return false;
  // A message followed by its CRC-16/XMODEM, high byte first, leaves no remainder.
  return SiroCrc16(block + 2, body + 2) == 0;
}

namespace {

// The run of CAN, queued and drained whatever is queued before it: true when that cut short
// what was still going out.
bool SendCancel(Link& link) {
  static constexpr uint8_t kCancel[] = {kCan, kCan, kCan, kCan, kCan};
  const bool cut = !link.AllSent();
  link.DropOutput();
  link.Put(kCancel, sizeof kCancel);
  link.Drain(1000);
  return cut;
}

}  // namespace

void Cancel(Link& link) {
  Link::CancelScope scope(link);
  SendCancel(link);
  link.Purge(100);
}

}  // namespace wire

void CancelTransfer(Link& link, bool sending) {
  if (!sending) return wire::Cancel(link);
  Link::CancelScope scope(link);
  if (!wire::SendCancel(link)) {
    // Every block went out whole: the receiver reads the CANs where the next one would begin.
    link.Purge(100);
    return;
  }
  scope.EndWaitsOnASecondInterrupt();
  static constexpr char kAnswers[][2] = {{static_cast<char>(wire::kAck), 0},
                                         {static_cast<char>(wire::kNak), 0},
                                         {static_cast<char>(wire::kCrcRequest), 0},
                                         {static_cast<char>(wire::kCan), 0}};
  // A receiver waits a second or so for the rest of a block, then refuses it.
  constexpr int32_t kAnswerMs = 3000;
  int32_t r = link.AwaitAny({kAnswers[0], kAnswers[1], kAnswers[2], kAnswers[3]}, kAnswerMs);
  if (r >= 0 && r != 3) wire::SendCancel(link);
  link.Purge(100);
}

uint16_t Crc16Xmodem(const uint8_t* data, size_t n) {
  // siro's CRC-16 is the remainder of the message itself; CRC-16/XMODEM is that of the message
  // times x^16, which two zero bytes after it make.
  static constexpr uint8_t kZeros[2] = {0, 0};
  std::vector<uint8_t> message(data, data + n);
  message.insert(message.end(), kZeros, kZeros + 2);
  return SiroCrc16(static_cast<int32_t>(message.size()), message.data());
}

}  // namespace xmodem
