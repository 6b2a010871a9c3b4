// The POSIX host's ser2net, pseudo-terminals and temporary directories for tests/support/ser2net.h:
// the test's own.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <utility>

#include "tests/support/ser2net.h"

namespace siro::test {
namespace {

// Whether something listens on TCP port on this machine (read from /proc: connecting to find
// out would open the connector).
bool Listening(uint16_t port) {
  // An IPv6 socket is listed in the second table only, so both are read.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      size_t colon = local.rfind(':');
      // State 0A is the kernel's code for a listening socket; a connection that merely uses the
      // port is passed over.
      if (colon == std::string::npos || state != "0A") continue;
      // The port is the hexadecimal text after the last colon: 0100007F:1F90 gives 1F90, which is
      // 8080.
      if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) return true;
    }
  }
  return false;
}

// The speed code of a rate of its own (the kernel's BOTHER, which <termios.h> does not name).
constexpr tcflag_t kAnyRate = 0010000;

// The codes are constants to look up, not rates; a code outside the table, such as B0, gives 0.
int32_t BitRateOf(speed_t speed) {
  static const std::pair<speed_t, int32_t> kRates[] = {
      {B50, 50},         {B75, 75},         {B110, 110},       {B134, 134},
      {B150, 150},       {B200, 200},       {B300, 300},       {B600, 600},
      {B1200, 1200},     {B1800, 1800},     {B2400, 2400},     {B4800, 4800},
      {B9600, 9600},     {B19200, 19200},   {B38400, 38400},   {B57600, 57600},
      {B115200, 115200}, {B230400, 230400}, {B460800, 460800}, {B500000, 500000},
      {B576000, 576000}, {B921600, 921600}, {B1000000, 1000000}, {B1152000, 1152000},
      {B1500000, 1500000}, {B2000000, 2000000}, {B2500000, 2500000}, {B3000000, 3000000},
      {B3500000, 3500000}, {B4000000, 4000000}};
  for (const auto& [code, rate] : kRates)
    if (code == speed) return rate;
  return 0;
}

}  // namespace

TempDir::TempDir() {
  std::string name = (fs::temp_directory_path() / "siro-net-XXXXXX").string();
  // mkdtemp replaces the six X in the string's own buffer, so name is the real path only after
  // this call.
  if (mkdtemp(name.data()) == nullptr) ADD_FAILURE() << "no temporary directory";
  path_ = name;
}

TempDir::~TempDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::string FindProgram(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin", "/usr/local/bin"}) {
    fs::path p = fs::path(dir) / name;
    if (access(p.c_str(), X_OK) == 0) return p.string();
  }
  return {};
}

Pty::Pty() {
  // Close-on-exec keeps the program that Ser2net starts from inheriting the master, and O_NOCTTY
  // keeps the terminal from becoming the test's controlling one.
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  char name[128] = {};
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 ||
      ptsname_r(master_, name, sizeof name) != 0) {
    ADD_FAILURE() << "no pseudo-terminal";
    return;
  }
  slave_path_ = name;
  slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios t{};
  tcgetattr(slave_, &t);
  cfmakeraw(&t);
  tcsetattr(slave_, TCSANOW, &t);
}

Pty::~Pty() {
  if (master_ >= 0) close(master_);
  if (slave_ >= 0) close(slave_);
}

LineSeen Pty::Settings() const {
  termios t{};
  // On Linux this call on the master reads the slave's settings.
  tcgetattr(master_, &t);
  LineSeen seen;
  seen.bit_rate = BitRateOf(cfgetospeed(&t));
  // The whole speed field is compared, because other codes contain the same bit: B57600 is 0010001
  // where BOTHER is 0010000.
  seen.any_rate = (t.c_cflag & CBAUD) == kAnyRate;
  seen.parity = (t.c_cflag & PARENB) != 0;
  seen.odd = (t.c_cflag & PARODD) != 0;
  seen.two_stop = (t.c_cflag & CSTOPB) != 0;
  seen.rts_cts = (t.c_cflag & CRTSCTS) != 0;
  seen.cflag = static_cast<uint32_t>(t.c_cflag);
  return seen;
}

Ser2net::Ser2net(const fs::path& dir, const std::string& connector) {
  std::string program = FindProgram("ser2net");
  if (program.empty()) {
    ADD_FAILURE() << "ser2net not found: tools/install-deps.sh installs it";
    return;
  }
  raw_port_ = UnusedLoopbackPort();
  rfc2217_port_ = UnusedLoopbackPort();
  fs::path config = dir / "ser2net.yaml";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before ser2net reads it.
  std::ofstream(config) << "%YAML 1.1\n---\n"
                        << "connection: &raw\n  accepter: tcp,127.0.0.1," << raw_port_
                        << "\n  connector: " << connector << "\n"
                        << "connection: &rfc2217\n  accepter: telnet(rfc2217),tcp,127.0.0.1,"
                        << rfc2217_port_ << "\n  connector: " << connector << "\n";
  // These texts are built before the fork, so that the child has no memory to allocate between
  // fork and execl.
  std::string dir_text = dir.string(), config_text = config.string(),
              pid_text = (dir / "ser2net.pid").string(),
              log_text = (dir / "ser2net.log").string();
  pid_t pid = fork();
  if (pid == 0) {
    int log = open(log_text.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int null = open("/dev/null", O_RDONLY);
    if (log < 0 || null < 0 || chdir(dir_text.c_str()) != 0 || dup2(null, 0) < 0 ||
        dup2(log, 1) < 0 || dup2(log, 2) < 0)
      _exit(126);
    execl(program.c_str(), program.c_str(), "-n", "-u", "-c", config_text.c_str(), "-P",
          pid_text.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit skips the parent's exit handlers and buffered output,
    // of which the child holds copies.
    _exit(127);
  }
  process_ = pid;
  EXPECT_TRUE(WaitFor([&] { return Listening(raw_port_) && Listening(rfc2217_port_); }))
      << "ser2net did not listen";
}

void Ser2net::End(bool hard) {
  // Covers a constructor that started nothing, a failed fork and a second call; kill with -1 would
  // signal every process the user may reach.
  if (process_ <= 0) return;
  kill(process_, hard ? SIGKILL : SIGTERM);
  int status = 0;
  // WNOHANG yields 0 while the child still runs, so this polls; the call that succeeds also reaps
  // it.
  if (!WaitFor([&] { return waitpid(process_, &status, WNOHANG) == process_; })) {
    kill(process_, SIGKILL);
    waitpid(process_, &status, 0);
  }
  // The system may reuse a reaped pid, so the destructor's Stop after a Kill must find nothing to
  // signal.
  process_ = -1;
}

}  // namespace siro::test
