// Interrupt, termination and hang-up end the transfer's waits.
#include <signal.h>

#include "examples/xmodem/stop.h"
#include "examples/xmodem/xmodem.h"

namespace xmodem::program {

void StopOnSignals() {
  struct sigaction action {};
  action.sa_handler = [](int) { InterruptAll(); };
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

}  // namespace xmodem::program
