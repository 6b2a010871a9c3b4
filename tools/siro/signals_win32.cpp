// The console events that end a command, Windows' signals: Ctrl-C, Ctrl-Break, the console
// closing, the user logging off, the system shutting down. Windows calls the handler on a thread
// of its own; it notes the event in a lock-free flag, which the command's waits see at their next
// check. After a close, log-off or shut-down Windows ends the process as soon as the handler
// returns (and a few seconds later in any case), so for those the handler does not return: the
// command closes the port, which puts the device back, and ends the process itself.
#include <windows.h>

#include <atomic>
#include <cstdio>

#include "tools/siro/signals.h"

namespace siro::cli {
namespace {

constexpr int kNone = -1;
std::atomic<int> g_event{kNone};
static_assert(std::atomic<int>::is_always_lock_free, "set from the console's handler thread");

BOOL WINAPI OnConsoleEvent(DWORD event) {
  int expected = kNone;
  g_event.compare_exchange_strong(expected, static_cast<int>(event), std::memory_order_relaxed);
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
  for (;;) Sleep(INFINITE);
}

}  // namespace

void CatchSignals() {
  SetConsoleCtrlHandler(&OnConsoleEvent, TRUE);
}

bool Stopped() {
  return g_event.load(std::memory_order_relaxed) != kNone;
}

// What Windows' own handler does with a program that Ctrl-C ends.
void EndBySignal() {
  std::fflush(nullptr);
  ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
}

}  // namespace siro::cli
