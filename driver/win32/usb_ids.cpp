// Reading USB identities out of Windows device instance ids.
#include "driver/win32/usb_ids.h"

#include <cctype>
#include <vector>

namespace sirolo::win32 {
namespace {

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::vector<std::string> Split(const std::string& text, const char* separators) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : text) {
    if (std::string(separators).find(c) != std::string::npos) {
      parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  parts.push_back(part);
  return parts;
}

// digits hexadecimal digits after prefix at the start of token.
bool HexField(const std::string& token, const char* prefix, size_t digits, unsigned* value) {
  const std::string p(prefix);
  if (token.size() != p.size() + digits || token.compare(0, p.size(), p) != 0) return false;
  unsigned v = 0;
  for (size_t i = p.size(); i < token.size(); ++i) {
    const char c = token[i];
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    v = v * 16 +
        static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : c - 'A' + 10);
  }
  *value = v;
  return true;
}

}  // namespace

bool ParseUsbInstanceId(const std::string& id, UsbInstance* out) {
  const std::vector<std::string> parts = Split(id, "\\");
  if (parts.size() < 2) return false;
  UsbInstance found;
  bool vendor = false;
  bool product = false;
  for (const std::string& token : Split(Upper(parts[1]), "&+")) {
    unsigned value = 0;
    if (HexField(token, "VID_", 4, &value)) {
      found.vendor_id = static_cast<uint16_t>(value);
      vendor = true;
    } else if (HexField(token, "PID_", 4, &value)) {
      found.product_id = static_cast<uint16_t>(value);
      product = true;
    } else if (HexField(token, "MI_", 2, &value)) {
      found.interface_number = static_cast<int32_t>(value);
    }
  }
  if (!vendor || !product) return false;
  // A device with a serial number has it as its instance part; for one without, the system makes
  // up a part of its own, which holds '&'. An interface's part is always the system's.
  if (Upper(parts[0]) == "USB" && found.interface_number < 0 && parts.size() == 3 &&
      !parts[2].empty() && parts[2].find('&') == std::string::npos)
    found.serial = parts[2];
  *out = found;
  return true;
}

}  // namespace sirolo::win32
