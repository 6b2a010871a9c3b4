// Undoes the kernel's marking of received bytes (termios PARMRK) and reports what the marks said.
//
// With PARMRK set and ISTRIP clear the line discipline writes a data byte 0xFF as FF FF, a break
// as FF 00 00 and a byte x that arrived with a parity or framing error as FF 00 x. A decoder keeps
// its state between calls, so a mark split across two reads is still seen whole. It belongs to
// the one thread that reads the device.
#pragma once

#include <cstdint>

namespace sirolo::tty {

class MarkDecoder {
 public:
  // Bits of the events a call reports.
  static constexpr uint32_t kBreak = 0x1;      // FF 00 00
  static constexpr uint32_t kLineError = 0x2;  // FF 00 x, x not 0: parity or framing error

  // Decodes n bytes from in into out and returns how many data bytes it wrote: at most n, or
  // n + 1 when an FF left over from the previous call turns out to start no mark, so out needs
  // room for n + 1. A byte received with an error is kept as data; a break yields none. *events
  // gets the bits of the marks completed in this call (it is only ever ORed into).
  uint32_t Decode(const uint8_t* in, uint32_t n, uint8_t* out, uint32_t* events) {
    uint32_t count = 0;
    for (uint32_t i = 0; i < n; ++i) {
      uint8_t c = in[i];
      switch (state_) {
        case State::kData:
          if (c == 0xFF) {
            state_ = State::kMark;
          } else {
            out[count++] = c;
          }
          break;
        case State::kMark:
          if (c == 0x00) {
            state_ = State::kMarkZero;
          } else {
            // FF FF is a data byte 0xFF. FF followed by anything else is no mark (bytes the
            // kernel took in before marking was switched on read like that): both are data.
            out[count++] = 0xFF;
            if (c != 0xFF) out[count++] = c;
            state_ = State::kData;
          }
          break;
        case State::kMarkZero:
          if (c == 0x00) {
            *events |= kBreak;
          } else {
            *events |= kLineError;
            out[count++] = c;
          }
          state_ = State::kData;
          break;
      }
    }
    return count;
  }

  // Whether an FF was read whose mark is not finished yet.
  bool Pending() const { return state_ != State::kData; }

  // Forgets a mark that was begun but not finished (after the input was discarded).
  void Reset() { state_ = State::kData; }

 private:
  enum class State { kData, kMark, kMarkZero };
  State state_ = State::kData;
};

}  // namespace sirolo::tty
