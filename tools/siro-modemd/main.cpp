// siro-modemd: serves emulated Hayes modems on new pseudo-terminals and on TCP, so that any
// serial program, Telnet or RFC 2217 client can talk to one. Prints each slave's path and each
// listener's device name on a line of its own, then runs the modems on the real clock until
// SIGINT or SIGTERM.
//
//   siro-modemd [--scale S] [--modem NUMBER]... [--book NUMBER=OUTCOME]...
//               [--listen [HOST:]PORT]... [--listen-rfc2217 [HOST:]PORT]...
//
// Without --modem or a listener it serves one modem that has no number; each --modem serves one
// more, which the others can dial. Each listener serves a new modem (without a number) for every
// connection. The book entries take the outcome texts of siro_emulator.h.
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "siro.h"
#include "siro_emulator.h"
#include "tools/siro-modemd/pty_modem.h"
#include "tools/siro-modemd/tcp_modem.h"

namespace {

using siro::modemd::kNever;
using siro::modemd::MonotonicUs;
using siro::modemd::PtyModem;
using siro::modemd::TcpListener;
using siro::modemd::TcpModem;

// How often a pty that no program holds is looked at again: poll cannot wait for a slave to be
// opened, since the master's hang-up is reported for as long as it is closed.
constexpr int kClosedPtyCheckMs = 20;
// How often the connections are asked whether their clients still answer (TcpModem::Answers).
constexpr int64_t kAnswerCheckUs = 1'000'000;

// Carries a signal into the poll loop: OnSignal writes a byte to end 1, and Serve polls end 0
// along with the devices.
int g_signal_pipe[2] = {-1, -1};

// Does nothing but write, which is allowed in a signal handler. errno is put back because the
// handler may run between a failed call in the main loop and the test of its errno.
void OnSignal(int) {
  int saved = errno;
  char byte = 1;
  (void)!write(g_signal_pipe[1], &byte, 1);
  errno = saved;
}

void Usage(FILE* out) {
  std::fputs(
      "usage: siro-modemd [--scale S] [--modem NUMBER]... [--book NUMBER=OUTCOME]...\n"
      "                   [--listen [HOST:]PORT]... [--listen-rfc2217 [HOST:]PORT]...\n"
      "       siro-modemd --help | --version\n"
      "  --scale S             multiply the modems' own times by S (0.01: a hundred times "
      "quicker)\n"
      "  --modem NUMBER        serve a modem that the others can dial under NUMBER\n"
      "  --book NUMBER=OUTCOME what dialling NUMBER does: CONNECT 9600, CONNECT,\n"
      "                        CARRIER 26400 CONNECT 57600, BUSY, NO DIALTONE, NO CARRIER,\n"
      "                        NO ANSWER, CALL <number>\n"
      "  --listen [HOST:]PORT  a new modem for every raw TCP connection (HOST 127.0.0.1 unless\n"
      "                        given; PORT 0 takes a free port)\n"
      "  --listen-rfc2217 [HOST:]PORT\n"
      "                        the same for Telnet COM-PORT (RFC 2217) clients: DTR, RTS and the\n"
      "                        speed follow their commands, CD, DSR, CTS and rings are notified\n"
      "Prints one slave path or listener a line (tcp:HOST:PORT, rfc2217:HOST:PORT), then serves\n"
      "until SIGINT or SIGTERM. A program holding the slave open counts as DTR on; closing it\n"
      "drops DTR, which hangs up. A closed connection hangs its modem up, and so does a client\n"
      "that has answered nothing for about 10 s (gone without a word).\n",
      out);
}

int Serve(std::vector<std::unique_ptr<PtyModem>>& modems,
          std::vector<std::unique_ptr<TcpListener>>& listeners) {
  std::vector<std::unique_ptr<TcpModem>> connections;
  std::vector<pollfd> fds;
  int64_t next_check = MonotonicUs() + kAnswerCheckUs;
  while (true) {
    // Every modem is serviced before any is asked when it is due next: a modem's event can ask
    // for a wake-up of its partner in a call (a ring, an answer), which may have been serviced
    // earlier in the round.
    for (auto& modem : modems) modem->Service();
    for (auto& connection : connections) connection->Service();
    int64_t next = kNever;
    for (auto& modem : modems) next = std::min(next, modem->NextDue());
    for (auto& connection : connections) next = std::min(next, connection->NextDue());
    if (!connections.empty()) next = std::min(next, next_check);
    fds.resize(modems.size() + 1);

    bool any_closed = false;
    fds[0] = {g_signal_pipe[0], POLLIN, 0};
    for (size_t i = 0; i < modems.size(); ++i) {
      bool present = modems[i]->dte_present();
      any_closed |= !present;
      fds[i + 1] = {present ? modems[i]->master() : -1, modems[i]->Events(), 0};
    }
    int timeout = -1;
    if (next != kNever) {
      int64_t wait_us = next - MonotonicUs();
      timeout =
          wait_us <= 0 ? 0 : static_cast<int>(std::min<int64_t>((wait_us + 999) / 1000, 60'000));
    }
    if (any_closed && (timeout < 0 || timeout > kClosedPtyCheckMs)) timeout = kClosedPtyCheckMs;
    const size_t listeners_at = fds.size();
    for (auto& listener : listeners) fds.push_back({listener->fd(), POLLIN, 0});
    const size_t connections_at = fds.size();
    for (auto& connection : connections) fds.push_back({connection->fd(), connection->Events(), 0});

    if (poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;  // the signal's byte is seen at the next poll
      std::perror("siro-modemd: poll");
      return 2;
    }
    if (fds[0].revents & POLLIN) return 0;
    for (size_t i = 0; i < modems.size(); ++i) {
      short revents = fds[i + 1].revents;
      if (!modems[i]->dte_present()) {
        pollfd probe = {modems[i]->master(), POLLIN, 0};
        if (poll(&probe, 1, 0) < 0) continue;
        revents = probe.revents;
      }
      modems[i]->Handle(revents);
    }
    for (size_t i = connections.size(); i > 0; --i) {
      short revents = fds[connections_at + i - 1].revents;
      if (revents != 0 && !connections[i - 1]->Handle(revents))
        connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(i - 1));
    }
    if (const int64_t now = MonotonicUs(); now >= next_check) {
      next_check = now + kAnswerCheckUs;
      std::erase_if(connections, [&](const std::unique_ptr<TcpModem>& connection) {
        if (connection->Answers(now)) return false;
        connection->Abandon();
        std::fprintf(stderr, "siro-modemd: a client acknowledged nothing for %d s: let go\n",
                     static_cast<int>(TcpModem::kAnswerUs / 1'000'000));
        return true;
      });
    }
    for (size_t i = 0; i < listeners.size(); ++i) {
      if ((fds[listeners_at + i].revents & POLLIN) == 0) continue;
      int fd = listeners[i]->Accept();
      if (fd < 0) continue;
      std::string error;
      std::unique_ptr<TcpModem> connection = TcpModem::Start(fd, listeners[i]->rfc2217(), &error);
      if (connection == nullptr) {
        std::fprintf(stderr, "siro-modemd: %s\n", error.c_str());  // Start closed the socket
        continue;
      }
      connections.push_back(std::move(connection));
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  static const option kOptions[] = {{"scale", required_argument, nullptr, 's'},
                                    {"modem", required_argument, nullptr, 'm'},
                                    {"book", required_argument, nullptr, 'b'},
                                    {"listen", required_argument, nullptr, 'l'},
                                    {"listen-rfc2217", required_argument, nullptr, 'r'},
                                    {"help", no_argument, nullptr, 'h'},
                                    {"version", no_argument, nullptr, 'V'},
                                    {nullptr, 0, nullptr, 0}};
  std::vector<std::string> numbers;
  std::vector<std::pair<std::string, bool>> listens;
  int option = 0;
  while ((option = getopt_long(argc, argv, "s:m:b:l:r:hV", kOptions, nullptr)) != -1) {
    switch (option) {
      case 's': {
        char* end = nullptr;
        double scale = std::strtod(optarg, &end);
        if (end == optarg || *end != '\0' || SiroEmulatorSetTimeScale(scale) != 0) {
          std::fprintf(stderr, "siro-modemd: bad time scale '%s'\n", optarg);
          return 1;
        }
        break;
      }
      case 'm':
        numbers.emplace_back(optarg);
        break;
      case 'b': {
        std::string entry = optarg;
        size_t equals = entry.find('=');
        if (equals == std::string::npos ||
            SiroEmulatorSetNumber(entry.substr(0, equals).c_str(),
                                  entry.substr(equals + 1).c_str()) != 0) {
          std::fprintf(stderr, "siro-modemd: bad phone-book entry '%s'\n", optarg);
          return 1;
        }
        break;
      }
      case 'l':
      case 'r':
        listens.emplace_back(optarg, option == 'r');
        break;
      case 'h':
        Usage(stdout);
        return 0;
      case 'V':
        std::printf("siro-modemd %s\n", SIRO_VERSION_STRING);
        return 0;
      default:
        Usage(stderr);
        return 1;
    }
  }
  if (optind != argc) {
    Usage(stderr);
    return 1;
  }
  if (numbers.empty() && listens.empty()) numbers.emplace_back();

  if (pipe(g_signal_pipe) != 0) {
    std::perror("siro-modemd: pipe");
    return 2;
  }
  struct sigaction action {};
  action.sa_handler = &OnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::vector<std::unique_ptr<PtyModem>> modems;
  for (const std::string& number : numbers) {
    std::string error;
    std::unique_ptr<PtyModem> modem = PtyModem::Open(number, &error);
    if (modem == nullptr) {
      std::fprintf(stderr, "siro-modemd: %s\n", error.c_str());
      return 2;
    }
    std::printf("%s\n", modem->slave_path().c_str());
    modems.push_back(std::move(modem));
  }
  std::vector<std::unique_ptr<TcpListener>> listeners;
  for (const auto& [where, rfc2217] : listens) {
    std::string error;
    std::unique_ptr<TcpListener> listener = TcpListener::Open(where, rfc2217, &error);
    if (listener == nullptr) {
      std::fprintf(stderr, "siro-modemd: %s\n", error.c_str());
      return 2;
    }
    std::printf("%s\n", listener->device_name().c_str());
    listeners.push_back(std::move(listener));
  }
  std::fflush(stdout);

  int status = Serve(modems, listeners);
  modems.clear();
  listeners.clear();
  close(g_signal_pipe[0]);
  close(g_signal_pipe[1]);
  return status;
}
