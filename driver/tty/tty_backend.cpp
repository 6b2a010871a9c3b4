// The tty backend: one POSIX serial device or pseudo-terminal, its bytes moved by the I/O loop
// that all tty ports share (io_loop.h).
//
// The driver calls Apply, SetControlLines and SetBreak with the port's control mutex held,
// TransmitQueued, ReceiveDrained, ReceiveFlushed, FlushTransmit, TransmitterEmpty and
// QueuedInDevice from the application's data paths, Drain and Close alone (backend.h). Service
// runs on the loop's thread. The receive ring is produced into under rx_mutex_, which a receive
// flush takes too: by Service, and by AwaitDevice on an application's thread that waits for the
// port, which reads the device itself meanwhile while the loop leaves its input alone. The
// transmit ring is consumed under tx_mutex_: by the loop, by TransmitQueued on the application's
// thread while the kernel takes output, and by FlushTransmit.
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

#include "driver/core/device_health.h"
#include "driver/core/settings.h"
#include "driver/tty/device_extras.h"
#include "driver/posix/descriptors.h"
#include "driver/tty/input_marks.h"
#include "driver/tty/io_loop.h"
#include "driver/tty/line_settings.h"
#include "driver/tty/tty.h"
#include "sirolo.h"

// A test's look between a read from the device and the publication of what it read, on the loop's
// thread (tests/tty_test.cpp defines it; the driver's own build leaves it undefined, so null).
extern "C" __attribute__((weak)) void sirolo_tty_after_read(int32_t port);
// A test's look just before a device's open(), within its making (tests/fork_test.cpp defines it
// to stand for a slow device; null in the driver's own build).
extern "C" __attribute__((weak)) void sirolo_tty_before_open(const char* path);

namespace sirolo::tty {
namespace {

using Clock = std::chrono::steady_clock;
using posix::CloseOwned;
using posix::MakeOwned;

// How often the modem lines and the kernel's line counters are read, on a device that has them
// (their changes wake no poll()).
constexpr std::chrono::milliseconds kLinePoll{20};
// The most marked input read at once, and the most of the kernel's queue an opening takes in
// while the marking changes.
constexpr uint32_t kInput = 16384;
// A ring that was filled is read into again once this much of it (at most) is free, so that an
// application taking bytes one at a time does not wake the loop for each of them.
constexpr uint32_t kRefillMax = 4096;
constexpr uint32_t kNoWake = UINT32_MAX;
// The device's events, edge-triggered: the loop is told when input arrives and, once the kernel
// has refused output for the first time, when it takes output again. (A new device has room, and
// asking for output at once would have the loop woken by every opening.)
constexpr uint32_t kInputEvents = EPOLLIN | EPOLLET;
constexpr uint32_t kAllEvents = EPOLLIN | EPOLLOUT | EPOLLET;
// The most rounds one port is served in a row while it has work; then the other ports come first.
constexpr int kRounds = 16;
// How long the loop stops hearing of a port's input once it found a thread waiting on the device
// and reading it: then it looks again, and takes the input back unless a thread waits still.
constexpr std::chrono::milliseconds kLentInput{5};
constexpr uint8_t kModemBits = SIRO_MSR_CTS | SIRO_MSR_DSR | SIRO_MSR_RI | SIRO_MSR_DCD;
// What a device without modem lines (a pseudo-terminal) reports: a three-wire cable whose
// handshake lines are tied up, so that waits for CTS, DSR or carrier go on.
constexpr uint8_t kLinesWithoutModem = SIRO_MSR_CTS | SIRO_MSR_DSR | SIRO_MSR_DCD;
// The longest Close waits for the kernel to send what it still holds before the saved settings
// (perhaps another bit rate) go back on the line.
constexpr std::chrono::milliseconds kMaxCloseDrain{2000};

// The device itself is gone: unplugged, hung up, the far end of a pseudo-terminal closed.
bool MeansGone(int err) {
  return err == EIO || err == ENXIO || err == ENODEV || err == EPIPE;
}
// The device has no such facility; a pseudo-terminal answers so for modem lines and counters.
bool MeansAbsent(int err) {
  return err == ENOTTY || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP;
}

// The driver code for an open(2) of the device that failed with err.
int32_t OpenFailure(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
    case ENXIO:
    case ENODEV:
      return SIROLO_E_NO_DEVICE;
    case EACCES:
    case EPERM:
    case EROFS:
      return SIROLO_E_PERMISSION;
    case EBUSY:  // held with TIOCEXCL by another
      return SIROLO_E_DEVICE_BUSY;
    case EISDIR:
      return SIROLO_E_NOT_TTY;
    default:
      return SIROLO_E_IO;
  }
}

// The slave side of a pseudo-terminal: Unix 98 slaves (/dev/pts/N) or the old BSD ones.
bool IsPseudoTerminal(dev_t device) {
  constexpr unsigned kUnix98SlaveMajor = 136;  // and the seven majors after it
  constexpr unsigned kBsdSlaveMajor = 3;
  unsigned m = major(device);
  return (m >= kUnix98SlaveMajor && m < kUnix98SlaveMajor + 8) || m == kBsdSlaveMajor;
}

// SIROLO_TTY_MARKS=always: marks asked for on a pty too, whose decoder and opening path are then
// those of a serial device.
bool MarksForced() {
  const char* value = std::getenv("SIROLO_TTY_MARKS");
  return value != nullptr && std::strcmp(value, "always") == 0;
}

// The calling thread's eventfd, through which a port's wake-ups end its sleep on a device
// (TtyBackend::AwaitDevice); made at its first such sleep, closed when the thread ends, and not
// shared with a child process, which makes its own.
class ThreadWakeFd {
 public:
  ~ThreadWakeFd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() {
    static const bool forgets_at_fork = (pthread_atfork(nullptr, nullptr, &ForgetInChild), true);
    (void)forgets_at_fork;
    if (fd_ < 0) fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd_;
  }

 private:
  static void ForgetInChild();
  int fd_ = -1;
};

thread_local ThreadWakeFd t_wake_fd;

void ThreadWakeFd::ForgetInChild() {
  if (t_wake_fd.fd_ >= 0) close(t_wake_fd.fd_);
  t_wake_fd.fd_ = -1;
}

// A port's wake-up for a thread that sleeps on its device: a count on the thread's eventfd.
class WakeByEventFd final : public ActivityHook {
 public:
  explicit WakeByEventFd(int fd) : fd_(fd) {}
  void Wake() override {
    uint64_t one = 1;
    ssize_t ignored = write(fd_, &one, sizeof one);
    (void)ignored;
  }

