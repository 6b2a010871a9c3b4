// How a program lets an interrupt end its transfer: stop_posix.cpp (signals) and stop_win32.cpp
// (console events), one of which the build takes.
#pragma once

namespace xmodem::program {

// An interrupt or termination ends the transfer's waits, so that the far end is told and the
// port is closed (its settings put back) before the program exits.
void StopOnSignals();

}  // namespace xmodem::program
