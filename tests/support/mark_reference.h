// A reference for the tty input-mark decoder: a whole stream decoded one byte at a time, with no
// limit on the output, and where in the input each mark ended.
//
// The marks are the line discipline's (termios PARMRK): FF FF a data byte 0xFF, FF 00 00 a break,
// FF 00 x a byte x with a parity or framing error. FF followed by any other byte is no mark: both
// bytes are data. A mark left unfinished at the end yields nothing. Header only, no test
// framework, so that the fuzz target shares it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace siro::test {

struct MarkEvent {
  size_t at;      // index of the mark's last byte in the input
  uint32_t bits;  // MarkDecoder::kBreak (1) or MarkDecoder::kLineError (2)
};

struct DecodedMarks {
  std::vector<uint8_t> data;
  std::vector<MarkEvent> events;
};

inline DecodedMarks DecodeMarksWhole(const uint8_t* in, size_t n) {
  constexpr uint32_t kBreak = 0x1;
  constexpr uint32_t kLineError = 0x2;
  DecodedMarks out;
  int state = 0;  // 0 data, 1 after FF, 2 after FF 00
  for (size_t i = 0; i < n; ++i) {
    uint8_t c = in[i];
    if (state == 0) {
      if (c == 0xFF) {
        state = 1;
      } else {
        out.data.push_back(c);
      }
    } else if (state == 1) {
      if (c == 0x00) {
        state = 2;
        continue;
      }
      out.data.push_back(0xFF);
      if (c != 0xFF) out.data.push_back(c);
      state = 0;
    } else {
      if (c == 0x00) {
        out.events.push_back({i, kBreak});
      } else {
        out.data.push_back(c);
        out.events.push_back({i, kLineError});
      }
      state = 0;
    }
  }
  return out;
}

// The events of the reference whose marks end in input [from, to).
inline uint32_t EventsWithin(const DecodedMarks& whole, size_t from, size_t to) {
  uint32_t bits = 0;
  for (const MarkEvent& e : whole.events)
    if (e.at >= from && e.at < to) bits |= e.bits;
  return bits;
}

}  // namespace siro::test
