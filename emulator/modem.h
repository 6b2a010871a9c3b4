// An emulated Hayes modem: command mode, dialling, answering, on-line data and the escape back,
// driven by its host (the DTE's side) and by the modem at the far end of a call.
//
// Not thread-safe: the hosts serialise every call into any modem of the process, since a call
// links two of them (siro_emulator.h). Nothing here calls back into the modem that called it, so
// a modem may be told things by its partner while it runs one of its own events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <queue>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "emulator/results.h"
#include "emulator/settings.h"
#include "emulator/timing.h"

namespace siro::emulator {

// Bits of ModemHost::SetLines.
inline constexpr uint32_t kLineCd = 0x01;
inline constexpr uint32_t kLineDsr = 0x02;
inline constexpr uint32_t kLineCts = 0x04;

// Whoever runs a modem: its clock, the DTE's wires and its wake-ups.
class ModemHost {
 public:
  virtual ~ModemHost() = default;
  // Microseconds; never goes back.
  virtual int64_t Now() = 0;
  // n bytes for the DTE: the first arrives at at, each next one spacing later; bytes handed over
  // earlier arrive first.
  virtual void ToDte(const uint8_t* data, size_t n, int64_t at, int64_t spacing) = 0;
  // The modem's lines (kLine*) under mask change now.
  virtual void SetLines(uint32_t lines, uint32_t mask) = 0;
  // The RI line rings now.
  virtual void Ring() = 0;
  // Modem::Wake at at or later. Every request is kept, also when an earlier one is pending.
  virtual void WakeAt(int64_t at) = 0;
};

class Modem {
 public:
  // A modem in its factory settings under number (empty: not reachable), or null when another
  // modem has that number. It calls nothing of host before Start.
  static std::unique_ptr<Modem> Create(ModemHost& host, const std::string& number,
                                       int32_t bit_rate);
  // Ends any call, as a hang-up would, and gives the number back.
  ~Modem();
  Modem(const Modem&) = delete;
  Modem& operator=(const Modem&) = delete;

  // ---- The host's side ----
  void Start();
  void Receive(const uint8_t* data, size_t n);
  void SetControls(bool dtr, bool rts);
  void SetBitRate(int32_t bit_rate);
  void Wake();

 private:
  enum class State {
    kCommand,        // no call; commands are read
    kDialing,        // off hook, dialling or waiting for the far end's carrier
    kAnswering,      // off hook in answer mode, waiting for a carrier
    kOnline,         // a call is up; the DTE's bytes are data
    kOnlineCommand,  // a call is up; commands are read after the escape
  };
  enum class Edit { kIdle, kGotA, kLine };

  Modem(ModemHost& host, std::string number, int32_t bit_rate);

  // ---- Time ----
  int64_t Now() { return host_.Now(); }
  // Runs fn at at (now or earlier: at the next wake-up), after every event already due then.
  void At(int64_t at, std::function<void()> fn);
  // Asks the host for a wake-up at the earliest event, unless one is asked for already.
  void Arm();

  // ---- Towards the DTE ----
  // Bytes for the DTE, not before at, after everything emitted so far.
  void Emit(std::string bytes, int64_t at);
  void EmitResult(Result result, int64_t at, int32_t speed = 0);
  // Hands the host what may go to the DTE now, and wakes up for the rest.
  void Pump();
  void PumpAt(int64_t at);
  void UpdateLines();
  int64_t ResultTime() { return Now() + Scaled(kResultDelay); }

  // ---- Command mode (emulator/commands.cpp) ----
  void CommandByte(uint8_t byte);
  void ExecuteLine(const std::string& line);
  // The &-command c that is not a kept switch, its value at line[*i]; false when it fails.
  bool Ampersand(char c, const std::string& line, size_t* i, std::string* info);
  // Starts dialling the dial string at the start of line, what follows the D; false when the
  // modem cannot dial now.
  bool Dial(std::string_view line);
  void Answer();

  // ---- Calls ----
  // Ends a call or an attempt (also a modem merely off hook) and tells the far modem; reports
  // result at at unless result is null.
  void EndCall(const Result* result, int64_t at);
  void EndCall(Result result, int64_t at) { EndCall(&result, at); }
  // The DTE sent a byte while the modem dials or answers: the attempt is given up.
  void Abort();
  void DtrDropped();
  void GoOnline(int64_t at);
  void EnterOnlineCommand();
  void DataByte(uint8_t byte);
  void PlaceCall(uint64_t call, const std::string& number);
  void RingOnce(uint64_t call);
  void Connected(uint64_t call, int32_t speed);
  // Drops the call that rings here without answering it.
  void DropIncoming();
  bool DtrAllowsAnswer() const { return dtr_ || settings_.dtr_mode < 2; }
  int64_t Seconds(int reg) const;

