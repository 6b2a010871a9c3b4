// The bytes on the wire that the XMODEM family shares, and the block framing both sides use.
// Internal to the protocol library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "examples/xmodem/xmodem.h"

namespace xmodem::wire {

constexpr uint8_t kSoh = 0x01;  // a 128-byte block follows
constexpr uint8_t kStx = 0x02;  // a 1024-byte block follows
constexpr uint8_t kEot = 0x04;
constexpr uint8_t kAck = 0x06;
constexpr uint8_t kNak = 0x15;
constexpr uint8_t kCan = 0x18;
constexpr uint8_t kCrcRequest = 'C';
constexpr uint8_t kPad = 0x1A;  // fills the last block of an XMODEM file

constexpr int32_t kShortBlock = 128;
constexpr int32_t kLongBlock = 1024;

// A block after its header byte: number, complement, data, then the CRC-16 high byte first or
// the 8-bit checksum.
constexpr int32_t BodySize(int32_t block, bool crc) {
  return 2 + block + (crc ? 2 : 1);
}

// The whole frame of block number over data[0..n), padded with pad to block bytes.
std::vector<uint8_t> Frame(uint8_t number, const uint8_t* data, int32_t n, int32_t block, bool crc,
                           uint8_t pad);

// True when a body (BodySize(block, true) bytes) carries a consistent number and a good CRC.
bool BodyIntact(const uint8_t* body, int32_t block);

// Tells the far end to stop: a run of CAN, then drops what it may still be sending.
void Cancel(Link& link);

}  // namespace xmodem::wire
