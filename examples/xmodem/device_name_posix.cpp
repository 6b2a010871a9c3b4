// Device names on POSIX: the driver takes absolute paths, so a relative one is made absolute,
// and a short name is looked for under /dev and /dev/serial/by-id.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "examples/xmodem/device_name.h"

namespace xmodem::program {
namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// The working directory's path before a relative name; the name alone when it cannot be had.
std::string Absolute(const std::string& relative) {
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) return relative;
  std::string path = cwd;
  std::string rest = relative;
  while (rest.rfind("./", 0) == 0) rest.erase(0, 2);
  if (path.empty() || path.back() != '/') path += '/';
  return path + rest;
}

}  // namespace

std::string DeviceName(const std::string& given, const std::string& dev_root) {
  if (given.empty() || given[0] == '/' || IsDriverName(given)) return given;
  if (given.rfind("./", 0) == 0 || given.rfind("../", 0) == 0 || given == "." || given == "..")
    return Absolute(given);
  for (const std::string& dir : {dev_root + "/", dev_root + "/serial/by-id/"})
    if (Exists(dir + given)) return dir + given;
  if (Exists(given)) return Absolute(given);
  return dev_root + "/" + given;
}

}  // namespace xmodem::program
