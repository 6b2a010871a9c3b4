// How siro term shows what the device sends: as it came, or as hex bytes; each line, when asked,
// beginning with the time its first byte came. And the log, which gets what the screen gets of
// the device. Portable: the host's part is the clock's local time (console.h).
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace siro::cli {

class ScreenFormat {
 public:
  // stamp gives the time to put before a line ("12:34:56.789 "); newline ends a hex line.
  explicit ScreenFormat(std::function<std::string()> stamp, std::string newline)
      : stamp_(std::move(stamp)), newline_(std::move(newline)) {}

  // What to write for n bytes the device sent. Text passes as it came, a time before the first
  // byte of each line (after a '\n') when timestamps are on, taken as that byte is shown. Hex
  // shows each byte as two digits and a space, 16 to a line.
  std::string Render(const unsigned char* data, size_t n);

  bool hex() const { return hex_; }
  // Whether the bytes shown so far ended a line (in text, with a '\n').
  bool at_line_start() const { return line_start_; }
  bool timestamps() const { return timestamps_; }
  // Switches hex display: what to write first, so that the first byte shown the new way begins
  // a line of its own.
  std::string SetHex(bool on);
  // Timestamps from the next line on.
  void SetTimestamps(bool on) { timestamps_ = on; }
  // Something else was written (a note of the terminal's own) and ended a line: the next byte
  // begins a new one.
  void LineEnded();

 private:
  std::string EndLine();

  std::function<std::string()> stamp_;
  std::string newline_;
  bool hex_ = false;
  bool timestamps_ = false;
  bool line_start_ = true;
  int hex_column_ = 0;
};

// The time of day to the millisecond in local time, and a space: "12:34:56.789 ".
std::string LocalTimeStamp();

// A log of the session in a file: appended to, never truncated, written as it comes.
class SessionLog {
 public:
  SessionLog() = default;
  ~SessionLog() { Close(); }
  SessionLog(const SessionLog&) = delete;
  SessionLog& operator=(const SessionLog&) = delete;

  // Opens path to append to: false with the system's reason in *error.
  bool Open(const std::string& path, std::string* error);
  // Writes text and flushes it, so that the file holds it even if the terminal is killed: false
  // once a write failed (a full disk), the log then closed.
  bool Write(const std::string& text);
  // The bytes written since Open.
  uint64_t Close();

  bool open() const { return file_ != nullptr; }
  const std::string& path() const { return path_; }
  uint64_t bytes() const { return bytes_; }
  // Whether the file had something in it at Open.
  bool appended() const { return appended_; }

 private:
  std::FILE* file_ = nullptr;
  std::string path_;
  uint64_t bytes_ = 0;
  bool appended_ = false;
};

}  // namespace siro::cli
