// The siro tool on POSIX: devices under /dev, their group, the process that holds one by its
// /proc entry, and the signals.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "tools/siro/host.h"

namespace siro::cli {
namespace {

// The effective group is tested apart from the supplementary ones because POSIX leaves it open
// whether getgroups includes it.
bool InGroup(gid_t group) {
  if (getegid() == group) return true;
  // A size of 0 asks for the count alone and writes nothing. No supplementary groups and a failed
  // call both end here as "not in the group".
  int n = getgroups(0, nullptr);
  if (n <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  // The count is taken again from the call that fills the list, so the loop reads just the entries
  // written; a failure gives -1 and the loop does not run.
  n = getgroups(n, groups.data());
  for (int i = 0; i < n; ++i)
    if (groups[static_cast<size_t>(i)] == group) return true;
  return false;
}

}  // namespace

// stat follows symbolic links, so a /dev/serial/by-id name is judged by the group and mode of the
// device node it points to.
std::string PermissionHint(const std::string& device) {
  struct stat st;
  if (stat(device.c_str(), &st) != 0) return "";
  group* g = getgrgid(st.st_gid);
  // A group id without an entry in the group database is shown as its number.
  std::string name = g != nullptr ? g->gr_name : std::to_string(st.st_gid);
  // The group bits must be exactly read and write: mode 0660 masked with 070 leaves 060 and
  // passes, while 0600 leaves 0 and 0640 leaves 040, and neither gives a hint.
  if ((st.st_mode & S_IRWXG) == (S_IRGRP | S_IWGRP) && !InGroup(st.st_gid))
    return " (the device is for group " + name + ", which this user is not in)";
  return "";
}

// When the process has ended or /proc is not mounted, the open fails, getline reads nothing and
// the name stays "".
std::string ProcessName(int32_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// This tests the text alone and looks up no file: "/dev/ttyUSB0" passes, while "ttyUSB0" and
// "sim:modem" do not.
bool IsSystemDeviceName(const std::string& device) {
  return device.rfind("/dev/", 0) == 0;
}

const char kDeviceNamesHelp[] =
    "DEVICE is a serial device: a path (/dev/ttyUSB0, ./ttyfoo), a name under /dev (ttyUSB0,\n"
    "pts/3) or under /dev/serial/by-id; a network port: tcp:HOST:PORT (raw TCP),\n"
    "rfc2217:HOST:PORT (Telnet COM-PORT); or a simulated one: sim:modem (an emulated Hayes\n"
    "modem), sim:loopback, sim:null-modem:N. Every command reads DEVICE alike.\n";

const char kEndingHelp[] =
    "SIGINT, SIGTERM and SIGHUP end a command: siro closes the device, which puts its settings\n"
    "back, says \"interrupted\" and ends by that signal.\n";

const char kToolDevicesHelp[] =
    "Every command reads DEVICE alike: a path (/dev/ttyUSB0, ./ttyfoo), a name under /dev\n"
    "(ttyUSB0, pts/3) or /dev/serial/by-id, tcp:HOST:PORT, rfc2217:HOST:PORT, or a\n"
    "simulated device: sim:modem is an emulated Hayes modem, sim:loopback a loopback plug.\n";

const char kToolEndingHelp[] =
    "Exit status: 0 done, 1 the device refused, 2 a wrong command line, 3 the device cannot\n"
    "be opened, 4 no reply, 5 the device went away. SIGINT, SIGTERM and SIGHUP put the\n"
    "device back first; send and recv then cancel the transfer at the far end and exit 1,\n"
    "the other commands end by the signal.\n";

const char kListHelp[] =
    "Lists the serial devices present, one a line, without opening any: the name to open it\n"
    "by (its /dev/serial/by-id link where it has one, which stays the same when the device is\n"
    "plugged in again or elsewhere), its kernel name, its driver, and for a USB device its\n"
    "vendor:product ids, the interface of a port past the first, its serial number and its\n"
    "maker's and product's names, where it has them. A device that lacks any of these is\n"
    "listed without it. Every command also takes siro's simulated devices: sim:modem,\n"
    "sim:loopback, sim:null-modem:N.\n";

}  // namespace siro::cli
