// linux-peer: the Windows tests' hands on the Linux side. A test under wine starts it (wine runs a
// Linux program that CreateProcess names) to have pseudo-terminals, ser2net and siro-modemd made
// for it; tests/support/linux_peer.h is the test's side.
//
//   linux-peer --modemd PATH HOST PORT
//
// It connects to HOST:PORT, where the test listens, and answers each request line with one line.
// Words are separated by tabs, so that a word may hold spaces. An answer is "ok" and its words, or
// "error" and why. When the connection ends (the test process exited or died) the peer ends what
// it started and exits; what it started dies with it too should it be killed.
//
//   pty                  a pseudo-terminal, its slave held open in raw mode as a test's own pty
//                        is: "ok ID SLAVE-PATH BRIDGE-PORT". The first connection to
//                        127.0.0.1:BRIDGE-PORT is bridged to the master both ways, and the pty
//                        closes when that connection does.
//   settings ID          the pty's line settings: "ok BIT-RATE ANY-RATE PARENB PARODD CSTOPB
//                        CRTSCTS CFLAG" (BIT-RATE 0 for no speed code, ANY-RATE 1 for a rate of
//                        its own, BOTHER; the flags 0 or 1, CFLAG in octal)
//   ser2net CONNECTOR    ser2net with a raw accepter and a telnet(rfc2217) accepter on free
//                        loopback ports onto CONNECTOR, once both listen:
//                        "ok ID RAW-PORT RFC2217-PORT"
//   modemd COUNT ARG...  siro-modemd with ARGs, once it printed COUNT lines: "ok ID LINE..."
//   stop ID term|kill    SIGTERM or SIGKILL to a program it started, and its exit waited for
//                        (SIGKILL after the patience): "ok STATUS" (-1: not a normal exit)
//
// Every wait is bounded, and while the peer waits it goes on moving the bridges' bytes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kPatience{20000};
constexpr size_t kBridgeBuffer = 65536;  // bytes a bridge holds each way

// One end of a bridge: bytes read from it wait in `out` for the other end.
struct PtyBridge {
  int master = -1;
  int slave = -1;
  std::string slave_path;
  int listener = -1;
  int connection = -1;
  std::string to_pty;         // from the connection
  std::string to_connection;  // from the master
};

struct Program {
  pid_t pid = -1;
  int output = -1;  // its standard output, read and dropped once its lines are in
  std::string text;
};

std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> words;
  size_t at = 0;
  while (at <= line.size()) {
    size_t tab = line.find('\t', at);
    if (tab == std::string::npos) tab = line.size();
    words.push_back(line.substr(at, tab - at));
    at = tab + 1;
  }
  return words;
}

std::string Join(const std::vector<std::string>& words) {
  std::string line;
  for (const std::string& w : words) line += (line.empty() ? "" : "\t") + w;
  return line;
}

void SetNonBlocking(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// A loopback listener on a free port: its descriptor and port, or -1.
int ListenLoopback(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), length) != 0 || listen(fd, 4) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

uint16_t UnusedLoopbackPort() {
  uint16_t port = 0;
  int fd = ListenLoopback(&port);
  if (fd >= 0) close(fd);
  return port;
}

// Whether something listens on TCP port (read from /proc: connecting would open the connector).
bool Listening(uint16_t port) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      size_t colon = local.rfind(':');
      if (colon == std::string::npos || state != "0A") continue;
      if (std::stoul(local.substr(colon + 1), nullptr, 16) == port) return true;
    }
  }
  return false;
}

std::string FindProgram(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin", "/usr/local/bin"}) {
    fs::path p = fs::path(dir) / name;
    if (access(p.c_str(), X_OK) == 0) return p.string();
  }
  return {};
}

// The speed code of a rate of its own (the kernel's BOTHER, which <termios.h> does not name).
constexpr tcflag_t kAnyRate = 0010000;

