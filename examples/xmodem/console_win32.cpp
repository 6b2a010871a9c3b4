// A progress line on a console that processes terminal sequences; the console's mode is put back
// as the program ends, since the console outlives it.
#include <windows.h>

#include <cstdlib>

#include "examples/xmodem/console.h"

namespace xmodem::program {
namespace {

DWORD g_saved_mode = 0;

void PutModeBack() {
  SetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), g_saved_mode);
}

}  // namespace

bool ProgressTerminal() {
  static const bool terminal = [] {
    HANDLE console = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (console == INVALID_HANDLE_VALUE || !GetConsoleMode(console, &mode)) return false;
    if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) return true;
    if (!SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) return false;
    g_saved_mode = mode;
    std::atexit(&PutModeBack);
    return true;
  }();
  return terminal;
}

}  // namespace xmodem::program
