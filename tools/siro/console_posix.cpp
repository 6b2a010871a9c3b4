// The user's terminal on POSIX: termios raw mode on stdin, poll for keys, write to stdout.
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "tools/siro/console.h"

namespace siro::cli {

struct Console::Saved {
  termios settings{};
};

Console::Console() {
  termios now{};
  // On each early return saved_ stays null and raw_ false, so the destructor restores nothing and
  // Newline gives a plain "\n".
  if (isatty(STDIN_FILENO) != 1 || tcgetattr(STDIN_FILENO, &now) != 0) return;
  termios raw = now;
  cfmakeraw(&raw);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return;
  saved_ = std::make_unique<Saved>(Saved{now});
  raw_ = true;
}

Console::~Console() {
  if (saved_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_->settings);
}

int Console::ReadKeys(unsigned char* keys, size_t size, int ms) {
  if (ended_) {
    // With no descriptors poll just sleeps out ms, so a caller's loop does not spin once input has
    // ended.
    poll(nullptr, 0, ms);
    return -1;
  }
  pollfd p{STDIN_FILENO, POLLIN, 0};
  int ready = poll(&p, 1, ms);
  // A time-out gives 0 and a signal -1; both count as no keys yet, not as the end.
  if (ready <= 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return 0;
  ssize_t n = read(STDIN_FILENO, keys, size);
  if (n > 0) return static_cast<int>(n);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
  ended_ = true;
  return -1;
}

bool Console::Write(const void* data, size_t n) {
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  while (n > 0) {
    ssize_t w = write(STDOUT_FILENO, bytes, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    bytes += w;
    // A write may be partial: if 4 of 10 bytes go out, the next pass sends the other 6.
    n -= static_cast<size_t>(w);
  }
  return true;
}

std::tm LocalTime(std::time_t t) {
  std::tm broken{};
  localtime_r(&t, &broken);
  return broken;
}

}  // namespace siro::cli