 private:
  int fd_;
};

class TtyBackend final : public Backend, public LoopClient {
 public:
  TtyBackend(DriverPort& port, int fd, int wake_fd, const termios2& saved)
      : port_(port), fd_(fd), wake_fd_(wake_fd), saved_(saved) {}
  // A backend that never opened fully puts the device back exactly as it found it.
  ~TtyBackend() override { Shutdown(false, true); }

  // Finds what the device offers, applies the port's configuration, takes in what the kernel
  // holds and joins the I/O loop.
  int32_t Start();

  int32_t Apply(const PortControlBlock& config) override;
  int32_t SetControlLines(bool dtr, bool rts) override;
  int32_t SetBreak(bool on) override;
  void TransmitQueued() override;
  void ReceiveDrained() override;
  void ReceiveFlushed() override;
  int32_t FlushTransmit() override;
  int32_t TransmitterEmpty(bool* empty) override;
  uint32_t QueuedInDevice() override;
  void Close(bool hang_up) override { Shutdown(hang_up, false); }
  bool AwaitDevice(const ActivityLook& look, int64_t timeout_us) override;

  // ---- What the device offers beyond termios (device_extras.h); put back at close ----
  int32_t ReadBitRate(const PortControlBlock& /*config*/, int32_t* rate) override {
    termios2 now{};
    if (int err = ReadSettings(fd_, &now)) return Fail(err);
    *rate = static_cast<int32_t>(BitRateOf(now) > INT32_MAX ? INT32_MAX : BitRateOf(now));
    return 0;
  }
  int32_t GetRs485(SiroloRs485* mode) override { return Extra(extras_.GetRs485(fd_, mode)); }
  int32_t SetRs485(const SiroloRs485& mode, SiroloRs485* taken) override {
    return Extra(extras_.SetRs485(fd_, mode, taken));
  }
  int32_t SetLowLatency(bool on, uint32_t* applied) override {
    return Extra(extras_.SetLowLatency(fd_, on, applied));
  }
  int32_t GetLowLatency(uint32_t* state, int32_t* timer_ms) override {
    return Extra(extras_.GetLowLatency(fd_, state, timer_ms));
  }

 private:
  // A DeviceExtras result, its failed system call judged as the backend's own.
  int32_t Extra(int32_t code) { return code == SIROLO_E_IO ? Fail(extras_.last_error()) : code; }

  // 0 while the device works; SIROLO_E_DEVICE_GONE once it has gone away.
  int32_t Health() const { return health_.Code(); }

  // Flow control by the receive ring's thresholds; guarded by lines_mutex_.
  struct Flow {
    bool rts = false;
    bool xon = false;
    uint32_t stop_below = 0;
    uint32_t resume_above = 0;
  };

  // ---- Opening ----
  int32_t ApplyWith(const PortControlBlock& config, bool marks);
  // Applies config. When the marking it asks for differs from the marking found at open, what
  // the kernel took in under the old one is read first, as it was marked, and held for the ring.
  int32_t StartInput(const PortControlBlock& config);
  // Reads what the kernel holds into the held input as plain bytes (decoded when marked).
  void TakeQueued(bool marked);
  // Just after the marking changed: what came in meanwhile was taken in one way or the other.
  void TakeSwitchedQueue();

  // ---- I/O loop ----
  LoopWants Service(uint32_t device_events, bool woken) override;
  // Asks the data paths for the wake-ups the loop waits for. resume_above: the free space at
  // which held flow control lets go. True when there is work already (a wake-up that was due
  // before it was asked for, bytes to move): the caller serves the port once more instead.
  bool Arm(uint32_t resume_above);
  // One read from a readable device into the ring; rx_mutex_ held.
  void Receive();
  void AfterRead() {
    if (sirolo_tty_after_read != nullptr) sirolo_tty_after_read(port_.id());
  }
  // On a thread that waits for the port, rx_mutex_ held: takes in what the device holds, as far
  // as the ring has room, reading until the device has no more. True when bytes reached the ring.
  bool ReceiveHere();
  // After ReceiveHere: the loop is asked for what the port needs of it now (flow control, a ring
  // that filled, output to move).
  void HandBack();
  // Hands the held input to the ring as far as it fits; true when none is left. rx_mutex_ held.
  bool DeliverHeld();
  // n bytes put into the ring, which had room for room.
  void Produced(uint32_t n, uint32_t room);
  // Whether the kernel marks received bytes now (PARMRK on, ISTRIP off).
  bool MarkingOn() const;
  void Transmit();
  enum class Output { kTookAll, kFull, kInterrupted, kFailed };
  // Hands what the transmit ring holds to the kernel; tx_mutex_ held. kFull: the kernel took
  // less than all (or nothing), kFailed: the device is gone.
  Output WriteQueued();
  // Holds or releases the far end by the ring's thresholds; the free space whose crossing must
  // wake the loop, kNoWake when not held.
  uint32_t FlowCheck();
  void CheckLines();
  // The latched bits that the kernel's counters show since they were last read.
  uint32_t CountChanges();
  void LatchMarks(uint32_t events);

  // ---- lines_mutex_ held ----
  int32_t DriveLines();
  void Hold();
  void Release();

  // ---- any thread ----
  // Records a device gone away (once) and wakes the loop, which then stops moving bytes.
  void MarkGone(int err);
  // A driver code for a failed system call, the errno kept with the port.
  int32_t Fail(int err);
  // Wakes the loop for this port unless it is stopping (its eventfd may be closed soon after).
  void Wake();
  // One count on the eventfd; callers hold wake_mutex_ or own the shutdown.
  void Signal();

  // ---- Close and destruction ----
  void WaitForKernelDrain();
  // Once: leaves the loop, puts the settings back as found (HUPCL included; unless exact, the
  // lines dropped first for a hang-up), releases the device and the eventfd.
  void Shutdown(bool hang_up, bool exact);

