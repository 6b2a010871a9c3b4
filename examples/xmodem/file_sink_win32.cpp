// The receivers' files on Windows: the directory held open by a handle that shares no deletion,
// so that nobody can rename or replace it while files go into it, and named by the final path
// the system gives for that handle; each file made new (CREATE_NEW) under a hidden name in it and
// moved into place when complete. A name that Windows would take for something other than a file
// of that directory is refused: a device (CON, NUL, COM1, LPT1, also with an extension), an
// alternate data stream (':'), a character Windows does not allow in names, or a trailing dot or
// space (which Windows drops, so that the file would land under another name). Names and paths
// are in the program's code page, as its command line is.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cwchar>
#include <cwctype>

#include "examples/xmodem/file_sink.h"
#include "examples/xmodem/system_error.h"

namespace xmodem {
namespace {

// A hidden name of the receiver's own, short enough beside any name.
std::string TemporaryName() {
  static std::atomic<uint32_t> counter{0};
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  uint64_t x = static_cast<uint64_t>(GetCurrentProcessId()) << 32 ^ static_cast<uint64_t>(now) ^
               counter.fetch_add(1, std::memory_order_relaxed) * 0x9E3779B97F4A7C15ull;
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string name = ".siro-";
  for (int i = 0; i < 10; ++i, x /= 36) name += kLetters[x % 36];
  return name;
}

// text in the code page as UTF-16; false for bytes that are no text in it.
bool Wide(const std::string& text, std::wstring* out) {
  out->clear();
  if (text.empty()) return true;
  int n = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text.data(),
                              static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return false;
  out->resize(static_cast<size_t>(n));
  MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                      out->data(), n);
  return true;
}

std::string LastError() {
  return SystemErrorText(static_cast<int32_t>(GetLastError()));
}

// Why name cannot be a file of the directory here, or null when it can.
const char* NameProblem(const std::wstring& name) {
  if (name.empty()) return "not a file name";
  for (wchar_t c : name) {
    if (c == L':') return "a name with ':' (an alternate data stream)";
    if (c < 0x20 || std::wcschr(L"<>\"/\\|?*", c) != nullptr)
      return "a character Windows does not allow in file names";
  }
  if (name.back() == L'.' || name.back() == L' ')
    return "a name ending in a dot or space, which Windows drops";
  // A device name stays one with any extension and spaces before it: "nul .txt" is NUL.
  std::wstring stem = name.substr(0, name.find(L'.'));
  while (!stem.empty() && stem.back() == L' ') stem.pop_back();
  for (wchar_t& c : stem) c = static_cast<wchar_t>(std::towupper(c));
  static const wchar_t* const kDevices[] = {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"};
  for (const wchar_t* device : kDevices)
    if (stem == device) return "a device name of Windows";
  // COM0 to COM9 and LPT0 to LPT9, the superscript digits one, two and three included.
  if (stem.size() == 4 && (stem.compare(0, 3, L"COM") == 0 || stem.compare(0, 3, L"LPT") == 0) &&
      ((stem[3] >= L'0' && stem[3] <= L'9') || stem[3] == L'\u00B9' || stem[3] == L'\u00B2' ||
       stem[3] == L'\u00B3'))
    return "a device name of Windows";
  return nullptr;
}

}  // namespace

struct FileSink::State {
  HANDLE dir = INVALID_HANDLE_VALUE;
  std::wstring dir_path;  // the directory's final path, ending in a backslash
  HANDLE file = INVALID_HANDLE_VALUE;
  std::wstring temporary;  // the file's path while it has not got its name
  std::wstring target;
  std::string shown;  // the name in reasons
  Existing existing = Existing::kReplace;