  // ---- What the far modem tells this one ----
  // A call from caller: rings here, or false when this modem is busy.
  bool Offer(Modem& caller);
  // The called modem answered: both report the connection at at.
  void FarAnswered(int64_t at, int32_t speed);
  // The far modem hung up, or went away.
  void PartnerGone();
  // Data the far modem sent, arriving here at at.
  void FromLink(std::string bytes, int64_t at);
  // How many more bytes the far modem may send before this one has passed some on.
  size_t LinkRoom() const;
  // The far modem has room again after LinkRoom was 0.
  void LinkResume();

  // ---- The link ----
  void LinkPump();
  void LinkPumpAt(int64_t at);
  // CTS follows how full the buffer towards the far modem is.
  void FlowTowardsDte();

  static constexpr int64_t kNever = INT64_MAX;
  static constexpr size_t kMaxLine = 255;
  // Bytes handed to the host at a time while on line; what the DTE still gets after it lowers RTS.
  static constexpr size_t kChunk = 16;
  // Room for the far modem's data that this modem could not yet pass to its DTE.
  static constexpr size_t kLinkBuffer = 1024;
  // CTS goes off above kHighWater bytes waiting for the link, on again at kLowWater.
  static constexpr size_t kHighWater = 1024;
  static constexpr size_t kLowWater = 256;

  ModemHost& host_;
  const std::string number_;
  bool started_ = false;
  Settings settings_;
  Settings stored_;   // what Z restores: the factory settings until &W
  int register_ = 0;  // the register that '?' and '=' refer to

  // The DTE's lines and speed.
  bool dtr_ = false;
  bool rts_ = false;
  int32_t bit_rate_;
  int64_t char_time_;
  uint32_t lines_ = 0;
  bool lines_set_ = false;
  bool cts_ = true;

  // The command line being typed.
  Edit edit_ = Edit::kIdle;
  std::string line_;
  std::string last_line_;
  bool line_too_long_ = false;
  // What a dial string ended by ';' has dialled while the modem stays off hook in command mode.
  std::string dialled_;

  // The call.
  State state_ = State::kCommand;
  bool off_hook_ = false;
  bool ringing_ = false;     // a call rings here; partner_ is the caller
  bool modem_call_ = false;  // the far end is an emulated modem (else: the phone book's)
  bool far_answered_ = false;
  bool carrier_ = false;
  // Changes with every new call and at every call's end; events of another call do nothing.
  uint64_t call_ = 0;
  Modem* partner_ = nullptr;
  int32_t speed_ = 0;  // the connection's speed, 0 unknown
  int64_t link_char_ = 0;
  int64_t forget_rings_at_ = 0;

  // The escape sequence: escape characters seen in a row, when the last byte came, and how many
  // bytes came in all, so that a check after the guard time sees whether any followed.
  int escapes_ = 0;
  int64_t last_data_at_ = 0;
  uint64_t data_count_ = 0;

  // Data: from the DTE towards the far modem, and from the far modem not yet passed on.
  std::deque<uint8_t> to_link_;
  int64_t link_busy_until_ = 0;
  bool link_stalled_ = false;  // the far modem had no room; it calls LinkResume
  std::deque<uint8_t> from_link_;
  size_t in_flight_ = 0;  // bytes the far modem sent that have not arrived yet
  int64_t link_pump_at_ = kNever;

  // Bytes for the DTE in order, each run not before its time; data runs wait for RTS.
  struct Run {
    std::string bytes;
    int64_t not_before;
    bool data;
  };
  std::deque<Run> out_;
  int64_t line_busy_until_ = 0;  // when the last byte handed to the host arrives
  int64_t pump_at_ = kNever;

  struct Event {
    int64_t at;
    uint64_t seq;
    std::function<void()> fn;
  };
  struct Later {
    bool operator()(const Event& a, const Event& b) const {
      return a.at != b.at ? a.at > b.at : a.seq > b.seq;
    }
  };
  std::priority_queue<Event, std::vector<Event>, Later> agenda_;
  uint64_t next_seq_ = 0;
  std::multiset<int64_t> asked_;  // wake-ups asked of the host and not yet seen
  bool waking_ = false;
};

}  // namespace siro::emulator
