// The receivers where they are not built (Windows): their files go through file_sink.h, which
// has a POSIX form only so far. Every transfer fails at once.
#include "examples/xmodem/xmodem.h"

namespace xmodem {
namespace {

Outcome NotBuilt() {
  Outcome outcome;
  outcome.error = "receiving files is not built for this system";
  return outcome;
}

}  // namespace

Outcome ReceiveXmodem(Link&, const std::string&, const Timing&, const ProgressFunction&,
                      Existing) {
  return NotBuilt();
}

Outcome ReceiveYmodem(Link&, const std::string&, const Timing&, std::vector<ReceivedFile>*,
                      const ProgressFunction&, Existing) {
  return NotBuilt();
}

}  // namespace xmodem
