// How a siro command ends on a signal: SIGINT, SIGTERM and SIGHUP end its waits (the port's
// time-out function asks Stopped), the command closes the port, which puts the device back as it
// was, and the tool then ends by the same signal, as its caller expects. signals_posix.cpp holds
// the handlers.
#pragma once

namespace siro::cli {

// Catches SIGINT, SIGTERM and SIGHUP from now on, and ignores SIGPIPE (a screen gone is seen as
// a failed write).
void CatchSignals();
// Whether one of them arrived.
bool Stopped();
// Ends the process by the signal that arrived, with its default action.
[[noreturn]] void EndBySignal();

}  // namespace siro::cli
