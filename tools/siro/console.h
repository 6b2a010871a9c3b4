// The user's own terminal, as siro term uses it: the keyboard read raw (C-c and C-z are keys to
// send, not signals), the screen written as it is. One twin per host implements this header
// (console_posix.cpp: termios and poll on stdin; a Windows console twin beside it), so that the
// terminal's logic in term.cpp knows no host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>

namespace siro::cli {

class Console {
 public:
  // Puts the keyboard into raw mode when it is a terminal, for as long as the Console lives;
  // input from a pipe or a file is read as it comes.
  Console();
  // Puts the keyboard back as it was.
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Whether the keyboard is a terminal in raw mode: the screen then needs "\r\n" to end a line.
  bool raw() const { return raw_; }
  const char* Newline() const { return raw_ ? "\r\n" : "\n"; }

  // Waits at most ms (0: only looks) for keys and reads up to size of them: the number read, 0
  // when none came in time, -1 once the keyboard is at its end (a pipe closed; a later call
  // then waits out ms and answers -1 again). A signal ends the wait early with 0.
  int ReadKeys(unsigned char* keys, size_t size, int ms);

  // Writes n bytes to the screen, all of them: false when the screen is gone.
  bool Write(const void* data, size_t n);

 private:
  bool raw_ = false;
  bool ended_ = false;
  struct Saved;                   // the host's record of the keyboard's settings
  std::unique_ptr<Saved> saved_;  // as they were, to put back
};

// The local time of t, broken down (localtime_r, localtime_s).
std::tm LocalTime(std::time_t t);

}  // namespace siro::cli
