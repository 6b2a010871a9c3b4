// How a siro command ends on a signal: SIGINT, SIGTERM and SIGHUP end its waits (the port's
// time-out function asks Stopped), the command closes the port, which puts the device back as it
// was, and the tool then ends by the same signal, as its caller expects. signals_posix.cpp holds
// the handlers; signals_win32.cpp does the same with the console's events (Ctrl-C, Ctrl-Break,
// the console closing), after which a program ends as Windows ends it on Ctrl-C.
#pragma once

namespace siro::cli {

// Catches SIGINT, SIGTERM and SIGHUP from now on, and ignores SIGPIPE (a screen gone is seen as
// a failed write); on Windows the console's events.
void CatchSignals();
// Whether one of them arrived.
bool Stopped();
// Ends the process by the signal that arrived, with its default action (on Windows with the exit
// code STATUS_CONTROL_C_EXIT).
[[noreturn]] void EndBySignal();

}  // namespace siro::cli
