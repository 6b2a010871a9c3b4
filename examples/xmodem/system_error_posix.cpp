// errno's texts.
#include <cstring>

#include "examples/xmodem/system_error.h"

namespace xmodem {

std::string SystemErrorText(int32_t code) {
  return std::strerror(code);
}

}  // namespace xmodem
