// The consuming waits: send a command, then take the received stream one byte at a time until it
// ends with one of the patterns or the timer ends the wait.
//
// The last bytes taken sit in a match window as long as the longest pattern, newest last, with a
// zero after it. Pattern i matches when it equals the window from its tail offset (longest minus
// its length) on, so only patterns that end at the newest byte are seen, lowest index first. The
// window starts as zero bytes: in the text forms a pattern cannot match across a zero, in the
// fixed forms the leading zeros are compared like received bytes.
//
// Handlers run inside the timer checks, and the data-stream function, may close the port: the wait
// looks it up again after each of them and ends with -1 once it has gone, or been opened again.
#include "lowdriver/lowdriver.h"
#include "port/port.h"
#include "util/memory.h"
#include "util/text.h"
#include "waitfor/waitfor.h"

namespace siro {

int32_t PatternTable::Count() const {
  int32_t n = 0;
  while (patterns[n] != nullptr) ++n;
  return n;
}

int32_t PatternTable::Length(int32_t i) const {
  if (lengths == nullptr) return StringLength(reinterpret_cast<const char*>(patterns[i]));
  return lengths[i] > 0 ? lengths[i] : 0;
}

namespace {

// Takes the next waiting byte into byte: 1 when taken, 0 when none was waiting or the take failed,
// -1 when the port has gone (a handler of the last check, or the data-stream function, closed it).
int32_t TakeNext(const Opening& opening, unsigned char* byte) {
  PortControlBlock* pcb = opening.Pcb();
  if (pcb == nullptr) return -1;
  if (ReceiveCount(pcb) == 0) return 0;
  const bool taken = DataStreamGetByte(opening.port(), byte) == 0;
  if (!opening.IsCurrent()) return -1;
  return taken ? 1 : 0;
}

// The wait itself, after the command has been queued.
int32_t Consume(const Opening& opening, int32_t ticks, const PatternTable& table) {
  const int32_t port = opening.port();
  const int32_t n = table.Count();
  int32_t longest = 0;
  for (int32_t i = 0; i < n; ++i) {
    int32_t length = table.Length(i);
    if (length > longest) longest = length;
  }
  auto* window = static_cast<unsigned char*>(AllocateZeroedBlock(static_cast<uint32_t>(longest) + 1));
  if (window == nullptr) return -1;
  auto* tails = static_cast<int32_t*>(AllocateZeroedBlock(4u * static_cast<uint32_t>(n)));
  if (tails == nullptr) {
    ReleaseBlock(window);
    return -1;
  }
  for (int32_t i = 0; i < n; ++i) tails[i] = longest - table.Length(i);

  int32_t result = -1;
  TimerRecord timer;
  // A timer that could not be started (the port went while the command was queued) ends the
  // wait at once.
  const bool started = SiroSetTime(port, ticks, &timer) == 0;
  uint8_t line_status[2];
  while (started) {
    unsigned char byte = 0;
    const int32_t taken = TakeNext(opening, &byte);
    if (taken < 0) break;
    if (taken == 0) {
      // Nothing to compare, whether nothing was waiting or the take failed: a pause, in which the
      // timer is checked.
      low::GetLineStatus(port, line_status);
      if (SiroCheckTime(&timer) == 0) break;
      continue;
    }
    if (longest > 0) {
      for (int32_t k = 0; k < longest - 1; ++k) window[k] = window[k + 1];
      window[longest - 1] = byte;
    }
    for (int32_t i = 0; i < n && result < 0; ++i) {
      const unsigned char* tail = window + tails[i];
      bool equal = table.lengths == nullptr
                       ? CompareText(reinterpret_cast<const char*>(tail),
                                     reinterpret_cast<const char*>(table.patterns[i])) == 0
                       : CompareCounted(tail, table.patterns[i], table.Length(i)) == 0;
      if (equal) result = i;
    }
    if (result >= 0) break;
    // The timer is not checked after a byte.
  }
  ReleaseBlock(tails);
  ReleaseBlock(window);
  return result;
}

}  // namespace
}  // namespace siro

using siro::PatternTable;

extern "C" {

SIRO_API(int32_t)
WaitForTable(int32_t port, int32_t ticks, const char* command, const char* const* patterns) {
  if (patterns == nullptr || patterns[0] == nullptr) return -1;
  const siro::Opening opening(port);
  if (!opening.IsCurrent() || command == nullptr) return -1;
  uint8_t line_status[2];
  siro::low::GetLineStatus(port, line_status);
  if (PutString(port, command) != -1) return -1;
  PatternTable table{reinterpret_cast<const unsigned char* const*>(patterns), nullptr};
  return siro::Consume(opening, ticks, table);
}

SIRO_API(int32_t) WaitFor(int32_t port, int32_t ticks, const char* command, const char* pattern) {
  const char* table[] = {pattern, nullptr};
  return WaitForTable(port, ticks, command, table);
}

SIRO_API(int32_t)
WaitForTableFixed(int32_t port, int32_t ticks, const unsigned char* data,
                  const unsigned char* const* patterns, int32_t data_length,
                  const int32_t* lengths) {
  if (patterns == nullptr || patterns[0] == nullptr) return -1;
  const siro::Opening opening(port);
  if (!opening.IsCurrent() || lengths == nullptr || (data == nullptr && data_length > 0)) return -1;
  uint8_t line_status[2];
  siro::low::GetLineStatus(port, line_status);
  if (PutPacket(port, data_length, data) != data_length) return -1;
  return siro::Consume(opening, ticks, PatternTable{patterns, lengths});
}

SIRO_API(int32_t)
WaitForFixed(int32_t port, int32_t ticks, const unsigned char* data, const unsigned char* pattern,
             int32_t data_length, int32_t pattern_length) {
  const unsigned char* table[] = {pattern, nullptr};
  const int32_t lengths[] = {pattern_length};
  return WaitForTableFixed(port, ticks, data, table, data_length, lengths);
}

}  // extern "C"
