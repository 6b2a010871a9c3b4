// A network of the test's own between two hosts on this machine (Linux, root): a server host and
// a client host, each a network namespace of its own with one interface (a tap of a VDE switch),
// the two switches joined by a wirefilter that delays each packet by the path's delay and
// jitter. Loss and partitions are nftables rules on each host's way in (the netdev ingress hook),
// so that neither host's stack knows of a dropped packet: a partition drops every packet with no
// FIN and no RST, as a pulled cable or a dead router does.
//
// The hosts' addresses are in the loopback range (127.0.9.1 and .2; each host routes the range
// on its wire, and its own loopback interface stays down), so traffic never leaves the two
// namespaces. Everything the lab starts dies with the test process (PR_SET_PDEATHSIG) and with
// the lab object. Each lab is its own pair of namespaces: tests may run in parallel.
//
// The calling thread works on the client host inside an OnClient scope: sockets it makes then
// (a port's connection, the driver's threads started then) are the client host's.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace siro::test {

// The wire between the hosts, each way: a packet takes delay_ms plus or minus jitter_ms
// (uniformly), in order.
struct NetPath {
  int delay_ms = 0;
  int jitter_ms = 0;
};

class NetLab {
 public:
  static constexpr const char* kServerAddress = "127.0.9.1";
  static constexpr const char* kClientAddress = "127.0.9.2";

  // Empty when this machine can make a lab, else why not, in a line for GTEST_SKIP.
  static std::string Unavailable();

  // Builds both hosts and the wire in dir (its sockets and logs). ok() says whether it worked;
  // error() why not.
  NetLab(const std::filesystem::path& dir, NetPath path);
  ~NetLab();
  NetLab(const NetLab&) = delete;
  NetLab& operator=(const NetLab&) = delete;
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // Starts argv on a host, its output and errors into log: its pid, or -1.
  int StartOnServer(const std::vector<std::string>& argv, const std::filesystem::path& log);
  int StartOnClient(const std::vector<std::string>& argv, const std::filesystem::path& log);
  // Waits for a process the lab started: its exit status, -1 when a signal ended it, -2 when it
  // outlived patience (then it is killed).
  int Wait(int pid, std::chrono::milliseconds patience);
  // Ends a process the lab started (SIGTERM, or SIGKILL when hard) and waits for it.
  void Stop(int pid, bool hard = false);
  // Whether something listens on TCP port on the server host.
  bool ServerListens(int port) const;
  // Connections to the server host's TCP port, in any state but listening (closing too).
  int ServerConnections(int port) const { return ServerSockets(port, false); }
  // Bytes the server host's connections of TCP port have sent or queued and not yet had
  // acknowledged.
  int ServerQueued(int port) const { return ServerSockets(port, false, true); }

  // Every packet dropped at both hosts' ways in, until Partition(false).
  void Partition(bool on);
  // Drops percent of the packets at each host's way in (each way), as a poor link does.
  void SetLoss(double percent);
  // The server host goes down hard and comes back: its programs and everything its kernel knew
  // of connections are gone; a new host with the same addresses is up, with no program on it
  // and the lab's partition and loss as they were. What it is sent about an old connection is
  // answered with a reset.
  void RestartServerHost();

  // The calling thread on the client host for the scope's life.
  class OnClient {
   public:
    explicit OnClient(const NetLab& lab);
    ~OnClient();
    OnClient(const OnClient&) = delete;
    OnClient& operator=(const OnClient&) = delete;

   private:
    int home_ = -1;
  };

 private:
  struct Host {
    int ns = -1;      // the namespace, held open
    int switch_pid = -1;
    std::vector<int> pids;  // what the lab started on it
  };
  bool MakeHost(Host* host, const char* name, const char* address, const char* mac);
  bool StartWire();
  void EndHost(Host* host);
  int Start(const Host& host, const std::vector<std::string>& argv,
            const std::filesystem::path& log, int stdin_fd);
  // Runs argv on host to its end: whether it exited 0 (its output in the lab's log).
  bool Run(const Host& host, const std::vector<std::string>& argv);
  bool Filter(const Host& host);
  // The count of the server host's sockets of TCP port, listening or not; with queued, the sum of
  // their bytes not yet acknowledged.
  int ServerSockets(int port, bool listening, bool queued = false) const;

  std::filesystem::path dir_;
  NetPath path_;
  std::string error_;
  Host server_;
  Host client_;
  int wire_pid_ = -1;
  // The switches' and the wirefilter's console: a pipe held open and never written, since they
  // end at the end of their input.
  int console_ = -1;
  int console_writer_ = -1;
  bool partitioned_ = false;
  double loss_ = 0;
};

}  // namespace siro::test
