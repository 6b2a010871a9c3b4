// The user's terminal on Windows: a console, or whatever stdin and stdout are.
//
// A console keyboard is put into raw mode (no line editing, no echo, and Ctrl-C a key rather than
// a signal) and read as key events, each key's character in the console's input code page;
// the keys that send no character (arrows, Home, End, Insert, Delete, Page Up and Down, F1 to
// F12) send what a terminal of the VT family sends, as they do on POSIX. Where the console gives
// such sequences itself (its virtual-terminal input, Windows 10 and later) they come as
// characters already. The console's screen processes the device's terminal sequences where it
// can (virtual-terminal processing), and a line feed moves down without returning the carriage,
// as on a raw POSIX terminal. Both modes are put back at the end: the console outlives the
// program.
//
// Keys from a pipe or a file are read by a thread of their own, since a pipe cannot be waited for
// on every Windows (wine's cannot even be peeked at); the keys it read wait in a queue.
#include <windows.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "tools/siro/console.h"
#include "tools/siro/signals.h"

namespace siro::cli {
namespace {

// What a key that sends no character sends on a VT terminal, or null.
const char* KeySequence(WORD key) {
  static const struct {
    WORD key;
    const char* sequence;
  } kKeys[] = {
      {VK_UP, "\x1b[A"},     {VK_DOWN, "\x1b[B"},  {VK_RIGHT, "\x1b[C"},   {VK_LEFT, "\x1b[D"},
      {VK_HOME, "\x1b[H"},   {VK_END, "\x1b[F"},   {VK_INSERT, "\x1b[2~"}, {VK_DELETE, "\x1b[3~"},
      {VK_PRIOR, "\x1b[5~"}, {VK_NEXT, "\x1b[6~"}, {VK_F1, "\x1bOP"},      {VK_F2, "\x1bOQ"},
      {VK_F3, "\x1bOR"},     {VK_F4, "\x1bOS"},    {VK_F5, "\x1b[15~"},    {VK_F6, "\x1b[17~"},
      {VK_F7, "\x1b[18~"},   {VK_F8, "\x1b[19~"},  {VK_F9, "\x1b[20~"},    {VK_F10, "\x1b[21~"},
      {VK_F11, "\x1b[23~"},  {VK_F12, "\x1b[24~"},
  };
  for (const auto& k : kKeys)
    if (k.key == key) return k.sequence;
  return nullptr;
}

// Reads a pipe or a file on a thread of its own, for as long as the process runs: a read that
// waits cannot be called off.
class PipeReader {
 public:
  explicit PipeReader(HANDLE input) : input_(input) {
    std::thread([this] { Run(); }).detach();
  }

  // As Console::ReadKeys.
  int Take(unsigned char* keys, size_t size, int ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait_for(lock, std::chrono::milliseconds(ms),
                    [this] { return !queue_.empty() || ended_ || Stopped(); });
    if (queue_.empty()) return ended_ ? -1 : 0;
    size_t n = 0;
    while (n < size && !queue_.empty()) {
      keys[n++] = queue_.front();
      queue_.pop_front();
    }
    return static_cast<int>(n);
  }

 private:
  void Run() {
    for (;;) {
      unsigned char chunk[256];
      DWORD got = 0;
      const bool read = ReadFile(input_, chunk, sizeof chunk, &got, nullptr) && got > 0;
      std::lock_guard<std::mutex> lock(mutex_);
      if (!read) {
        ended_ = true;
        ready_.notify_all();
        return;
      }
      queue_.insert(queue_.end(), chunk, chunk + got);
      ready_.notify_all();
    }
  }

