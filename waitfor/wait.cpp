// The consuming waits: send a command, then take the received stream one byte at a time until it
// ends with one of the patterns or the timer ends the wait.
//
// The last bytes taken sit in a match window as long as the longest pattern, newest last, with a
// zero after it. Pattern i matches when it equals the window from its tail offset (longest minus
// its length) on, so only patterns that end at the newest byte are seen, lowest index first. The
// window starts as zero bytes: in the text forms a pattern cannot match across a zero, in the
// fixed forms the leading zeros are compared like received bytes.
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

// The wait itself, after the command has been queued.
int32_t Consume(int32_t port, PortControlBlock* pcb, int32_t ticks, const PatternTable& table) {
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
  SiroSetTime(port, ticks, &timer);
  uint8_t line_status[2];
  for (;;) {
    if (ReceiveCount(pcb) == 0) {
      low::GetLineStatus(port, line_status);
      if (SiroCheckTime(&timer) == 0) break;
      continue;
    }
    unsigned char spare = 0;  // the byte's place when every pattern is empty
    unsigned char* newest = &spare;
    if (longest > 0) {
      for (int32_t k = 0; k < longest; ++k) window[k] = window[k + 1];
      newest = window + longest - 1;
    }
    // A failed take is not noticed: the window is compared as it stands.
    DataStreamGetByte(port, newest);
    for (int32_t i = 0; i < n && result < 0; ++i) {
      const unsigned char* tail = window + tails[i];
      bool equal = table.lengths == nullptr
                       ? CompareText(reinterpret_cast<const char*>(tail),
                                     reinterpret_cast<const char*>(table.patterns[i])) == 0
                       : CompareCounted(tail, table.patterns[i], table.Length(i)) == 0;
      if (equal) result = i;
    }
    if (result >= 0) break;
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
  PortControlBlock* pcb = siro::FindPcb(port);
  if (pcb == nullptr || command == nullptr) return -1;
  uint8_t line_status[2];
  siro::low::GetLineStatus(port, line_status);
  if (PutString(port, command) != -1) return -1;
  PatternTable table{reinterpret_cast<const unsigned char* const*>(patterns), nullptr};
  return siro::Consume(port, pcb, ticks, table);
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
  PortControlBlock* pcb = siro::FindPcb(port);
  if (pcb == nullptr || lengths == nullptr || (data == nullptr && data_length > 0)) return -1;
  uint8_t line_status[2];
  siro::low::GetLineStatus(port, line_status);
  if (PutPacket(port, data_length, data) != data_length) return -1;
  return siro::Consume(port, pcb, ticks, PatternTable{patterns, lengths});
}

SIRO_API(int32_t)
WaitForFixed(int32_t port, int32_t ticks, const unsigned char* data, const unsigned char* pattern,
             int32_t data_length, int32_t pattern_length) {
  const unsigned char* table[] = {pattern, nullptr};
  const int32_t lengths[] = {pattern_length};
  return WaitForTableFixed(port, ticks, data, table, data_length, lengths);
}

}  // extern "C"
