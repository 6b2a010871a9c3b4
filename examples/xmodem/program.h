// What xmodem-send and xmodem-recv share: the device options, opening the port and reporting.
#pragma once

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "examples/xmodem/xmodem.h"
#include "siro.h"

namespace xmodem::program {

// Milliseconds per tick of the driver's timer: short, so that time-outs end promptly and a wait
// that sleeps between its checks sleeps little.
constexpr int32_t kTickMs = 1;

// Exit statuses.
constexpr int kDone = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

inline bool ParseBitRate(const char* text, int32_t* rate) {
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value <= 0 || value > 4000000) return false;
  *rate = static_cast<int32_t>(value);
  return true;
}

// An interrupt or termination ends the transfer's waits, so that the far end is told and the
// port is closed (its settings put back) before the program exits.
inline void StopOnSignals() {
  struct sigaction action {};
  action.sa_handler = [](int) { InterruptAll(); };
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

inline std::unique_ptr<Link> OpenDevice(const char* program, const std::string& device,
                                        int32_t bit_rate) {
  StopOnSignals();
  SiroSetTimerResolution(0, kTickMs);
  Link::Config config;
  config.device = device;
  config.bit_rate = bit_rate;
  std::string error;
  std::unique_ptr<Link> link = Link::Open(config, &error);
  if (!link) std::fprintf(stderr, "%s: %s\n", program, error.c_str());
  return link;
}

// Prints the notes and the error, one line each, and gives the exit status. A transfer that a
// signal cut short is cancelled at the far end and reported as interrupted.
inline int Report(const char* program, Link& link, const Outcome& outcome) {
  for (const std::string& note : outcome.notes)
    std::fprintf(stderr, "%s: note: %s\n", program, note.c_str());
  if (outcome.ok()) return kDone;
  if (Interrupted()) {
    CancelTransfer(link);
    std::fprintf(stderr, "%s: interrupted\n", program);
    return kFailed;
  }
  std::fprintf(stderr, "%s: %s\n", program, outcome.error.c_str());
  return kFailed;
}

}  // namespace xmodem::program
