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

const char kDeviceHelp[] =
    "DEVICE is a serial device: a path (/dev/ttyUSB0, ./ttyfoo), a name under /dev (ttyUSB0,\n"
    "pts/3) or /dev/serial/by-id; tcp:HOST:PORT, rfc2217:HOST:PORT; or a simulated one\n"
    "(sim:loopback, sim:null-modem:N, sim:modem). On a terminal a progress line shows the\n"
    "bytes moved, the rate and the time left. SIGINT, SIGTERM and SIGHUP cancel the transfer\n"
    "at the far end, put the device back and fail with \"interrupted\". Exit status: 0 done,\n"
    "1 the transfer failed (the reason is the last line), 2 a wrong command line, 3 the device\n"
    "cannot be opened.\n";

}  // namespace xmodem::program
