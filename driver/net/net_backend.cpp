// The network backends: one TCP connection per port, moved by an I/O thread of its own.
//
// The driver calls Apply, SetControlLines and SetBreak with the port's control mutex held,
// TransmitQueued, ReceiveDrained, ReceiveFlushed, FlushTransmit, TransmitterEmpty and
// QueuedInDevice from the application's data paths, Drain and Close alone (backend.h). The I/O thread alone
// produces into the receive ring. The Telnet session, the bytes bound for the socket and the
// transmit ring's consumer side are guarded by mutex_, which the application's calls take briefly
// to queue commands. A connection that ends marks the port's device gone. The host's socket calls
// are behind driver/net/socket.h; everything here is the same on every host.
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "driver/core/device_health.h"
#include "driver/core/settings.h"
#include "driver/net/connect.h"
#include "driver/net/net.h"
#include "driver/net/policy.h"
#include "driver/net/rfc2217.h"
#include "driver/net/socket.h"
#include "sirolo.h"

// A test's look at the I/O thread between its hand-over of held bytes and its look for work
// (tests/net_test.cpp defines it on POSIX; the driver's own build leaves it undefined, so null).
extern "C" __attribute__((weak)) void sirolo_net_before_arm(int32_t port);

namespace sirolo::net {
namespace {

using namespace comport;

constexpr uint32_t kChunk = 4096;
constexpr uint32_t kNoWake = UINT32_MAX;
constexpr uint8_t kModemBits = SIRO_MSR_CTS | SIRO_MSR_DSR | SIRO_MSR_RI | SIRO_MSR_DCD;
// What a port reports while no server has said otherwise: a three-wire cable with its handshake
// tied up.
constexpr uint8_t kLinesWithoutModem = SIRO_MSR_CTS | SIRO_MSR_DSR | SIRO_MSR_DCD;
// How long an opening waits for the server's first modem state once the option is agreed.
constexpr std::chrono::milliseconds kFirstStateWait{250};
// How long Close lets the socket take what is still queued for it (a hang-up's DTR drop).
constexpr std::chrono::milliseconds kCloseFlush{500};
// How long a COM-PORT command may wait for its answer where the dead-peer time is the system's.
constexpr std::chrono::milliseconds kAnswerTime{10000};

uint8_t ModemStatusOf(uint8_t state) {
  return static_cast<uint8_t>(
      ((state & kModemCd) ? SIRO_MSR_DCD : 0) | ((state & kModemRi) ? SIRO_MSR_RI : 0) |
      ((state & kModemDsr) ? SIRO_MSR_DSR : 0) | ((state & kModemCts) ? SIRO_MSR_CTS : 0));
}

uint32_t LatchedOf(uint8_t line_events) {
  return ((line_events & kLineBreak) ? SIRO_FLAG_BREAK : 0) |
         ((line_events & kLineFraming) ? SIRO_FLAG_FRAMING_ERROR : 0) |
         ((line_events & kLineParity) ? SIRO_FLAG_PARITY_ERROR : 0) |
         ((line_events & kLineOverrun) ? SIRO_FLAG_OVERRUN_ERROR : 0);
}

// Where a port connects, and what it does when the connection ends.
struct Target {
  std::string host;
  uint16_t port = 0;
  SocketOptions options;
  int32_t reconnect_ms = 0;  // NetPortState::reconnect_ms as the port opened
  std::chrono::milliseconds answer_time{kAnswerTime};
  std::chrono::milliseconds dead_peer{0};  // 0: the system's own timings
};

class NetBackend final : public Backend {
 public:
  NetBackend(DriverPort& port, std::unique_ptr<Socket> socket, bool telnet, Target target)
      : port_(port),
        socket_(std::move(socket)),
        telnet_(telnet),
        target_(std::move(target)),
        state_(StateOf(port.id())) {
    session_.emplace();
  }
  ~NetBackend() override { Shutdown(false); }