  HANDLE input_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<unsigned char> queue_;
  bool ended_ = false;
};

}  // namespace

struct Console::Saved {
  HANDLE input = INVALID_HANDLE_VALUE;
  HANDLE output = INVALID_HANDLE_VALUE;
  DWORD input_mode = 0;
  DWORD output_mode = 0;
  bool output_console = false;
  PipeReader* pipe = nullptr;  // keys from a pipe or a file; it lives as long as the process
  std::string pending;         // characters of keys read and not yet taken
  wchar_t high_surrogate = 0;  // the first half of a character beyond the 16 bits
};

Console::Console() {
  saved_ = std::make_unique<Saved>();
  Saved& s = *saved_;
  s.input = GetStdHandle(STD_INPUT_HANDLE);
  s.output = GetStdHandle(STD_OUTPUT_HANDLE);
  if (s.input == INVALID_HANDLE_VALUE || s.input == nullptr) {
    ended_ = true;
    return;
  }
  if (!GetConsoleMode(s.input, &s.input_mode)) {
    s.pipe = new PipeReader(s.input);
    return;
  }
  const DWORD raw = s.input_mode & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT |
                                                       ENABLE_PROCESSED_INPUT | ENABLE_MOUSE_INPUT |
                                                       ENABLE_WINDOW_INPUT);
  if (!SetConsoleMode(s.input, raw | ENABLE_VIRTUAL_TERMINAL_INPUT) &&
      !SetConsoleMode(s.input, raw))
    return;
  raw_ = true;
  if (GetConsoleMode(s.output, &s.output_mode)) {
    s.output_console = true;
    if (!SetConsoleMode(s.output, s.output_mode | ENABLE_PROCESSED_OUTPUT |
                                      ENABLE_VIRTUAL_TERMINAL_PROCESSING |
                                      DISABLE_NEWLINE_AUTO_RETURN))
      SetConsoleMode(s.output,
                     s.output_mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
  }
}

Console::~Console() {
  if (raw_) SetConsoleMode(saved_->input, saved_->input_mode);
  if (saved_->output_console) SetConsoleMode(saved_->output, saved_->output_mode);
  // A pipe's reader goes on with the process: its read cannot be called off.
}

int Console::ReadKeys(unsigned char* keys, size_t size, int ms) {
  Saved& s = *saved_;
  if (ended_) {
    Sleep(static_cast<DWORD>(ms));
    return -1;
  }
  if (s.pipe != nullptr) {
    const int n = s.pipe->Take(keys, size, ms);
    if (n < 0) ended_ = true;
    return n;
  }
  if (!raw_) {
    // A console that would not be raw: read as a pipe would be, a line at a time.
    s.pipe = new PipeReader(s.input);
    return s.pipe->Take(keys, size, ms);
  }
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(ms);
  while (s.pending.empty() && !Stopped()) {
    const ULONGLONG now = GetTickCount64();
    const DWORD left = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
    if (WaitForSingleObject(s.input, left) != WAIT_OBJECT_0) break;
    INPUT_RECORD records[64];
    DWORD n = 0;
    if (!ReadConsoleInputW(s.input, records, 64, &n)) {
      ended_ = true;
      return -1;
    }
    for (DWORD i = 0; i < n; ++i) {
      if (records[i].EventType != KEY_EVENT) continue;
      const KEY_EVENT_RECORD& key = records[i].Event.KeyEvent;
      if (!key.bKeyDown) continue;
      std::string text;
      const wchar_t c = key.uChar.UnicodeChar;
      if (c == 0) {
        if (const char* sequence = KeySequence(key.wVirtualKeyCode)) text = sequence;
      } else if (c >= 0xD800 && c < 0xDC00) {
        s.high_surrogate = c;
      } else {
        wchar_t units[2] = {c, 0};
        int count = 1;
        if (c >= 0xDC00 && c < 0xE000 && s.high_surrogate != 0) {
          units[0] = s.high_surrogate;
          units[1] = c;
          count = 2;
        }
        s.high_surrogate = 0;
        char bytes[16];
        const int length = WideCharToMultiByte(GetConsoleCP(), 0, units, count, bytes, sizeof bytes,
                                               nullptr, nullptr);
        if (length > 0) text.assign(bytes, static_cast<size_t>(length));
      }
      for (WORD r = 0; r < (key.wRepeatCount > 0 ? key.wRepeatCount : 1); ++r) s.pending += text;
    }
    if (ms == 0) break;
  }
  const size_t n = s.pending.size() < size ? s.pending.size() : size;
  std::memcpy(keys, s.pending.data(), n);
  s.pending.erase(0, n);
  return static_cast<int>(n);
}

bool Console::Write(const void* data, size_t n) {
  const char* bytes = static_cast<const char*>(data);
  while (n > 0) {
    DWORD chunk = n > 65536 ? 65536 : static_cast<DWORD>(n);
    DWORD written = 0;
    if (!WriteFile(saved_->output, bytes, chunk, &written, nullptr) || written == 0) return false;
    bytes += written;
    n -= written;
  }
  return true;
}

std::tm LocalTime(std::time_t t) {
  std::tm broken{};
  localtime_s(&broken, &t);
  return broken;
}

}  // namespace siro::cli
