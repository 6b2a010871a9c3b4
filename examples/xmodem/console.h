// Whether a program's standard error shows the progress line, which it redraws in place with a
// carriage return and an erase to the end of the line: console_posix.cpp and console_win32.cpp
// hold the host's answer; the build takes one.
#pragma once

namespace xmodem::program {

// True when standard error is a terminal that takes those control sequences. On POSIX a
// terminal. On Windows a console whose processing of them is on (Windows 10 and later have it),
// which this turns on for the program's run; a console without it, a file, a pipe and the NUL
// device (a character device that the C library counts as a terminal) show none.
bool ProgressTerminal();

}  // namespace xmodem::program