  DriverPort& port_;
  const int fd_;
  const int wake_fd_;     // an eventfd: one count has the loop serve this port
  const termios2 saved_;  // the device's settings before the port opened
  // What the device offers; found by Start before the port joins the loop, fixed afterwards.
  bool has_modem_lines_ = false;
  bool has_counters_ = false;  // TIOCGICOUNT
  bool has_lsr_ = false;       // TIOCSERGETLSR
  bool pseudo_terminal_ = false;
  // The line asks for marks: a serial device, which can report breaks and line errors, or a pty
  // when SIROLO_TTY_MARKS says so. A pty has neither, and its kernel hands unmarked input over
  // in blocks rather than a byte at a time.
  bool marking_ = false;
  bool periodic_ = false;
  bool shut_ = false;
  bool in_loop_ = false;
  LoopSlot slot_;

  DeviceHealth health_;
  DeviceExtras extras_;                 // RS-485 and low latency, under the control mutex
  std::atomic<bool> parity_on_{false};  // set by Apply, read when a mark arrives


  // The loop sleeps in epoll_wait on the device and wake_fd_. Before it does, Arm notes under
  // wake_mutex_ what the data paths must wake it for; they test the note under the same mutex
  // after changing a ring, so no change between the loop's last look and its sleep is missed.
  std::mutex wake_mutex_;
  bool transmit_idle_ = true;          // the ring was empty: TransmitQueued wakes the loop
  uint32_t wake_above_ = kNoWake;      // ReceiveDrained wakes it once free space exceeds this
  std::atomic<bool> stopping_{false};  // written under wake_mutex_

  std::mutex tx_mutex_;  // one consumer of the transmit ring at a time
  // The kernel refused output and the loop has not seen it take more since: the application's
  // thread leaves output to the loop.
  std::atomic<bool> output_full_{false};

  std::mutex lines_mutex_;  // the control lines and flow control
  bool want_dtr_ = true;
  bool want_rts_ = true;
  bool held_ = false;  // flow control has told the far end to stop
  Flow flow_;

