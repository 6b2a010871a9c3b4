// The Win32 backend: one COM device, moved by an I/O thread of its own with overlapped I/O.
//
// The driver calls Apply, SetControlLines and SetBreak with the port's control mutex held,
// TransmitQueued, ReceiveDrained, ReceiveFlushed, FlushTransmit, TransmitterEmpty and
// QueuedInDevice from the application's data paths, Drain and Close alone (backend.h). The I/O
// thread alone produces into the receive ring, each read's end and the delivery of what it read
// under rx_mutex_, which a receive flush takes too; it consumes the transmit ring under
// tx_mutex_, which FlushTransmit takes to discard.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include "driver/core/device_health.h"
#include "driver/core/settings.h"
#include "driver/win32/win32.h"
#include "sirolo.h"

namespace sirolo::win32 {
namespace {

// A test's look at the I/O thread where a read has ended: the program's own export
// sirolo_com_read_look when it has one (tests/win32 does), else none. where: kReadEnded once the
// thread's wait found the read ended, before it takes it; kReadTaken between taking what the read
// got and delivering it.
constexpr int32_t kReadEnded = 1;
constexpr int32_t kReadTaken = 2;
using ReadLook = void (*)(int32_t port, int32_t where);
ReadLook TestReadLook() {
  static const ReadLook look = reinterpret_cast<ReadLook>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(nullptr), "sirolo_com_read_look")));
  return look;
}

// How often the lines and the latched errors are read on a device that cannot wait for them.
constexpr DWORD kLinePollMs = 20;
// The most bytes one read or one write moves.
constexpr uint32_t kChunk = 4096;
// The system queues SetupComm asks for are the buffers' sizes within these bounds.
constexpr uint32_t kMinQueue = 1024;
constexpr uint32_t kMaxQueue = 65536;
constexpr uint8_t kModemBits = SIRO_MSR_CTS | SIRO_MSR_DSR | SIRO_MSR_RI | SIRO_MSR_DCD;
// What a device without modem lines reports: a three-wire cable whose handshake lines are tied
// up, so that waits for CTS, DSR or carrier go on.
constexpr uint8_t kLinesWithoutModem = SIRO_MSR_CTS | SIRO_MSR_DSR | SIRO_MSR_DCD;
constexpr DWORD kLineEvents = EV_CTS | EV_DSR | EV_RLSD | EV_RING | EV_BREAK | EV_ERR;
// Reads that fail in a row, the device still answering, before it counts as gone.
constexpr int kMaxFailedReads = 50;
// The longest Close waits for the system to send what it still holds.
constexpr DWORD kMaxCloseDrainMs = 2000;

// The device itself is gone: unplugged, or the far end of the pseudo-terminal behind wine's COM
// port closed (reads fail with ERROR_BROKEN_PIPE, the rest with ERROR_NOT_READY).
bool MeansGone(DWORD err) {
  switch (err) {
    case ERROR_BROKEN_PIPE:
    case ERROR_NOT_READY:
    case ERROR_GEN_FAILURE:
    case ERROR_IO_DEVICE:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEVICE_REMOVED:
    case ERROR_BAD_COMMAND:
    case ERROR_ACCESS_DENIED:
    case ERROR_INVALID_HANDLE:
    case ERROR_HANDLE_EOF:
      return true;
    default:
      return false;
  }
}

// The device has no such facility; wine answers so for the modem lines of a pseudo-terminal.
bool MeansAbsent(DWORD err) {
  return err == ERROR_NOT_SUPPORTED || err == ERROR_INVALID_FUNCTION ||
         err == ERROR_INVALID_PARAMETER || err == ERROR_CALL_NOT_IMPLEMENTED;
}

// The devices open in this process, by their upper-case path: the system refuses a second handle
// to a COM port, but wine does not.
struct OpenDevices {
  std::mutex mutex;
  std::set<std::string> paths;
};

OpenDevices& Held() {
  static auto* const held = new OpenDevices;  // never destroyed: ports may close during exit
  return *held;
}

std::string DevicePath(const std::string& name) {
  std::string path = name.rfind("\\\\.\\", 0) == 0 ? name : "\\\\.\\" + name;
  for (char& c : path) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return path;
}

BYTE ParityOf(int parity) {
  switch (parity) {
    case 1:
      return ODDPARITY;
    case 2:
      return EVENPARITY;
    case 3:
      return MARKPARITY;
    case 4:
      return SPACEPARITY;
    default:
      return NOPARITY;
  }
}

