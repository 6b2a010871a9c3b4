// Ctrl+C, Ctrl+Break and the console closing (or the user logging off, the system shutting down)
// end the transfer's waits. The handler runs on a thread of its own; the waits see the flag at
// their next check. After a close, log-off or shut-down Windows ends the process as soon as the
// handler returns, so for those it does not return: the program cancels the transfer at the far
// end, closes the port and exits meanwhile, within the seconds Windows gives it.
#include <windows.h>

#include "examples/xmodem/stop.h"
#include "examples/xmodem/xmodem.h"

namespace xmodem::program {
namespace {

BOOL WINAPI OnConsoleEvent(DWORD event) {
  InterruptAll();
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
  for (;;) Sleep(INFINITE);
}

}  // namespace

void StopOnSignals() {
  SetConsoleCtrlHandler(&OnConsoleEvent, TRUE);
}

}  // namespace xmodem::program
