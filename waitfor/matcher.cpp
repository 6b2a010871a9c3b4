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
  // Per node: its parent, the class of the edge from it, its depth, its place in depth order, its
  // fail link; and a count per depth.
  l.scratch = (6 * static_cast<size_t>(states) + 1) * sizeof(uint32_t);
  return l;
}

// Fills the missing transitions of a row (0 before) from the row of the node's fail link.
void FillRow(uint32_t* __restrict row, const uint32_t* __restrict fallback, uint32_t classes) {
  for (uint32_t k = 0; k < classes; ++k) {
    const uint32_t own = row[k];
    const uint32_t inherited = fallback[k];  // read either way, so that the loop is a blend
    row[k] = own != 0 ? own : inherited;
  }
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
  const uint32_t bound = static_cast<uint32_t>(total + 1);
  const Layout l = LayoutFor(bound, classes_);
  const uint32_t c = classes_;
  auto* next = reinterpret_cast<uint32_t*>(base + l.transitions_at);
  auto* lowest = reinterpret_cast<int32_t*>(base + l.lowest_at);
  auto* parent = static_cast<uint32_t*>(scratch);
  uint32_t* via = parent + bound;
  uint32_t* depth = via + bound;
  uint32_t* order = depth + bound;
  uint32_t* fail = order + bound;
  uint32_t* level_start = fail + bound;  // bound + 1 entries

  // The trie: next[s * c + class] is a child's number, 0 where there is none (the root is no
  // one's child). A node's lowest is the lowest index of the patterns that end exactly there.
  uint32_t states = 1;
  uint32_t deepest = 0;
  lowest[0] = -1;
  for (int32_t i = 0; i < count; ++i) {
    const int32_t length = table.Length(i);
    uint32_t s = 0;
    for (int32_t k = 0; k < length; ++k) {
      const uint8_t k_class = base[table.patterns[i][k]];
      uint32_t& child = next[s * c + k_class];
      if (child == 0) {
        child = states++;
        lowest[child] = -1;
        parent[child] = s;
        via[child] = k_class;
        depth[child] = depth[s] + 1;
        if (depth[child] > deepest) deepest = depth[child];
      }
      s = child;
    }
    if (lowest[s] < 0) lowest[s] = i;
  }

  // The nodes in order of depth, so that each level can be completed from the ones above it.
  for (uint32_t s = 0; s < states; ++s) ++level_start[depth[s] + 1];
  for (uint32_t d = 1; d <= deepest + 1; ++d) level_start[d] += level_start[d - 1];
  for (uint32_t s = 0; s < states; ++s) order[level_start[depth[s]]++] = s;
  for (uint32_t d = deepest + 1; d > 0; --d) level_start[d] = level_start[d - 1];
  level_start[0] = 0;

  // Level by level. A node's fail link (its longest proper suffix in the trie) comes from its
  // parent's fail link, whose row is complete by then, and its lowest takes in the patterns that
  // end at that suffix; the edge to it becomes a row offset with the accepting mark. Then the rows
  // of the level above are completed: a missing transition is the fail link's.
  auto target = [&](uint32_t entry) { return (entry & ~kAccepting) / c; };
  auto marked = [&](uint32_t s) { return s * c | (lowest[s] >= 0 ? kAccepting : 0); };
  fail[0] = 0;
  for (uint32_t d = 1; d <= deepest + 1; ++d) {
    for (uint32_t at = level_start[d]; d <= deepest && at < level_start[d + 1]; ++at) {
      const uint32_t t = order[at];
      const uint32_t p = parent[t];
      const uint32_t f = p == 0 ? 0 : target(next[fail[p] * c + via[t]]);
      fail[t] = f;
      if (lowest[f] >= 0 && (lowest[t] < 0 || lowest[f] < lowest[t])) lowest[t] = lowest[f];
      next[p * c + via[t]] = marked(t);
    }
    for (uint32_t at = level_start[d - 1]; at < level_start[d]; ++at) {
      const uint32_t s = order[at];
      if (s == 0) {
        const uint32_t to_root = marked(0);
        for (uint32_t k = 0; k < c; ++k) {
          if (next[k] == 0) next[k] = to_root;
        }
      } else {
        FillRow(next + s * c, next + fail[s] * c, c);
      }
    }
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