class ComBackend final : public Backend {
 public:
  ComBackend(DriverPort& port, HANDLE handle, HANDLE wake, std::string path, const DCB& saved,
             const COMMTIMEOUTS& saved_timeouts)
      : port_(port),
        handle_(handle),
        wake_(wake),
        path_(std::move(path)),
        saved_(saved),
        saved_timeouts_(saved_timeouts) {}
  // A backend that never opened fully puts the device back exactly as it found it.
  ~ComBackend() override { Shutdown(false, true); }

  // Finds what the device offers, applies the port's configuration and starts the I/O thread.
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
  // Any rate the DCB carries, as the device took it.
  int32_t ReadBitRate(const PortControlBlock& config, int32_t* rate) override;
  // 0 while the device works; SIROLO_E_DEVICE_GONE once it has gone away.
  int32_t Health() const { return health_.Code(); }
  void Close(bool hang_up) override { Shutdown(hang_up, false); }

 private:
  // One overlapped operation of the I/O thread.
  struct Operation {
    OVERLAPPED overlapped{};
    bool pending = false;
  };

  // ---- I/O thread ----
  void Run();
  void StartRead();
  // Delivers what a read took, unless a receive flush came after its end; rx_mutex_ held.
  void FinishRead(DWORD got);
  void ReadFailed(DWORD err);
  void StartWrite();
  void FinishWrite(DWORD written);
  void StartEventWait();
  // Completes op if it has finished: its byte count, or false while it is under way.
  bool Completed(Operation& op, DWORD* count, DWORD* err);
  // Ends every operation under way and waits for each, so that no buffer of this object is
  // written after the thread ends.
  void CancelAll();
  void CheckLines();
  void CheckErrors();
  void LatchErrors(DWORD errors);

  // ---- lines_mutex_ held ----
  int32_t DriveLines();

  // ---- any thread ----
  void MarkGone(DWORD err);
  int32_t Fail(DWORD err);
  // Wakes the I/O thread when flag says it waits for the change just made (the flag is set by the
  // thread before it looks for work, so that no change between its look and its wait is missed).
  void WakeIf(std::atomic<bool>& flag);

  void WaitForSystemDrain();
  // Once: stops and joins the thread, puts state and time-outs back (exact: as found; else with
  // DTR and RTS as they are, or dropped for a hang-up), and closes the handles.
  void Shutdown(bool hang_up, bool exact);

  DriverPort& port_;
  const HANDLE handle_;
  const HANDLE wake_;  // auto-reset event: wakes the I/O thread
  const std::string path_;
  const DCB saved_;
  const COMMTIMEOUTS saved_timeouts_;
  // What the device offers; found by Start before the thread runs.
  bool has_modem_lines_ = false;
  std::atomic<bool> waits_for_events_{false};  // cleared by the thread if the device cannot
  bool shut_ = false;

  std::thread io_;
  DeviceHealth health_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> wants_transmit_{false};  // the thread found the transmit ring empty
  std::atomic<bool> wants_room_{false};      // the thread found the receive ring full

  std::mutex tx_mutex_;        // the transmit ring's consumer side
  bool tx_in_flight_ = false;  // bytes peeked from the ring are with a write not yet finished
  bool tx_flushed_ = false;    // the ring was discarded while they were
  Operation write_;
  uint8_t tx_chunk_[kChunk];

  std::mutex lines_mutex_;
  bool want_dtr_ = true;
  bool want_rts_ = true;
  bool rts_cts_ = false;

  // A read's end and the delivery of what it read are one step for a receive flush, which takes
  // this mutex too: bytes read before the system's queue was purged are in the ring before the
  // ring is emptied, or are dropped with their read. read_ is the I/O thread's, its pending flag
  // changed under the mutex.
  std::mutex rx_mutex_;
  bool discard_read_ = false;  // ReceiveFlushed found read_ ended and not delivered
  Operation read_;

  // I/O thread only (and Start, before the thread runs).
  Operation event_;
  DWORD event_mask_ = 0;
  int failed_reads_ = 0;  // in a row, with nothing read
  uint8_t last_status_ = 0;
  uint8_t rx_chunk_[kChunk];
};

