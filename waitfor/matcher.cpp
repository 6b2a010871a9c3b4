#include "waitfor/matcher.h"

namespace siro {
namespace {

// A transition table beyond this many entries (4 bytes each) costs more to build and to keep in
// cache than comparing the old way would: such tables (long fixed patterns, as a rule) are left
// to the window comparison.
constexpr uint64_t kMaxEntries = uint64_t{1} << 18;

size_t RoundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

// The bytes the patterns use, each its class; every other byte shares class 0 (unless the
// patterns use all 256). Returns the number of classes, and the patterns' total length.
uint32_t Classes(const PatternTable& table, int32_t count, uint8_t* class_of, uint64_t* total) {
  bool used[256] = {};
  uint32_t distinct = 0;
  *total = 0;
  for (int32_t i = 0; i < count; ++i) {
    const int32_t length = table.Length(i);
    *total += static_cast<uint64_t>(length);
    for (int32_t k = 0; k < length; ++k) {
      const uint8_t byte = table.patterns[i][k];
      if (!used[byte]) {
        used[byte] = true;
        ++distinct;
      }
    }
  }
  if (class_of != nullptr) {
    uint32_t next = distinct == 256 ? 0 : 1;
    for (uint32_t byte = 0; byte < 256; ++byte) {
      class_of[byte] = used[byte] ? static_cast<uint8_t>(next++) : 0;
    }
  }
  return distinct == 256 ? 256 : distinct + 1;
}

struct Layout {
  size_t transitions_at;
  size_t lowest_at;
  size_t tables;
  size_t scratch;
};

Layout LayoutFor(uint64_t states, uint32_t classes) {
  Layout l{};
  l.transitions_at = 256;
  l.lowest_at = l.transitions_at + static_cast<size_t>(states * classes) * sizeof(uint32_t);
  l.tables = RoundUp(l.lowest_at + static_cast<size_t>(states) * sizeof(int32_t), 8);
  l.scratch = 2 * static_cast<size_t>(states) * sizeof(uint32_t);  // fail links, BFS queue
  return l;
}

}  // namespace

PatternAutomaton::Size PatternAutomaton::SizeFor(const PatternTable& table, int32_t count) {
  uint64_t total = 0;
  const uint32_t classes = Classes(table, count, nullptr, &total);
  const uint64_t states = total + 1;  // a trie of the patterns has at most this many nodes
  if (states * classes > kMaxEntries) return {0, 0};
  const Layout l = LayoutFor(states, classes);
  return {l.tables, l.scratch};
}

PatternAutomaton::PatternAutomaton(const PatternTable& table, int32_t count, void* tables,
                                   void* scratch) {
  auto* base = static_cast<uint8_t*>(tables);
  uint64_t total = 0;
  classes_ = Classes(table, count, base, &total);
  const Layout l = LayoutFor(total + 1, classes_);
  const uint32_t c = classes_;
  auto* next = reinterpret_cast<uint32_t*>(base + l.transitions_at);
  auto* lowest = reinterpret_cast<int32_t*>(base + l.lowest_at);
  auto* fail = static_cast<uint32_t*>(scratch);
  uint32_t* queue = fail + (total + 1);

  // The trie: next[s * c + class] is a child's number, 0 where there is none (the root is no
  // one's child). A node's lowest is the lowest index of the patterns that end exactly there.
  uint32_t states = 1;
  lowest[0] = -1;
  for (int32_t i = 0; i < count; ++i) {
    const int32_t length = table.Length(i);
    uint32_t s = 0;
    for (int32_t k = 0; k < length; ++k) {
      uint32_t& child = next[s * c + base[table.patterns[i][k]]];
      if (child == 0) {
        child = states++;
        lowest[child] = -1;
      }
      s = child;
    }
    if (lowest[s] < 0) lowest[s] = i;
  }

  // Breadth first, so that a node's fail link (its longest proper suffix in the trie) is complete
  // before the node: a missing child becomes the fail link's transition, and a node's lowest
  // takes in the patterns that end at its suffixes.
  uint32_t head = 0;
  uint32_t tail = 0;
  for (uint32_t k = 0; k < c; ++k) {
    if (uint32_t child = next[k]; child != 0) {
      fail[child] = 0;
      queue[tail++] = child;
    }
  }
  while (head < tail) {
    const uint32_t s = queue[head++];
    const uint32_t f = fail[s];
    if (lowest[f] >= 0 && (lowest[s] < 0 || lowest[f] < lowest[s])) lowest[s] = lowest[f];
    uint32_t* row = next + s * c;
    const uint32_t* fallback = next + f * c;
    for (uint32_t k = 0; k < c; ++k) {
      if (row[k] != 0) {
        fail[row[k]] = fallback[k];
        queue[tail++] = row[k];
      } else {
        row[k] = fallback[k];
      }
    }
  }

  // Row offsets instead of numbers, and the accepting mark, so that a step is one load.
  for (uint32_t e = 0; e < states * c; ++e) {
    const uint32_t target = next[e];
    next[e] = target * c | (lowest[target] >= 0 ? kAccepting : 0);
  }
  class_of_ = base;
  transitions_ = next;
  lowest_ = lowest;
}

PatternAutomaton::State PatternAutomaton::Start(bool after_zeros, int32_t longest) const {
  State s = 0;
  if (!after_zeros) return s;
  for (int32_t k = 0; k < longest; ++k) {
    const State t = transitions_[s + class_of_[0]] & ~kAccepting;
    if (t == s) break;  // more zeros lead nowhere else
    s = t;
  }
  return s;
}

int32_t PatternAutomaton::ScanToMatch(State* state, const uint8_t* bytes, int32_t n,
                                      int32_t* match) const {
  State s = *state;
  for (int32_t k = 0; k < n; ++k) {
    const uint32_t t = transitions_[s + class_of_[bytes[k]]];
    s = t & ~kAccepting;
    if (t & kAccepting) {
      *state = s;
      *match = MatchAt(s);
      return k + 1;
    }
  }
  *state = s;
  *match = -1;
  return n;
}

int32_t PatternAutomaton::LowestFound(const uint8_t* bytes, int32_t n) const {
  int32_t best = lowest_[0];  // empty patterns: found at offset 0 of any bytes
  State s = 0;
  for (int32_t k = 0; k < n && best != 0; ++k) {
    const uint32_t t = transitions_[s + class_of_[bytes[k]]];
    s = t & ~kAccepting;
    if (t & kAccepting) {
      const int32_t found = MatchAt(s);
      if (best < 0 || found < best) best = found;
    }
  }
  return best;
}

}  // namespace siro
