// Who holds a device: the process behind an flock on it, or behind a UUCP lock file for it, and
// whether anything else has it open at all.
//
// Read only when an open was refused as busy, to name the holder, or when an open finds the
// device's exclusive flag set, to tell whether its setter may be alive; nothing here takes or
// breaks a lock. The kernel lists every flock in /proc/locks with the locking process and the locked
// file's device and inode; programs of the UUCP tradition (minicom, cu) leave a file
// "LCK..<name>" in the lock directory with their process id, in ASCII or as a binary int.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "driver/tty/tty.h"

namespace sirolo::tty {
namespace {

bool Alive(long pid) {
  if (pid <= 0 || pid > INT32_MAX) return false;
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// The holder of an flock on the file with this device and inode, as /proc/locks lists it:
// "1: FLOCK  ADVISORY  WRITE 1234 00:1b:7 0 EOF", the device as hexadecimal major and minor.
// Waiters ("1: -> FLOCK ...") and locks of open file descriptions (pid -1) name nobody.
int32_t FlockHolder(const struct stat& st) {
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string id, type, mode, access, file;
    long pid = 0;
    if (!(fields >> id >> type) || type == "->" || type != "FLOCK") continue;
    if (!(fields >> mode >> access >> pid >> file)) continue;
    unsigned int major_number = 0, minor_number = 0;
    unsigned long long inode = 0;
    if (std::sscanf(file.c_str(), "%x:%x:%llu", &major_number, &minor_number, &inode) != 3)
      continue;
    if (major_number == major(st.st_dev) && minor_number == minor(st.st_dev) &&
        inode == st.st_ino && Alive(pid))
      return static_cast<int32_t>(pid);
  }
  return 0;
}

bool IsNumber(const char* name) {
  if (*name == '\0') return false;
  for (; *name != '\0'; ++name)
    if (*name < '0' || *name > '9') return false;
  return true;
}

// Whether one of pid's descriptors (other than skip) is the character device device; true too
// when they cannot be listed for a process that is still there.
bool HasDeviceOpen(const std::string& pid, dev_t device, int skip) {
  const std::string dir_path = "/proc/" + pid + "/fd";
  DIR* dir = opendir(dir_path.c_str());
  if (dir == nullptr) return errno != ENOENT;  // gone meanwhile, or not ours to look at
  bool found = false;
  while (dirent* entry = readdir(dir)) {
    if (!IsNumber(entry->d_name) || std::atoi(entry->d_name) == skip) continue;
    struct stat st;
    if (stat((dir_path + "/" + entry->d_name).c_str(), &st) == 0 && S_ISCHR(st.st_mode) &&
        st.st_rdev == device) {
      found = true;
      break;
    }
  }
  closedir(dir);
  return found;
}

}  // namespace

bool OpenedElsewhere(int fd) {
  struct stat own;
  if (fstat(fd, &own) != 0 || !S_ISCHR(own.st_mode)) return true;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return true;
  const std::string self = std::to_string(getpid());
  bool found = false;
  while (dirent* entry = readdir(proc)) {
    if (!IsNumber(entry->d_name)) continue;
    if (HasDeviceOpen(entry->d_name, own.st_rdev, entry->d_name == self ? fd : -1)) {
      found = true;
      break;
    }
  }
  closedir(proc);
  return found;
}

int32_t LockFileHolder(const std::string& lock_dir, const std::string& device_name) {
  std::ifstream file(lock_dir + "/LCK.." + device_name, std::ios::binary);
  if (!file) return 0;
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // ASCII: the id in decimal, padded with blanks, ended by a newline.
  size_t start = text.find_first_not_of(" \t");
  size_t end = text.find_first_not_of("0123456789", start);
  long pid = 0;
  if (start != std::string::npos && end != start &&
      (end == std::string::npos || text.find_first_not_of(" \t\r\n", end) == std::string::npos)) {
    pid = std::strtol(text.c_str() + start, nullptr, 10);
  } else if (text.size() == sizeof(int32_t)) {
    int32_t binary = 0;  // the old binary form: the id as the writer's int
    std::memcpy(&binary, text.data(), sizeof binary);
    pid = binary;
  }
  return Alive(pid) ? static_cast<int32_t>(pid) : 0;
}

int32_t DeviceHolder(const std::string& path, const std::vector<std::string>& lock_dirs) {
  char real[PATH_MAX];
  struct stat st;
  if (realpath(path.c_str(), real) == nullptr || stat(real, &st) != 0) return 0;
  if (int32_t pid = FlockHolder(st)) return pid;
  // Lock files name the device by its name under /dev, a slash inside it made an underscore
  // ("LCK..ttyUSB0", "LCK..pts_3"); some writers keep only the last component.
  std::string name = real;
  if (name.rfind("/dev/", 0) == 0) name.erase(0, 5);
  std::string flat = name;
  for (char& c : flat)
    if (c == '/') c = '_';
  std::string last = name.substr(name.find_last_of('/') + 1);
  for (const std::string& dir : lock_dirs) {
    for (const std::string& candidate : {flat, last}) {
      if (int32_t pid = LockFileHolder(dir, candidate)) return pid;
    }
  }
  return 0;
}

}  // namespace sirolo::tty