  // The receive side, and what follows under it, are the loop's (in Service) and, while an
  // application's thread waits on the device, that thread's; Start has them before the port
  // joins the loop. A read from the device and the publication of what it read are one step for
  // a receive flush, which takes this mutex too: bytes read before the kernel's buffer was
  // flushed are in the ring before the ring is emptied, or are dropped as held input.
  std::mutex rx_mutex_;
  bool discard_held_ = false;  // ReceiveFlushed asks the loop to drop held input
  // A thread waits on the device (AwaitDevice): Service leaves its input alone meanwhile.
  // Written under rx_mutex_; Service reads it before it takes the mutex, too.
  std::atomic<bool> standing_in_{false};
  // The device's input came while a thread waited on it, and Service left it to that thread
  // without taking rx_mutex_. Each side writes its own flag, then reads the other's, both
  // sequentially consistent: either Service sees no waiting thread and reads the input itself,
  // or the thread sees this flag once it is done waiting.
  std::atomic<bool> input_lent_{false};
  LoopWants last_wants_;  // what Service answered last, input watched; the loop's thread only
  // The loop's thread only: the device's input is left out of the loop's events until
  // rewatch_at_, since threads waiting on the device read it (see kLentInput).
  bool input_unwatched_ = false;
  LoopClock::time_point rewatch_at_{};
  // wants without the device's input, due again at rewatch_at_.
  LoopWants Unwatched(LoopWants wants) const {
    wants.device_events &= ~static_cast<uint32_t>(EPOLLIN);
    if (rewatch_at_ < wants.deadline) wants.deadline = rewatch_at_;
    return wants;
  }
  uint64_t produced_ = 0;  // bytes put into the ring so far
  MarkDecoder marks_;
  serial_icounter_struct counts_{};
  uint32_t counted_errors_ = 0;  // errors the counters showed that no mark has matched yet
  uint8_t last_status_ = 0;
  LoopClock::time_point next_check_{};
  // The ring was filled: it is read into again once more than refill_mark_ is free (a quarter
  // of the ring, kRefillMax at most).
  bool refilling_ = false;
  uint32_t refill_mark_ = 0;
  // What the device's last events said and no read or write has found otherwise since: input
  // (or a hang-up) to read, room for output. A new device is taken to have room.
  bool readable_ = false;
  bool writable_ = true;
  bool hung_up_ = false;
  // The kernel refused output: the loop waits for output room too, until the ring is empty again
  // with room in the kernel.
  bool output_refused_ = false;
  // Input read from the device that the ring has not taken yet: in_[in_begin_, plain_end_) plain
  // bytes, in_[plain_end_, in_end_) as the kernel marked them.
  uint32_t in_begin_ = 0;
  uint32_t plain_end_ = 0;
  uint32_t in_end_ = 0;
  uint8_t in_[kInput];
};

int32_t TtyBackend::Start() {
  struct stat st;
  pseudo_terminal_ = fstat(fd_, &st) == 0 && IsPseudoTerminal(st.st_rdev);
  marking_ = !pseudo_terminal_ || MarksForced();
  // A pty has no modem lines, counters or line status register: not asked.
  if (!pseudo_terminal_) {
    int lines = 0;
    if (ioctl(fd_, TIOCMGET, &lines) == 0) {
      has_modem_lines_ = true;
    } else if (!MeansAbsent(errno)) {
      return Fail(errno);
    }
    has_counters_ = ioctl(fd_, TIOCGICOUNT, &counts_) == 0;
    unsigned int lsr = 0;
    has_lsr_ = ioctl(fd_, TIOCSERGETLSR, &lsr) == 0;
  }
  periodic_ = has_modem_lines_ || has_counters_;
  if (has_modem_lines_) {
    CheckLines();
  } else {
    port_.SetModemStatus(kLinesWithoutModem, kModemBits);
  }
  next_check_ = Clock::now() + kLinePoll;
  const uint32_t quarter = port_.Config().receive_size / 4;
  refill_mark_ = quarter < kRefillMax ? quarter : kRefillMax;
  if (int32_t code = StartInput(port_.Config())) return code;
  // With both rings empty the loop has only to wait for the device (which it hears of at once
  // when input is waiting); input already held, or flow control to weigh, has it serve the port.
  const bool serve_now = in_end_ > 0 || flow_.rts || flow_.xon;  // read before the loop runs it
  LoopWants first;
  first.device_events = kInputEvents;
  if (periodic_) first.deadline = next_check_;
  last_wants_ = first;
  if (int err = LoopAdd(this, fd_, wake_fd_, first, &slot_)) {
    port_.SetSystemError(err);
    return SIROLO_E_NO_MEMORY;
  }
  in_loop_ = true;
  if (serve_now) Wake();
  return 0;
}

// Bytes the kernel took in before the port's settings were read as those settings marked them
// (or did not): read the other way, an unmarked FF 00 x would become x with a framing error and
// an FF 00 00 a break, and marked bytes would keep their doubled FFs. So the line first gets the
// port's settings with the marking as found, what the kernel holds is read out, and only then
// does the marking change.
int32_t TtyBackend::StartInput(const PortControlBlock& config) {
  const bool found = MarksInput(saved_);
  if (found == marking_) return Apply(config);
  if (int32_t code = ApplyWith(config, found)) return code;
  TakeQueued(found);
  if (int32_t code = Apply(config)) return code;
  TakeSwitchedQueue();
  return 0;
}

void TtyBackend::TakeQueued(bool marked) {
  marks_.Reset();
  uint32_t events = 0;
  while (in_end_ < kInput) {
    // Marked input is decoded in place, each read landing where the decoder wants it: just after
    // the bytes decoded so far, or one further while an FF read before may still give two.
    const uint32_t gap = marked ? marks_.Owed() : 0;
    if (in_end_ + gap >= kInput) break;
    ssize_t n = read(fd_, in_ + in_end_ + gap, kInput - in_end_ - gap);
    if (n <= 0) break;  // all taken (EAGAIN); a hang-up is the loop's to find
    auto got = static_cast<uint32_t>(n);
    if (marked) got = marks_.DecodeInPlace(in_ + in_end_, got, &events);
    in_end_ += got;
  }
  marks_.Reset();  // a mark cut off by a full buffer is lost with the rest of it
  plain_end_ = in_end_;
  if (events != 0) LatchMarks(events);
}

// Bytes the kernel took in while the settings changed were marked one way or the other, and
// that cannot be told unless they hold no FF: then they read the same both ways. One read takes
// all that came before the change (and perhaps some after); with an FF in it, or with more
// waiting than it could take, it is dropped, the rest of the queue with it.
void TtyBackend::TakeSwitchedQueue() {
  const uint32_t room = kInput - in_end_;
  ssize_t n = room > 0 ? read(fd_, in_ + in_end_, room) : 0;
  if (room > 0 && n <= 0) return;  // nothing came meanwhile
  const auto got = static_cast<uint32_t>(n > 0 ? n : 0);
  if (got == room) {
    ioctl(fd_, TCFLSH, TCIFLUSH);  // more may wait behind what fitted
  } else if (std::memchr(in_ + in_end_, 0xFF, got) == nullptr) {
    in_end_ += got;
    plain_end_ = in_end_;
  }
}

int32_t TtyBackend::Apply(const PortControlBlock& config) {
  return ApplyWith(config, marking_);
}

int32_t TtyBackend::ApplyWith(const PortControlBlock& config, bool marks) {
  if (int32_t health = Health()) return health;
  LineFormat format = FormatOf(config);
  bool hang_up = (config.characteristic4 & SIROLO_C4_HANG_UP) != 0;
  termios2 current{};
  if (int err = ReadSettings(fd_, &current)) return Fail(err);
  termios2 wanted = RawSettings(current, format, hang_up, marks);
  if (!SameSettings(wanted, current)) {
    if (int err = WriteSettings(fd_, wanted)) return err == EINVAL ? SIROLO_E_CONFIG : Fail(err);
    termios2 actual{};
    int err = ReadSettings(fd_, &actual);
    if (err != 0 || !Kept(wanted, actual, !pseudo_terminal_)) {
      WriteSettings(fd_, current);
      return err != 0 ? Fail(err) : SIROLO_E_CONFIG;
    }
  }
  parity_on_.store(format.parity != 0, std::memory_order_relaxed);

  const FlowThresholds thresholds = FlowThresholdsOf(config);
  bool changed;
  {
    std::lock_guard lock(lines_mutex_);
    if (held_ && (flow_.rts != format.rts_cts || flow_.xon != format.xon_xoff)) Release();
    changed = flow_.rts != format.rts_cts || flow_.xon != format.xon_xoff ||
              flow_.stop_below != thresholds.stop_below ||
              flow_.resume_above != thresholds.resume_above;
    flow_.rts = format.rts_cts;
    flow_.xon = format.xon_xoff;
    flow_.stop_below = thresholds.stop_below;
    flow_.resume_above = thresholds.resume_above;
  }
  if (changed && in_loop_) Wake();  // the loop weighs the new thresholds
  return 0;
}

int32_t TtyBackend::SetControlLines(bool dtr, bool rts) {
  if (int32_t health = Health()) return health;
  std::lock_guard lock(lines_mutex_);
  want_dtr_ = dtr;
  want_rts_ = rts;
  return DriveLines();
}

int32_t TtyBackend::DriveLines() {
  if (!has_modem_lines_) return 0;
  bool rts = want_rts_ && !(held_ && flow_.rts);
  int up = (want_dtr_ ? TIOCM_DTR : 0) | (rts ? TIOCM_RTS : 0);
  int down = (want_dtr_ ? 0 : TIOCM_DTR) | (rts ? 0 : TIOCM_RTS);
  // Each line is set on its own, so a line that does not change is never touched.
  if (up != 0 && ioctl(fd_, TIOCMBIS, &up) != 0 && !MeansAbsent(errno)) return Fail(errno);
  if (down != 0 && ioctl(fd_, TIOCMBIC, &down) != 0 && !MeansAbsent(errno)) return Fail(errno);
  return 0;
}

void TtyBackend::Hold() {
  held_ = true;
  if (flow_.xon) ioctl(fd_, TCXONC, TCIOFF);  // sends VSTOP
  if (flow_.rts) DriveLines();
}

void TtyBackend::Release() {
  held_ = false;
  if (flow_.xon) ioctl(fd_, TCXONC, TCION);  // sends VSTART
  if (flow_.rts) DriveLines();
}

int32_t TtyBackend::SetBreak(bool on) {
  if (int32_t health = Health()) return health;
  if (ioctl(fd_, on ? TIOCSBRK : TIOCCBRK) == 0) return 0;
  if (MeansAbsent(errno)) {
    port_.SetSystemError(errno);
    return SIROLO_E_UNSUPPORTED;
  }
  return Fail(errno);
}

// While the kernel takes output, the application's thread hands its bytes over itself, at once
// and without waking the loop. A device that refused output last time, a write under way on the
// loop, or a part the kernel did not take go the loop's way.
void TtyBackend::TransmitQueued() {
  if (!output_full_.load(std::memory_order_acquire) && Health() == 0 && tx_mutex_.try_lock()) {
    Output out = Output::kInterrupted;
    if (!stopping_.load(std::memory_order_acquire)) out = WriteQueued();
    if (out == Output::kFull) output_full_.store(true, std::memory_order_release);
    tx_mutex_.unlock();
    if (out == Output::kTookAll || out == Output::kFailed) return;
  }
  std::lock_guard lock(wake_mutex_);
  if (!transmit_idle_) return;
  transmit_idle_ = false;
  if (!stopping_.load(std::memory_order_relaxed)) Signal();
}

// Room that the loop waits for is filled at once by the thread that made it, when no one else
// is receiving for the port: one read where the loop would be woken to make it, and the
// application's next look finds the bytes there.
void TtyBackend::ReceiveDrained() {
  {
    std::lock_guard lock(wake_mutex_);
    if (wake_above_ == kNoWake || port_.ReceiveFree() <= wake_above_) return;
    wake_above_ = kNoWake;
    if (stopping_.load(std::memory_order_relaxed)) return;
  }
  std::unique_lock rx(rx_mutex_, std::try_to_lock);
  if (rx.owns_lock() && !standing_in_ && Health() == 0 && in_begin_ == in_end_ && !hung_up_) {
    ReceiveHere();
    HandBack();
    return;
  }
  if (rx.owns_lock()) rx.unlock();
  Wake();
}

// What the kernel holds for reading goes too, and what the loop read but the ring had no room
// for, so that a flush before a command is not followed by bytes that arrived before it.
void TtyBackend::ReceiveFlushed() {
  std::lock_guard lock(rx_mutex_);
  discard_held_ = true;
  if (Health() == 0) ioctl(fd_, TCFLSH, TCIFLUSH);
}

int32_t TtyBackend::FlushTransmit() {
  std::lock_guard lock(tx_mutex_);
  port_.DiscardTransmit();
  // Only bytes the kernel still holds for this side are dropped. A pseudo-terminal reports none
  // (what it took is with the far end already), and flushing it would discard the far end's input.
  int queued = 0;
  if (Health() == 0 && ioctl(fd_, TIOCOUTQ, &queued) == 0 && queued > 0)
    ioctl(fd_, TCFLSH, TCOFLUSH);
  return 0;
}

uint32_t TtyBackend::QueuedInDevice() {
  int queued = 0;
  if (Health() != 0 || ioctl(fd_, TIOCOUTQ, &queued) != 0 || queued < 0) return 0;
  return static_cast<uint32_t>(queued);
}

int32_t TtyBackend::TransmitterEmpty(bool* empty) {
  if (int32_t health = Health()) return health;
  *empty = false;
  // The ring first: a byte leaves it only after write() handed it to the kernel, which the
  // queue read below then counts.
  if (port_.TransmitCount() > 0) return 0;
  int queued = 0;
  if (ioctl(fd_, TIOCOUTQ, &queued) != 0) return Fail(errno);
  if (queued > 0) return 0;
  unsigned int lsr = 0;
  if (has_lsr_ && ioctl(fd_, TIOCSERGETLSR, &lsr) == 0 && (lsr & TIOCSER_TEMT) == 0) return 0;
  *empty = true;
  return 0;
}

LoopWants TtyBackend::Service(uint32_t events, bool woken) {
  if (woken) {
    uint64_t count = 0;
    ssize_t ignored = read(wake_fd_, &count, sizeof count);
    (void)ignored;
  }
  // Input alone while a thread waits on the device is that thread's to read: noted, and the
  // loop goes on at once, without waiting for rx_mutex_, which the thread is about to take.
  // While threads keep waiting so, the loop stops hearing of the input for a while.
  if (!woken && events != 0 && (events & ~static_cast<uint32_t>(EPOLLIN)) == 0) {
    input_lent_.store(true, std::memory_order_seq_cst);
    if (standing_in_.load(std::memory_order_seq_cst)) {
      input_unwatched_ = true;
      rewatch_at_ = LoopClock::now() + kLentInput;
      return Unwatched(last_wants_);
    }
  }
  std::lock_guard rx(rx_mutex_);
  if (input_unwatched_) {
    if (!standing_in_) {
      // Taken back: what came while it was left out is read now.
      input_unwatched_ = false;
      readable_ = true;
    } else if (LoopClock::now() >= rewatch_at_) {
      rewatch_at_ = LoopClock::now() + kLentInput;  // a thread waits on it still
    }
  }
  // The device's events come on edges: what they said is remembered until a read or a write
  // finds it no longer so.
  if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) readable_ = true;
  if (events & (EPOLLHUP | EPOLLERR)) hung_up_ = true;
  if (events & EPOLLOUT) {
    writable_ = true;
    output_full_.store(false, std::memory_order_release);
  }
  LoopWants wants;
  for (int round = 1;; ++round) {
    if (refilling_ && port_.ReceiveFree() > refill_mark_) refilling_ = false;
    DeliverHeld();
    if (Health() != 0) {
      // A device that is gone is left out: it would report a hang-up at once, for ever. What
      // was read from it before still reaches the ring as the application makes room.
      std::lock_guard lock(wake_mutex_);
      wake_above_ = in_begin_ < in_end_ ? 0 : kNoWake;
      wants.device = false;
      input_unwatched_ = false;
      last_wants_ = wants;
      return wants;
    }
    // A hang-up is read to its end even while the ring refills.
    if (readable_ && (hung_up_ || !refilling_) && !standing_in_) Receive();
    if (writable_ && port_.TransmitCount() > 0 && Health() == 0) Transmit();
    if (periodic_ && Health() == 0 && Clock::now() >= next_check_) {
      CheckLines();
      next_check_ = Clock::now() + kLinePoll;
    }
    if (Health() != 0) continue;
    if (!Arm(FlowCheck())) break;
    if (round == kRounds) {
      Wake();  // the other ports first
      break;
    }
  }
  if (output_refused_ && writable_ && port_.TransmitCount() == 0) output_refused_ = false;
  wants.device_events = output_refused_ ? kAllEvents : kInputEvents;
  if (periodic_) wants.deadline = next_check_;
  last_wants_ = wants;
  return input_unwatched_ ? Unwatched(wants) : wants;
}