int32_t ComBackend::Start() {
  DWORD status = 0;
  if (GetCommModemStatus(handle_, &status)) {
    has_modem_lines_ = true;
  } else if (!MeansAbsent(GetLastError())) {
    return Fail(GetLastError());
  }
  const PortControlBlock& config = port_.Config();
  DWORD in_queue = std::clamp<uint32_t>(config.receive_size, kMinQueue, kMaxQueue);
  DWORD out_queue = std::clamp<uint32_t>(config.transmit_size, kMinQueue, kMaxQueue);
  SetupComm(handle_, in_queue, out_queue);  // a request the device may round or ignore
  // Reads and writes wait for their whole count: the thread asks for one byte to wait for input,
  // and then for what the device holds already.
  COMMTIMEOUTS timeouts{};
  if (!SetCommTimeouts(handle_, &timeouts)) return Fail(GetLastError());
  waits_for_events_.store(SetCommMask(handle_, kLineEvents) != 0);
  if (has_modem_lines_) {
    CheckLines();
  } else {
    port_.SetModemStatus(kLinesWithoutModem, kModemBits);
  }
  if (int32_t code = Apply(config)) return code;
  for (Operation* op : {&read_, &write_, &event_}) {
    op->overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (op->overlapped.hEvent == nullptr) return Fail(GetLastError());
  }
  try {
    io_ = std::thread([this] { Run(); });
  } catch (const std::system_error& e) {
    port_.SetSystemError(e.code().value());
    return SIROLO_E_NO_MEMORY;
  }
  return 0;
}

int32_t ComBackend::Apply(const PortControlBlock& config) {
  if (int32_t health = Health()) return health;
  LineFormat format = FormatOf(config);
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(handle_, &dcb)) return Fail(GetLastError());
  const DCB before = dcb;
  dcb.BaudRate = static_cast<DWORD>(format.bit_rate);
  dcb.ByteSize = static_cast<BYTE>(format.data_bits);
  dcb.Parity = ParityOf(format.parity);
  dcb.StopBits = format.stop_bits == 2 ? TWOSTOPBITS : ONESTOPBIT;
  dcb.fBinary = TRUE;
  dcb.fParity = format.parity != 0;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fTXContinueOnXoff = TRUE;
  dcb.fErrorChar = FALSE;
  dcb.fNull = FALSE;
  dcb.fAbortOnError = FALSE;  // an error must not stop the I/O until ClearCommError
  dcb.fOutxCtsFlow = format.rts_cts;
  dcb.fOutX = format.xon_xoff;
  dcb.fInX = format.xon_xoff;
  if (format.xon != format.xoff) {  // the system refuses equal characters
    dcb.XonChar = static_cast<char>(format.xon);
    dcb.XoffChar = static_cast<char>(format.xoff);
  }
  // The system's flow control acts on its own queue, by the ring's thresholds: stop the far end
  // when fewer than threshold 1 bytes are free, let it go on when fewer than the queue less
  // threshold 2 are in use.
  uint32_t queue = std::clamp<uint32_t>(config.receive_size, kMinQueue, kMaxQueue);
  dcb.XoffLim = static_cast<WORD>(std::min<uint32_t>(config.flow_threshold1, queue / 2));
  uint32_t resume = config.flow_threshold2 < queue ? queue - config.flow_threshold2 : 0;
  dcb.XonLim = static_cast<WORD>(std::min<uint32_t>(resume, queue / 2));
  {
    std::lock_guard lock(lines_mutex_);
    rts_cts_ = format.rts_cts;
    dcb.fDtrControl = want_dtr_ ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
    dcb.fRtsControl =
        rts_cts_ ? RTS_CONTROL_HANDSHAKE : (want_rts_ ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE);
  }
  if (!SetCommState(handle_, &dcb)) {
    DWORD err = GetLastError();
    if (err == ERROR_INVALID_PARAMETER || err == ERROR_NOT_SUPPORTED) {
      port_.SetSystemError(static_cast<int32_t>(err));
      return SIROLO_E_CONFIG;
    }
    return Fail(err);
  }
  // A driver may take a rate it cannot make and run at the nearest it can: more than 2% off is
  // no rate the far end will read, as on a tty.
  int32_t made = 0;
  if (ReadBitRate(config, &made) == 0) {
    const int64_t asked = format.bit_rate;
    const int64_t off = made > asked ? made - asked : asked - made;
    if (off * 50 > asked) {
      DCB restore = before;
      SetCommState(handle_, &restore);
      return SIROLO_E_CONFIG;
    }
  }
  return 0;
}

