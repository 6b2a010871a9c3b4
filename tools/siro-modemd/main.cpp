// siro-modemd: serves emulated Hayes modems on new pseudo-terminals, so that any serial program
// can talk to one. Prints each slave's path on a line of its own, then runs the modems on the
// real clock until SIGINT or SIGTERM.
//
//   siro-modemd [--scale S] [--modem NUMBER]... [--book NUMBER=OUTCOME]...
//
// Without --modem it serves one modem that has no number; each --modem serves one more, which
// the others can dial. The book entries take the outcome texts of siro_emulator.h.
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

#include "siro_emulator.h"
#include "tools/siro-modemd/pty_modem.h"

namespace {

using siro::modemd::kNever;
using siro::modemd::MonotonicUs;
using siro::modemd::PtyModem;

// How often a pty that no program holds is looked at again: poll cannot wait for a slave to be
// opened, since the master's hang-up is reported for as long as it is closed.
constexpr int kClosedPtyCheckMs = 20;

int g_signal_pipe[2] = {-1, -1};

void OnSignal(int) {
  int saved = errno;
  char byte = 1;
  (void)!write(g_signal_pipe[1], &byte, 1);
  errno = saved;
}

void Usage(FILE* out) {
  std::fputs(
      "usage: siro-modemd [--scale S] [--modem NUMBER]... [--book NUMBER=OUTCOME]...\n"
      "  --scale S             multiply the modems' own times by S (0.01: a hundred times "
      "quicker)\n"
      "  --modem NUMBER        serve a modem that the others can dial under NUMBER\n"
      "  --book NUMBER=OUTCOME what dialling NUMBER does: CONNECT 9600, CONNECT,\n"
      "                        CARRIER 26400 CONNECT 57600, BUSY, NO DIALTONE, NO CARRIER,\n"
      "                        NO ANSWER, CALL <number>\n"
      "Prints one slave path a line, then serves until SIGINT or SIGTERM. A program holding the\n"
      "slave open counts as DTR on; closing it drops DTR, which hangs up.\n",
      out);
}

int Serve(std::vector<std::unique_ptr<PtyModem>>& modems) {
  std::vector<pollfd> fds(modems.size() + 1);
  while (true) {
    int64_t next = kNever;
    for (auto& modem : modems) next = std::min(next, modem->Service());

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
  }
}

}  // namespace

int main(int argc, char** argv) {
  static const option kOptions[] = {{"scale", required_argument, nullptr, 's'},
                                    {"modem", required_argument, nullptr, 'm'},
                                    {"book", required_argument, nullptr, 'b'},
                                    {"help", no_argument, nullptr, 'h'},
                                    {nullptr, 0, nullptr, 0}};
  std::vector<std::string> numbers;
  int option = 0;
  while ((option = getopt_long(argc, argv, "s:m:b:h", kOptions, nullptr)) != -1) {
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
      case 'h':
        Usage(stdout);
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
  if (numbers.empty()) numbers.emplace_back();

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
  std::fflush(stdout);

  int status = Serve(modems);
  modems.clear();
  close(g_signal_pipe[0]);
  close(g_signal_pipe[1]);
  return status;
}
