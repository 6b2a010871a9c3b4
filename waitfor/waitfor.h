// What the pattern waits offer the modem layer, besides the exported functions of siro.h.
#pragma once

#include <cstdint>

#include "siro.h"

namespace siro {

// A pattern table as the waits see it: null-terminated patterns, with a length each in the
// fixed forms (lengths is null for zero-terminated text patterns).
struct PatternTable {
  const unsigned char* const* patterns;
  const int32_t* lengths;

  int32_t Count() const;
  // The pattern's length; a negative length in the fixed forms counts as 0.
  int32_t Length(int32_t i) const;
};

}  // namespace siro