int32_t ComBackend::ReadBitRate(const PortControlBlock& /*config*/, int32_t* rate) {
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(handle_, &dcb)) return Fail(GetLastError());
  *rate = dcb.BaudRate > INT32_MAX ? INT32_MAX : static_cast<int32_t>(dcb.BaudRate);
  return 0;
}

int32_t ComBackend::SetControlLines(bool dtr, bool rts) {
  if (int32_t health = Health()) return health;
  std::lock_guard lock(lines_mutex_);
  want_dtr_ = dtr;
  want_rts_ = rts;
  return DriveLines();
}

int32_t ComBackend::DriveLines() {
  if (!has_modem_lines_) return 0;
  if (!EscapeCommFunction(handle_, want_dtr_ ? SETDTR : CLRDTR) && !MeansAbsent(GetLastError()))
    return Fail(GetLastError());
  // Under RTS/CTS flow control the system drives RTS itself.
  if (!rts_cts_ && !EscapeCommFunction(handle_, want_rts_ ? SETRTS : CLRRTS) &&
      !MeansAbsent(GetLastError()))
    return Fail(GetLastError());
  return 0;
}

int32_t ComBackend::SetBreak(bool on) {
  if (int32_t health = Health()) return health;
  if (EscapeCommFunction(handle_, on ? SETBREAK : CLRBREAK)) return 0;
  DWORD err = GetLastError();
  if (MeansAbsent(err)) {
    port_.SetSystemError(static_cast<int32_t>(err));
    return SIROLO_E_UNSUPPORTED;
  }
  return Fail(err);
}

void ComBackend::WakeIf(std::atomic<bool>& flag) {
  // Pairs with the thread's store of the flag before it looks at the ring again.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (flag.load(std::memory_order_relaxed) && flag.exchange(false)) SetEvent(wake_);
}

void ComBackend::TransmitQueued() {
  WakeIf(wants_transmit_);
}

void ComBackend::ReceiveDrained() {
  WakeIf(wants_room_);
}

// What the system holds for reading goes too, so that a flush before a command is not followed
// by bytes that arrived before it; and what a read has taken and the I/O thread not yet
// delivered (the core empties the ring once this returns).
void ComBackend::ReceiveFlushed() {
  std::lock_guard lock(rx_mutex_);
  if (Health() == 0) PurgeComm(handle_, PURGE_RXCLEAR);
  if (read_.pending && HasOverlappedIoCompleted(&read_.overlapped)) discard_read_ = true;
}

int32_t ComBackend::FlushTransmit() {
  std::lock_guard lock(tx_mutex_);
  port_.DiscardTransmit();
  if (tx_in_flight_) {
    // What the write took from the ring is gone from it already: its end must not drop bytes
    // queued after this flush.
    tx_flushed_ = true;
    CancelIoEx(handle_, &write_.overlapped);
  }
  DWORD errors = 0;
  COMSTAT stat{};
  if (Health() == 0 && ClearCommError(handle_, &errors, &stat)) {
    LatchErrors(errors);  // reading them cleared them
    if (stat.cbOutQue > 0) PurgeComm(handle_, PURGE_TXABORT | PURGE_TXCLEAR);
  }
  return 0;
}

uint32_t ComBackend::QueuedInDevice() {
  DWORD errors = 0;
  COMSTAT stat{};
  if (Health() != 0 || !ClearCommError(handle_, &errors, &stat)) return 0;
  LatchErrors(errors);
  return stat.cbOutQue;
}

int32_t ComBackend::TransmitterEmpty(bool* empty) {
  if (int32_t health = Health()) return health;
  *empty = false;
  // The ring first: bytes leave it only once the system has taken them, which the queue count
  // below then shows.
  if (port_.TransmitCount() > 0) return 0;
  DWORD errors = 0;
  COMSTAT stat{};
  if (!ClearCommError(handle_, &errors, &stat)) return Fail(GetLastError());
  LatchErrors(errors);
  *empty = stat.cbOutQue == 0;
  return 0;
}

bool ComBackend::Completed(Operation& op, DWORD* count, DWORD* err) {
  *count = 0;
  *err = 0;
  if (!HasOverlappedIoCompleted(&op.overlapped)) return false;
  op.pending = false;
  if (!GetOverlappedResult(handle_, &op.overlapped, count, FALSE)) *err = GetLastError();
  return true;
}

