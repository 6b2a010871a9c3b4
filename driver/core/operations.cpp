// The driver's port operations: the entry points of sirolo.h over the port table.
//
// Configuration, opening, closing and control lines take the port's control mutex, for moments
// only: an opening connects and a close drains with it let go. The data paths (take, peek,
// queue, the flushes, line status) and the lookup take none, relying on the rings'
// single-producer/single-consumer discipline and on DataCall, which a close waits out.
#include <chrono>
#include <cstddef>
#include <cstring>
#include <new>
#include <thread>

#include "driver/core/activity.h"
#include "driver/core/call_guard.h"
#include "driver/core/clock.h"
#include "driver/core/port.h"
#include "driver/core/settings.h"
#include "sirolo.h"

namespace sirolo {

// The fields that change while the port runs are copied with atomic loads, the rest as bytes.
void CopyOut(const PortControlBlock& pcb, PortControlBlock* out) {
  constexpr size_t kStateAt = offsetof(PortControlBlock, state);
  constexpr size_t kAfterCounts = offsetof(PortControlBlock, transmit_count) + sizeof(int32_t);
  constexpr size_t kStatusAt = offsetof(PortControlBlock, modem_status);
  const auto* from = reinterpret_cast<const unsigned char*>(&pcb);
  auto* to = reinterpret_cast<unsigned char*>(out);
  std::memcpy(to, from, kStateAt);
  std::memcpy(to + kAfterCounts, from + kAfterCounts, kStatusAt - kAfterCounts);
  std::memcpy(to + kStatusAt + 1, from + kStatusAt + 1, sizeof(PortControlBlock) - kStatusAt - 1);
  auto& live = const_cast<PortControlBlock&>(pcb);
  out->state = std::atomic_ref<uint32_t>(live.state).load(std::memory_order_acquire);
  out->receive_count =
      std::atomic_ref<int32_t>(live.receive_count).load(std::memory_order_acquire);
  out->transmit_count =
      std::atomic_ref<int32_t>(live.transmit_count).load(std::memory_order_acquire);
  out->modem_status = std::atomic_ref<uint8_t>(live.modem_status).load(std::memory_order_acquire);
}

namespace {

// The control block and extension outlive their openings, and a thread that looked the port up
// before a close may still read them while the next opening sets them up: the fields read so
// (the live ones, the sizes, the extension's address) are written with atomic stores.
template <typename T>
void StoreLive(T& field, T value) {
  std::atomic_ref<T>(field).store(value, std::memory_order_release);
}

// Copies from into *to as CopyOut copies out: the live fields and the sizes with atomic stores,
// the rest as bytes.
void CopyIn(const PortControlBlock& from, PortControlBlock* to) {
  struct Field {
    size_t at, size;
  };
  static constexpr Field kLive[] = {
      {offsetof(PortControlBlock, receive_size), sizeof(uint32_t)},
      {offsetof(PortControlBlock, transmit_size), sizeof(uint32_t)},
      {offsetof(PortControlBlock, state), sizeof(uint32_t)},
      {offsetof(PortControlBlock, receive_count), sizeof(int32_t)},
      {offsetof(PortControlBlock, transmit_count), sizeof(int32_t)},
      {offsetof(PortControlBlock, modem_status), sizeof(uint8_t)},
      {offsetof(PortControlBlock, extension), sizeof(PortExtension*)},
  };
  const auto* source = reinterpret_cast<const unsigned char*>(&from);
  auto* target = reinterpret_cast<unsigned char*>(to);
  size_t done = 0;
  for (const Field& f : kLive) {
    std::memcpy(target + done, source + done, f.at - done);
    done = f.at + f.size;
  }
  std::memcpy(target + done, source + done, sizeof(PortControlBlock) - done);
  StoreLive(to->receive_size, from.receive_size);
  StoreLive(to->transmit_size, from.transmit_size);
  StoreLive(to->state, from.state);
  StoreLive(to->receive_count, from.receive_count);
  StoreLive(to->transmit_count, from.transmit_count);
  StoreLive(to->modem_status, from.modem_status);
  StoreLive(to->extension, from.extension);
}

// Zeroes the extension for a new opening, the fields the library reads atomically (the opening's
// serial number, the flags word) with atomic stores.
void ZeroExtension(PortExtension* ext) {
  constexpr size_t kSerialAt = offsetof(PortExtension, reserved_176);
  constexpr size_t kFlagsAt = offsetof(PortExtension, flags);
  static_assert(kSerialAt + sizeof(uint32_t) <= kFlagsAt);
  auto* bytes = reinterpret_cast<unsigned char*>(ext);
  std::memset(bytes, 0, kSerialAt);
  std::memset(bytes + kSerialAt + 4, 0, kFlagsAt - kSerialAt - 4);
  std::memset(bytes + kFlagsAt + 4, 0, sizeof(PortExtension) - kFlagsAt - 4);
  StoreLive<uint32_t>(ext->reserved_176, 0);
  StoreLive<uint32_t>(ext->flags, 0);
}

// How long closing waits for the queued bytes beyond what they need at the line's speed: the
// device's and the system's own delays.
constexpr int64_t kCloseMarginUs = 500'000;

// How long a close on a thread that may not wait (ControlWaitsForbidden) gives other threads'
// data calls to leave before it backs out: far beyond a data call that waits for nothing.
constexpr std::chrono::milliseconds kForbiddenCallsWait{10};

// How long closing waits while no byte moves (SiroloSetCloseStallTime), driver-wide.
std::atomic<int64_t> g_close_stall_us{1'000'000};

// Microseconds that bytes characters take on a line of format, rounded up.
int64_t LineTimeUs(uint64_t bytes, const LineFormat& format) {
  if (format.bit_rate <= 0) return 0;
  const uint64_t bits_per_character = 1u + static_cast<uint64_t>(format.data_bits) +
                                      (format.parity != 0 ? 1u : 0u) +
                                      static_cast<uint64_t>(format.stop_bits);
  const uint64_t rate = static_cast<uint64_t>(format.bit_rate);
  return static_cast<int64_t>((bytes * bits_per_character * 1'000'000 + rate - 1) / rate);
}

// Copies the settings that an open port lets change from record into config.
void TakeSettings(const PortControlBlock& record, PortControlBlock* config) {
  // Another speed code ends a custom bit rate; the same one (a setter that changed something
  // else and handed the record back) keeps it.
  if (record.speed_code != config->speed_code) SetCustomBitRate(config, 0);
  config->driver_param1 = record.driver_param1;
  config->driver_param2 = record.driver_param2;
  config->speed_code = record.speed_code;
  config->characteristic1 = record.characteristic1;
  config->characteristic2 = record.characteristic2;
  config->characteristic3 = record.characteristic3;
  config->break_word = record.break_word;
  config->characteristic4 = record.characteristic4;
  config->byte22 = record.byte22;
  config->byte23 = record.byte23;
  config->flow_threshold1 = record.flow_threshold1;
  config->flow_threshold2 = record.flow_threshold2;
  config->driver_param4 = record.driver_param4;
  config->driver_param3 = record.driver_param3;
  config->options = record.options;
  config->byte152 = record.byte152;
  config->byte153 = record.byte153;
  config->flow_char1 = record.flow_char1;
  config->flow_char2 = record.flow_char2;
  config->flow_char3 = record.flow_char3;
  config->flow_char4 = record.flow_char4;
}

// The control-side calls the calling thread is inside, innermost first, so that a call made from
// a far end's callback can tell one it would wait for in vain: its own thread's. (Its data calls
// are noted in its slots, call_guard.h.) Initial-exec: one load off
// the thread pointer.
struct CallFrame {
  const DriverPort* port;
  const CallFrame* outer;
  bool holds_control;  // the call holds the port's control mutex
};
thread_local const CallFrame* t_innermost_call __attribute__((tls_model("initial-exec"))) = nullptr;
// Scopes of ControlWaitsForbidden the calling thread is in.
thread_local int t_control_waits_forbidden __attribute__((tls_model("initial-exec"))) = 0;
// How many data calls the calling thread is inside beyond what its slots hold (call_guard.h),
// each counted in its port's calls_inside_ alone.
constinit thread_local uint32_t t_deep_calls __attribute__((tls_model("initial-exec"))) = 0;

// The application moved data: the virtual clock's waits count it as work, which takes no time,
// and the thread's next timer check on the real clock does not sleep.
void NoteDataMoved() {
  NoteThreadWork();
  NoteClockWork();
}

}  // namespace

// One data call inside a port, for the object's lifetime. It notes itself in the calling
// thread's slots (call_guard.h), or where those are full in the port's calls_inside_, before it
// reads the backend; a close withdraws the backend before it looks at both. So either the call
// sees no backend (and touches nothing) or the close sees the call and waits for it to leave.
// The release at leaving orders the call's use of the rings before the close lets go of them.
class DataCall {
 public:
  explicit DataCall(DriverPort& port) : port_(port), noted_(EnterCall(&port)) {
    if (!noted_) {
      port.calls_inside_.fetch_add(1, std::memory_order_seq_cst);
      ++t_deep_calls;
    }
    backend_ = port.live_backend_.load(std::memory_order_seq_cst);
  }
  ~DataCall() {
    if (noted_) {
      LeaveCall();
    } else {
      --t_deep_calls;
      port_.calls_inside_.fetch_sub(1, std::memory_order_release);
    }
  }
  DataCall(const DataCall&) = delete;
  DataCall& operator=(const DataCall&) = delete;