bool TtyBackend::Arm(uint32_t resume_above) {
  std::lock_guard lock(wake_mutex_);
  // While the ring refills nothing is read, so the kernel's buffer fills and its own flow control
  // (or the far end's) holds the bytes back until the application takes some.
  uint32_t free = port_.ReceiveFree();
  if (refilling_ && free > refill_mark_) refilling_ = false;
  uint32_t wake = refilling_ ? refill_mark_ : kNoWake;
  if (resume_above < wake) wake = resume_above;
  wake_above_ = wake;
  transmit_idle_ = port_.TransmitCount() == 0;
  // Work that is there already wakes nobody: free space that grew past the mark before it was
  // set, input held or waiting in the kernel with room for it, bytes queued since the last write
  // to a device that takes more.
  const bool holding = in_begin_ < in_end_;
  // Input that a thread waiting on the device reads is no work of the loop's.
  return (wake != kNoWake && free > wake) ||
         (!refilling_ && free > 0 && (holding || (readable_ && !standing_in_))) ||
         (!transmit_idle_ && writable_);
}

void TtyBackend::Produced(uint32_t n, uint32_t room) {
  produced_ += n;
  port_.CommitReceive(n);
  if (n == room) refilling_ = true;
}

bool TtyBackend::DeliverHeld() {
  if (discard_held_) {
    discard_held_ = false;
    in_begin_ = in_end_ = plain_end_ = 0;
    marks_.Reset();
  }
  while (in_begin_ < in_end_) {
    uint8_t* span[2];
    uint32_t size[2];
    uint32_t room = port_.ReceiveSpans(&span[0], &size[0], &span[1], &size[1]);
    if (room == 0) {
      refilling_ = true;
      return false;
    }
    uint32_t written = 0;
    uint32_t events = 0;
    for (int k = 0; k < 2; ++k) {
      uint32_t done = 0;
      while (done < size[k] && in_begin_ < in_end_) {
        if (in_begin_ < plain_end_) {
          uint32_t n = plain_end_ - in_begin_;
          if (n > size[k] - done) n = size[k] - done;
          std::memcpy(span[k] + done, in_ + in_begin_, n);
          in_begin_ += n;
          done += n;
        } else {
          uint32_t used = 0;
          done += marks_.Decode(in_ + in_begin_, in_end_ - in_begin_, span[k] + done,
                                size[k] - done, &used, &events);
          in_begin_ += used;
        }
      }
      written += done;
    }
    Produced(written, room);
    if (events != 0) LatchMarks(events);
  }
  in_begin_ = in_end_ = plain_end_ = 0;
  return true;
}

