// An emulated modem served on a new pseudo-terminal: whatever program opens the slave side is
// its DTE. Every PtyModem of the process is driven from one thread, as the emulator requires.
//
// A pty has no DTR: the DTE counts as holding DTR (and RTS) on while some process has the slave
// open, and as dropping it when the last one closes it, which hangs the modem up (&D2) as a real
// DTE's DTR drop would. While no one has it open, what the modem says is dropped, not kept for
// the next program that opens the slave.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <queue>
#include <string>
#include <utility>
#include <vector>

#include "siro_emulator.h"

namespace siro::modemd {

inline constexpr int64_t kNever = INT64_MAX;

// Microseconds on the monotonic clock.
int64_t MonotonicUs();

class PtyModem {
 public:
  // A new pty in raw mode and a modem reachable under number ("" for none); null with *error.
  static std::unique_ptr<PtyModem> Open(const std::string& number, std::string* error);
  ~PtyModem();
  PtyModem(const PtyModem&) = delete;
  PtyModem& operator=(const PtyModem&) = delete;

  const std::string& slave_path() const { return slave_path_; }
  int master() const { return master_; }
  // Whether a program has the slave open, as last seen.
  bool dte_present() const { return present_; }
  // The poll events the master needs while the DTE is present.
  short Events() const;

  // What poll said of the master: 0 when it said nothing.
  void Handle(short revents);
  // Runs the modem's due wake-ups and writes what is due to the DTE; returns NextDue().
  int64_t Service();
  // When the next wake-up or byte for the DTE is due, kNever for nothing. A modem's wake-ups are
  // also asked for while another modem runs (its partner in a call), so the daemon asks this of
  // every modem once all have been serviced.
  int64_t NextDue() const;

 private:
  PtyModem() = default;

  void SetPresent(bool present);
  void ReadFromDte();
  void UpdateBitRate();

  static int64_t HostNow(void* context);
  static void HostToDte(void* context, const uint8_t* data, int32_t count, int64_t at,
                        int64_t spacing);
  static void HostSetLines(void* context, uint32_t lines, uint32_t mask);
  static void HostWakeAt(void* context, int64_t at);

  int master_ = -1;
  std::string slave_path_;
  SiroEmulatorModem* modem_ = nullptr;
  bool present_ = false;
  int32_t bit_rate_ = 0;
  bool write_blocked_ = false;                      // the pty is full: wait for POLLOUT
  std::deque<std::pair<int64_t, uint8_t>> to_dte_;  // bytes and the times they are due
  std::priority_queue<int64_t, std::vector<int64_t>, std::greater<int64_t>> wakes_;
};

}  // namespace siro::modemd