void ComBackend::StartRead() {
  uint32_t room = port_.ReceiveFree();
  if (room == 0) {
    wants_room_.store(true);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (port_.ReceiveFree() == 0) return;  // ReceiveDrained wakes the thread
    wants_room_.store(false);
    room = port_.ReceiveFree();
  }
  DWORD errors = 0;
  COMSTAT stat{};
  DWORD waiting = 0;
  if (ClearCommError(handle_, &errors, &stat)) {
    LatchErrors(errors);  // reading them cleared them
    waiting = stat.cbInQue;
  } else if (MeansGone(GetLastError())) {
    MarkGone(GetLastError());
    return;
  }
  DWORD want = std::min<DWORD>({waiting > 0 ? waiting : 1, room, kChunk});
  std::lock_guard lock(rx_mutex_);
  ResetEvent(read_.overlapped.hEvent);
  DWORD got = 0;
  if (ReadFile(handle_, rx_chunk_, want, &got, &read_.overlapped)) {
    FinishRead(got);
    return;
  }
  DWORD err = GetLastError();
  if (err == ERROR_IO_PENDING) {
    read_.pending = true;
  } else {
    MarkGone(err);  // a read that cannot even start: the device is lost
  }
}

void ComBackend::FinishRead(DWORD got) {
  if (ReadLook look = TestReadLook()) look(port_.id(), kReadTaken);
  if (discard_read_) {
    discard_read_ = false;
    return;
  }
  if (got > 0) {
    port_.Deliver(rx_chunk_, got);  // never more than the ring had room for
    failed_reads_ = 0;
  }
}

// Wine fails a read that was waiting with ERROR_BROKEN_PIPE when the input it woke for was
// purged before it could take it (PurgeComm, as a receive flush does): the device is gone only
// when it no longer answers, or when reads keep failing.
void ComBackend::ReadFailed(DWORD err) {
  DWORD errors = 0;
  COMSTAT stat{};
  if (MeansGone(err) && !ClearCommError(handle_, &errors, &stat)) {
    MarkGone(MeansGone(GetLastError()) ? GetLastError() : err);
    return;
  }
  LatchErrors(errors);
  if (++failed_reads_ >= kMaxFailedReads) MarkGone(err);
}

void ComBackend::StartWrite() {
  std::lock_guard lock(tx_mutex_);
  uint32_t n = port_.PeekTransmit(tx_chunk_, kChunk);
  if (n == 0) {
    wants_transmit_.store(true);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    n = port_.PeekTransmit(tx_chunk_, kChunk);
    if (n == 0) return;  // TransmitQueued wakes the thread
    wants_transmit_.store(false);
  }
  ResetEvent(write_.overlapped.hEvent);
  DWORD written = 0;
  if (WriteFile(handle_, tx_chunk_, n, &written, &write_.overlapped)) {
    port_.DropTransmit(written);
    SetEvent(wake_);  // more may wait in the ring
    return;
  }
  DWORD err = GetLastError();
  if (err == ERROR_IO_PENDING) {
    write_.pending = true;
    tx_in_flight_ = true;
  } else {
    MarkGone(err);
  }
}

void ComBackend::FinishWrite(DWORD written) {
  std::lock_guard lock(tx_mutex_);
  if (!tx_flushed_) port_.DropTransmit(written);
  tx_flushed_ = false;
  tx_in_flight_ = false;
}

void ComBackend::StartEventWait() {
  event_mask_ = 0;
  ResetEvent(event_.overlapped.hEvent);
  if (WaitCommEvent(handle_, &event_mask_, &event_.overlapped)) {
    CheckLines();
    CheckErrors();
    SetEvent(wake_);  // wait again at the next turn
    return;
  }
  DWORD err = GetLastError();
  if (err == ERROR_IO_PENDING) {
    event_.pending = true;
  } else if (MeansGone(err)) {
    MarkGone(err);
  } else {
    waits_for_events_.store(false);  // read the lines and errors every kLinePollMs instead
  }
}