  void Abandon() {
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    file = INVALID_HANDLE_VALUE;
    if (!temporary.empty()) DeleteFileW(temporary.c_str());
    temporary.clear();
  }
};

FileSink::FileSink() : state_(new State) {}

FileSink::~FileSink() {
  state_->Abandon();
  if (state_->dir != INVALID_HANDLE_VALUE) CloseHandle(state_->dir);
}

std::string FileSink::OpenDirectory(const std::string& dir) {
  State& s = *state_;
  std::wstring wide;
  if (!Wide(dir, &wide)) return dir + ": " + SystemErrorText(ERROR_NO_UNICODE_TRANSLATION);
  s.dir = CreateFileW(wide.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (s.dir == INVALID_HANDLE_VALUE) return dir + ": " + LastError();
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(s.dir, &info)) return dir + ": " + LastError();
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
    return dir + ": " + SystemErrorText(ERROR_DIRECTORY);
  // The path of the directory that is held, not of whatever the given path leads to later.
  wchar_t path[MAX_PATH * 4];
  DWORD n = GetFinalPathNameByHandleW(s.dir, path, MAX_PATH * 4, FILE_NAME_NORMALIZED);
  if (n == 0 || n >= MAX_PATH * 4) {
    n = GetFullPathNameW(wide.c_str(), MAX_PATH * 4, path, nullptr);
    if (n == 0 || n >= MAX_PATH * 4) return dir + ": " + LastError();
  }
  s.dir_path.assign(path, n);
  if (s.dir_path.back() != L'\\') s.dir_path += L'\\';
  return {};
}

std::string FileSink::Begin(const std::string& name, Existing existing, const std::string& label) {
  State& s = *state_;
  s.Abandon();
  const std::string& shown = label.empty() ? name : label;
  std::wstring wide;
  if (!Wide(name, &wide)) return shown + ": " + SystemErrorText(ERROR_NO_UNICODE_TRANSLATION);
  if (const char* problem = NameProblem(wide)) return shown + ": " + problem;
  const std::wstring target = s.dir_path + wide;
  // Looked at in the directory's listing: what stands there is never opened.
  WIN32_FIND_DATAW found{};
  HANDLE find =
      FindFirstFileExW(target.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
  if (find != INVALID_HANDLE_VALUE) {
    FindClose(find);
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
      return shown + ": a link (a reparse point)";
    if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0)
      return shown + ": not a regular file";
    if (existing == Existing::kRefuse) return shown + ": " + SystemErrorText(ERROR_FILE_EXISTS);
  }
  DWORD error = 0;
  for (int attempt = 0; attempt < 100 && s.file == INVALID_HANDLE_VALUE; ++attempt) {
    std::wstring temporary;
    Wide(TemporaryName(), &temporary);
    temporary = s.dir_path + temporary;
    s.file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    error = GetLastError();
    if (s.file != INVALID_HANDLE_VALUE) {
      s.temporary = temporary;
      s.target = target;
      s.shown = shown;
      s.existing = existing;
    } else if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
      break;
    }
  }
  if (s.file == INVALID_HANDLE_VALUE) return shown + ": " + SystemErrorText(error);
  return {};
}

std::string FileSink::Write(const uint8_t* data, size_t n) {
  State& s = *state_;
  while (n > 0) {
    DWORD chunk = n > 0x10000000 ? 0x10000000 : static_cast<DWORD>(n);
    DWORD written = 0;
    if (!WriteFile(s.file, data, chunk, &written, nullptr)) return s.shown + ": " + LastError();
    if (written == 0) return s.shown + ": " + SystemErrorText(ERROR_DISK_FULL);
    data += written;
    n -= written;
  }
  return {};
}

std::string FileSink::Finish(std::optional<int64_t> mtime) {
  State& s = *state_;
  if (s.file == INVALID_HANDLE_VALUE) return {};
  // Seconds since 1970 as the 100 ns units since 1601 of a FILETIME; a time before 1601 or
  // beyond what the units hold is not set.
  constexpr int64_t kEpochSeconds = 11644473600;
  if (mtime && *mtime >= -kEpochSeconds && *mtime < INT64_MAX / 10000000 - kEpochSeconds) {
    uint64_t units = static_cast<uint64_t>(*mtime + kEpochSeconds) * 10000000u;
    FILETIME written{static_cast<DWORD>(units), static_cast<DWORD>(units >> 32)};
    SetFileTime(s.file, nullptr, nullptr, &written);
  }
  BOOL closed = CloseHandle(s.file);
  DWORD error = GetLastError();
  s.file = INVALID_HANDLE_VALUE;
  if (!closed) {
    s.Abandon();
    return s.shown + ": " + SystemErrorText(error);
  }
  // Without MOVEFILE_REPLACE_EXISTING the move fails on a name that exists by then: the no-replace
  // rename of POSIX. With it, a link that stands there is replaced itself, never followed.
  if (!MoveFileExW(s.temporary.c_str(), s.target.c_str(),
                   s.existing == Existing::kReplace ? MOVEFILE_REPLACE_EXISTING : 0)) {
    error = GetLastError();
    s.Abandon();
    return s.shown + ": " + SystemErrorText(error);
  }
  s.temporary.clear();
  return {};
}

std::pair<std::string, std::string> SplitPath(const std::string& path) {
  size_t cut = path.find_last_of("/\\");
  // "C:name" is name in the working directory of drive C.
  const bool drive = path.size() >= 2 && path[1] == ':' &&
                     ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
  if (cut == std::string::npos) {
    if (drive) return {path.substr(0, 2) + ".", path.substr(2)};
    return {".", path};
  }
  std::string dir = path.substr(0, cut);
  // "\name" and "C:\name" are in a root, whose path keeps its backslash.
  if (dir.empty() || dir.back() == ':') dir += '\\';
  return {dir, path.substr(cut + 1)};
}

}  // namespace xmodem