void TtyBackend::Receive() {
  uint8_t* first;
  uint8_t* second;
  uint32_t first_size, second_size;
  uint32_t room = port_.ReceiveSpans(&first, &first_size, &second, &second_size);
  if (room == 0 || in_begin_ < in_end_) {
    if (hung_up_) MarkGone(0);  // what is left cannot be read before the device goes
    return;
  }
  ssize_t n;
  if (!marking_) {
    // Unmarked bytes go straight into the ring. The device stays readable until a read finds
    // nothing: by the next read the kernel has often taken in more (a pty's line discipline holds
    // no more than 4 KiB), and reading it at once saves a sleep and a wake-up.
    iovec iov[2] = {{first, first_size}, {second, second_size}};
    n = readv(fd_, iov, second_size > 0 ? 2 : 1);
    if (n > 0) {
      AfterRead();
      Produced(static_cast<uint32_t>(n), room);
      return;
    }
  } else {
    // No more is read than the ring can take: decoding marks never makes more data than it read.
    const uint32_t asked = room < kInput ? room : kInput;
    n = read(fd_, in_, asked);
    if (n > 0) {
      AfterRead();
      in_begin_ = plain_end_ = 0;
      in_end_ = static_cast<uint32_t>(n);
      // Another holder of the device (the program on a pty's master side, say) can switch the
      // kernel's marking off; an FF is then plain data, and decoding it as a mark would lose
      // bytes. Only input with an FF in it, or after one, needs the settings read to tell.
      if ((marks_.Pending() || std::memchr(in_, 0xFF, in_end_) != nullptr) && !MarkingOn()) {
        marks_.Reset();
        plain_end_ = in_end_;
      }
      DeliverHeld();
      return;
    }
  }
  if (n == 0) {
    MarkGone(0);  // end of file on a tty: it was hung up
    return;
  }
  int err = errno;
  if (err == EINTR) return;
  if (err == EAGAIN || err == EWOULDBLOCK) {
    readable_ = false;
    if (hung_up_) MarkGone(0);
    return;
  }
  MarkGone(err);
}

bool TtyBackend::ReceiveHere() {
  const uint64_t before = produced_;
  if (refilling_ && port_.ReceiveFree() > refill_mark_) refilling_ = false;
  DeliverHeld();
  // The loop hears of input by edges, which it may have had and left for this thread: the device
  // counts as readable until a read finds it empty.
  readable_ = true;
  for (int reads = 0; reads < 4 && readable_ && !refilling_ && Health() == 0; ++reads) {
    const uint64_t got = produced_;
    Receive();
    if (produced_ == got && in_begin_ == in_end_) break;  // interrupted, or nothing came of it
  }
  return produced_ != before;
}

void TtyBackend::HandBack() {
  if (Health() != 0) return;  // the device gone has woken the loop already
  if (Arm(FlowCheck())) Wake();
}

