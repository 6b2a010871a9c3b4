// The tty input-mark decoder on any bytes, against the whole-stream reference decoder.
//
// The input's first two bytes choose how the rest is cut into reads and how much room each call
// of the decoder has; the rest is the stream. The oracle, beyond "no crash, no undefined
// behaviour":
// - the data decoded piece by piece, with the room each call is given, is the reference's;
// - no call writes beyond its room (each output is a heap block of exactly that size) or makes
//   no progress while it has both input and room;
// - each call reports exactly the events of the marks whose last byte it consumed;
// - the stream decoded in place, read by read as the tty backend takes in what the kernel held
//   at open (each read where DecodeInPlace wants it, the same cuts), gives the reference's data
//   and events too, and never needs more than one byte beyond the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "driver/tty/input_marks.h"
#include "tests/support/mark_reference.h"

namespace {

// 1 to 16 over and over, from the seed.
class Lengths {
 public:
  explicit Lengths(uint8_t seed) : x_(seed | 1u) {}
  uint32_t Next(uint32_t most) {
    x_ = x_ * 1103515245u + 12345u;
    return 1 + (x_ >> 16) % most;
  }

 private:
  uint32_t x_;
};

void Check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  Lengths pieces(data[0]);
  Lengths rooms(data[1]);
  const uint8_t* stream = data + 2;
  const size_t n = size - 2;
  const siro::test::DecodedMarks whole = siro::test::DecodeMarksWhole(stream, n);

  sirolo::tty::MarkDecoder decoder;
  std::vector<uint8_t> got;
  size_t at = 0;
  size_t next_event = 0;  // the reference's events are in input order
  while (at < n) {
    size_t end = at + pieces.Next(16);
    if (end > n) end = n;
    while (at < end) {
      // Mostly a little room, now and then plenty.
      const uint32_t room = rooms.Next(64) > 56 ? 4096 : rooms.Next(8);
      std::unique_ptr<uint8_t[]> out(new uint8_t[room]);
      uint32_t used = 0;
      uint32_t events = 0;
      const uint32_t count = decoder.Decode(stream + at, static_cast<uint32_t>(end - at), out.get(),
                                            room, &used, &events);
      Check(count <= room);
      Check(used <= end - at);
      Check(count > 0 || used > 0);
      uint32_t expected = 0;
      for (; next_event < whole.events.size() && whole.events[next_event].at < at + used;
           ++next_event)
        expected |= whole.events[next_event].bits;
      Check(events == expected);
      got.insert(got.end(), out.get(), out.get() + count);
      at += used;
    }
  }
  Check(got == whole.data);

  // In place, read by read.
  std::vector<uint8_t> buffer(n + 1, 0xA5);
  sirolo::tty::MarkDecoder in_place;
  Lengths cuts(data[0]);
  uint32_t decoded = 0;
  next_event = 0;
  for (size_t from = 0; from < n;) {
    size_t end = from + cuts.Next(16);
    if (end > n) end = n;
    const uint32_t piece = static_cast<uint32_t>(end - from);
    const uint32_t gap = in_place.Owed();
    Check(decoded + gap + piece <= buffer.size());
    std::memcpy(buffer.data() + decoded + gap, stream + from, piece);
    uint32_t events = 0;
    decoded += in_place.DecodeInPlace(buffer.data() + decoded, piece, &events);
    uint32_t expected = 0;
    for (; next_event < whole.events.size() && whole.events[next_event].at < end; ++next_event)
      expected |= whole.events[next_event].bits;
    Check(events == expected);
    from = end;
  }
  buffer.resize(decoded);
  Check(buffer == whole.data);
  return 0;
}
