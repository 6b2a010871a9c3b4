// The lab network of tests/support/net_lab.h: namespaces made by the test's own threads, VDE
// switches with taps, a wirefilter between them, nftables on each host's way in.
#include "tests/support/net_lab.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace siro::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Builds two network namespaces joined by a simulated wire, and runs programs in them. MakeHost
// makes a namespace, starts its switch, sets up tap0 and loads the packet filter; StartWire then
// links the two switches, so both must be up first. Processes are forked in Start, and Run and
// Wait reap them by polling. The partition and loss settings live in the lab object, and Filter
// turns them into rules whenever they change or a host is made. Setup failures leave their text in
// error_.
std::string Program(const char* name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    std::string p = std::string(dir) + "/" + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

// The condition is tested before the deadline, so it runs at least once even with no patience. It
// may have effects of its own: Wait and Run pass a waitpid that reaps the child.
bool PollUntil(const std::function<bool()>& done, std::chrono::milliseconds patience) {
  Clock::time_point deadline = Clock::now() + patience;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A new network namespace, held by the descriptor returned (-1 with errno set). Made on a thread
// of its own, which leaves the test's threads where they were.
int NewNamespace() {
  int fd = -1, err = 0;
  std::thread([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      err = errno;
      return;
    }
    // unshare moved this thread alone, so the path must be thread-self: /proc/self would name the
    // main thread's namespace. The open descriptor keeps the new namespace alive after the thread
    // ends.
    fd = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (fd < 0) err = errno;
  }).join();
  // errno belongs to each thread, so the helper's value is carried over to the caller's.
  errno = err;
  return fd;
}

std::string WaitText(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

}  // namespace

std::string NetLab::Unavailable() {
  if (geteuid() != 0) return "network namespaces need root, and this test runs as another user";
  for (const char* p : {"ip", "nft", "vde_switch", "wirefilter"})
    if (Program(p).empty())
      return std::string(p) + " is not installed (tools/install-deps.sh installs iproute2, " +
             "nftables, vde-switch and vde-wirefilter)";
  if (access("/dev/net/tun", R_OK | W_OK) != 0)
    return std::string("/dev/net/tun: ") + std::strerror(errno) + " (the lab's taps need it)";
  // Being root is not enough in some containers, so the last check makes a namespace for real and
  // drops it.
  int ns = NewNamespace();
  if (ns < 0) return std::string("no network namespace: unshare: ") + std::strerror(errno);
  close(ns);
  return {};
}

NetLab::NetLab(const fs::path& dir, NetPath path) : dir_(dir), path_(path) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    error_ = "no pipe";
    return;
  }
  console_ = pipe_fds[0];
  console_writer_ = pipe_fds[1];
  // The wire comes last because it connects to the sockets of both switches. On a failure error_
  // is already set, and the destructor ends whatever was started.
  if (!MakeHost(&server_, "server", kServerAddress, "02:00:7f:00:09:01") ||
      !MakeHost(&client_, "client", kClientAddress, "02:00:7f:00:09:02") || !StartWire())
    return;
  // A capture of the client host's wire for a developer who asks (SIRO_NET_CAPTURE=FILE).
  const char* capture = std::getenv("SIRO_NET_CAPTURE");
  if (capture != nullptr && !Program("tcpdump").empty()) {
    StartOnClient({Program("tcpdump"), "-U", "-i", "tap0", "-w", capture}, dir_ / "capture.log");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

NetLab::~NetLab() {
  EndHost(&client_);
  EndHost(&server_);
  if (wire_pid_ > 0) Stop(wire_pid_, true);
  // The console closes after the switches and the wire are gone, since the end of their input
  // would end them.
  if (console_ >= 0) close(console_);
  if (console_writer_ >= 0) close(console_writer_);
}

bool NetLab::MakeHost(Host* host, const char* name, const char* address, const char* mac) {
  host->ns = NewNamespace();
  if (host->ns < 0) {
    error_ = std::string("unshare: ") + std::strerror(errno);
    return false;
  }
  fs::path sock = dir_ / name;
  std::error_code ignored;
  // A killed switch can leave its socket directory behind. With an old ctl still there, the wait
  // below could take it for the new switch's.
  fs::remove_all(sock, ignored);
  host->switch_pid = Start(*host, {Program("vde_switch"), "-s", sock.string(), "-t", "tap0"},
                           dir_ / (std::string(name) + "-switch.log"), console_);
  if (host->switch_pid < 0 ||
      !PollUntil([&] { return fs::exists(sock / "ctl") && Run(*host, {Program("ip"), "link",
                                                                       "show", "dev", "tap0"}); },
                 std::chrono::seconds(10))) {
    std::ifstream in(dir_ / (std::string(name) + "-switch.log"));
    error_ = std::string("the ") + name + " host's switch did not start: " +
             std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return false;
  }
  // The loopback range is routed on the wire: lo stays down, so that the range is not local,
  // and martians from it are let in. No IPv6 chatter.
  std::string script =
      "set -e\n"
      "echo 1 > /proc/sys/net/ipv6/conf/all/disable_ipv6\n"
      "echo 1 > /proc/sys/net/ipv6/conf/default/disable_ipv6\n"
      "echo 1 > /proc/sys/net/ipv4/conf/all/route_localnet\n"
      "echo 1 > /proc/sys/net/ipv4/conf/tap0/route_localnet\n"
      "ip link set tap0 address " + std::string(mac) + "\n"
      "ip addr add " + address + "/24 dev tap0\n"
      "ip link set tap0 up\n";
  // Filter runs here too, so that a host made again by RestartServerHost starts with the partition
  // and loss now in force.
  if (!Run(*host, {"/bin/sh", "-c", script}) || !Filter(*host)) {
    std::ifstream in(dir_ / "lab.log");
    error_ = std::string("the ") + name + " host's interface could not be set up: " +
             std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return false;
  }
  return true;
}

bool NetLab::StartWire() {
  std::vector<std::string> argv = {Program("wirefilter"), "-v",
                                   (dir_ / "server").string() + ":" + (dir_ / "client").string()};
  if (path_.delay_ms > 0 || path_.jitter_ms > 0) {
    argv.push_back("-d");
    // A delay of 50 and a jitter of 10 give "50+10U", which is 40 to 60 ms.
    argv.push_back(std::to_string(path_.delay_ms) + "+" + std::to_string(path_.jitter_ms) + "U");
  }
  // An empty Host has ns -1, so Start leaves the wire in the caller's namespace. It reaches the
  // switches through their socket directories, which a network namespace does not hide.
  Host none;
  wire_pid_ = Start(none, argv, dir_ / "wire.log", console_);
  if (wire_pid_ < 0) {
    error_ = "wirefilter did not start";
    return false;
  }
  return true;
}

void NetLab::EndHost(Host* host) {
  for (int pid : host->pids) Stop(pid, true);
  host->pids.clear();
  if (host->switch_pid > 0) Stop(host->switch_pid, true);
  host->switch_pid = -1;
  if (host->ns >= 0) close(host->ns);
  host->ns = -1;
}

int NetLab::Start(const Host& host, const std::vector<std::string>& argv, const fs::path& log,
                  int stdin_fd) {
  // The argument array is built before the fork: in the child of a process with several threads,
  // another thread may have held the allocator's lock, and allocating could hang.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const std::string log_text = log.string();
  const int ns = host.ns;
  pid_t pid = fork();
  if (pid == 0) {
    // Linux sends this signal when the thread that forked ends, not just the process. Use the lab
    // from a thread that outlives the programs it starts.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (ns >= 0 && setns(ns, CLONE_NEWNET) != 0) _exit(125);
    int out = open(log_text.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    int in = stdin_fd >= 0 ? stdin_fd : open("/dev/null", O_RDONLY | O_CLOEXEC);
    // dup2 clears close-on-exec on the copies, so descriptors 0 to 2 survive execv while the
    // originals close. The exit codes tell the steps apart: 125 for the namespace, 126 for these
    // files, 127 for execv.
    if (out < 0 || in < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(126);
    // The test's signal mask and dispositions are not the program's.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // execv resets caught signals but keeps ignored ones ignored, so SIGPIPE is put back by hand.
    signal(SIGPIPE, SIG_DFL);
    execv(args[0], args.data());
    _exit(127);
  }
  // A pid means only that the fork worked; a program that could not be run shows later as exit
  // 127.
  return pid > 0 ? pid : -1;
}

int NetLab::StartOnServer(const std::vector<std::string>& argv, const fs::path& log) {
  int pid = Start(server_, argv, log, -1);
  if (pid > 0) server_.pids.push_back(pid);
  return pid;
}

int NetLab::StartOnClient(const std::vector<std::string>& argv, const fs::path& log) {
  int pid = Start(client_, argv, log, -1);
  if (pid > 0) client_.pids.push_back(pid);
  return pid;
}

int NetLab::Wait(int pid, std::chrono::milliseconds patience) {
  int status = 0;
  if (!PollUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, patience)) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    // A status from waitpid is not negative, so -2 can mark the timeout.
    status = -2;
  }
  for (Host* host : {&server_, &client_})
    std::erase(host->pids, pid);
  if (status == -2) return -2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void NetLab::Stop(int pid, bool hard) {
  // kill takes 0 as the caller's whole process group and -1 as every process it may signal, so
  // neither may get through.
  if (pid <= 0) return;
  kill(pid, hard ? SIGKILL : SIGTERM);
  if (Wait(pid, std::chrono::seconds(5)) == -2) return;
}

bool NetLab::ServerListens(int port) const { return ServerSockets(port, true) > 0; }

int NetLab::ServerSockets(int port, bool listening, bool queued) const {
  // The table of a process on the server host is the host's.
  int count = 0;
  // /proc/PID/net shows the namespace of that process, so the caller need not enter the server
  // host. With no program started there, the count is 0.
  for (int pid : server_.pids) {
    for (const char* table : {"tcp", "tcp6"}) {
      std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
      std::string line;
      std::getline(in, line);
      while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        size_t colon = local.rfind(':');
        // State 0A is a listening socket. The port follows the last colon in hexadecimal:
        // "0109007F:0FA0" is port 4000.
        if (colon == std::string::npos || (state == "0A") != listening) continue;
        if (std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
        // queues: "tx_queue:rx_queue", in hexadecimal
        count += queued ? static_cast<int>(std::stoul(queues.substr(0, queues.find(':')), 0, 16))
                        : 1;
      }
    }
    // Stopping here keeps the same sockets from being counted once per process. A zero moves on to
    // the next pid, as a process that has ended has no table to read.
    if (count > 0) break;  // one process's table is the host's
  }
  return count;
}

bool NetLab::Run(const Host& host, const std::vector<std::string>& argv) {
  int pid = Start(host, argv, dir_ / "lab.log", -1);
  if (pid < 0) return false;
  int status = 0;
  if (!PollUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(10))) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return false;
  }
  if (status != 0) {
    std::ofstream(dir_ / "lab.log", std::ios::app) << argv[0] << ": " << WaitText(status) << "\n";
    return false;
  }
  return true;
}

