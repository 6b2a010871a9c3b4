// Ctrl+C, Ctrl+Break and the console closing end the transfer's waits. The handler runs on a
// thread of its own; the waits see the flag at their next check.
#include <windows.h>

#include "examples/xmodem/stop.h"
#include "examples/xmodem/xmodem.h"

namespace xmodem::program {
namespace {

BOOL WINAPI OnConsoleEvent(DWORD) {
  InterruptAll();
  return TRUE;
}

}  // namespace

void StopOnSignals() {
  SetConsoleCtrlHandler(&OnConsoleEvent, TRUE);
}

}  // namespace xmodem::program