  // Negotiates (rfc2217) until deadline and starts the I/O thread.
  int32_t Start(Clock::time_point deadline);

  int32_t Apply(const PortControlBlock& config) override;
  int32_t SetControlLines(bool dtr, bool rts) override;
  int32_t SetBreak(bool on) override;
  void TransmitQueued() override;
  void ReceiveDrained() override;
  void ReceiveFlushed() override;
  int32_t FlushTransmit() override;
  int32_t TransmitterEmpty(bool* empty) override;
  uint32_t QueuedInDevice() override;
  void Close(bool hang_up) override { Shutdown(hang_up); }

 private:
  // 0 while the connection works; SIROLO_E_DEVICE_GONE once it has ended.
  int32_t Health() const { return health_.Code(); }

  // ---- I/O thread (and Start, before it runs) ----
  void Run();
  // The offers and their answers, until deadline: 0, or the code the opening fails with.
  int32_t Negotiate(Clock::time_point deadline);
  // The connection ended (err why): ended_ set for the loop that runs to act on.
  void End(int err);
  // A connection that ended under a reconnect policy: the gap begins.
  void BeginGap();
  // One step of a gap: waits for the next try or a wake, or tries, or gives up.
  void Bridge();
  // Answers the server owes: those overdue are counted and dropped. The milliseconds until the
  // next is due, -1 for none.
  int AnswersDue();
  // The socket's look at the connection (Socket::Watch), when due: the milliseconds until the
  // next, -1 for none.
  int WatchDue();
  // What the thread waits for on the socket (WaitEvents); *ready true instead when there is work
  // already (room for bytes held back), which the thread does before it waits.
  unsigned Arm(uint32_t resume_above, bool* ready);
  // Reads and decodes what the socket holds, found as events by a wait.
  void Receive(unsigned events);
  // Hands bytes decoded earlier that did not fit the ring to it; true when none are left.
  bool DeliverBacklog();
  void Transmit();
  uint32_t FlowCheck();
  // What the session learnt, carried to the port.
  void TakeSessionNews();

  // ---- mutex_ held ----
  // A COM-PORT command for the server, its answer awaited where one is due.
  void Command(uint8_t command, const uint8_t* value, size_t n);
  void CommandByte(uint8_t command, uint8_t value) { Command(command, &value, 1); }
  // The commands that give the server format (every setting when all) and the lines.
  void SettingsCommands(const LineFormat& format, bool all);
  void LineCommands(bool dtr, bool rts, bool all);
  // Moves queued commands and then ring data into wire_ when it is empty.
  void Stage();
  void Hold();
  void Release();

  // ---- any thread ----
  void MarkGone(int err);
  void Wake();
  void Signal();
  void Shutdown(bool hang_up);

  DriverPort& port_;
  // Closed by Shutdown. Replaced only by the I/O thread in a gap, under wake_mutex_, which every
  // other thread's use of it (Signal) holds.
  std::unique_ptr<Socket> socket_;
  const bool telnet_;
  const Target target_;
  NetPortState& state_;
  bool shut_ = false;
  std::thread io_;
  DeviceHealth health_;

  std::mutex wake_mutex_;
  bool transmit_idle_ = false;
  uint32_t wake_above_ = kNoWake;
  std::atomic<bool> stopping_{false};

  std::mutex mutex_;
  std::optional<ClientSession> session_;  // a new one for each connection
  std::string commands_;  // encoded, for the socket before the next data
  std::string wire_;      // bytes being written, in order
  size_t wire_at_ = 0;
  bool have_settings_ = false;
  LineFormat sent_{};
  bool have_lines_ = false;
  bool sent_dtr_ = false;
  bool sent_rts_ = false;
  bool held_ = false;
  bool flow_ = false;  // flow control configured
  uint32_t stop_below_ = 0;
  uint32_t resume_above_ = 0;
  struct Pending {
    uint8_t command;
    Clock::time_point sent;
  };
  std::deque<Pending> pending_;  // commands whose answers are due, oldest first