int BitRateOf(speed_t speed) {
  static const std::pair<speed_t, int> kRates[] = {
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

class Peer {
 public:
  Peer(int control, std::string modemd, fs::path dir)
      : control_(control), modemd_(std::move(modemd)), dir_(std::move(dir)) {}

  // Serves requests until the connection ends.
  void Serve() {
    while (control_ >= 0) {
      Step(-1);
      size_t end;
      while (control_ >= 0 && (end = input_.find('\n')) != std::string::npos) {
        std::string line = input_.substr(0, end);
        input_.erase(0, end + 1);
        Answer(Handle(Split(line)));
      }
    }
  }

  // Ends every program it started and closes every pty.
  void EndAll() {
    for (auto& [id, program] : programs_) kill(program.pid, SIGTERM);
    Clock::time_point deadline = Clock::now() + std::chrono::seconds(2);
    for (auto& [id, program] : programs_) {
      int status;
      while (waitpid(program.pid, &status, WNOHANG) == 0) {
        if (Clock::now() >= deadline) {
          kill(program.pid, SIGKILL);
          waitpid(program.pid, &status, 0);
          break;
        }
        Step(10);
      }
      if (program.output >= 0) close(program.output);
    }
    programs_.clear();
    for (auto& [id, pty] : ptys_) ClosePty(pty);
    ptys_.clear();
  }

 private:
  void Answer(const std::vector<std::string>& words) {
    std::string line = Join(words) + "\n";
    size_t done = 0;
    while (done < line.size() && control_ >= 0) {
      ssize_t n = send(control_, line.data() + done, line.size() - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        pollfd p{control_, POLLOUT, 0};
        poll(&p, 1, 100);
      } else {
        close(control_);
        control_ = -1;
      }
    }
  }

  std::vector<std::string> Handle(const std::vector<std::string>& request) {
    const std::string& what = request[0];
    if (what == "pty") return MakePty();
    if (what == "settings" && request.size() == 2) return Settings(std::atoi(request[1].c_str()));
    if (what == "ser2net" && request.size() == 2) return StartSer2net(request[1]);
    if (what == "modemd" && request.size() >= 2)
      return StartModemd(std::atoi(request[1].c_str()),
                         std::vector<std::string>(request.begin() + 2, request.end()));
    if (what == "stop" && request.size() == 3)
      return Stop(std::atoi(request[1].c_str()), request[2] == "kill" ? SIGKILL : SIGTERM);
    return {"error", "no such request: " + Join(request)};
  }

  std::vector<std::string> MakePty() {
    PtyBridge pty;
    pty.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    char name[128] = {};
    if (pty.master < 0 || grantpt(pty.master) != 0 || unlockpt(pty.master) != 0 ||
        ptsname_r(pty.master, name, sizeof name) != 0) {
      ClosePty(pty);
      return {"error", "no pseudo-terminal"};
    }
    pty.slave_path = name;
    pty.slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    tcgetattr(pty.slave, &t);
    cfmakeraw(&t);
    tcsetattr(pty.slave, TCSANOW, &t);
    uint16_t port = 0;
    pty.listener = ListenLoopback(&port);
    if (pty.listener < 0) {
      ClosePty(pty);
      return {"error", "no loopback listener"};
    }
    int id = next_id_++;
    ptys_[id] = std::move(pty);
    return {"ok", std::to_string(id), name, std::to_string(port)};
  }

  std::vector<std::string> Settings(int id) {
    auto it = ptys_.find(id);
    if (it == ptys_.end()) return {"error", "no such pty"};
    termios t{};
    tcgetattr(it->second.master, &t);
    char cflag[16];
    std::snprintf(cflag, sizeof cflag, "%o", static_cast<unsigned>(t.c_cflag));
    auto bit = [&](tcflag_t flag) { return std::string((t.c_cflag & flag) ? "1" : "0"); };
    const bool any_rate = (t.c_cflag & CBAUD) == kAnyRate;
    return {"ok",        std::to_string(BitRateOf(cfgetospeed(&t))),
            any_rate ? "1" : "0", bit(PARENB),
            bit(PARODD), bit(CSTOPB),
            bit(CRTSCTS), cflag};
  }

  // Starts argv with its standard output on a pipe (output) or to log, in dir; the pid or -1.
  static pid_t Spawn(const std::vector<std::string>& argv, const fs::path& dir, const fs::path& log,
                     int* output) {
    int out[2] = {-1, -1};
    if (output != nullptr && pipe2(out, O_CLOEXEC) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // dies with the peer, however it ends
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      signal(SIGPIPE, SIG_DFL);
      int logged = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (logged < 0 || null < 0 || chdir(dir.c_str()) != 0 || dup2(null, 0) < 0 ||
          dup2(output != nullptr ? out[1] : logged, 1) < 0 || dup2(logged, 2) < 0)
        _exit(126);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    if (output != nullptr) {
      close(out[1]);
      if (pid < 0) {
        close(out[0]);
      } else {
        SetNonBlocking(out[0]);
        *output = out[0];
      }
    }
    return pid;
  }

  std::vector<std::string> StartSer2net(const std::string& connector) {
    std::string program = FindProgram("ser2net");
    if (program.empty()) return {"error", "ser2net not found: tools/install-deps.sh installs it"};
    int id = next_id_++;
    fs::path dir = dir_ / ("ser2net-" + std::to_string(id));
    fs::create_directories(dir);
    uint16_t raw = UnusedLoopbackPort(), rfc2217 = UnusedLoopbackPort();
    fs::path config = dir / "ser2net.yaml";
    std::ofstream(config) << "%YAML 1.1\n---\n"
                          << "connection: &raw\n  accepter: tcp,127.0.0.1," << raw
                          << "\n  connector: " << connector << "\n"
                          << "connection: &rfc2217\n  accepter: telnet(rfc2217),tcp,127.0.0.1,"
                          << rfc2217 << "\n  connector: " << connector << "\n";
    Program started;
    started.pid = Spawn({program, "-n", "-u", "-c", config.string(), "-P",
                         (dir / "ser2net.pid").string()},
                        dir, dir / "ser2net.log", nullptr);
    if (started.pid < 0) return {"error", "fork failed"};
    programs_[id] = started;
    if (!StepUntil([&] { return Listening(raw) && Listening(rfc2217); }))
      return {"error", "ser2net did not listen"};
    return {"ok", std::to_string(id), std::to_string(raw), std::to_string(rfc2217)};
  }

  std::vector<std::string> StartModemd(int count, const std::vector<std::string>& args) {
    if (modemd_.empty()) return {"error", "no siro-modemd: the peer was started without --modemd"};
    int id = next_id_++;
    fs::path dir = dir_ / ("modemd-" + std::to_string(id));
    fs::create_directories(dir);
    std::vector<std::string> argv = {modemd_};
    argv.insert(argv.end(), args.begin(), args.end());
    Program started;
    started.pid = Spawn(argv, dir, dir / "modemd.log", &started.output);
    if (started.pid < 0) return {"error", "fork failed"};
    programs_[id] = started;
    Program& program = programs_[id];
    auto lines = [&] {
      size_t n = 0;
      for (char c : program.text) n += c == '\n';
      return n;
    };
    if (!StepUntil([&] { return lines() >= static_cast<size_t>(count); }))
      return {"error", "siro-modemd printed " + std::to_string(lines()) + " lines: " + program.text};
    std::vector<std::string> answer = {"ok", std::to_string(id)};
    std::istringstream in(program.text);
    std::string line;
    while (static_cast<int>(answer.size()) < count + 2 && std::getline(in, line))
      answer.push_back(line);
    return answer;
  }

  std::vector<std::string> Stop(int id, int signal) {
    auto it = programs_.find(id);
    if (it == programs_.end()) return {"error", "no such program"};
    Program program = it->second;
    programs_.erase(it);
    kill(program.pid, signal);
    int status = 0;
    pid_t done = 0;
    bool ended = StepUntil([&] {
      done = waitpid(program.pid, &status, WNOHANG);
      return done != 0;
    });
    if (!ended) {
      kill(program.pid, SIGKILL);
      waitpid(program.pid, &status, 0);
    }
    if (program.output >= 0) close(program.output);
    int code = ended && done == program.pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return {"ok", std::to_string(code)};
  }

  // Moves bytes until done holds or the patience has passed; whether it held.
  bool StepUntil(const std::function<bool()>& done) {
    Clock::time_point deadline = Clock::now() + kPatience;
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      Step(5);
    }
    return true;
  }

  static void ClosePty(PtyBridge& pty) {
    for (int* fd : {&pty.master, &pty.slave, &pty.listener, &pty.connection}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
  }

  // One round of waiting (at most timeout_ms, -1 for no bound) and moving what is ready: the
  // control connection's input, the bridges, the programs' output.
  void Step(int timeout_ms) {
    std::vector<pollfd> fds;
    std::vector<std::function<void(short)>> actions;
    auto watch = [&](int fd, short events, std::function<void(short)> action) {
      fds.push_back({fd, events, 0});
      actions.push_back(std::move(action));
    };
    if (control_ >= 0) watch(control_, POLLIN, [this](short) { ReadControl(); });
    for (auto& [id, pty] : ptys_) {
      PtyBridge* p = &pty;
      if (p->connection < 0 && p->listener >= 0) {
        watch(p->listener, POLLIN, [p](short) {
          p->connection = accept4(p->listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (p->connection >= 0) {
            close(p->listener);
            p->listener = -1;
          }
        });
        continue;
      }
      if (p->connection < 0) continue;
      short to_connection = p->to_connection.size() < kBridgeBuffer ? POLLIN : 0;
      if (!p->to_pty.empty()) to_connection |= POLLOUT;
      watch(p->master, to_connection, [p](short revents) {
        if (revents & POLLIN) Pull(p->master, &p->to_connection);
        if (revents & POLLOUT) Push(p->master, &p->to_pty);
      });
      short from_connection = p->to_pty.size() < kBridgeBuffer ? POLLIN : 0;
      if (!p->to_connection.empty()) from_connection |= POLLOUT;
      watch(p->connection, from_connection, [p](short revents) {
        if ((revents & (POLLIN | POLLHUP | POLLERR)) && !Pull(p->connection, &p->to_pty)) {
          ClosePty(*p);  // the test's end of the bridge closed: the pty goes with it
          return;
        }
        if (revents & POLLOUT) Push(p->connection, &p->to_connection);
      });
    }
    for (auto& [id, program] : programs_) {
      Program* p = &program;
      if (p->output < 0) continue;
      watch(p->output, POLLIN, [p](short) {
        if (!Pull(p->output, &p->text)) {
          close(p->output);
          p->output = -1;
        }
        if (p->text.size() > kBridgeBuffer) p->text.resize(kBridgeBuffer);
      });
    }
    if (poll(fds.data(), fds.size(), timeout_ms) <= 0) return;
    for (size_t i = 0; i < fds.size(); ++i)
      if (fds[i].revents != 0) actions[i](fds[i].revents);
    for (auto it = ptys_.begin(); it != ptys_.end();)
      it = it->second.master < 0 ? ptys_.erase(it) : std::next(it);
  }

  void ReadControl() {
    if (!Pull(control_, &input_)) {
      close(control_);
      control_ = -1;
    }
  }

  // Reads what fd holds into out: false at its end or on a failure.
  static bool Pull(int fd, std::string* out) {
    char chunk[16384];
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n > 0) {
      out->append(chunk, static_cast<size_t>(n));
      return true;
    }
    return n < 0 && (errno == EINTR || errno == EAGAIN);
  }

  // Writes what it can of in to fd and drops that from in.
  static void Push(int fd, std::string* in) {
    ssize_t n = send(fd, in->data(), in->size(), MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = write(fd, in->data(), in->size());
    if (n > 0) in->erase(0, static_cast<size_t>(n));
  }

  int control_;
  const std::string modemd_;
  const fs::path dir_;
  std::string input_;
  int next_id_ = 1;
  std::map<int, PtyBridge> ptys_;
  std::map<int, Program> programs_;
};

int Usage() {
  std::fputs("usage: linux-peer [--modemd PATH] HOST PORT\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // What wine's process had ignored or blocked stays so across exec: put it back.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGCHLD, SIG_DFL);
  signal(SIGPIPE, SIG_IGN);
  std::string modemd;
  int at = 1;
  if (argc > 2 && std::strcmp(argv[1], "--modemd") == 0) {
    modemd = argv[2];
    at = 3;
  }
  if (argc - at != 2) return Usage();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[at + 1])));
  if (inet_pton(AF_INET, argv[at], &address.sin_addr) != 1) return Usage();
  int control = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (control < 0 || connect(control, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("linux-peer: connect");
    return 1;
  }
  SetNonBlocking(control);
  std::string dir = (fs::temp_directory_path() / "siro-peer-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) {
    std::perror("linux-peer: mkdtemp");
    return 1;
  }
  {
    Peer peer(control, modemd, dir);
    peer.Serve();
    peer.EndAll();
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return 0;
}