// Declaring a table or chain that exists changes nothing, and the flush then empties it, so the
// same text serves a new host and one already filtered.
bool NetLab::Filter(const Host& host) {
  std::string rules =
      "table netdev lab {\n"
      "  chain in { type filter hook ingress device \"tap0\" priority 0; policy accept; }\n"
      "}\n"
      "flush chain netdev lab in\n";
  if (partitioned_) rules += "add rule netdev lab in drop\n";
  // The loss is in thousandths of a percent: 2.5 gives 2500 of 100000.
  if (loss_ > 0)
    rules += "add rule netdev lab in numgen random mod 100000 < " +
             std::to_string(static_cast<int>(loss_ * 1000)) + " drop\n";
  fs::path file = dir_ / "rules.nft";
  std::ofstream(file) << rules;
  // Both hosts share this file name; Run waits for nft to end, so the next call may overwrite it.
  return Run(host, {Program("nft"), "-f", file.string()});
}

void NetLab::Partition(bool on) {
  partitioned_ = on;
  Filter(server_);
  Filter(client_);
}

void NetLab::SetLoss(double percent) {
  loss_ = percent;
  Filter(server_);
  Filter(client_);
}

void NetLab::RestartServerHost() {
  EndHost(&server_);
  // The old wire was joined to the switch that has just ended, so a new one is started once the
  // new switch is up. The client host keeps its namespace and sockets, and the unchanged MAC
  // address keeps its neighbour entry valid.
  if (wire_pid_ > 0) Stop(wire_pid_, true);
  wire_pid_ = -1;
  if (!MakeHost(&server_, "server", kServerAddress, "02:00:7f:00:09:01")) return;
  StartWire();
}

NetLab::OnClient::OnClient(const NetLab& lab) {
  // Keeps the thread's own namespace open for the way back. setns moves only the calling thread,
  // so the scope must end on the thread that began it.
  home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (home_ < 0 || setns(lab.client_.ns, CLONE_NEWNET) != 0)
    std::fprintf(stderr, "cannot enter the client host: %s\n", std::strerror(errno));
}

NetLab::OnClient::~OnClient() {
  if (home_ >= 0) {
    setns(home_, CLONE_NEWNET);
    close(home_);
  }
}

}  // namespace siro::test
