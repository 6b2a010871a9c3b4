// A progress line on a terminal.
#include <unistd.h>

#include "examples/xmodem/console.h"

namespace xmodem::program {

bool ProgressTerminal() {
  return isatty(STDERR_FILENO) == 1;
}

}  // namespace xmodem::program