  // The port's backend, alive until the call ends; null when the port is not open.
  Backend* backend() const { return backend_; }

 private:
  DriverPort& port_;
  const bool noted_;
  Backend* backend_;
};

// A call on the port's control side, for the object's lifetime: what a far end's callback that it
// runs may not call on the same port (see HoldsControl, CalledFromInside).
class ControlCall {
 public:
  ControlCall(const DriverPort& port, bool holds_control)
      : frame_{&port, t_innermost_call, holds_control} {
    t_innermost_call = &frame_;
  }
  ~ControlCall() { t_innermost_call = frame_.outer; }
  ControlCall(const ControlCall&) = delete;
  ControlCall& operator=(const ControlCall&) = delete;

 private:
  const CallFrame frame_;
};

ControlWaitsForbidden::ControlWaitsForbidden() { ++t_control_waits_forbidden; }
ControlWaitsForbidden::~ControlWaitsForbidden() { --t_control_waits_forbidden; }

bool DriverPort::TakeControl(std::unique_lock<std::mutex>& lock) {
  lock = std::unique_lock(control_, std::defer_lock);
  if (t_control_waits_forbidden == 0) {
    lock.lock();
    return true;
  }
  return lock.try_lock();
}

void DriverPort::RetakeControl(std::unique_lock<std::mutex>& lock) {
  if (t_control_waits_forbidden == 0) {
    lock.lock();
    return;
  }
  while (!lock.try_lock()) std::this_thread::yield();
}

DriverPort::DriverPort(int32_t id) : id_(id) {
  pcb_.flow_char1 = kDefaultXon;
  pcb_.flow_char2 = kDefaultXoff;
}

uint32_t DriverPort::Deliver(const uint8_t* data, uint32_t n) {
  uint32_t stored = rx_.Write(data, n);
  if (stored < n) {
    Latch(SIRO_FLAG_INPUT_OVERRUN);  // wakes the waiters too
  } else if (stored > 0) {
    NoteActivity(id_);
  }
  return stored;
}

uint32_t DriverPort::TakeTransmit(uint8_t* out, uint32_t max) {
  uint32_t n = tx_.ReadSome(out, max);
  if (n > 0) NoteActivity(id_);
  return n;
}

uint32_t DriverPort::DiscardTransmit() {
  uint32_t n = tx_.Discard();
  if (n > 0) NoteActivity(id_);
  return n;
}

uint32_t DriverPort::PeekTransmit(uint8_t* out, uint32_t max) const {
  uint32_t n = tx_.Count();
  if (n > max) n = max;
  tx_.Peek(out, n);
  return n;
}

void DriverPort::CommitReceive(uint32_t n) {
  rx_.Produce(n);
  if (n > 0) NoteActivity(id_);
}

void DriverPort::DropTransmit(uint32_t n) {
  uint32_t waiting = tx_.Count();
  if (n > waiting) n = waiting;
  tx_.Skip(n);
  if (n > 0) NoteActivity(id_);
}

void DriverPort::SetModemStatus(uint8_t bits, uint8_t mask) {
  std::atomic_ref<uint8_t> status(pcb_.modem_status);
  uint8_t old = status.load(std::memory_order_relaxed);
  while (!status.compare_exchange_weak(old, static_cast<uint8_t>((old & ~mask) | (bits & mask)),
                                       std::memory_order_seq_cst)) {
  }
  // A change that races with MarkDeviceGone must not bring the lines back: both sides are
  // sequentially consistent, so either this sees the gone bit or that drop comes after this.
  if (DeviceGone()) status.store(0, std::memory_order_seq_cst);
  if (((old ^ bits) & mask) != 0) NoteActivity(id_);
}

void DriverPort::MarkDeviceGone() {
  std::atomic_ref<uint32_t>(pcb_.state).fetch_or(SIRO_STATE_DEVICE_GONE, std::memory_order_seq_cst);
  std::atomic_ref<uint8_t>(pcb_.modem_status).store(0, std::memory_order_seq_cst);
  NoteActivity(id_);
}

bool DriverPort::DeviceGone() const {
  return (std::atomic_ref<uint32_t>(const_cast<uint32_t&>(pcb_.state))
              .load(std::memory_order_seq_cst) &
          SIRO_STATE_DEVICE_GONE) != 0;
}

uint8_t DriverPort::ModemStatus() const {
  return std::atomic_ref<uint8_t>(const_cast<uint8_t&>(pcb_.modem_status))
      .load(std::memory_order_acquire);
}

void DriverPort::Latch(uint32_t bits) {
  std::atomic_ref<uint32_t>(ext_.flags).fetch_or(bits, std::memory_order_acq_rel);
  NoteActivity(id_);
}

bool DriverPort::DrainCut() const {
  const uint32_t closing = closing_.load(std::memory_order_seq_cst);
  return closing != 0 && drain_cut_.load(std::memory_order_seq_cst) == closing;
}

// The copy of a port that is not open names no buffers: while another thread opens the port the
// record holds that opener's, which are released again should the opening fail, and a copy
// handed back later (a break begun meanwhile) must not open the port on them.
void DriverPort::CopyRecord(PortControlBlock* area) const {
  CopyOut(pcb_, area);
  if (IsOpen()) return;
  area->receive_buffer = area->receive_buffer2 = nullptr;
  area->transmit_buffer = area->transmit_buffer2 = nullptr;
}

int32_t DriverPort::GetConfig(PortControlBlock* area) {
  if (area == nullptr) return SIROLO_E_ARGUMENT;
  // Called back from inside this port's own configuration or line change, whose thread holds the
  // mutex already: nothing else changes the record meanwhile.
  if (HoldsControl()) {
    CopyRecord(area);
    return 0;
  }
  std::unique_lock<std::mutex> lock;
  if (!TakeControl(lock)) return SIROLO_E_IN_USE;
  CopyRecord(area);
  return 0;
}

int32_t DriverPort::SetConfig(const PortControlBlock& record) {
  if (HoldsControl()) return SIROLO_E_IN_USE;
  std::unique_lock<std::mutex> lock;
  if (!TakeControl(lock)) return SIROLO_E_IN_USE;
  // A record with the open bit set, for a port that is not open (or is being opened again), is a
  // copy of an opening that has ended since: a setter on another thread read it before a close.
  // Its buffers are the closed opening's, released by now; only a record copied from the port
  // while not open opens it.
  if (!IsOpen() && (record.state & SIRO_STATE_OPEN) != 0) return SIROLO_E_NOT_OPEN;
  if (opening_) return SIROLO_E_IN_USE;
  if (!IsOpen()) return Open(record, lock);
  if (closing_.load(std::memory_order_relaxed) != 0) return SIROLO_E_NOT_OPEN;
  if (DeviceGone()) return SIROLO_E_DEVICE_GONE;
  ControlCall call(*this, true);

  // The I/O thread may change the live fields meanwhile: they are copied atomically.
  PortControlBlock next;
  CopyOut(pcb_, &next);
  TakeSettings(record, &next);
  if (int32_t code = CheckSettings(next)) return code;
  Backend* backend = backend_.get();
  if (int32_t code = backend->Apply(next)) return code;
  bool breaking = next.break_word != 0;
  if (breaking != (pcb_.break_word != 0)) {
    if (int32_t code = backend->SetBreak(breaking)) {
      backend->Apply(pcb_);
      return code;
    }
  }
  TakeSettings(next, &pcb_);
  return 0;
}

int32_t DriverPort::Open(const PortControlBlock& record, std::unique_lock<std::mutex>& lock) {
  if (record.receive_buffer == nullptr || record.transmit_buffer == nullptr)
    return SIROLO_E_ARGUMENT;
  if (record.receive_size > kMaxBufferSize || record.transmit_size > kMaxBufferSize)
    return SIROLO_E_CONFIG;
  PortControlBlock next = pcb_;
  TakeSettings(record, &next);
  next.break_word = 0;
  SetCustomBitRate(&next, 0);  // a port opens at its speed code's rate
  if (int32_t code = CheckSettings(next)) return code;

  std::string device = ResolveDevice(record.device_index);
  const PortControlBlock closed = pcb_;
  CopyIn(next, &pcb_);
  pcb_.receive_buffer = pcb_.receive_buffer2 = record.receive_buffer;
  pcb_.transmit_buffer = pcb_.transmit_buffer2 = record.transmit_buffer;
  StoreLive(pcb_.receive_size, record.receive_size);
  StoreLive(pcb_.transmit_size, record.transmit_size);
  pcb_.device_index = record.device_index;
  StoreLive<uint8_t>(pcb_.modem_status, 0);
  StoreLive<uint32_t>(pcb_.state, 0);
  rx_.Attach(record.receive_buffer, record.receive_size, &pcb_.receive_count);
  tx_.Attach(record.transmit_buffer, record.transmit_size, &pcb_.transmit_count);
  ZeroExtension(&ext_);
  StoreLive(pcb_.extension, &ext_);
  dtr_ = rts_ = true;
  last_errno_.store(0, std::memory_order_relaxed);

  // Opening may take a while (a network port connects and negotiates): the mutex is let go
  // meanwhile, so that other threads' calls on the port answer at once. Until the port is
  // published nothing reaches the backend or the rings but this thread; the record stays as it
  // is, since a second opening is refused while this one runs and nothing else changes it on a
  // port that is not open.
  opening_ = true;
  lock.unlock();
  int32_t code = 0;
  std::unique_ptr<Backend> backend = OpenBackend(*this, device, &code);
  if (backend != nullptr) {
    code = backend->Apply(pcb_);
    if (code == 0) code = backend->SetControlLines(true, true);
    if (code != 0) {
      backend->Close(false);
      backend.reset();
    }
  }
  RetakeControl(lock);
  // opening_ is cleared last: a fork meanwhile (which takes no port's mutex) makes the port the
  // parent's in the child while it is set, and finds the backend stored once it is not.
  if (backend == nullptr) {
    rx_.Detach();
    tx_.Detach();
    CopyIn(closed, &pcb_);
    opening_ = false;
    return code != 0 ? code : SIROLO_E_NO_DEVICE;
  }
  backend_ = std::move(backend);
  opening_ = false;
  if (++generation_ == 0) generation_ = 1;
  live_backend_.store(backend_.get(), std::memory_order_release);
  std::atomic_ref<uint32_t>(pcb_.state).fetch_or(SIRO_STATE_OPEN, std::memory_order_release);
  published_.store(&pcb_, std::memory_order_release);
  return 0;
}

// Bytes the port accepted are the device's to send: the close gives them the time they need at
// the line's speed, and a margin, so long as they move. A far end that holds flow control off
// holds the close one stall time after the last byte moved, and never beyond that bound.
void DriverPort::DrainForClose() {
  if (DeviceGone()) return;
  const uint64_t queued = uint64_t{tx_.Count()} + backend_->QueuedInDevice();
  Backend::DrainLimits limits;
  limits.bound_us = LineTimeUs(queued, FormatOf(pcb_)) + kCloseMarginUs;
  limits.stall_us = g_close_stall_us.load(std::memory_order_relaxed);
  backend_->Drain(*this, limits);
}

bool DriverPort::WaitForCallsToLeave() {
  // A data call is short (a copy and a word to the backend): yield a few times, then sleep. A
  // thread that may not wait (a far end's callback, the simulation locked) waits a moment only:
  // the call inside may be waiting for that very lock.
  const auto give_up = t_control_waits_forbidden != 0
                           ? std::chrono::steady_clock::now() + kForbiddenCallsWait
                           : std::chrono::steady_clock::time_point::max();
  if (!WaitForCalls(this, give_up)) return false;
  for (int round = 0; calls_inside_.load(std::memory_order_seq_cst) != 0; ++round) {
    if (round < 64) {
      std::this_thread::yield();
    } else if (std::chrono::steady_clock::now() >= give_up) {
      return false;
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
  return true;
}

// A thread so deep in data calls that its slots could not hold them all cannot tell whose its
// counted calls are: a close of a port with counted calls is refused on it, which is never wrong.
bool DriverPort::CalledFromInside() const {
  if (InsideCall(this)) return true;
  if (t_deep_calls > 0 && calls_inside_.load(std::memory_order_seq_cst) > 0) return true;
  for (const CallFrame* frame = t_innermost_call; frame != nullptr; frame = frame->outer) {
    if (frame->port == this) return true;
  }
  return false;
}

bool DriverPort::HoldsControl() const {
  for (const CallFrame* frame = t_innermost_call; frame != nullptr; frame = frame->outer) {
    if (frame->port == this && frame->holds_control) return true;
  }
  return false;
}

// The close takes the mutex twice, for moments: to withdraw the port from new calls, and to let
// go of it once the backend is closed. Draining and closing the backend happen between, with
// the mutex let go, so that queries on other threads answer at once and a transmit flush can end
// the drain.
int32_t DriverPort::Close() {
  // Asked before the lock: the call inside may hold locks of the backend's that rank below it.
  if (CalledFromInside()) return SIROLO_E_IN_USE;
  bool hang_up;
  {
    std::unique_lock<std::mutex> lock;
    if (!TakeControl(lock)) return SIROLO_E_IN_USE;
    if (!IsOpen() || closing_.load(std::memory_order_relaxed) != 0) return SIROLO_E_NOT_OPEN;
    closing_.store(generation_, std::memory_order_seq_cst);
    live_backend_.store(nullptr, std::memory_order_seq_cst);
    hang_up = (pcb_.characteristic4 & SIROLO_C4_HANG_UP) != 0;
  }
  {
    // Far ends' callbacks that the drain and the backend's close run may not close this port.
    ControlCall call(*this, false);
    NoteActivity(id_);  // a wait sleeping on the device inside a data call comes out
    if (!WaitForCallsToLeave()) {
      // A far end's callback, run with the simulation locked, closes the port while another
      // thread is inside a call on it that may be waiting for the simulation: neither could end.
      // The port is put back as it was. The opening's count moves on, so that a transmit flush
      // that took this close for its own cuts no later close short.
      std::unique_lock lock(control_, std::defer_lock);
      RetakeControl(lock);
      if (++generation_ == 0) generation_ = 1;
      live_backend_.store(backend_.get(), std::memory_order_seq_cst);
      closing_.store(0, std::memory_order_seq_cst);
      return SIROLO_E_IN_USE;
    }
    DrainForClose();
    backend_->Close(hang_up);
  }
  std::unique_ptr<Backend> closed_backend;
  {
    std::unique_lock lock(control_, std::defer_lock);
    RetakeControl(lock);
    published_.store(nullptr, std::memory_order_seq_cst);
    closed_backend = std::move(backend_);
    rx_.Detach();
    tx_.Detach();
    std::atomic_ref<uint32_t>(pcb_.state).store(0, std::memory_order_release);
    std::atomic_ref<uint8_t>(pcb_.modem_status).store(0, std::memory_order_release);
    pcb_.receive_buffer = pcb_.receive_buffer2 = nullptr;
    pcb_.transmit_buffer = pcb_.transmit_buffer2 = nullptr;
    StoreLive<uint32_t>(pcb_.receive_size, 0);
    StoreLive<uint32_t>(pcb_.transmit_size, 0);
    pcb_.device_index = 0;
    StoreLive<PortExtension*>(pcb_.extension, nullptr);
    // The next opening starts from the driver's defaults, not from this user's settings.
    PortControlBlock defaults{};
    defaults.flow_char1 = kDefaultXon;
    defaults.flow_char2 = kDefaultXoff;
    TakeSettings(defaults, &pcb_);
    slots_[0].store(0, std::memory_order_release);
    slots_[1].store(0, std::memory_order_release);
    closing_.store(0, std::memory_order_seq_cst);
  }
  closed_backend.reset();
  NoteActivity(id_);  // the waits on the port end at their next check
  return 0;
}

int32_t DriverPort::Flush(int32_t which) {
  if (which != 0 && which != 1) return SIROLO_E_ARGUMENT;
  DataCall call(*this);
  Backend* backend = call.backend();
  if (backend == nullptr) {
    // A close is draining the transmit side: the flush ends its wait, which drops what is left.
    const uint32_t closing = closing_.load(std::memory_order_seq_cst);
    if (which == 0 || closing == 0) return SIROLO_E_NOT_OPEN;
    drain_cut_.store(closing, std::memory_order_seq_cst);
    NoteActivity(id_);
    return 0;
  }
  if (which == 1) {
    NoteDataMoved();
    return backend->FlushTransmit();
  }
  backend->ReceiveFlushed();
  rx_.Discard();
  backend->ReceiveDrained();
  NoteDataMoved();
  return 0;
}

int32_t DriverPort::SetLine(bool dtr_line, bool on) {
  if (HoldsControl()) return SIROLO_E_IN_USE;
  std::unique_lock<std::mutex> lock;
  if (!TakeControl(lock)) return SIROLO_E_IN_USE;
  if (!IsOpen() || closing_.load(std::memory_order_relaxed) != 0) return SIROLO_E_NOT_OPEN;
  if (DeviceGone()) return SIROLO_E_DEVICE_GONE;
  ControlCall call(*this, true);
  bool dtr = dtr_line ? on : dtr_;
  bool rts = dtr_line ? rts_ : on;
  if (int32_t code = backend_->SetControlLines(dtr, rts)) return code;
  dtr_ = dtr;
  rts_ = rts;
  return 0;
}

int32_t DriverPort::WithBackend(const std::function<int32_t(Backend&)>& fn) {
  if (Inherited()) return SIROLO_E_INHERITED;
  if (HoldsControl()) return SIROLO_E_IN_USE;
  std::unique_lock<std::mutex> lock;
  if (!TakeControl(lock)) return SIROLO_E_IN_USE;
  if (!IsOpen() || closing_.load(std::memory_order_relaxed) != 0) return SIROLO_E_NOT_OPEN;
  if (DeviceGone()) return SIROLO_E_DEVICE_GONE;
  ControlCall call(*this, true);
  return fn(*backend_);
}

int32_t DriverPort::LineStatus(uint8_t* area) {
  if (area == nullptr) return SIROLO_E_ARGUMENT;
  DataCall call(*this);
  Backend* backend = call.backend();
  if (backend == nullptr) return SIROLO_E_NOT_OPEN;
  if (DeviceGone()) return SIROLO_E_DEVICE_GONE;
  bool empty = false;
  if (int32_t code = backend->TransmitterEmpty(&empty)) return code;
  uint8_t lsr = 0;
  if (rx_.Count() > 0) lsr |= SIRO_LSR_DATA_READY;
  if (tx_.Count() == 0) lsr |= SIRO_LSR_THRE;
  if (tx_.Count() == 0 && empty) lsr |= SIRO_LSR_TEMT;
  area[0] = ModemStatus();
  area[1] = lsr;
  return 0;
}

int32_t DriverPort::Get(uint8_t* out, int32_t count, bool take) {
  DataCall call(*this);
  Backend* backend = call.backend();
  if (backend == nullptr) return SIROLO_E_NOT_OPEN;
  if (count < 0 || (count > 0 && out == nullptr)) return SIROLO_E_ARGUMENT;
  uint32_t n = static_cast<uint32_t>(count);
  bool done = take ? rx_.Read(out, n) : rx_.Peek(out, n);
  if (!done) return DeviceGone() ? SIROLO_E_DEVICE_GONE : SIROLO_E_EMPTY;
  if (n > 0) {
    if (take) backend->ReceiveDrained();
    NoteDataMoved();
  }
  return 0;
}

int32_t DriverPort::Put(const uint8_t* data, int32_t count) {
  DataCall call(*this);
  Backend* backend = call.backend();
  if (backend == nullptr) return SIROLO_E_NOT_OPEN;
  if (count < 0 || (count > 0 && data == nullptr)) return SIROLO_E_ARGUMENT;
  if (DeviceGone()) return SIROLO_E_DEVICE_GONE;
  uint32_t n = static_cast<uint32_t>(count);
  if (n > tx_.Free()) return SIROLO_E_FULL;
  if (n == 0) return 0;
  tx_.Write(data, n);
  NoteDataMoved();
  backend->TransmitQueued();
  return 0;
}

// A sleep inside a data call: the backend's device stays open while it waits on it. Sleeps of a
// millisecond or less (the plain LowTimerCheck's, a wait with a time-out function) stay on the
// port's count: they come a thousand times a second, and a wait on the device costs more each.
void DriverPort::Await(const ActivityLook& look, int64_t timeout_us) {
  constexpr int64_t kShortestDeviceWaitUs = 1000;
  if (timeout_us > kShortestDeviceWaitUs) {
    DataCall call(*this);
    Backend* backend = call.backend();
    if (backend != nullptr && backend->AwaitDevice(look, timeout_us)) return;
  }
  AwaitActivity(look, timeout_us);
}

// The slots are data calls too: a value stored while a close runs must not outlive the opening.
intptr_t DriverPort::GetSlot(int32_t slot) {
  DataCall call(*this);
  if ((slot != 1 && slot != 2) || call.backend() == nullptr) return -1;
  return slots_[slot - 1].load(std::memory_order_acquire);
}

int32_t DriverPort::SetSlot(int32_t slot, intptr_t value) {
  if (slot != 1 && slot != 2) return SIROLO_E_ARGUMENT;
  DataCall call(*this);
  if (call.backend() == nullptr) return SIROLO_E_NOT_OPEN;
  slots_[slot - 1].store(value, std::memory_order_release);
  return 0;
}

DriverPort* PortTable() {
  auto* ports = static_cast<DriverPort*>(
      ::operator new(sizeof(DriverPort) * SIROLO_MAX_PORTS, std::align_val_t{alignof(DriverPort)}));
  for (int32_t i = 0; i < SIROLO_MAX_PORTS; ++i) new (&ports[i]) DriverPort(i);
  return ports;
}

}  // namespace sirolo

using sirolo::DriverPort;
using sirolo::FindPort;
using sirolo::TakeFault;

namespace {

PortControlBlock* SIRO_CDECL Lookup(int32_t port) {
  DriverPort* p = FindPort(port);
  return p != nullptr ? p->Published() : nullptr;
}

// Runs op on port's state unless the id is out of range, the port is a forked parent's or a fault
// is pending for it.
template <typename Fn>
int32_t WithPort(int32_t port, int32_t op, Fn&& fn) {
  DriverPort* p = FindPort(port);
  if (p == nullptr) return SIROLO_E_PORT_ID;
  if (p->Inherited()) return SIROLO_E_INHERITED;
  if (int32_t fault = TakeFault(port, op)) return fault;
  return fn(*p);
}

}  // namespace

extern "C" {

SIROLO_EXPORT const SiroloEntry* SIRO_CDECL LowGetPortTable(void) {
  static const SiroloEntry* const table = [] {
    static SiroloEntry entries[SIROLO_ENTRY_COUNT] = {};
    auto entry = [](auto fn) { return reinterpret_cast<SiroloEntry>(fn); };
    entries[3] = entry(&LowClosePort);
    entries[4] = entry(&LowDtrOff);
    entries[5] = entry(&LowDtrOn);
    entries[6] = entry(&LowFlushBuffer);
    entries[7] = entry(&LowGetByte);
    entries[8] = entry(&LowGetBlock);
    entries[9] = entry(&LowGetPortConfig);
    entries[11] = entry(&LowGetLineStatus);
    entries[13] = entry(&LowPutByte);
    entries[14] = entry(&LowPutBlock);
    entries[16] = entry(&LowRtsOff);
    entries[17] = entry(&LowRtsOn);
    entries[20] = entry(&LowSetPortConfig);
    entries[21] = entry(&LowPeekBlock);
    entries[23] = entry(&LowGetPortTable);
    entries[24] = entry(&LowTimerCheck);
    entries[25] = entry(&LowTimerSet);
    entries[27] = entry(&LowSetTimerResolution);
    entries[28] = entry(&LowGetTimerResolution);
    entries[30] = entry(&LowSetUserSlot);
    entries[31] = entry(&LowGetUserSlot);
    entries[SIROLO_ENTRY_LOOKUP] = entry(&Lookup);
    return entries;
  }();
  return table;
}

SIROLO_API(int32_t) LowGetPortConfig(int32_t port, PortControlBlock* area) {
  return WithPort(port, SIROLO_OP_GET_PORT_CONFIG,
                  [&](DriverPort& p) { return p.GetConfig(area); });
}

SIROLO_API(int32_t) LowSetPortConfig(int32_t port, const PortControlBlock* record) {
  return WithPort(port, SIROLO_OP_SET_PORT_CONFIG, [&](DriverPort& p) {
    return record != nullptr ? p.SetConfig(*record) : SIROLO_E_ARGUMENT;
  });
}

SIROLO_API(int32_t) LowClosePort(int32_t port) {
  return WithPort(port, SIROLO_OP_CLOSE_PORT, [](DriverPort& p) { return p.Close(); });
}

SIROLO_API(int32_t) LowFlushBuffer(int32_t port, int32_t which) {
  return WithPort(port, SIROLO_OP_FLUSH_BUFFER, [&](DriverPort& p) { return p.Flush(which); });
}

SIROLO_API(int32_t) LowDtrOff(int32_t port) {
  return WithPort(port, SIROLO_OP_DTR_OFF, [](DriverPort& p) { return p.SetLine(true, false); });
}

SIROLO_API(int32_t) LowDtrOn(int32_t port) {
  return WithPort(port, SIROLO_OP_DTR_ON, [](DriverPort& p) { return p.SetLine(true, true); });
}

SIROLO_API(int32_t) LowRtsOff(int32_t port) {
  return WithPort(port, SIROLO_OP_RTS_OFF, [](DriverPort& p) { return p.SetLine(false, false); });
}

SIROLO_API(int32_t) LowRtsOn(int32_t port) {
  return WithPort(port, SIROLO_OP_RTS_ON, [](DriverPort& p) { return p.SetLine(false, true); });
}

SIROLO_API(int32_t) LowGetLineStatus(int32_t port, uint8_t* area) {
  return WithPort(port, SIROLO_OP_GET_LINE_STATUS,
                  [&](DriverPort& p) { return p.LineStatus(area); });
}

SIROLO_API(int32_t) LowGetByte(int32_t port, uint8_t* byte) {
  return WithPort(port, SIROLO_OP_GET_BYTE, [&](DriverPort& p) {
    return byte != nullptr ? p.Get(byte, 1, true) : SIROLO_E_ARGUMENT;
  });
}

SIROLO_API(int32_t) LowGetBlock(int32_t port, int32_t count, uint8_t* buffer) {
  return WithPort(port, SIROLO_OP_GET_BLOCK,
                  [&](DriverPort& p) { return p.Get(buffer, count, true); });
}

SIROLO_API(int32_t) LowPeekBlock(int32_t port, int32_t count, uint8_t* buffer) {
  return WithPort(port, SIROLO_OP_PEEK_BLOCK,
                  [&](DriverPort& p) { return p.Get(buffer, count, false); });
}

SIROLO_API(int32_t) LowPutByte(int32_t port, const uint8_t* byte) {
  return WithPort(port, SIROLO_OP_PUT_BYTE, [&](DriverPort& p) {
    return byte != nullptr ? p.Put(byte, 1) : SIROLO_E_ARGUMENT;
  });
}

SIROLO_API(int32_t) LowPutBlock(int32_t port, int32_t count, const uint8_t* data) {
  return WithPort(port, SIROLO_OP_PUT_BLOCK, [&](DriverPort& p) { return p.Put(data, count); });
}

SIROLO_API(intptr_t) LowGetUserSlot(int32_t port, int32_t slot) {
  DriverPort* p = FindPort(port);
  if (p == nullptr || p->Inherited() || TakeFault(port, SIROLO_OP_GET_USER_SLOT) != 0) return -1;
  return p->GetSlot(slot);
}

SIROLO_API(int32_t) LowSetUserSlot(int32_t port, int32_t slot, intptr_t value) {
  DriverPort* p = FindPort(port);
  if (p == nullptr) return SIROLO_E_PORT_ID;
  if (p->Inherited()) return SIROLO_E_INHERITED;
  return p->SetSlot(slot, value);
}

SIROLO_API(int32_t) SiroloSetCloseStallTime(int32_t milliseconds) {
  if (milliseconds <= 0) return SIROLO_E_ARGUMENT;
  sirolo::g_close_stall_us.store(int64_t{milliseconds} * 1000, std::memory_order_relaxed);
  return 0;
}

SIROLO_API(int32_t) SiroloLastSystemError(int32_t port) {
  DriverPort* p = FindPort(port);
  return p != nullptr ? p->SystemError() : 0;
}

}  // extern "C"