void ComBackend::CheckLines() {
  if (!has_modem_lines_) return;
  DWORD lines = 0;
  if (!GetCommModemStatus(handle_, &lines)) {
    if (MeansGone(GetLastError())) MarkGone(GetLastError());
    return;
  }
  // MS_CTS_ON, MS_DSR_ON, MS_RING_ON and MS_RLSD_ON are the modem-status register's own bits.
  uint8_t status = static_cast<uint8_t>(lines & kModemBits);
  if ((status & SIRO_MSR_RI) != 0 && (last_status_ & SIRO_MSR_RI) == 0) port_.Latch(SIRO_FLAG_RING);
  last_status_ = status;
  port_.SetModemStatus(status, kModemBits);
}

void ComBackend::CheckErrors() {
  DWORD errors = 0;
  COMSTAT stat{};
  if (!ClearCommError(handle_, &errors, &stat)) {
    if (MeansGone(GetLastError())) MarkGone(GetLastError());
    return;
  }
  LatchErrors(errors);
}

void ComBackend::LatchErrors(DWORD errors) {
  uint32_t bits = 0;
  if (errors & CE_BREAK) bits |= SIRO_FLAG_BREAK;
  if (errors & CE_FRAME) bits |= SIRO_FLAG_FRAMING_ERROR;
  // Both the device's overrun and its queue's overflow lost bytes before the driver read them.
  if (errors & (CE_OVERRUN | CE_RXOVER)) bits |= SIRO_FLAG_OVERRUN_ERROR;
  if (errors & CE_RXPARITY) bits |= SIRO_FLAG_PARITY_ERROR;
  if (bits != 0) port_.Latch(bits);
}

void ComBackend::Run() {
  bool gone_seen = false;
  while (!stopping_.load(std::memory_order_acquire)) {
    bool live = Health() == 0;
    if (!live && !gone_seen) {
      gone_seen = true;
      CancelAll();
    }
    if (live) {
      if (!read_.pending) StartRead();
      if (!write_.pending) StartWrite();
      if (waits_for_events_.load() && !event_.pending) StartEventWait();
    }
    HANDLE handles[4] = {wake_};
    DWORD n = 1;
    for (Operation* op : {&read_, &write_, &event_})
      if (op->pending) handles[n++] = op->overlapped.hEvent;
    DWORD timeout = live && !waits_for_events_.load() ? kLinePollMs : INFINITE;
    DWORD woke = WaitForMultipleObjects(n, handles, FALSE, timeout);
    if (woke == WAIT_FAILED) {
      MarkGone(GetLastError());
      continue;
    }
    ReadLook look = TestReadLook();
    if (look != nullptr && read_.pending && HasOverlappedIoCompleted(&read_.overlapped))
      look(port_.id(), kReadEnded);
    DWORD count = 0;
    DWORD err = 0;
    bool read_ended;
    {
      std::lock_guard lock(rx_mutex_);
      read_ended = read_.pending && Completed(read_, &count, &err);
      if (read_ended) FinishRead(count);  // an aborted read may have taken bytes all the same
    }
    if (read_ended && err != 0 && err != ERROR_OPERATION_ABORTED) ReadFailed(err);
    if (write_.pending && Completed(write_, &count, &err)) {
      FinishWrite(count);
      if (err != 0 && err != ERROR_OPERATION_ABORTED) MarkGone(err);
    }
    if (event_.pending && Completed(event_, &count, &err)) {
      if (err == 0) {
        CheckLines();
        CheckErrors();
      } else if (MeansGone(err)) {
        MarkGone(err);
      } else if (err != ERROR_OPERATION_ABORTED) {
        waits_for_events_.store(false);
      }
    }
    if (live && Health() == 0 && (timeout != INFINITE && woke == WAIT_TIMEOUT)) {
      CheckLines();
      CheckErrors();
    }
  }
  CancelAll();
}

void ComBackend::CancelAll() {
  for (Operation* op : {&read_, &write_, &event_}) {
    std::unique_lock<std::mutex> reading;
    if (op == &read_) reading = std::unique_lock(rx_mutex_);
    if (!op->pending) continue;
    CancelIoEx(handle_, &op->overlapped);
    DWORD count = 0;
    GetOverlappedResult(handle_, &op->overlapped, &count, TRUE);
    op->pending = false;
    if (op == &read_) discard_read_ = false;
    if (op == &write_) FinishWrite(count);
  }
}

void ComBackend::MarkGone(DWORD err) {
  health_.MarkGone(port_, static_cast<int32_t>(err), [this] { SetEvent(wake_); });
}