  // I/O thread only (or the opening or closing thread while it does not run).
  bool ended_ = false;  // the connection ended; the loop has not acted on it yet
  int ended_err_ = 0;
  bool gap_ = false;    // between connections, under a reconnect policy
  Clock::time_point gap_start_{};
  Clock::time_point next_try_{};
  std::chrono::milliseconds retry_{kFirstRetry};
  int gap_err_ = 0;
  Clock::time_point next_watch_{};
  std::string backlog_;
  bool modem_known_ = false;
  uint8_t raw_[kChunk];
  uint8_t data_[kChunk + 1];
  uint8_t chunk_[kChunk];
};

int32_t NetBackend::Start(Clock::time_point deadline) {
  port_.SetModemStatus(kLinesWithoutModem, kModemBits);
  if (telnet_) {
    int32_t code = Negotiate(deadline);
    if (ended_) MarkGone(ended_err_);
    if (code == 0) code = Health();
    if (code != 0) return code;
  }
  state_.Opened();
  try {
    io_ = std::thread([this] { Run(); });
  } catch (const std::system_error& e) {
    state_.Closed();
    port_.SetSystemError(e.code().value());
    return SIROLO_E_NO_MEMORY;
  }
  return 0;
}

int32_t NetBackend::Negotiate(Clock::time_point deadline) {
  {
    std::lock_guard lock(mutex_);
    std::string out;
    session_->Start(&out);
    commands_ = out + commands_;
  }
  // The offers and their answers, before the port is used: until BINARY is agreed the server
  // may take a CR or an IAC otherwise than as data.
  Clock::time_point first_state = Clock::time_point::max();
  while (!ended_) {
    Transmit();
    bool settled, known, agreed;
    {
      std::lock_guard lock(mutex_);
      settled = session_->Settled() && wire_.empty() && commands_.empty();
      known = session_->modem_known();
      agreed = session_->ComPortAgreed();
    }
    if (settled && (!agreed || known)) return 0;
    if (settled && first_state == Clock::time_point::max())
      first_state = Clock::now() + kFirstStateWait;
    Clock::time_point until = deadline < first_state ? deadline : first_state;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) {
      if (!settled) {
        port_.SetSystemError(TimedOutError());
        return SIROLO_E_UNREACHABLE;  // a server that never answers the offers
      }
      return 0;  // no modem state: the lines stay as a three-wire cable's
    }
    if (stopping_.load(std::memory_order_acquire)) return SIROLO_E_UNREACHABLE;
    bool writing;
    {
      std::lock_guard lock(mutex_);
      writing = !wire_.empty() || !commands_.empty();
    }
    int err = 0;
    unsigned found = socket_->Wait(kReadable | kBroken | (writing ? kWritable : 0),
                                   static_cast<int>(left), &err);
    if (found & kWaitFailed) {
      port_.SetSystemError(err);
      return MeansGone(err) ? SIROLO_E_DEVICE_GONE : SIROLO_E_IO;
    }
    if (found & kReadable) Receive(found);
  }
  return SIROLO_E_DEVICE_GONE;
}

void NetBackend::Command(uint8_t command, const uint8_t* value, size_t n) {
  session_->Send(command, value, n, &commands_);
  if (Answered(command) && !session_->ComPortRefused())
    pending_.push_back({command, Clock::now()});
}

void NetBackend::SettingsCommands(const LineFormat& format, bool all) {
  // Only what changed goes to the server, so that reapplying the same settings says nothing.
  if (all || format.bit_rate != sent_.bit_rate) {
    const uint32_t rate = static_cast<uint32_t>(format.bit_rate);
    const uint8_t value[4] = {static_cast<uint8_t>(rate >> 24), static_cast<uint8_t>(rate >> 16),
                              static_cast<uint8_t>(rate >> 8), static_cast<uint8_t>(rate)};
    Command(kSetBaudRate, value, 4);
  }
  if (all || format.data_bits != sent_.data_bits)
    CommandByte(kSetDataSize, static_cast<uint8_t>(format.data_bits));
  if (all || format.parity != sent_.parity)
    CommandByte(kSetParity, static_cast<uint8_t>(kParityNone + format.parity));
  if (all || format.stop_bits != sent_.stop_bits)
    CommandByte(kSetStopSize, format.stop_bits == 2 ? kStopTwo : kStopOne);
  if (all || format.rts_cts != sent_.rts_cts || format.xon_xoff != sent_.xon_xoff) {
    uint8_t control = format.rts_cts    ? kFlowHardware
                      : format.xon_xoff ? kFlowXonXoff
                                        : kFlowNone;
    CommandByte(kSetControl, control);
  }
  if (all) {
    CommandByte(kSetModemStateMask, 0xFF);
    CommandByte(kSetLineStateMask, kLineBreak | kLineFraming | kLineParity | kLineOverrun);
  }
  have_settings_ = true;
  sent_ = format;
}

void NetBackend::LineCommands(bool dtr, bool rts, bool all) {
  if (all || dtr != sent_dtr_) CommandByte(kSetControl, dtr ? kDtrOn : kDtrOff);
  if (all || rts != sent_rts_) CommandByte(kSetControl, rts ? kRtsOn : kRtsOff);
  have_lines_ = true;
  sent_dtr_ = dtr;
  sent_rts_ = rts;
}

int32_t NetBackend::Apply(const PortControlBlock& config) {
  if (int32_t health = Health()) return health;
  LineFormat format = FormatOf(config);
  const FlowThresholds thresholds = FlowThresholdsOf(config);
  {
    std::lock_guard lock(mutex_);
    bool flow = format.rts_cts || format.xon_xoff;
    if (held_ && !flow) Release();
    flow_ = flow;
    stop_below_ = thresholds.stop_below;
    resume_above_ = thresholds.resume_above;
    // Kept for tcp: too, which sends none of it, so that the format reads back as set.
    if (telnet_) {
      SettingsCommands(format, !have_settings_);
    } else {
      have_settings_ = true;
      sent_ = format;
    }
  }
  Wake();
  return 0;
}

int32_t NetBackend::SetControlLines(bool dtr, bool rts) {
  if (int32_t health = Health()) return health;
  if (!telnet_) return 0;
  {
    std::lock_guard lock(mutex_);
    LineCommands(dtr, rts, !have_lines_);
  }
  Wake();
  return 0;
}

int32_t NetBackend::SetBreak(bool on) {
  if (int32_t health = Health()) return health;
  if (!telnet_) return SIROLO_E_UNSUPPORTED;
  {
    std::lock_guard lock(mutex_);
    CommandByte(kSetControl, on ? kBreakOn : kBreakOff);
  }
  Wake();
  return 0;
}

void NetBackend::TransmitQueued() {
  std::lock_guard lock(wake_mutex_);
  if (!transmit_idle_) return;
  transmit_idle_ = false;
  if (!stopping_.load(std::memory_order_relaxed)) Signal();
}

void NetBackend::ReceiveDrained() {
  std::lock_guard lock(wake_mutex_);
  if (wake_above_ == kNoWake || port_.ReceiveFree() <= wake_above_) return;
  wake_above_ = kNoWake;
  if (!stopping_.load(std::memory_order_relaxed)) Signal();
}

// The server drops what it holds from the device too, so that a flush before a command is not
// followed by bytes that arrived before it. (What is already on its way through the network
// still comes.)
void NetBackend::ReceiveFlushed() {
  if (!telnet_ || Health() != 0) return;
  {
    std::lock_guard lock(mutex_);
    CommandByte(kPurgeData, kPurgeReceive);
  }
  Wake();
}

int32_t NetBackend::FlushTransmit() {
  {
    std::lock_guard lock(mutex_);
    port_.DiscardTransmit();
    if (telnet_ && Health() == 0) CommandByte(kPurgeData, kPurgeTransmit);
  }
  Wake();
  return 0;
}

int32_t NetBackend::TransmitterEmpty(bool* empty) {
  if (int32_t health = Health()) return health;
  std::lock_guard lock(mutex_);
  *empty = port_.TransmitCount() == 0 && wire_.empty();
  return 0;
}

// What left the ring and waits for the socket to take it (commands and escaping included).
uint32_t NetBackend::QueuedInDevice() {
  if (Health() != 0) return 0;
  std::lock_guard lock(mutex_);
  return static_cast<uint32_t>(wire_.size() - wire_at_);
}

void NetBackend::Run() {
  PrepareIoThread(telnet_ ? "sirolo-rfc2217" : "sirolo-tcp");
  while (!stopping_.load(std::memory_order_acquire)) {
    bool live = Health() == 0;
    if (live && ended_) {
      ended_ = false;
      if (target_.reconnect_ms != 0) {
        BeginGap();
      } else {
        MarkGone(ended_err_);
        live = false;
      }
    }
    if (live && gap_) {
      Bridge();
      continue;
    }
    // Bytes that still wait for room keep the socket unread until a drain wakes the thread. A
    // connection that has ended still hands them over as the application makes room.
    const bool delivered = DeliverBacklog();
    unsigned wanted = 0;  // while the connection has ended: only a wake
    int timeout = -1;
    if (live) {
      if (sirolo_net_before_arm != nullptr) sirolo_net_before_arm(port_.id());
      uint32_t resume_above = FlowCheck();
      bool ready = false;
      wanted = Arm(resume_above, &ready) | kBroken;
      if (ready) continue;
      timeout = AnswersDue();
      int watch = WatchDue();
      if (ended_) continue;
      if (watch >= 0 && (timeout < 0 || watch < timeout)) timeout = watch;
    } else if (!delivered) {
      std::lock_guard lock(wake_mutex_);
      wake_above_ = 0;  // any room wakes the thread
      if (port_.ReceiveFree() > 0) continue;  // room came before the note: deliver again now
    }
    int err = 0;
    unsigned found = socket_->Wait(wanted, timeout, &err);
    if (!live) continue;
    if (found & kWaitFailed) {
      End(err);
      continue;
    }
    if (found & kReadable) Receive(found);
    if (!ended_) Transmit();
  }
}

void NetBackend::End(int err) {
  if (ended_) return;
  ended_ = true;
  ended_err_ = err;
}

void NetBackend::BeginGap() {
  gap_ = true;
  gap_start_ = Clock::now();
  gap_err_ = ended_err_;
  retry_ = kFirstRetry;
  next_try_ = gap_start_ + retry_;
  if (ended_err_ != 0) port_.SetSystemError(ended_err_);
  {
    std::lock_guard lock(mutex_);
    // What the old connection was given and did not take is lost with it; the settings and
    // lines go to the next one whole.
    commands_.clear();
    wire_.clear();
    wire_at_ = 0;
    pending_.clear();
    held_ = false;
    session_.emplace();
  }
  modem_known_ = false;
  state_.connected.store(false, std::memory_order_release);
  state_.gaps.fetch_add(1, std::memory_order_acq_rel);
  state_.Latch(SIROLO_NET_GAP);
  port_.SetModemStatus(0, kModemBits);  // the lines read down meanwhile, which wakes the waits
}

void NetBackend::Bridge() {
  DeliverBacklog();
  Clock::time_point now = Clock::now();
  if (target_.reconnect_ms > 0 &&
      now - gap_start_ >= std::chrono::milliseconds(target_.reconnect_ms)) {
    gap_ = false;
    MarkGone(gap_err_ != 0 ? gap_err_ : TimedOutError());
    return;
  }
  if (now < next_try_) {
    Clock::time_point until = next_try_;
    if (target_.reconnect_ms > 0)
      until = std::min(until, gap_start_ + std::chrono::milliseconds(target_.reconnect_ms));
    {
      std::lock_guard lock(wake_mutex_);
      wake_above_ = backlog_.empty() ? kNoWake : 0;
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    int err = 0;
    socket_->Wait(0, static_cast<int>(left < 1 ? 1 : left), &err);
    return;
  }
  retry_ = std::min(retry_ * 2, kLongestRetry);
  next_try_ = now + retry_;
  int32_t code = 0;
  int err = 0;
  std::unique_ptr<Socket> fresh =
      Connect(target_.host, target_.port, now + ConnectTime(), target_.options, &code, &err);
  if (fresh == nullptr) {
    if (err != 0) gap_err_ = err;
    return;
  }
  {
    std::lock_guard lock(wake_mutex_);
    socket_.swap(fresh);
  }
  fresh.reset();
  ended_ = false;
  if (telnet_) {
    int32_t negotiated = Negotiate(Clock::now() + ConnectTime());
    if (negotiated != 0 || ended_) {
      ended_ = false;
      std::lock_guard lock(mutex_);
      commands_.clear();
      wire_.clear();
      wire_at_ = 0;
      session_.emplace();
      return;  // the next try makes another connection
    }
    std::lock_guard lock(mutex_);
    if (have_settings_) SettingsCommands(sent_, true);
    if (have_lines_) LineCommands(sent_dtr_, sent_rts_, true);
  }
  if (!modem_known_) port_.SetModemStatus(kLinesWithoutModem, kModemBits);
  gap_ = false;
  state_.connected.store(true, std::memory_order_release);
}

int NetBackend::WatchDue() {
  if (target_.dead_peer.count() <= 0) return -1;
  const Clock::time_point now = Clock::now();
  const auto every = target_.dead_peer / 4;
  if (now >= next_watch_) {
    if (int err = socket_->Watch(target_.dead_peer)) End(err);
    next_watch_ = now + every;
  }
  auto left = std::chrono::ceil<std::chrono::milliseconds>(next_watch_ - now).count();
  return left < 1 ? 1 : static_cast<int>(left);
}

int NetBackend::AnswersDue() {
  if (!telnet_) return -1;
  Clock::time_point now = Clock::now();
  std::lock_guard lock(mutex_);
  while (!pending_.empty() && now - pending_.front().sent >= target_.answer_time) {
    // Reported once and not asked again: a server that does not answer a command will not
    // answer it the second time either, and the setting may well have been made.
    pending_.pop_front();
    state_.unanswered.fetch_add(1, std::memory_order_acq_rel);
    state_.Latch(SIROLO_NET_UNANSWERED);
  }
  if (pending_.empty()) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(pending_.front().sent +
                                                           target_.answer_time - now)
                  .count();
  return left < 1 ? 1 : static_cast<int>(left);
}

unsigned NetBackend::Arm(uint32_t resume_above, bool* ready) {
  // Commands queued after this look wake the thread themselves; the ring's count is read again
  // under wake_mutex_, which TransmitQueued takes after adding to it.
  bool queued, suspended;
  {
    std::lock_guard io(mutex_);
    queued = !wire_.empty() || !commands_.empty();
    suspended = telnet_ && session_->suspended();
  }
  unsigned events = 0;
  std::lock_guard lock(wake_mutex_);
  uint32_t free = port_.ReceiveFree();
  bool room = free > 0 && backlog_.empty();
  if (room) events |= kReadable;
  wake_above_ = room ? resume_above : 0;
  // Room the application made after the backlog's hand-over woke nobody (wake_above_ asked for
  // none then): the thread hands the backlog over again instead of waiting.
  *ready = free > 0 && !backlog_.empty();
  bool data = port_.TransmitCount() > 0 && !suspended;
  transmit_idle_ = !data;
  if (queued || data) events |= kWritable;
  return events;
}

bool NetBackend::DeliverBacklog() {
  if (backlog_.empty()) return true;
  uint32_t room = port_.ReceiveFree();
  uint32_t n =
      static_cast<uint32_t>(backlog_.size()) < room ? static_cast<uint32_t>(backlog_.size()) : room;
  if (n > 0) {
    port_.Deliver(reinterpret_cast<const uint8_t*>(backlog_.data()), n);
    backlog_.erase(0, n);
  }
  return backlog_.empty();
}

void NetBackend::Receive(unsigned events) {
  uint32_t room = port_.ReceiveFree();
  if (room == 0 || !backlog_.empty()) {
    // Nothing is read while the ring is full. A reset connection would report itself at once for
    // ever: it is gone (what it held is lost with it anyway).
    if (events & kBroken) End(socket_->TakeError());
    return;
  }
  IoResult got = socket_->Receive(raw_, room < kChunk ? room : kChunk);
  if (got.kind == IoResult::kMoved) {
    size_t count = got.count;
    const uint8_t* data = raw_;
    if (telnet_) {
      std::string answers;
      {
        std::lock_guard lock(mutex_);
        count = session_->Receive(raw_, count, data_, &answers);
        commands_ += answers;
        for (char answered : session_->TakeAnswers()) {
          for (auto it = pending_.begin(); it != pending_.end(); ++it) {
            if (it->command == static_cast<uint8_t>(answered)) {
              pending_.erase(it);
              break;
            }
          }
        }
      }
      data = data_;
      TakeSessionNews();
    }
    // Decoding never makes more data than it read, but for an IAC held back from the read
    // before: what does not fit waits for room.
    uint32_t stored =
        port_.ReceiveFree() < count ? port_.ReceiveFree() : static_cast<uint32_t>(count);
    if (stored > 0) port_.Deliver(data, stored);
    if (stored < count)
      backlog_.append(reinterpret_cast<const char*>(data + stored), count - stored);
    return;
  }
  if (got.kind == IoResult::kClosed) {
    End(0);  // the server closed the connection
    return;
  }
  if (got.kind == IoResult::kWouldBlock) return;
  End(got.err);
}

void NetBackend::TakeSessionNews() {
  bool known;
  uint8_t state;
  uint8_t events;
  bool ring;
  {
    std::lock_guard lock(mutex_);
    known = session_->modem_known();
    state = session_->modem_state();
    events = session_->TakeLineEvents();
    ring = session_->TakeRing();
  }
  if (known) {
    modem_known_ = true;
    port_.SetModemStatus(ModemStatusOf(state), kModemBits);
  }
  uint32_t latched = LatchedOf(events) | (ring ? SIRO_FLAG_RING : 0);
  if (latched != 0) port_.Latch(latched);
}

void NetBackend::Stage() {
  if (!wire_.empty()) return;
  wire_at_ = 0;
  wire_.swap(commands_);
  if (telnet_ && session_->suspended()) return;
  uint32_t n = port_.PeekTransmit(chunk_, kChunk);
  if (n == 0) return;
  if (telnet_) {
    AppendEscaped(&wire_, chunk_, n);
  } else {
    wire_.append(reinterpret_cast<const char*>(chunk_), n);
  }
  port_.DropTransmit(n);
}

void NetBackend::Transmit() {
  std::lock_guard lock(mutex_);
  // Bytes leave the ring only into wire_, which is written before anything else is staged, so
  // data and commands reach the socket in the order they were given.
  while (true) {
    Stage();
    if (wire_.empty()) return;
    IoResult sent = socket_->Send(reinterpret_cast<const uint8_t*>(wire_.data()) + wire_at_,
                                  wire_.size() - wire_at_);
    if (sent.kind == IoResult::kMoved) {
      wire_at_ += sent.count;
      if (wire_at_ < wire_.size()) return;  // the socket is full: wait until it is writable
      wire_.clear();
      wire_at_ = 0;
      continue;
    }
    if (sent.kind == IoResult::kWouldBlock) return;
    End(sent.err);
    return;
  }
}

uint32_t NetBackend::FlowCheck() {
  std::lock_guard lock(mutex_);
  if (!flow_ || !telnet_) return kNoWake;
  uint32_t free = port_.ReceiveFree();
  if (!held_ && free < stop_below_) {
    Hold();
  } else if (held_ && free > resume_above_) {
    Release();
  }
  return held_ ? resume_above_ : kNoWake;
}

void NetBackend::Hold() {
  held_ = true;
  session_->Send(kFlowControlSuspend, nullptr, 0, &commands_);
}

void NetBackend::Release() {
  held_ = false;
  session_->Send(kFlowControlResume, nullptr, 0, &commands_);
}

void NetBackend::MarkGone(int err) {
  state_.connected.store(false, std::memory_order_release);
  health_.MarkGone(port_, err, [this] { Wake(); });
}

void NetBackend::Wake() {
  std::lock_guard lock(wake_mutex_);
  if (!stopping_.load(std::memory_order_relaxed)) Signal();
}

void NetBackend::Signal() { socket_->Wake(); }

void NetBackend::Shutdown(bool hang_up) {
  if (shut_) return;
  shut_ = true;
  {
    std::lock_guard lock(wake_mutex_);
    stopping_.store(true, std::memory_order_release);
    Signal();
  }
  if (io_.joinable()) io_.join();
  if (Health() == 0 && !ended_ && !gap_) {
    if (hang_up && telnet_) {
      std::lock_guard lock(mutex_);
      CommandByte(kSetControl, kDtrOff);
      CommandByte(kSetControl, kRtsOff);
    }
    // What is queued for the socket (commands, a chunk of data) goes out within a bound.
    Clock::time_point deadline = Clock::now() + kCloseFlush;
    while (!ended_) {
      Transmit();
      {
        std::lock_guard lock(mutex_);
        if (wire_.empty() && commands_.empty()) break;
      }
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      int err = 0;
      socket_->Wait(kWritable | kBroken, static_cast<int>(left), &err);
    }
    socket_->ShutdownSend();
  }
  state_.Closed();
  socket_.reset();
}

}  // namespace

std::unique_ptr<Backend> OpenNetBackend(DriverPort& port, const std::string& device,
                                        int32_t* code) {
  bool telnet = device.rfind("rfc2217:", 0) == 0;
  std::string address = device.substr(telnet ? 8 : 4);
  Target target;
  if (!ParseAddress(address, &target.host, &target.port)) {
    *code = SIROLO_E_DEVICE_NAME;
    return nullptr;
  }
  const std::chrono::milliseconds dead = DeadPeerTime();
  target.options = OptionsFor(dead);
  if (dead.count() > 0) target.answer_time = dead;
  target.dead_peer = dead;
  target.reconnect_ms = StateOf(port.id()).reconnect_ms.load(std::memory_order_relaxed);
  Clock::time_point deadline = Clock::now() + ConnectTime();
  int err = 0;
  std::unique_ptr<Socket> socket =
      Connect(target.host, target.port, deadline, target.options, code, &err);
  if (socket == nullptr) {
    if (err != 0) port.SetSystemError(err);
    return nullptr;
  }
  std::unique_ptr<NetBackend> backend(
      new (std::nothrow) NetBackend(port, std::move(socket), telnet, std::move(target)));
  if (backend == nullptr) {
    *code = SIROLO_E_NO_MEMORY;
    return nullptr;
  }
  if (int32_t result = backend->Start(deadline)) {
    *code = result;
    return nullptr;
  }
  return backend;
}

}  // namespace sirolo::net
