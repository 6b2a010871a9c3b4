// Windows' messages, in the language the system gives (the user's, else its own), in the
// program's code page like the rest of what it prints.
#include <windows.h>

#include "examples/xmodem/system_error.h"

namespace xmodem {

std::string SystemErrorText(int32_t code) {
  char text[512];
  DWORD n = FormatMessageA(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
      nullptr, static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
  std::string message(text, n);
  while (!message.empty() && (message.back() == ' ' || message.back() == '.' ||
                              message.back() == '\r' || message.back() == '\n'))
    message.pop_back();
  if (message.empty()) return "error " + std::to_string(static_cast<DWORD>(code));
  return message;
}

}  // namespace xmodem