// The wait sleeps in ppoll on the device, which reports input already there at once, and on the
// thread's eventfd, which the port's wake-ups (a close, a line, room for output, a posted
// message) count on; the port's count is looked at after the eventfd is registered, so none of
// them is missed. Whoever holds rx_mutex_ (the loop serving the port) makes the wait sleep as
// usual instead: it is never kept waiting.
bool TtyBackend::AwaitDevice(const ActivityLook& look, int64_t timeout_us) {
  const int wake_fd = t_wake_fd.get();
  if (wake_fd < 0) return false;
  {
    std::unique_lock rx(rx_mutex_, std::try_to_lock);
    if (!rx.owns_lock() || standing_in_ || Health() != 0 || hung_up_ || in_begin_ < in_end_)
      return false;
    // A ring too full to read into is waited on as usual: the device would end the sleep at
    // once, for as long as the application does not take from the ring.
    if (refilling_ && port_.ReceiveFree() <= refill_mark_) return false;
    input_lent_.store(false, std::memory_order_relaxed);
    standing_in_.store(true, std::memory_order_seq_cst);
  }
  WakeByEventFd hook(wake_fd);
  pollfd waits[2] = {{fd_, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  if (BeginHookedSleep(look, &hook)) {
    timespec timeout{};
    timeout.tv_sec = static_cast<time_t>(timeout_us / 1'000'000);
    timeout.tv_nsec = static_cast<long>(timeout_us % 1'000'000) * 1000;
    ppoll(waits, 2, &timeout, nullptr);
    EndHookedSleep(look);
    if (waits[1].revents & POLLIN) {
      uint64_t count = 0;
      ssize_t ignored = read(wake_fd, &count, sizeof count);
      (void)ignored;
    }
  }
  std::lock_guard rx(rx_mutex_);
  standing_in_.store(false, std::memory_order_seq_cst);
  const bool lent = input_lent_.exchange(false, std::memory_order_seq_cst);
  // Input the device reported, or that the loop heard of meanwhile and left to this thread.
  if ((readable_ || lent || waits[0].revents != 0) && Health() == 0) {
    ReceiveHere();
    HandBack();
  }
  return true;
}

bool TtyBackend::MarkingOn() const {
  termios2 settings{};
  if (ReadSettings(fd_, &settings) != 0) return true;
  return MarksInput(settings);
}

void TtyBackend::Transmit() {
  std::lock_guard lock(tx_mutex_);
  switch (WriteQueued()) {
    case Output::kTookAll:
      output_full_.store(false, std::memory_order_release);
      break;
    case Output::kFull:
      // The kernel's buffer is full until the device says otherwise.
      writable_ = false;
      output_refused_ = true;
      output_full_.store(true, std::memory_order_release);
      break;
    case Output::kInterrupted:
    case Output::kFailed:
      break;
  }
}

TtyBackend::Output TtyBackend::WriteQueued() {
  // Bytes stay counted in the ring until the kernel has taken them, so TransmitterEmpty and
  // FlushTransmit never miss a byte that is between the two.
  const uint8_t* first;
  const uint8_t* second;
  uint32_t first_size, second_size;
  if (port_.TransmitSpans(&first, &first_size, &second, &second_size) == 0) return Output::kTookAll;
  iovec iov[2] = {{const_cast<uint8_t*>(first), first_size},
                  {const_cast<uint8_t*>(second), second_size}};
  ssize_t written = writev(fd_, iov, second_size > 0 ? 2 : 1);
  if (written > 0) {
    port_.DropTransmit(static_cast<uint32_t>(written));
    return static_cast<uint32_t>(written) < first_size + second_size ? Output::kFull
                                                                     : Output::kTookAll;
  }
  if (written < 0 && errno == EINTR) return Output::kInterrupted;
  if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Output::kFull;
  MarkGone(written < 0 ? errno : 0);
  return Output::kFailed;
}

// The far end is let go only while the loop reads the device: a ring that was refilling (the
// device left unread) first ends the refill, so that the loop takes in what the kernel holds, and
// the look after that lets go if the ring still has the room. (Let go while unread, a far end
// would fill the kernel's buffer, which on a UART has stopped it by then on its own account, and
// overrun it.)
uint32_t TtyBackend::FlowCheck() {
  std::lock_guard lock(lines_mutex_);
  if (!flow_.rts && !flow_.xon) return kNoWake;
  uint32_t free = port_.ReceiveFree();
  if (!held_ && free < flow_.stop_below) {
    Hold();
  } else if (held_ && free > flow_.resume_above) {
    if (refilling_) {
      refilling_ = false;
    } else {
      Release();
    }
  }
  return held_ ? flow_.resume_above : kNoWake;
}

void TtyBackend::CheckLines() {
  if (has_modem_lines_) {
    int lines = 0;
    if (ioctl(fd_, TIOCMGET, &lines) == 0) {
      uint8_t status = static_cast<uint8_t>(
          ((lines & TIOCM_CTS) ? SIRO_MSR_CTS : 0) | ((lines & TIOCM_DSR) ? SIRO_MSR_DSR : 0) |
          ((lines & TIOCM_RI) ? SIRO_MSR_RI : 0) | ((lines & TIOCM_CAR) ? SIRO_MSR_DCD : 0));
      if ((status & SIRO_MSR_RI) != 0 && (last_status_ & SIRO_MSR_RI) == 0)
        port_.Latch(SIRO_FLAG_RING);
      last_status_ = status;
      port_.SetModemStatus(status, kModemBits);
    } else if (MeansGone(errno)) {
      MarkGone(errno);
      return;
    }
  }
  if (has_counters_) {
    if (uint32_t bits = CountChanges()) port_.Latch(bits);
  }
}

uint32_t TtyBackend::CountChanges() {
  serial_icounter_struct now{};
  if (ioctl(fd_, TIOCGICOUNT, &now) != 0) return 0;
  uint32_t bits = 0;
  if (now.brk != counts_.brk) bits |= SIRO_FLAG_BREAK;
  if (now.frame != counts_.frame) bits |= SIRO_FLAG_FRAMING_ERROR;
  if (now.parity != counts_.parity) bits |= SIRO_FLAG_PARITY_ERROR;
  // Both the UART's overrun and the kernel's buffer overflow lost bytes before the driver read
  // them; the receive ring itself never overflows, as the loop reads no more than fits.
  if (now.overrun != counts_.overrun || now.buf_overrun != counts_.buf_overrun)
    bits |= SIRO_FLAG_OVERRUN_ERROR;
  if (now.rng != counts_.rng) bits |= SIRO_FLAG_RING;
  auto delta = [](int later, int earlier) {
    return static_cast<uint32_t>(later) - static_cast<uint32_t>(earlier);  // counters wrap
  };
  counted_errors_ += delta(now.brk, counts_.brk) + delta(now.frame, counts_.frame) +
                     delta(now.parity, counts_.parity);
  counts_ = now;
  return bits;
}

// A mark says an error happened but not always which: FF 00 00 is a break or a framing error on
// a zero byte, FF 00 x a parity or a framing error. The kernel's counters tell them apart where
// the device keeps them; each mark then matches one counted error, and a mark that none matches
// (a device that counts nothing) is judged by the mark alone: a break, or with parity on a
// parity error, else a framing error.
void TtyBackend::LatchMarks(uint32_t events) {
  uint32_t bits = has_counters_ ? CountChanges() : 0;
  auto judge = [&](uint32_t event, uint32_t guess) {
    if ((events & event) == 0) return;
    if (counted_errors_ > 0) {
      --counted_errors_;
    } else {
      bits |= guess;
    }
  };
  judge(MarkDecoder::kBreak, SIRO_FLAG_BREAK);
  judge(MarkDecoder::kLineError, parity_on_.load(std::memory_order_relaxed)
                                     ? SIRO_FLAG_PARITY_ERROR
                                     : SIRO_FLAG_FRAMING_ERROR);
  if (bits != 0) port_.Latch(bits);
}

void TtyBackend::MarkGone(int err) {
  health_.MarkGone(port_, err, [this] { Wake(); });
}

int32_t TtyBackend::Fail(int err) {
  return health_.Fail(port_, err, MeansGone(err), [this] { Wake(); });
}

void TtyBackend::Wake() {
  std::lock_guard lock(wake_mutex_);
  if (!stopping_.load(std::memory_order_relaxed)) Signal();
}

void TtyBackend::Signal() {
  uint64_t one = 1;
  ssize_t ignored = write(wake_fd_, &one, sizeof one);
  (void)ignored;
}

// A device that has no queue (a pseudo-terminal) reports 0 at once. What a far end that holds
// the line with flow control has not taken by the deadline is discarded, or close() would wait
// for it as long as the kernel's closing_wait (half a minute by default).
void TtyBackend::WaitForKernelDrain() {
  Clock::time_point deadline = Clock::now() + kMaxCloseDrain;
  int queued = 0;
  while (ioctl(fd_, TIOCOUTQ, &queued) == 0 && queued > 0) {
    if (Clock::now() >= deadline) {
      ioctl(fd_, TCFLSH, TCOFLUSH);
      return;
    }
    poll(nullptr, 0, 5);
  }
}

void TtyBackend::Shutdown(bool hang_up, bool exact) {
  if (shut_) return;
  shut_ = true;
  {
    std::lock_guard lock(wake_mutex_);
    stopping_.store(true, std::memory_order_release);
  }
  if (in_loop_) LoopRemove(slot_);
  // A write on an application's thread that began before stopping_ was set ends before the
  // device is touched again; later ones see stopping_.
  { std::lock_guard lock(tx_mutex_); }

  if (Health() == 0) {
    termios2 restore = saved_;
    if (!exact) {
      std::lock_guard lock(lines_mutex_);
      if (held_) Release();
      if (hang_up && has_modem_lines_) {
        int lines = TIOCM_DTR | TIOCM_RTS;
        ioctl(fd_, TIOCMBIC, &lines);
      }
    }
    // HUPCL goes back as found too: it outlives the port on the device, and whether the kernel
    // drops the lines at the last close is the device's own setting again (a hang-up has dropped
    // them already).
    WaitForKernelDrain();
    extras_.Restore(fd_);
    WriteSettings(fd_, restore);
  }
  CloseOwned(fd_);  // and with it the lock
  CloseOwned(wake_fd_);
}

}  // namespace

std::unique_ptr<Backend> OpenTtyBackend(DriverPort& port, const std::string& path, int32_t* code) {
  auto fail = [&](int32_t result, int err, int fd) -> std::unique_ptr<Backend> {
    if (err != 0) port.SetSystemError(err);
    CloseOwned(fd);
    *code = result;
    return nullptr;
  };

  int fd = MakeOwned([&] {
    if (sirolo_tty_before_open != nullptr) sirolo_tty_before_open(path.c_str());
    return open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  });
  if (fd < 0) {
    int err = errno;
    return fail(OpenFailure(err), err, -1);
  }
  if (!isatty(fd)) return fail(SIROLO_E_NOT_TTY, errno, fd);
  // Until the lock is ours nothing of the device changes: a second opener only looks. A lock
  // held elsewhere is kept as EBUSY, the system's word for it ("would block" would mislead).
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EWOULDBLOCK) return fail(SIROLO_E_DEVICE_BUSY, EBUSY, fd);
    return fail(SIROLO_E_IO, err, fd);
  }
  // The lock is all the port takes: the kernel drops it with the process, however that ends.
  // TIOCEXCL would outlive a program killed before it could clear it, and keep out every later
  // opener but root. A privileged opener passes the flag; set by a holder without the lock, it
  // still counts as holding the device, unless no descriptor but this one has the device open:
  // then its setter is gone, and the flag is cleared.
  int exclusive = 0;
  if (ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0) {
    if (OpenedElsewhere(fd) || ioctl(fd, TIOCNXCL) != 0)
      return fail(SIROLO_E_DEVICE_BUSY, EBUSY, fd);
  }
  termios2 saved{};
  if (int err = ReadSettings(fd, &saved)) return fail(SIROLO_E_IO, err, fd);
  int wake_fd = MakeOwned([] { return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); });
  if (wake_fd < 0) return fail(SIROLO_E_NO_MEMORY, errno, fd);

  std::unique_ptr<TtyBackend> backend(new (std::nothrow) TtyBackend(port, fd, wake_fd, saved));
  if (backend == nullptr) {
    CloseOwned(wake_fd);
    return fail(SIROLO_E_NO_MEMORY, 0, fd);
  }
  if (int32_t result = backend->Start()) {
    *code = result;
    return nullptr;  // the backend's destructor restores the settings and closes both descriptors
  }
  return backend;
}

}  // namespace sirolo::tty
