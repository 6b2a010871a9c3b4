// Undoes the kernel's marking of received bytes (termios PARMRK) and reports what the marks said.
//
// With PARMRK set and ISTRIP clear the line discipline writes a data byte 0xFF as FF FF, a break
// as FF 00 00 and a byte x that arrived with a parity or framing error as FF 00 x. A decoder keeps
// its state between calls, so a mark split across two reads is still seen whole, and the output
// never depends on where the input was cut or how much room each call had. It belongs to the one
// thread that reads the device.
#pragma once

#include <cstdint>
#include <cstring>

namespace sirolo::tty {

class MarkDecoder {
 public:
  // Bits of the events a call reports.
  static constexpr uint32_t kBreak = 0x1;      // FF 00 00
  static constexpr uint32_t kLineError = 0x2;  // FF 00 x, x not 0: parity or framing error

  // Decodes from the n bytes at in into out, writing at most room data bytes, and returns how
  // many it wrote; *used gets how many input bytes it consumed (the rest are the caller's to hand
  // in again, first, once there is room). Runs of unmarked bytes are copied whole. A byte
  // received with an error is kept as data; a break yields none. *events gets the bits of the
  // marks whose last byte this call consumed (it is only ever ORed into).
  // With room > 0 and n > 0 a call always consumes or writes something.
  // Decoding in place, out lies Owed() bytes or more before in (out == in while no mark is
  // pending): then no byte is written over input the call has not consumed yet, and room of n +
  // Owed() always takes the whole input. DecodeInPlace does just that.
  uint32_t Decode(const uint8_t* in, uint32_t n, uint8_t* out, uint32_t room, uint32_t* used,
                  uint32_t* events) {
    uint32_t i = 0;
    uint32_t count = 0;
    while (i < n) {
      switch (state_) {
        case State::kData: {
          uint32_t span = n - i;
          if (span > room - count) span = room - count;
          if (span == 0) break;
          const void* mark = std::memchr(in + i, 0xFF, span);
          uint32_t plain =
              mark == nullptr ? span
                              : static_cast<uint32_t>(static_cast<const uint8_t*>(mark) - (in + i));
          std::memmove(out + count, in + i, plain);
          count += plain;
          i += plain;
          if (mark != nullptr) {
            state_ = State::kMark;
            ++i;
          }
          continue;
        }
        case State::kMark:
          if (in[i] == 0x00) {
            state_ = State::kMarkZero;
            ++i;
            continue;
          }
          if (count == room) break;
          // FF FF is a data byte 0xFF. FF followed by anything else is no mark (bytes the kernel
          // took in while marking was off read like that): the FF is data, and the byte after it
          // is read afresh, so that no call ever owes two bytes to one byte of room. The byte is
          // looked at before the FF is written: in place, the FF may land just before it.
          {
            const bool doubled = in[i] == 0xFF;
            out[count++] = 0xFF;
            if (doubled) ++i;
          }
          state_ = State::kData;
          continue;
        case State::kMarkZero:
          if (in[i] == 0x00) {
            *events |= kBreak;
          } else {
            if (count == room) break;
            *events |= kLineError;
            out[count++] = in[i];
          }
          ++i;
          state_ = State::kData;
          continue;
      }
      break;  // no room for what comes next
    }
    *used = i;
    return count;
  }

  // Decodes in place the n bytes a read put Owed() bytes after data, where the data decoded so
  // far ends, and returns how many data bytes now follow data. Every byte is consumed.
  uint32_t DecodeInPlace(uint8_t* data, uint32_t n, uint32_t* events) {
    uint32_t used = 0;
    const uint32_t owed = Owed();
    return Decode(data + owed, n, data, n + owed, &used, events);
  }

  // Whether an FF was read whose mark is not finished yet.
  bool Pending() const { return state_ != State::kData; }

  // The data bytes the input read so far may still owe beyond its own length: 1 after an FF
  // that may yet turn out to be a data byte followed by another (FF x gives both), else 0. The
  // output of a call is at most its input plus what was owed before it.
  uint32_t Owed() const { return state_ == State::kMark ? 1 : 0; }

  // Forgets a mark that was begun but not finished (after the input was discarded).
  void Reset() { state_ = State::kData; }

 private:
  enum class State { kData, kMark, kMarkZero };
  State state_ = State::kData;
};

}  // namespace sirolo::tty
