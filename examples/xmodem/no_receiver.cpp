// The receivers where they are not built (Windows): they write files with the POSIX *at
// functions and file times, which the Windows C library lacks. Every transfer fails at once.
#include "examples/xmodem/xmodem.h"

namespace xmodem {
namespace {

Outcome NotBuilt() {
  Outcome outcome;
  outcome.error = "receiving files is not built for this system";
  return outcome;
}

}  // namespace

Outcome ReceiveXmodem(Link&, const std::string&, const Timing&, const ProgressFunction&) {
  return NotBuilt();
}

Outcome ReceiveYmodem(Link&, const std::string&, const Timing&, std::vector<ReceivedFile>*,
                      const ProgressFunction&) {
  return NotBuilt();
}

}  // namespace xmodem
