// The consuming waits: send a command, then take the received stream one byte at a time until it
// ends with one of the patterns or the timer ends the wait.
//
// A pattern matches when the bytes taken last equal it, so only patterns that end at the newest
// byte are seen, lowest index first. What came before the first byte counts as zero bytes: in the
// text forms a pattern cannot match across a zero, in the fixed forms such leading zeros are
// compared like received bytes. The patterns are compiled into one automaton when the wait starts
// (waitfor/matcher.h); a table too large for one is compared in a window of the last bytes, as
// long as the longest pattern, newest last, with a zero after it: pattern i against the window
// from its tail offset (longest minus its length) on.
//
// Handlers run inside the timer checks, and the data-stream function, may close the port: the wait
// looks it up again after each of them and ends with -1 once it has gone, or been opened again.
#include <optional>

#include "lowdriver/lowdriver.h"
#include "port/port.h"
#include "timing/timing.h"
#include "util/memory.h"
#include "util/text.h"
#include "waitfor/matcher.h"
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

// Bytes a pass takes at most in one go when nothing needs to see them one at a time.
constexpr int32_t kChunk = 1024;

// What a wait compares its bytes with: the compiled automaton, or, for tables too large to be
// worth one, the match window of the longest pattern's length and the patterns' tail offsets.
// Either way two blocks from the memory helpers, both released with the object.
class Matcher {
 public:
  explicit Matcher(const PatternTable& table) : table_(table), count_(table.Count()) {
    for (int32_t i = 0; i < count_; ++i) {
      int32_t length = table.Length(i);
      if (length > longest_) longest_ = length;
    }
    const PatternAutomaton::Size size = PatternAutomaton::SizeFor(table, count_);
    const bool compiled = size.tables != 0;
    first_ = AllocateZeroedBlock(static_cast<uint32_t>(
        compiled ? size.tables : static_cast<uint64_t>(static_cast<uint32_t>(longest_)) + 1));
    if (first_ == nullptr) return;
    second_ = AllocateZeroedBlock(
        static_cast<uint32_t>(compiled ? size.scratch : 4u * static_cast<uint32_t>(count_)));
    if (second_ == nullptr) return;
    if (compiled) {
      automaton_.emplace(table, count_, first_, second_);
      state_ = automaton_->Start(table.lengths != nullptr, longest_);
    } else {
      window_ = static_cast<unsigned char*>(first_);
      tails_ = static_cast<int32_t*>(second_);
      for (int32_t i = 0; i < count_; ++i) tails_[i] = longest_ - table.Length(i);
    }
  }
  ~Matcher() {
    if (second_ != nullptr) ReleaseBlock(second_);
    if (first_ != nullptr) ReleaseBlock(first_);
  }
  Matcher(const Matcher&) = delete;
  Matcher& operator=(const Matcher&) = delete;

  bool ok() const { return second_ != nullptr; }
  // True when bytes can be scanned ahead (ScanAhead), before they are taken.
  bool Compiled() const { return automaton_.has_value(); }

  // One byte taken: the index of the pattern that ends with it, or -1.
  int32_t Take(unsigned char byte) {
    if (automaton_) {
      int32_t match = -1;
      automaton_->ScanToMatch(&state_, &byte, 1, &match);
      return match;
    }
    if (longest_ > 0) {
      for (int32_t k = 0; k < longest_ - 1; ++k) window_[k] = window_[k + 1];
      window_[longest_ - 1] = byte;
    }
    for (int32_t i = 0; i < count_; ++i) {
      const unsigned char* tail = window_ + tails_[i];
      bool equal = table_.lengths == nullptr
                       ? CompareText(reinterpret_cast<const char*>(tail),
                                     reinterpret_cast<const char*>(table_.patterns[i])) == 0
                       : CompareCounted(tail, table_.patterns[i], table_.Length(i)) == 0;
      if (equal) return i;
    }
    return -1;
  }

