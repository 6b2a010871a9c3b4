// Text helpers of the library: byte-wise string work, the comparisons the pattern waits use, and
// the decimal conversions of the modem layer.
#pragma once

#include <cstdint>

namespace siro {

// Bytes before the terminating zero.
int32_t StringLength(const char* text);
// Copies text with its zero to out.
void StringCopy(char* out, const char* text);
// Appends text with its zero to the string in out.
void StringAppend(char* out, const char* text);
// Sets count bytes at out to value.
void StringFill(void* out, uint8_t value, int32_t count);

// Walks both strings while their bytes agree and neither has ended; the difference of the bytes
// where the walk stopped, each taken as a signed 8-bit value. 0: equal, zeros included.
int32_t CompareText(const char* a, const char* b);
// 0 when count <= 0; else the signed difference of the first pair that differs, or 0.
int32_t CompareCounted(const void* a, const void* b, int32_t count);

// value in radix (2 to 16) with the digits 0-9A-F, most significant first, no sign, zero
// terminated (the modem layer passes only values of 0 or more). out must hold 33 bytes for radix 2,
// 11 for radix 10.
void IntegerToText(uint32_t value, char* out, int32_t radix);
// An optional '-' then decimal digits: the value; any other character, or nothing, gives 0.
int32_t TextToInteger(const char* text);

}  // namespace siro
