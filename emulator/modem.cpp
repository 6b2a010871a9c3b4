// The modem's machinery: its agenda of timed events, the ordered output towards the DTE, the
// lines, calls between two modems and the data link between them.
#include "emulator/modem.h"

#include <algorithm>
#include <utility>

#include "emulator/exchange.h"

namespace siro::emulator {

// The number is claimed with a pointer to the finished modem, so construction comes first. An
// empty number skips the registry, so several unreachable modems can exist side by side.
std::unique_ptr<Modem> Modem::Create(ModemHost& host, const std::string& number, int32_t bit_rate) {
  std::unique_ptr<Modem> modem(new Modem(host, number, bit_rate));
  // Destroying the refused modem gives nothing back: Release checks whose the number is.
  if (!number.empty() && !Claim(number, modem.get())) return nullptr;
  return modem;
}

Modem::Modem(ModemHost& host, std::string number, int32_t bit_rate)
    : host_(host),
      number_(std::move(number)),
      bit_rate_(bit_rate),
      char_time_(CharTime(bit_rate)) {}

Modem::~Modem() {
  // The partner holds a raw pointer to this modem, and PartnerGone makes it let go before the
  // memory is freed.
  if (partner_ != nullptr) partner_->PartnerGone();
  if (!number_.empty()) Release(number_, this);
}

// ---- The host's side --------------------------------------------------------------------------

void Modem::Start() {
  if (started_) return;
  started_ = true;
  UpdateLines();
}

void Modem::Receive(const uint8_t* data, size_t n) {
  if (!started_) return;
  for (size_t i = 0; i < n; ++i) {
    // The state is read afresh for each byte because a byte can change it. A byte that aborts a
    // dial attempt is swallowed, and the rest of the same buffer is then read as commands.
    switch (state_) {
      case State::kCommand:
      case State::kOnlineCommand:
        CommandByte(data[i]);
        break;
      case State::kDialing:
      case State::kAnswering:
        Abort();
        break;
      case State::kOnline:
        DataByte(data[i]);
        break;
    }
  }
}

void Modem::SetControls(bool dtr, bool rts) {
  // Both edges are worked out before the old levels are overwritten. Before Start the levels are
  // just remembered.
  bool dtr_dropped = dtr_ && !dtr;
  bool rts_raised = !rts_ && rts;
  dtr_ = dtr;
  rts_ = rts;
  if (!started_) return;
  if (dtr_dropped) DtrDropped();
  if (rts_raised) Pump();
}

void Modem::SetBitRate(int32_t bit_rate) {
  bit_rate_ = bit_rate;
  char_time_ = CharTime(bit_rate);
}

void Modem::Wake() {
  waking_ = true;
  int64_t now = Now();
  // This wake-up answers all requests due by now, so they leave asked_. A later one stays, and Arm
  // can still rely on it.
  asked_.erase(asked_.begin(), asked_.upper_bound(now));
  while (!agenda_.empty() && agenda_.top().at <= now) {
    // top() gives a const reference, hence the cast. Moving fn out leaves at and seq intact, so
    // the heap order still holds for pop. The event is popped before it runs because fn may push
    // new events.
    std::function<void()> fn = std::move(const_cast<Event&>(agenda_.top()).fn);
    agenda_.pop();
    fn();
  }
  waking_ = false;
  Arm();
}

// ---- Time -------------------------------------------------------------------------------------

void Modem::At(int64_t at, std::function<void()> fn) {
  agenda_.push(Event{at, next_seq_++, std::move(fn)});
  if (!waking_) Arm();
}

void Modem::Arm() {
  if (agenda_.empty()) return;
  int64_t at = agenda_.top().at;
  // With a wake-up pending at 500, an event at 800 asks for nothing: the wake-up at 500 ends in
  // Arm, which then asks for 800. An event at 300 does need its own request.
  if (!asked_.empty() && *asked_.begin() <= at) return;
  asked_.insert(at);
  host_.WakeAt(at);
}

int64_t Modem::Seconds(int reg) const {
  return Scaled(int64_t{settings_.s[static_cast<size_t>(reg)]} * kSecond);
}

// ---- Towards the DTE --------------------------------------------------------------------------

void Modem::Emit(std::string bytes, int64_t at) {
  if (bytes.empty()) return;
  // Text joins the last run when both have the same time. It is not joined to a data run, because
  // that one waits for RTS and text does not.
  if (!out_.empty() && !out_.back().data && out_.back().not_before == at) {
    out_.back().bytes += bytes;
  } else {
    out_.push_back(Run{std::move(bytes), at, false});
  }
  Pump();
}

void Modem::EmitResult(Result result, int64_t at, int32_t speed) {
  Emit(FormatResult(settings_, result, speed), at);
}

void Modem::Pump() {
  int64_t now = Now();
  while (true) {
    if (out_.empty()) {
      // Link data is taken once out_ is empty, so results already queued go first. In on-line
      // command state it stays in from_link_, which uses up LinkRoom and in time stalls the far
      // modem.
      if (state_ != State::kOnline || from_link_.empty() || !rts_) return;
      size_t n = std::min(kChunk, from_link_.size());
      out_.push_back(Run{std::string(from_link_.begin(), from_link_.begin() + static_cast<long>(n)),
                         now, true});
      from_link_.erase(from_link_.begin(), from_link_.begin() + static_cast<long>(n));
      if (partner_ != nullptr && partner_->link_stalled_) partner_->LinkResume();
    }
    Run& run = out_.front();
    if (run.not_before > now) {
      PumpAt(run.not_before);
      return;
    }
    if (run.data && !rts_) return;  // SetControls pumps again when RTS comes back
    if (run.data && line_busy_until_ > now) {
      // Data goes out a chunk at a time so that a drop of RTS stops it soon.
      PumpAt(line_busy_until_);
      return;
    }
    size_t n = run.data ? std::min(kChunk, run.bytes.size()) : run.bytes.size();
    // The first byte arrives one character time after the line falls idle. With now 1000, an idle
    // line, a character time of 100 and 16 bytes, first is 1100 and the last byte arrives at 2600;
    // the next run then starts at 2700, without a gap.
    int64_t first = std::max(now, line_busy_until_) + char_time_;
    host_.ToDte(reinterpret_cast<const uint8_t*>(run.bytes.data()), n, first, char_time_);
    line_busy_until_ = first + static_cast<int64_t>(n - 1) * char_time_;
    if (n == run.bytes.size()) {
      out_.pop_front();
    } else {
      run.bytes.erase(0, n);
    }
  }
}

void Modem::PumpAt(int64_t at) {
  // An earlier pump will set its own follow-up, so a later request is dropped. If an earlier one
  // replaces it, the old event still fires, but the comparison below keeps it from clearing a
  // newer pump_at_.
  if (at >= pump_at_) return;
  pump_at_ = at;
  At(at, [this, at] {
    if (pump_at_ == at) pump_at_ = kNever;
    Pump();
  });
}

void Modem::UpdateLines() {
  if (!started_) return;
  uint32_t lines =
      kLineDsr | (cts_ ? kLineCts : 0) | (carrier_ || settings_.dcd_mode == 0 ? kLineCd : 0);
  if (lines_set_ && lines == lines_) return;
  lines_ = lines;
  lines_set_ = true;
  host_.SetLines(lines, kLineCd | kLineDsr | kLineCts);
}

// ---- Calls ------------------------------------------------------------------------------------

void Modem::EndCall(const Result* result, int64_t at) {
  // partner_ is emptied before the far modem is told, so neither side keeps a pointer to the
  // other. out_ is left alone below: bytes already queued for the DTE still go out, ahead of the
  // result.
  if (Modem* partner = std::exchange(partner_, nullptr)) partner->PartnerGone();
  ringing_ = false;
  state_ = State::kCommand;
  off_hook_ = false;
  dialled_.clear();
  modem_call_ = false;
  far_answered_ = false;
  carrier_ = false;
  speed_ = 0;
  // Timed events captured the old value and do nothing once it differs. This is also why
  // in_flight_ is zeroed here: arrivals of the old call return before they subtract their bytes.
  ++call_;
  escapes_ = 0;
  to_link_.clear();
  from_link_.clear();
  in_flight_ = 0;
  link_stalled_ = false;
  cts_ = true;
  edit_ = Edit::kIdle;
  UpdateLines();
  if (result != nullptr) EmitResult(*result, at);
}

void Modem::Abort() {
  EndCall(Result::kNoCarrier, ResultTime());
}

// What a drop of DTR does follows &D. A modem that is merely off hook goes back on hook quietly.
void Modem::DtrDropped() {
  switch (settings_.dtr_mode) {
    case 0:
      return;
    case 1:
      if (state_ == State::kOnline) EnterOnlineCommand();
      return;
    default:
      break;
  }
  edit_ = Edit::kIdle;
  line_.clear();
  if (state_ != State::kCommand) {
    EndCall(Result::kNoCarrier, ResultTime());
  } else if (off_hook_) {
    EndCall(nullptr, 0);
  }
  // The stored settings come back after EndCall, so its result is still formatted under the old
  // ones. The lines are then worked out again, since dcd_mode may have changed.
  if (settings_.dtr_mode == 3) settings_ = stored_;
  UpdateLines();
}

void Modem::GoOnline(int64_t at) {
  state_ = State::kOnline;
  carrier_ = true;
  escapes_ = 0;
  // The silence before an escape sequence is counted from here when no data has come yet.
  last_data_at_ = Now();
  UpdateLines();
  EmitResult(Result::kConnect, at, speed_);
  Pump();
}

void Modem::EnterOnlineCommand() {
  state_ = State::kOnlineCommand;
  escapes_ = 0;
  edit_ = Edit::kIdle;
  EmitResult(Result::kOk, Now());
}

// The escape sequence is three escape characters with at least the guard time of silence before
// the first and after the last, and less than the guard time between them (any spacing when S12
// is 0). They are data all the same: they go to the far end like any other byte.
void Modem::DataByte(uint8_t byte) {
  const int64_t now = Now();
  // The register counts in fiftieths of a second: 50 gives 50 * 20 = 1000 ms before scaling.
  const int64_t guard = Scaled(int64_t{settings_.s[kGuardTime]} * 20 * kMillisecond);
  const uint8_t escape = settings_.s[kEscapeChar];
  if (escape <= 127 && byte == escape) {
    bool quiet_before = now - last_data_at_ >= guard;
    bool close_to_last = guard == 0 || now - last_data_at_ < guard;
    // A fourth escape character in quick succession finds escapes_ at 3, takes the other branch
    // and resets it to 0, so a longer row is plain data.
    if (escapes_ >= 1 && escapes_ <= 2 && close_to_last) {
      ++escapes_;
    } else {
      escapes_ = quiet_before ? 1 : 0;
    }
  } else {
    escapes_ = 0;
  }
  last_data_at_ = now;
  ++data_count_;
  if (escapes_ == 3) {
    // Any byte that follows raises data_count_ above the captured count, so the check fails and
    // the modem stays on line.
    At(now + guard, [this, call = call_, count = data_count_] {
      if (call == call_ && state_ == State::kOnline && escapes_ == 3 && count == data_count_)
        EnterOnlineCommand();
    });
  }
  to_link_.push_back(byte);
  FlowTowardsDte();
  LinkPump();
}

void Modem::PlaceCall(uint64_t call, const std::string& number) {
  if (call != call_ || state_ != State::kDialing) return;
  Modem* far = Find(number);
  // A successful Offer has already made the far modem point here; partner_ below completes the
  // pair. An unknown number, the modem's own and a refusal all end in BUSY after the same delay,
  // unless the attempt has ended by then.
  if (far == nullptr || far == this || !far->Offer(*this)) {
    At(Now() + Scaled(kBusyDetect), [this, call] {
      if (call == call_ && state_ == State::kDialing) EndCall(Result::kBusy, Now());
    });
    return;
  }
  partner_ = far;
  modem_call_ = true;
}

bool Modem::Offer(Modem& caller) {
  // A modem held off hook in command mode by a partial dial string also counts as busy.
  if (!started_ || state_ != State::kCommand || off_hook_ || ringing_ || partner_ != nullptr)
    return false;
  partner_ = &caller;
  ringing_ = true;
  modem_call_ = true;
  uint64_t call = ++call_;
  At(Now() + Scaled(kFirstRing), [this, call] { RingOnce(call); });
  return true;
}

void Modem::RingOnce(uint64_t call) {
  if (call != call_ || !ringing_) return;
  const int64_t now = Now();
  uint8_t& count = settings_.s[kRingCount];
  // The count stops at 255 instead of wrapping to 0, which would restart the count towards
  // auto-answer.
  if (count < 255) ++count;
  forget_rings_at_ = now + Scaled(kRingMemory);
  // Each ring moves the deadline on, so events of earlier rings find it still ahead and do
  // nothing. The event is not tied to call_, because the count outlives the call.
  At(forget_rings_at_, [this] {
    if (Now() >= forget_rings_at_) settings_.s[kRingCount] = 0;
  });
  host_.Ring();
  EmitResult(Result::kRing, now);
  uint8_t rings_to_answer = settings_.s[kAutoAnswer];
  // A register of 0 turns auto-answer off; 2 answers on the second ring, after its RING has been
  // queued.
  if (rings_to_answer > 0 && count >= rings_to_answer && DtrAllowsAnswer()) {
    Answer();
    return;
  }
  At(now + Scaled(kRingPeriod), [this, call] { RingOnce(call); });
}

void Modem::DropIncoming() {
  if (!ringing_) return;
  ringing_ = false;
  modem_call_ = false;
  // The next ring is already on the agenda; the new call number disarms it.
  ++call_;
  if (Modem* caller = std::exchange(partner_, nullptr)) caller->PartnerGone();
}

void Modem::FarAnswered(int64_t at, int32_t speed) {
  if (state_ != State::kDialing) return;
  far_answered_ = true;
  At(at, [this, call = call_, speed] { Connected(call, speed); });
}

void Modem::Connected(uint64_t call, int32_t speed) {
  if (call != call_ || (state_ != State::kDialing && state_ != State::kAnswering)) return;
  if (modem_call_ && partner_ == nullptr) return;  // the far modem is gone: no carrier comes
  speed_ = speed;
  // An unknown speed, 0, paces the link at the DTE's own bit rate.
  link_char_ = CharTime(speed > 0 ? speed : bit_rate_);
  GoOnline(Now());
}

void Modem::PartnerGone() {
  partner_ = nullptr;
  if (ringing_) {
    ringing_ = false;
    modem_call_ = false;
    ++call_;
    return;
  }
  // partner_ is already null here, so during the wait below LinkPump discards what the DTE sends.
  if (state_ == State::kCommand) return;
  // The carrier is missed for S10 tenths of a second before the modem hangs up.
  int64_t loss = Scaled(int64_t{settings_.s[kCarrierLoss]} * 100 * kMillisecond);
  At(Now() + loss, [this, call = call_] {
    if (call != call_ || state_ == State::kCommand) return;
    if (state_ == State::kOnline && !from_link_.empty()) {
      // What arrived before the carrier went is still the DTE's.
      out_.push_back(Run{std::string(from_link_.begin(), from_link_.end()), Now(), true});
      // EndCall would throw these bytes away; queued in out_ they precede NO CARRIER.
      from_link_.clear();
    }
    EndCall(Result::kNoCarrier, Now());
  });
}

// ---- The link ---------------------------------------------------------------------------------

void Modem::FromLink(std::string bytes, int64_t at) {
  // Bytes count from the moment they are sent, so the sender cannot promise the same room twice.
  // With 1000 bytes waiting and 16 in flight, LinkRoom is 8.
  in_flight_ += bytes.size();
  At(at, [this, call = call_, bytes = std::move(bytes)] {
    if (call != call_) return;
    in_flight_ -= bytes.size();
    from_link_.insert(from_link_.end(), bytes.begin(), bytes.end());
    Pump();
  });
}

size_t Modem::LinkRoom() const {
  size_t held = in_flight_ + from_link_.size();
  return held < kLinkBuffer ? kLinkBuffer - held : 0;
}

void Modem::LinkResume() {
  link_stalled_ = false;
  // The pump is scheduled, not called, because this runs inside the partner's Pump.
  LinkPumpAt(Now());
}

void Modem::LinkPump() {
  if (partner_ == nullptr || (state_ != State::kOnline && state_ != State::kOnlineCommand)) {
    // A far end of the phone book, or one that is gone, takes whatever comes.
    to_link_.clear();
    FlowTowardsDte();
    return;
  }
  const int64_t now = Now();
  while (!to_link_.empty()) {
    if (link_busy_until_ > now) {
      LinkPumpAt(link_busy_until_);
      break;
    }
    size_t room = partner_->LinkRoom();
    if (room == 0) {
      // No timer is set here: sending resumes when the partner's Pump takes bytes from its buffer
      // and calls LinkResume.
      link_stalled_ = true;
      break;
    }
    size_t n = std::min({to_link_.size(), kChunk, room});
    std::string bytes(to_link_.begin(), to_link_.begin() + static_cast<long>(n));
    to_link_.erase(to_link_.begin(), to_link_.begin() + static_cast<long>(n));
    // 16 bytes at 1000 microseconds each keep the link busy for 16 ms. The delay is added to the
    // arrival alone, so the next chunk can leave while this one is still travelling.
    link_busy_until_ = now + static_cast<int64_t>(n) * link_char_;
    partner_->FromLink(std::move(bytes), link_busy_until_ + Scaled(kLinkDelay));
  }
  FlowTowardsDte();
}

void Modem::LinkPumpAt(int64_t at) {
  if (at >= link_pump_at_) return;
  link_pump_at_ = at;
  At(at, [this, at] {
    if (link_pump_at_ == at) link_pump_at_ = kNever;
    LinkPump();
  });
}

void Modem::FlowTowardsDte() {
  bool cts = cts_;
  // The gap between the two marks keeps CTS from flickering: it drops at 1024 waiting bytes, stays
  // off at 600 on the way down, and returns at 256.
  if (cts_ && to_link_.size() >= kHighWater) cts = false;
  if (!cts_ && to_link_.size() <= kLowWater) cts = true;
  if (cts == cts_) return;
  cts_ = cts;
  UpdateLines();
}

}  // namespace siro::emulator