  // Compiled only: how many of the n bytes up to the first that ends a pattern (all n when none
  // does), with that pattern's index in *match (-1 for none). Nothing changes until Advance.
  int32_t ScanAhead(const uint8_t* bytes, int32_t n, int32_t* match) {
    pending_ = state_;
    return automaton_->ScanToMatch(&pending_, bytes, n, match);
  }
  // The bytes of the last ScanAhead have been taken.
  void Advance() { state_ = pending_; }

 private:
  const PatternTable& table_;
  const int32_t count_;
  int32_t longest_ = 0;
  void* first_ = nullptr;
  void* second_ = nullptr;
  std::optional<PatternAutomaton> automaton_;
  PatternAutomaton::State state_ = 0;
  PatternAutomaton::State pending_ = 0;
  unsigned char* window_ = nullptr;
  int32_t* tails_ = nullptr;
};

// The wait itself, after the command has been queued.
//
// A pass that finds bytes waiting takes them and compares: one at a time through
// DataStreamGetByte while the port has a data-stream function (which sees each byte, and may
// close the port), else as many as are waiting up to the first that completes a pattern, scanned
// in a copy and then taken in one block. Either way the wait takes exactly the bytes up to the
// match, and checks its timer only in a pass that found nothing to take (or whose take failed).
int32_t Consume(const Opening& opening, int32_t ticks, const PatternTable& table) {
  const int32_t port = opening.port();
  Matcher matcher(table);
  if (!matcher.ok()) return -1;

  TimerRecord timer;
  // A timer that could not be started (the port went while the command was queued) ends the
  // wait at once.
  if (SiroSetTime(port, ticks, &timer) != 0) return -1;
  uint8_t line_status[2];
  uint8_t chunk[kChunk];
  // Looked up again after every callback that may have closed the port: the time-out function
  // and window procedures of a timer check, the data-stream function.
  PortControlBlock* pcb = opening.Pcb();
  while (pcb != nullptr) {
    const int32_t waiting = ReceiveCount(pcb);
    if (waiting != 0) {
      if (ExtensionOf(pcb)->data_stream_function != nullptr || !matcher.Compiled()) {
        unsigned char byte = 0;
        const bool taken = DataStreamGetByte(port, &byte) == 0;
        pcb = opening.Pcb();
        if (pcb == nullptr) break;
        if (taken) {
          if (int32_t match = matcher.Take(byte); match >= 0) return match;
          continue;  // the timer is not checked after a byte
        }
      } else {
        const int32_t n = waiting < kChunk ? waiting : kChunk;
        if (low::PeekBlock(port, n, chunk) == 0) {
          int32_t match = -1;
          const int32_t used = matcher.ScanAhead(chunk, n, &match);
          if (low::GetBlock(port, used, chunk) == 0) {
            matcher.Advance();
            if (match >= 0) return match;
            continue;
          }
        }
      }
    }
    // Nothing to compare, whether nothing was waiting or the take failed: a pause, in which the
    // timer is checked.
    low::GetLineStatus(port, line_status);
    if (siro::CheckTime(&timer) == 0) break;
    pcb = opening.Pcb();
  }
  return -1;
}

}  // namespace
}  // namespace siro

using siro::PatternTable;

extern "C" {

// The port is looked up before the table is read, so that for a port that is not open nothing
// the caller gave is touched; an empty table then fails before anything is sent.
SIRO_API(int32_t)
WaitForTable(int32_t port, int32_t ticks, const char* command, const char* const* patterns) {
  const siro::Opening opening(port);
  if (!opening.IsCurrent()) return -1;
  if (patterns == nullptr || patterns[0] == nullptr || command == nullptr) return -1;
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
  const siro::Opening opening(port);
  if (!opening.IsCurrent()) return -1;
  if (patterns == nullptr || patterns[0] == nullptr || lengths == nullptr ||
      (data == nullptr && data_length > 0))
    return -1;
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
