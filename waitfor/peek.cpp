// The peeking waits: send a command, then watch the receive buffer without taking anything until
// one of the patterns occurs anywhere among the waiting bytes, the timer ends the wait or the
// buffer is full. Table order decides, not position in the buffer. A search runs only when the
// receive count has changed, so an idle line costs a count and a timer check per pass; it scans
// the waiting bytes once with the patterns compiled into one automaton (waitfor/matcher.h). A
// handler run inside a timer check may close the port: the wait looks it up again on every pass and
// ends with -1 once it has gone, or been opened again.
#include <optional>

#include "lowdriver/lowdriver.h"
#include "port/port.h"
#include "timing/timing.h"
#include "util/memory.h"
#include "util/text.h"
#include "waitfor/matcher.h"
#include "waitfor/waitfor.h"

namespace siro {
namespace {

// The lowest index among the patterns found in the first n waiting bytes, compared pattern by
// pattern: for tables too large for an automaton.
int32_t SearchEach(int32_t port, int32_t n, unsigned char* copy, const PatternTable& table) {
  for (int32_t i = 0; table.patterns[i] != nullptr; ++i) {
    low::PeekBlock(port, n, copy);  // a failed copy is not noticed
    const int32_t length = table.Length(i);
    if (length > n) continue;
    for (int32_t offset = 0; offset <= n - length; ++offset) {
      if (CompareCounted(copy + offset, table.patterns[i], length) == 0) return i;
    }
  }
  return -1;
}

// capacity is the size the port's receive buffer had when the call began, and the peek copy holds
// that many bytes: the count of the same opening never exceeds it, and a count beyond it (which
// only another opening could show) is never copied. The copy and the automaton of the patterns
// share one block.
int32_t Peek(const Opening& opening, int32_t ticks, int32_t capacity, const PatternTable& table) {
  const int32_t port = opening.port();
  const int32_t count = table.Count();
  const PatternAutomaton::Size size = PatternAutomaton::SizeFor(table, count);
  const size_t copy_size = (static_cast<size_t>(static_cast<uint32_t>(capacity)) + 8) / 8 * 8;
  const uint64_t total = uint64_t{copy_size} + size.tables + size.scratch;
  const bool compiled = size.tables != 0 && total <= UINT32_MAX;
  auto* block = static_cast<unsigned char*>(AllocateZeroedBlock(
      compiled ? static_cast<uint32_t>(total) : static_cast<uint32_t>(capacity) + 1));
  if (block == nullptr) return -1;
  unsigned char* copy = block;
  std::optional<PatternAutomaton> automaton;
  if (compiled) automaton.emplace(table, count, block + copy_size, block + copy_size + size.tables);

  TimerRecord timer;
  int32_t previous = 0;
  int32_t result = -1;
  bool started = SiroSetTime(port, ticks, &timer) == 0;
  while (started) {
    PortControlBlock* pcb = opening.Pcb();
    if (pcb == nullptr) break;  // the port was closed during the wait
    int32_t n = ReceiveCount(pcb);
    if (n > capacity) break;
    if (n != previous) {
      previous = n;
      if (count == 0) {
        result = -1;  // nothing to look for, and nothing copied
      } else if (automaton) {
        // One copy serves every pattern: only the first n bytes are copied, and they are the
        // same bytes for each. A failed copy is not noticed.
        low::PeekBlock(port, n, copy);
        result = automaton->LowestFound(copy, n);
      } else {
        result = SearchEach(port, n, copy, table);
      }
      if (result >= 0) break;
    }
    if (siro::CheckTime(&timer) == 0) break;
    if (n >= capacity) break;  // full: no further byte can arrive
  }
  ReleaseBlock(block);
  return result;
}

}  // namespace
}  // namespace siro

using siro::PatternTable;

extern "C" {

SIRO_API(int32_t)
WaitForPeekTable(int32_t port, int32_t ticks, const char* command, const char* const* patterns) {
  const siro::Opening opening(port);
  int32_t capacity = ReceiveBufferSize(port);
  if (capacity == -1 || command == nullptr || patterns == nullptr) return -1;
  if (PutString(port, command) != -1) return -1;
  PatternTable table{reinterpret_cast<const unsigned char* const*>(patterns), nullptr};
  return siro::Peek(opening, ticks, capacity, table);
}

SIRO_API(int32_t)
WaitForPeek(int32_t port, int32_t ticks, const char* command, const char* pattern) {
  // A null pattern is no pattern to look for, not an empty table to wait out.
  if (pattern == nullptr) return -1;
  const char* table[] = {pattern, nullptr};
  return WaitForPeekTable(port, ticks, command, table);
}

SIRO_API(int32_t)
WaitForPeekTableFixed(int32_t port, int32_t ticks, const unsigned char* data,
                      const unsigned char* const* patterns, int32_t data_length,
                      const int32_t* lengths) {
  const siro::Opening opening(port);
  int32_t capacity = ReceiveBufferSize(port);
  if (capacity == -1 || patterns == nullptr || lengths == nullptr ||
      (data == nullptr && data_length > 0))
    return -1;
  if (PutPacket(port, data_length, data) != data_length) return -1;
  return siro::Peek(opening, ticks, capacity, PatternTable{patterns, lengths});
}

SIRO_API(int32_t)
WaitForPeekFixed(int32_t port, int32_t ticks, const unsigned char* data,
                 const unsigned char* pattern, int32_t data_length, int32_t pattern_length) {
  if (pattern == nullptr) return -1;
  const unsigned char* table[] = {pattern, nullptr};
  const int32_t lengths[] = {pattern_length};
  return WaitForPeekTableFixed(port, ticks, data, table, data_length, lengths);
}

}  // extern "C"
