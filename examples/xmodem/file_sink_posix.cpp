// The receivers' files on POSIX: a directory held open by its descriptor, each file made new
// (O_EXCL, O_NOFOLLOW) under a hidden name in it and renamed into place when complete.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "examples/xmodem/file_sink.h"

namespace xmodem {
namespace {

// A hidden name of the receiver's own, short enough beside any name.
std::string TemporaryName() {
  static std::atomic<uint32_t> counter{0};
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  uint64_t x = static_cast<uint64_t>(getpid()) << 32 ^ static_cast<uint64_t>(now) ^
               counter.fetch_add(1, std::memory_order_relaxed) * 0x9E3779B97F4A7C15ull;
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string name = ".siro-";
  for (int i = 0; i < 10; ++i, x /= 36) name += kLetters[x % 36];
  return name;
}

// Gives from its name to, which must not exist: false with errno EEXIST when it does. Where
// the file system cannot rename without replacing, a hard link and an unlink do the same.
bool RenameNoReplace(int dir_fd, const char* from, const char* to) {
  if (renameat2(dir_fd, from, dir_fd, to, RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  if (linkat(dir_fd, from, dir_fd, to, 0) != 0) return false;
  unlinkat(dir_fd, from, 0);
  return true;
}

}  // namespace

struct FileSink::State {
  int dir_fd = -1;
  int fd = -1;
  std::string temporary;  // while the file has not got its name
  std::string name;
  std::string shown;  // the name in reasons
  Existing existing = Existing::kReplace;

  void Abandon() {
    if (fd >= 0) close(fd);
    fd = -1;
    if (!temporary.empty()) unlinkat(dir_fd, temporary.c_str(), 0);
    temporary.clear();
  }
};

FileSink::FileSink() : state_(new State) {}

FileSink::~FileSink() {
  state_->Abandon();
  if (state_->dir_fd >= 0) close(state_->dir_fd);
}

std::string FileSink::OpenDirectory(const std::string& dir) {
  state_->dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (state_->dir_fd < 0) return dir + ": " + std::strerror(errno);
  return {};
}

std::string FileSink::Begin(const std::string& name, Existing existing, const std::string& label) {
  State& s = *state_;
  s.Abandon();
  const std::string& shown = label.empty() ? name : label;
  if (name.empty() || name == "." || name == "..") return shown + ": " + std::strerror(EISDIR);
  struct stat st {};
  std::optional<mode_t> replaced_mode;
  if (fstatat(s.dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(st.st_mode))
      return shown + ": " + (S_ISLNK(st.st_mode) ? "a symbolic link" : "not a regular file");
    if (existing == Existing::kRefuse) return shown + ": " + std::strerror(EEXIST);
    replaced_mode = st.st_mode & 0777;
  }
  int error = 0;
  for (int attempt = 0; attempt < 100 && s.fd < 0; ++attempt) {
    std::string temporary = TemporaryName();
    s.fd = openat(s.dir_fd, temporary.c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    error = errno;
    if (s.fd >= 0) {
      // A file that is to replace one has its permissions from the start, never more open than
      // they were (its set-id bits are not taken: what came from the line is no program).
      if (replaced_mode) fchmod(s.fd, *replaced_mode);
      s.temporary = temporary;
      s.name = name;
      s.shown = shown;
      s.existing = existing;
    } else if (error != EEXIST) {
      break;
    }
  }
  if (s.fd < 0) return shown + ": " + std::strerror(error);
  return {};
}

std::string FileSink::Write(const uint8_t* data, size_t n) {
  State& s = *state_;
  while (n > 0) {
    ssize_t w = write(s.fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return s.shown + ": " + std::strerror(w < 0 ? errno : ENOSPC);
    data += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

std::string FileSink::Finish(std::optional<int64_t> mtime) {
  State& s = *state_;
  if (s.fd < 0) return {};
  if (mtime) {
    timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(*mtime), 0}};
    futimens(s.fd, times);
  }
  // On the disk before it takes the name: a file system that does not order a file's data before
  // its rename could leave an empty file under the name after a power loss. A file system that
  // reports a full disk only now or at the close (NFS) has not got the file.
  int synced = fsync(s.fd);
  int error = errno;
  int closed = close(s.fd);
  if (synced == 0) error = errno;
  s.fd = -1;
  if (synced != 0 || closed != 0) {
    s.Abandon();
    return s.shown + ": " + std::strerror(error);
  }
  bool named = s.existing == Existing::kRefuse
                   ? RenameNoReplace(s.dir_fd, s.temporary.c_str(), s.name.c_str())
                   : renameat(s.dir_fd, s.temporary.c_str(), s.dir_fd, s.name.c_str()) == 0;
  error = errno;
  if (!named) {
    s.Abandon();
    return s.shown + ": " + std::strerror(error);
  }
  s.temporary.clear();
  // The rename on the disk too. The file has its name whatever this says: a directory that
  // cannot be synced has nothing more to put down.
  fsync(s.dir_fd);
  return {};
}

std::pair<std::string, std::string> SplitPath(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return {".", path};
  if (slash == 0) return {"/", path.substr(1)};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace xmodem
