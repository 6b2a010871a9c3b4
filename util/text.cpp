/*
 * Plain loops over NUL-terminated text and counted bytes; they allocate nothing and check neither
 * pointers nor room, so the caller supplies a large enough buffer.
 */
#include "util/text.h"

namespace siro {

int32_t StringLength(const char* text) {
  int32_t n = 0;
  while (text[n] != '\0') ++n;
  return n;
}

void StringCopy(char* out, const char* text) {
  int32_t i = 0;
  do {
    out[i] = text[i];
  } while (text[i++] != '\0');
}

void StringAppend(char* out, const char* text) { StringCopy(out + StringLength(out), text); }

void StringFill(void* out, uint8_t value, int32_t count) {
  auto* bytes = static_cast<uint8_t*>(out);
  for (int32_t i = 0; i < count; ++i) bytes[i] = value;
}

int32_t CompareText(const char* a, const char* b) {
  while (*a == *b && *a != '\0') {
    ++a;
    ++b;
  }
  // Bytes compare as signed: 0x80 counts as -128 and sorts before 'A', and even before the end of
  // a shorter text.
  return static_cast<int8_t>(*a) - static_cast<int8_t>(*b);
}

int32_t CompareCounted(const void* a, const void* b, int32_t count) {
  const auto* x = static_cast<const uint8_t*>(a);
  const auto* y = static_cast<const uint8_t*>(b);
  for (int32_t i = 0; i < count; ++i) {
    if (x[i] != y[i]) return static_cast<int8_t>(x[i]) - static_cast<int8_t>(y[i]);
  }
  return 0;
}

void IntegerToText(uint32_t value, char* out, int32_t radix) {
  static const char kDigits[] = "0123456789ABCDEF";
  if (radix < 2 || radix > 16) radix = 10;
  char reversed[33];
  int32_t n = 0;
  // Digits come lowest first, and 0 still yields one: 26 in radix 16 gives A, then 1, turned round
  // below to 1A.
  do {
    reversed[n++] = kDigits[value % static_cast<uint32_t>(radix)];
    value /= static_cast<uint32_t>(radix);
  } while (value != 0);
  for (int32_t i = 0; i < n; ++i) out[i] = reversed[n - 1 - i];
  out[n] = '\0';
}

// One bad character voids the whole text: 12x gives 0, not 12.
int32_t TextToInteger(const char* text) {
  bool negative = *text == '-';
  if (negative) ++text;
  if (*text == '\0') return 0;
  uint32_t value = 0;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return 0;
    // Unsigned, so a long number wraps modulo 2^32: 4294967297 gives 1.
    value = value * 10u + static_cast<uint32_t>(*text - '0');
  }
  return static_cast<int32_t>(negative ? 0u - value : value);
}

}  // namespace siro
