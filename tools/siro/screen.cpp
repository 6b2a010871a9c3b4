// The device's bytes as the screen shows them, and the session's log.
#include "tools/siro/screen.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include "tools/siro/console.h"

namespace siro::cli {
namespace {

// Turns device bytes into screen text and appends text to a log file. Render keeps its place in
// line_start_ and hex_column_ between calls, so the result is the same however the bytes are cut.
// EndLine and LineEnded reset that place when something other than a device byte ends the line.
// SessionLog stands apart and writes whatever text it is handed.
constexpr int kHexPerLine = 16;
constexpr char kDigits[] = "0123456789abcdef";

}  // namespace

std::string ScreenFormat::Render(const unsigned char* data, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char byte = data[i];
    // The stamp waits for a byte: "x\n" is stamped once, and the next line only when its first
    // byte comes.
    if (line_start_ && timestamps_) out += stamp_();
    line_start_ = false;
    if (!hex_) {
      out += static_cast<char>(byte);
      line_start_ = byte == '\n';
      continue;
    }
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0f];
    if (++hex_column_ == kHexPerLine) {
      out += newline_;
      hex_column_ = 0;
      line_start_ = true;
    } else {
      out += ' ';
    }
  }
  return out;
}

std::string ScreenFormat::EndLine() {
  if (line_start_) return "";
  line_start_ = true;
  hex_column_ = 0;
  return newline_;
}

std::string ScreenFormat::SetHex(bool on) {
  if (on == hex_) return "";
  std::string out = EndLine();
  hex_ = on;
  return out;
}

void ScreenFormat::LineEnded() {
  line_start_ = true;
  hex_column_ = 0;
}

std::string LocalTimeStamp() {
  using std::chrono::system_clock;
  const system_clock::time_point now = system_clock::now();
  const std::time_t seconds = system_clock::to_time_t(now);
  // Taken from the same reading as the seconds, so the two cannot straddle a tick.
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()) % 1000;
  const std::tm local = LocalTime(seconds);
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d ", local.tm_hour, local.tm_min,
                local.tm_sec, static_cast<int>(ms.count()));
  return text;
}

bool SessionLog::Open(const std::string& path, std::string* error) {
  Close();
  std::FILE* file = std::fopen(path.c_str(), "ab");
  if (file == nullptr) {
    *error = path + ": " + std::strerror(errno);
    return false;
  }
  // Where an append stream stands before its first write varies by platform, so it is moved to the
  // end before ftell.
  std::fseek(file, 0, SEEK_END);
  appended_ = std::ftell(file) > 0;
  file_ = file;
  path_ = path;
  bytes_ = 0;
  return true;
}

bool SessionLog::Write(const std::string& text) {
  if (file_ == nullptr) return false;
  if (text.empty()) return true;
  // fwrite may only fill the buffer; a full disk can show first at fflush.
  if (std::fwrite(text.data(), 1, text.size(), file_) != text.size() || std::fflush(file_) != 0) {
    Close();
    return false;
  }
  bytes_ += text.size();
  return true;
}

// The count outlives the file: a second Close gives it again, and Open resets it.
uint64_t SessionLog::Close() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  return bytes_;
}

}  // namespace siro::cli
