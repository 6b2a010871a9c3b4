// The modem profile's accessors: texts by string index, delays by value index.
#include "modem/modem.h"
#include "port/port.h"
#include "util/text.h"

namespace {

bool IsStringIndex(int32_t index) {
  return static_cast<uint32_t>(index) < static_cast<uint32_t>(SIRO_MODEM_STRING_COUNT);
}

bool IsValueIndex(int32_t index) {
  return static_cast<uint32_t>(index) < static_cast<uint32_t>(SIRO_MODEM_VALUE_COUNT);
}

}  // namespace

extern "C" {

SIRO_API(int32_t) ModemModifyString(int32_t port, int32_t index, const char* text) {
  ModemProfile* profile = siro::FindProfile(port);
  if (profile == nullptr || !IsStringIndex(index) || text == nullptr) return -1;
  const siro::ProfileText& field = siro::kProfileTexts[index];
  // A text as long as its field is refused, so that the zero always fits.
  if (siro::StringLength(text) >= field.size) return -1;
  siro::StringCopy(reinterpret_cast<char*>(profile) + field.offset, text);
  return 0;
}

SIRO_API(char*) ModemGetString(int32_t port, int32_t index) {
  ModemProfile* profile = siro::FindProfile(port);
  if (profile == nullptr || !IsStringIndex(index)) return nullptr;
  return reinterpret_cast<char*>(profile) + siro::kProfileTexts[index].offset;
}

SIRO_API(int32_t) ModemModifyValue(int32_t port, int32_t index, int32_t value) {
  ModemProfile* profile = siro::FindProfile(port);
  if (profile == nullptr || !IsValueIndex(index)) return -1;
  profile->delays[index] = value;
  return 0;
}

SIRO_API(int32_t) ModemGetValue(int32_t port, int32_t index) {
  ModemProfile* profile = siro::FindProfile(port);
  if (profile == nullptr || !IsValueIndex(index)) return -1;
  return profile->delays[index];
}

}  // extern "C"
