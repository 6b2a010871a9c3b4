// Interrupt, termination and hang-up end the transfer's waits. A file-size limit does not kill
// the program: the write fails with EFBIG instead, and the transfer is cancelled and reported.
#include <signal.h>

#include "examples/xmodem/stop.h"
#include "examples/xmodem/xmodem.h"

namespace xmodem::program {

void StopOnSignals() {
  struct sigaction action {};
  action.sa_handler = [](int) { InterruptAll(); };
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
  signal(SIGXFSZ, SIG_IGN);
}

}  // namespace xmodem::program
