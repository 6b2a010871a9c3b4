// A pattern table compiled, at the start of a wait, into one automaton over the byte stream
// (Aho-Corasick, made a full transition table over the byte classes the patterns use), so that
// each byte costs one table step however many patterns there are, and a match is seen at the
// byte that completes it with the lowest index among the patterns that end there.
//
// The waits' own rules are folded into the start state: a consuming wait's window starts as zero
// bytes, which in the fixed forms may begin a pattern (the start is the state the automaton
// reaches after that many zeros), and in the text forms never can (no text pattern holds a zero).
// One call's working storage; single-threaded.
#pragma once

#include <cstddef>
#include <cstdint>

#include "waitfor/waitfor.h"

namespace siro {

class PatternAutomaton {
 public:
  // The memory an automaton of table needs: the tables kept for the scan, and the scratch the
  // build uses once. Both 0 when the table is too large for a transition table worth building
  // (the caller then compares the old way).
  struct Size {
    size_t tables;
    size_t scratch;
  };
  static Size SizeFor(const PatternTable& table, int32_t count);

  // Builds the automaton of table (count patterns) in tables and scratch, blocks of the sizes
  // SizeFor gave, zero-filled. The automaton keeps using tables; scratch is free afterwards.
  PatternAutomaton(const PatternTable& table, int32_t count, void* tables, void* scratch);

  using State = uint32_t;

  // Where a consuming wait starts: at the root, or (fixed forms) after longest zero bytes.
  State Start(bool after_zeros, int32_t longest) const;

  // Feeds bytes from *state until a pattern ends at one of them: returns how many bytes that took
  // (the matching byte included) and sets *match to the lowest index among the patterns ending
  // there; when none ends within the n bytes, returns n with *match -1. *state is where it
  // stopped.
  int32_t ScanToMatch(State* state, const uint8_t* bytes, int32_t n, int32_t* match) const;

  // The lowest index among the patterns that occur anywhere in the n bytes, or -1.
  int32_t LowestFound(const uint8_t* bytes, int32_t n) const;

 private:
  static constexpr uint32_t kAccepting = 0x8000'0000u;

  int32_t MatchAt(State state) const { return lowest_[state / classes_]; }

  uint32_t classes_ = 0;
  const uint8_t* class_of_ = nullptr;  // 256 entries
  // transitions_[state + class]: the next state (a row offset: its number times classes_), with
  // kAccepting set when a pattern ends there.
  const uint32_t* transitions_ = nullptr;
  const int32_t* lowest_ = nullptr;  // per state number: the lowest index ending there, or -1
};

}  // namespace siro