int32_t ComBackend::Fail(DWORD err) {
  return health_.Fail(port_, static_cast<int32_t>(err), MeansGone(err),
                      [this] { SetEvent(wake_); });
}

// What a far end that holds the line with flow control has not taken by the deadline is
// discarded, or closing would wait for it.
void ComBackend::WaitForSystemDrain() {
  ULONGLONG deadline = GetTickCount64() + kMaxCloseDrainMs;
  for (;;) {
    DWORD errors = 0;
    COMSTAT stat{};
    if (!ClearCommError(handle_, &errors, &stat) || stat.cbOutQue == 0) return;
    if (GetTickCount64() >= deadline) {
      PurgeComm(handle_, PURGE_TXABORT | PURGE_TXCLEAR);
      return;
    }
    Sleep(5);
  }
}

void ComBackend::Shutdown(bool hang_up, bool exact) {
  if (shut_) return;
  shut_ = true;
  stopping_.store(true, std::memory_order_release);
  SetEvent(wake_);
  if (io_.joinable()) io_.join();
  CancelAll();  // a backend whose thread never ran may still have nothing under way: harmless

  if (Health() == 0) {
    DCB restore = saved_;
    if (!exact) {
      std::lock_guard lock(lines_mutex_);
      bool dtr = want_dtr_ && !hang_up;
      bool rts = want_rts_ && !hang_up;
      if (hang_up && has_modem_lines_) {
        EscapeCommFunction(handle_, CLRDTR);
        EscapeCommFunction(handle_, CLRRTS);
      }
      // The lines stay as they are at the last close unless the port asked to hang up.
      restore.fDtrControl = dtr ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
      restore.fRtsControl = rts ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
    }
    WaitForSystemDrain();
    SetCommMask(handle_, 0);
    SetCommState(handle_, &restore);
    COMMTIMEOUTS timeouts = saved_timeouts_;
    SetCommTimeouts(handle_, &timeouts);
  }
  for (Operation* op : {&read_, &write_, &event_})
    if (op->overlapped.hEvent != nullptr) CloseHandle(op->overlapped.hEvent);
  CloseHandle(handle_);
  CloseHandle(wake_);
  OpenDevices& held = Held();
  std::lock_guard lock(held.mutex);
  held.paths.erase(path_);
}

}  // namespace

std::unique_ptr<Backend> OpenComBackend(DriverPort& port, const std::string& name, int32_t* code) {
  auto fail = [&](int32_t result, DWORD err) -> std::unique_ptr<Backend> {
    if (err != 0) port.SetSystemError(static_cast<int32_t>(err));
    *code = result;
    return nullptr;
  };

  std::string path = DevicePath(name);
  OpenDevices& held = Held();
  {
    std::lock_guard lock(held.mutex);
    if (!held.paths.insert(path).second) return fail(SIROLO_E_DEVICE_BUSY, ERROR_ACCESS_DENIED);
  }
  auto release = [&] {
    std::lock_guard lock(held.mutex);
    held.paths.erase(path);
  };

  HANDLE handle = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    release();
    if (err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION)
      return fail(SIROLO_E_DEVICE_BUSY, err);
    return fail(SIROLO_E_NO_DEVICE, err);
  }
  DCB saved{};
  saved.DCBlength = sizeof saved;
  COMMTIMEOUTS saved_timeouts{};
  if (!GetCommState(handle, &saved) || !GetCommTimeouts(handle, &saved_timeouts)) {
    DWORD err = GetLastError();
    CloseHandle(handle);
    release();
    return fail(SIROLO_E_NOT_TTY, err);  // a file or device that is no serial port
  }
  HANDLE wake = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  if (wake == nullptr) {
    DWORD err = GetLastError();
    CloseHandle(handle);
    release();
    return fail(SIROLO_E_NO_MEMORY, err);
  }
  std::unique_ptr<ComBackend> backend(
      new (std::nothrow) ComBackend(port, handle, wake, path, saved, saved_timeouts));
  if (backend == nullptr) {
    CloseHandle(wake);
    CloseHandle(handle);
    release();
    return fail(SIROLO_E_NO_MEMORY, 0);
  }
  if (int32_t result = backend->Start()) {
    *code = result;
    return nullptr;  // the backend's destructor restores the device and closes the handles
  }
  return backend;
}

}  // namespace sirolo::win32
