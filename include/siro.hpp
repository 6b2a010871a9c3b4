// siro.hpp - a C++ layer over siro.h, in this header alone: a port that closes itself, durations
// for time-outs, spans and string views for buffers, std::error_code for results, pattern lists
// as initializer lists, and callbacks that may capture. It does nothing that the C functions
// cannot do, and the C functions stay at hand: Port::Id() is the port id they take.
//
// C++17 or later. Under C++20 the byte buffers are std::span; under C++17 a small span of this
// header's own (siro::Span) with the same data(), size(), begin() and end().
//
// Errors. A result is a std::error_code of siro's category (siro::Category(), name "siro"): the
// library's own codes (2 the port is in the wrong state, 28 memory ran out), the driver's codes
// (SIROLO_E_*, whose messages are SiroloErrorText's), and -1 for the C functions that say no more
// than that they failed. The codes compare equal to the std::errc that fit them
// (ec == std::errc::permission_denied).
//
// Threads. As siro.h says for the port id: calls on different ports may run at once; on one port,
// one sending thread and one receiving thread. A callback runs inside a call on the caller's
// thread. The callbacks are kept in a table of the port ids in this header (the C callbacks carry
// no context but the port id): its entry of a port is set and cleared only by calls on that port,
// and a Close clears it before the port closes, so that another thread that opens the same id
// then keeps what it sets.
//
// Exceptions. Nothing is thrown by this layer. An exception that a callback throws does not cross
// the C library: it is caught, the wait it ran in ends where it can (a time-out function then
// answers "end the wait"), and it is thrown again from the Port call that the callback ran in.
// It is kept for the thread it was thrown on: of a port's sending and receiving threads, the other
// one's waits go on, and it never throws what was not thrown on it.
#ifndef SIRO_HPP
#define SIRO_HPP

#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#if __cplusplus >= 202002L && defined(__has_include)
#if __has_include(<span>)
#include <span>
#define SIRO_HPP_STD_SPAN 1
#endif
#endif

#include "siro.h"
#include "sirolo.h"

namespace siro {

// ---- Errors -----------------------------------------------------------------------------------

enum class Error : int32_t {
  kFailed = -1,  // a C function's plain -1: siro.h lists what it covers
  kWrongState = SIRO_WRONG_STATE,
  kNoMemory = SIRO_NO_MEMORY,
  kPortId = SIROLO_E_PORT_ID,
  kNotOpen = SIROLO_E_NOT_OPEN,
  kArgument = SIROLO_E_ARGUMENT,
  kConfig = SIROLO_E_CONFIG,
  kEmpty = SIROLO_E_EMPTY,
  kFull = SIROLO_E_FULL,
  kDeviceName = SIROLO_E_DEVICE_NAME,
  kNoDevice = SIROLO_E_NO_DEVICE,
  kDeviceBusy = SIROLO_E_DEVICE_BUSY,
  kNotTty = SIROLO_E_NOT_TTY,
  kDeviceGone = SIROLO_E_DEVICE_GONE,
  kIo = SIROLO_E_IO,
  kDriverNoMemory = SIROLO_E_NO_MEMORY,
  kNotSimulated = SIROLO_E_NOT_SIMULATED,
  kUnsupported = SIROLO_E_UNSUPPORTED,
  kPermission = SIROLO_E_PERMISSION,
  kRefused = SIROLO_E_REFUSED,
  kHostUnknown = SIROLO_E_HOST_UNKNOWN,
  kUnreachable = SIROLO_E_UNREACHABLE,
  kInUse = SIROLO_E_IN_USE,
};

namespace detail {

class Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "siro"; }
  std::string message(int code) const override {
    // SiroloErrorText knows the driver's codes only; the library's own three get their meaning.
    switch (code) {
      case static_cast<int>(Error::kFailed):
        return "failed";
      case SIRO_WRONG_STATE:
        return "the port is in the wrong state (open already, or not open)";
      case SIRO_NO_MEMORY:
        return "memory ran out";
      default:
        return SiroloErrorText(code);
    }
  }
  std::error_condition default_error_condition(int code) const noexcept override {
    switch (code) {
      case SIRO_NO_MEMORY:
      case SIROLO_E_NO_MEMORY:
        return std::errc::not_enough_memory;
      case SIROLO_E_ARGUMENT:
        return std::errc::invalid_argument;
      case SIROLO_E_NO_DEVICE:
        return std::errc::no_such_file_or_directory;
      case SIROLO_E_DEVICE_BUSY:
        return std::errc::device_or_resource_busy;
      case SIROLO_E_NOT_TTY:
        return std::errc::inappropriate_io_control_operation;
      case SIROLO_E_IO:
        return std::errc::io_error;
      case SIROLO_E_UNSUPPORTED:
        return std::errc::not_supported;
      case SIROLO_E_PERMISSION:
        return std::errc::permission_denied;
      case SIROLO_E_REFUSED:
        return std::errc::connection_refused;
      case SIROLO_E_UNREACHABLE:
        return std::errc::host_unreachable;
      default:
        return std::error_condition(code, *this);
    }
  }
};

}  // namespace detail

inline const std::error_category& Category() noexcept {
  static const detail::Category category;
  return category;
}

// Found by std::error_code's constructor: std::error_code ec = siro::Error::kConfig;
inline std::error_code make_error_code(Error error) noexcept {
  return std::error_code(static_cast<int>(error), Category());
}

// A C function's result as an error code: 0 is success, anything else siro's code.
inline std::error_code ErrorCode(int32_t result) noexcept {
  return result == 0 ? std::error_code() : std::error_code(result, Category());
}

}  // namespace siro

template <>
struct std::is_error_code_enum<siro::Error> : std::true_type {};

namespace siro {

// ---- Time ---------------------------------------------------------------------------------

// Every duration this header takes; any std::chrono duration converts to it.
using Duration = std::chrono::duration<double, std::milli>;

// The tick, for the whole process: 55 ms until SetTickLength (SiroSetTimerResolution) sets
// another. Set it before opening ports: their modem delays are made from it.
inline std::chrono::milliseconds TickLength() noexcept {
  return std::chrono::milliseconds(LowGetTimerResolution());
}
inline void SetTickLength(std::chrono::milliseconds length) noexcept {
  const auto ms = length.count();
  SiroSetTimerResolution(0, ms < 1 ? 1 : ms > INT32_MAX ? INT32_MAX : static_cast<int32_t>(ms));
}

// The ticks of the tick length now that last at least as long as the duration: rounded up, 0
// for none or less, INT32_MAX at most.
inline int32_t ToTicks(Duration duration) noexcept {
  const double ticks = duration.count() / static_cast<double>(LowGetTimerResolution());
  if (!(ticks > 0)) return 0;
  if (ticks >= static_cast<double>(INT32_MAX)) return INT32_MAX;
  // A duration made of a whole number of ticks stays that number despite the sum's rounding.
  return static_cast<int32_t>(std::ceil(ticks - 1e-9));
}
inline std::chrono::milliseconds FromTicks(int32_t ticks) noexcept {
  return std::chrono::milliseconds(static_cast<int64_t>(ticks) * LowGetTimerResolution());
}

// ---- Buffers ------------------------------------------------------------------------------

// The C++ standard this header is compiled under names the types that depend on it, so that
// translation units of both standards can be linked into one program.
#if defined(SIRO_HPP_STD_SPAN)
inline namespace cxx20 {
template <class T>
using Span = std::span<T>;
#else
inline namespace cxx17 {
// A view of count objects at data, as std::span<T> has it.
template <class T>
class Span {
 public:
  using element_type = T;
  using value_type = std::remove_cv_t<T>;
  using iterator = T*;

  constexpr Span() noexcept = default;
  constexpr Span(T* data, std::size_t size) noexcept : data_(data), size_(size) {}
  template <std::size_t N>
  constexpr Span(T (&array)[N]) noexcept : data_(array), size_(N) {}
  // Any contiguous container of T, or of non-const T for a span of const T.
  template <class Container,
            class = std::enable_if_t<
                !std::is_same_v<std::remove_cv_t<Container>, Span> &&
                std::is_convertible_v<decltype(std::data(std::declval<Container&>())), T*>>>
  constexpr Span(Container& container) noexcept
      : data_(std::data(container)), size_(std::size(container)) {}
  template <class U, class = std::enable_if_t<std::is_convertible_v<U (*)[], T (*)[]>>>
  constexpr Span(const Span<U>& other) noexcept : data_(other.data()), size_(other.size()) {}

  constexpr T* data() const noexcept { return data_; }
  constexpr std::size_t size() const noexcept { return size_; }
  constexpr bool empty() const noexcept { return size_ == 0; }
  constexpr T* begin() const noexcept { return data_; }
  constexpr T* end() const noexcept { return data_ + size_; }
  constexpr T& operator[](std::size_t i) const noexcept { return data_[i]; }

 private:
  T* data_ = nullptr;
  std::size_t size_ = 0;
};
#endif

using Bytes = Span<const std::byte>;
using MutableBytes = Span<std::byte>;

// A string's bytes, and bytes as a string view.
inline Bytes AsBytes(std::string_view text) noexcept {
  return Bytes(reinterpret_cast<const std::byte*>(text.data()), text.size());
}
inline std::string_view AsText(Bytes bytes) noexcept {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace cxx17 or cxx20

// ---- The callback table -------------------------------------------------------------------

namespace detail {

// What a port's C callbacks stand for. Its types do not depend on the C++ standard (see Span).
struct Callbacks {
  std::shared_ptr<const std::function<bool()>> timeout;
  std::shared_ptr<const std::function<void(const std::byte*, std::size_t)>> data;
  std::shared_ptr<const std::function<int32_t()>> poll;
};

inline Callbacks* Entry(int32_t port) noexcept {
  static std::array<Callbacks, SIROLO_MAX_PORTS> table;
  return port >= 0 && port < SIROLO_MAX_PORTS ? &table[static_cast<std::size_t>(port)] : nullptr;
}

// What a callback of the port threw on this thread, to be thrown again by the Port call it ran
// in, which runs on the same thread: one port's two threads each keep their own.
inline std::exception_ptr* Pending(int32_t port) noexcept {
  thread_local std::array<std::exception_ptr, SIROLO_MAX_PORTS> pending;
  return port >= 0 && port < SIROLO_MAX_PORTS ? &pending[static_cast<std::size_t>(port)] : nullptr;
}

// Each takes its own reference to the function, which may replace itself while it runs.
inline int32_t SIRO_CALL TimeoutTrampoline(int32_t port) {
  Callbacks* entry = Entry(port);
  if (entry == nullptr) return 1;
  std::exception_ptr& pending = *Pending(port);
  if (pending) return 0;
  const auto function = entry->timeout;
  if (!function) return 1;  // removed while a timer that had it still runs
  try {
    return (*function)() ? 1 : 0;
  } catch (...) {
    pending = std::current_exception();
    return 0;
  }
}

inline int32_t SIRO_CALL DataTrampoline(int32_t port, int32_t count, unsigned char* bytes) {
  Callbacks* entry = Entry(port);
  if (entry == nullptr || count <= 0) return 0;
  std::exception_ptr& pending = *Pending(port);
  if (pending) return 0;
  const auto function = entry->data;
  if (!function) return 0;
  try {
    (*function)(reinterpret_cast<const std::byte*>(bytes), static_cast<std::size_t>(count));
  } catch (...) {
    pending = std::current_exception();
  }
  return 0;
}

inline int32_t SIRO_CDECL PollTrampoline(int32_t port) {
  Callbacks* entry = Entry(port);
  if (entry == nullptr) return 0;
  std::exception_ptr& pending = *Pending(port);
  if (pending) return -1;
  const auto function = entry->poll;
  if (!function) return 0;
  try {
    return (*function)();
  } catch (...) {
    pending = std::current_exception();
    return -1;
  }
}

// Throws what a callback of the port threw on this thread during the call that just returned.
inline void RethrowPending(int32_t port) {
  std::exception_ptr* pending = Pending(port);
  if (pending != nullptr && *pending) std::rethrow_exception(std::exchange(*pending, {}));
}

}  // namespace detail

// ---- Line settings ------------------------------------------------------------------------

enum class Parity : int32_t {
  kNone = SIRO_PARITY_NONE,
  kOdd = SIRO_PARITY_ODD,
  kEven = SIRO_PARITY_EVEN,
  kMark = SIRO_PARITY_MARK,
  kSpace = SIRO_PARITY_SPACE,
};
enum class Flow : int32_t { kNone = 0, kRtsCts = SIRO_C4_RTS_CTS, kXonXoff = SIRO_C4_XON_XOFF };

// The data format of SetPortCharacteristics; the defaults are a port's after opening.
struct Format {
  int data_bits = 8;  // 5 to 8
  Parity parity = Parity::kNone;
  int stop_bits = 1;  // 1 or 2
  Flow flow = Flow::kNone;
  bool hang_up_on_close = true;  // drop DTR and RTS when the port closes
};

// The sizes of a port's receive and transmit buffers, in bytes.
struct Buffers {
  uint32_t receive = 4096;
  uint32_t transmit = 4096;
};

// A device index (0 to 255) whose device the map already names: SiroloMapDevice, the environment
// variable SIROLO_DEVICE<n>, or the system's default.
struct DeviceIndex {
  int32_t value;
};

// Bytes moved by one call, and why there were fewer than asked for when the C function says so.
struct Transfer {
  std::size_t count = 0;
  std::error_code error;
};

// ModemConnect's results.
enum class Connect : int32_t {
  kConnected = 0,
  kNoReply = -1,
  kNoDialtone = SIRO_CONNECT_NO_DIALTONE,
  kBusy = SIRO_CONNECT_BUSY,
  kNoCarrier = SIRO_CONNECT_NO_CARRIER,
};

// The speed code of a bit rate (the lowest that runs at it), or -1 when no code does.
inline int32_t SpeedCode(int32_t bits_per_second) noexcept {
  for (int32_t code = 0; code <= SIRO_SPEED_921600; ++code)
    if (SiroloBitRate(code) == bits_per_second) return code;
  return -1;
}

// ---- The port -----------------------------------------------------------------------------

#if defined(SIRO_HPP_STD_SPAN)
inline namespace cxx20 {
#else
inline namespace cxx17 {
#endif

// An open port, closed when the object goes (UnInitializePort). Moves, never copies.
class Port {
 public:
  static constexpr int32_t kNone = -1;

  Port() noexcept = default;
  ~Port() { Close(); }
  Port(Port&& other) noexcept : id_(std::exchange(other.id_, kNone)) {}
  Port& operator=(Port&& other) noexcept {
    if (this != &other) {
      Close();
      id_ = std::exchange(other.id_, kNone);
    }
    return *this;
  }
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;

  // Opens port id on the device: the name is mapped to device index id first (SiroloMapDevice),
  // or the index is taken as mapped. kWrongState when this object holds a port already.
  std::error_code Open(int32_t id, std::string_view device, Buffers buffers = {}) {
    if (id_ != kNone) return Error::kWrongState;
    const std::string name(device);
    if (const int32_t code = SiroloMapDevice(id, name.c_str()); code != 0) return ErrorCode(code);
    return Open(id, DeviceIndex{id}, buffers);
  }
  std::error_code Open(int32_t id, DeviceIndex device, Buffers buffers = {}) {
    if (id_ != kNone) return Error::kWrongState;
    const int32_t code = InitializePort(id, device.value, SIRO_OPEN_PARAM_NONE, SIRO_OPEN_PARAM_NONE,
                                        SIRO_OPEN_PARAM_NONE, SIRO_OPEN_PARAM_NONE, buffers.receive,
                                        buffers.transmit, SIRO_OPEN_OPTIONS_NONE);
    if (code != 0) return ErrorCode(code);
    id_ = id;
    // What a port of this id had before is not ours (one the C functions closed).
    *detail::Entry(id_) = detail::Callbacks{};
    *detail::Pending(id_) = nullptr;
    return {};
  }
  // Sends what is queued and closes (UnInitializePort). On failure the port stays open and held,
  // with its callbacks. No callback runs during the close.
  std::error_code Close() noexcept {
    if (id_ == kNone) return {};
    // Cleared first: once the port has closed, another thread may open the id and set callbacks.
    detail::Callbacks* entry = detail::Entry(id_);
    detail::Callbacks kept = std::exchange(*entry, detail::Callbacks{});
    const int32_t code = UnInitializePort(id_);
    if (code != 0) {
      *entry = std::move(kept);  // still open, and still ours alone
      return ErrorCode(code);
    }
    *detail::Pending(id_) = nullptr;
    id_ = kNone;
    return {};
  }
  // Gives the port up without closing it: the id, for the C functions alone from now on. Its
  // callbacks stay.
  int32_t Release() noexcept { return std::exchange(id_, kNone); }

  // The port id for the C functions (kNone when this object holds no port).
  int32_t Id() const noexcept { return id_; }
  bool IsOpen() const noexcept { return id_ != kNone; }
  explicit operator bool() const noexcept { return IsOpen(); }

  // ---- Line settings (none waits) ----

  // The line's bit rate: kConfig for a rate that no speed code runs at (the line unchanged).
  std::error_code SetBaud(int32_t bits_per_second) {
    if (id_ == kNone) return Error::kNotOpen;
    const int32_t code = SpeedCode(bits_per_second);
    if (code < 0) return Error::kConfig;
    return ErrorCode(::SetBaud(id_, code));
  }
  // The data format at the line's present speed: kConfig for data bits outside 5 to 8 or stop
  // bits other than 1 and 2 (the line unchanged).
  std::error_code SetFormat(const Format& format) {
    const PortControlBlock* pcb = id_ == kNone ? nullptr : SiroGetPcb(id_);
    if (pcb == nullptr) return Error::kNotOpen;
    if (format.data_bits < 5 || format.data_bits > 8 || format.stop_bits < 1 ||
        format.stop_bits > 2)
      return Error::kConfig;
    const int32_t c4 = static_cast<int32_t>(format.flow) |
                       (format.hang_up_on_close ? SIRO_C4_HANG_UP : 0);
    return ErrorCode(SetPortCharacteristics(id_, pcb->speed_code,
                                            static_cast<int32_t>(format.parity),
                                            format.data_bits - 5, format.stop_bits - 1, c4));
  }
  std::error_code SetDtr(bool on) noexcept {
    return Result(on ? DtrOn(id_) : DtrOff(id_));
  }
  std::error_code SetRts(bool on) noexcept {
    return Result(on ? RtsOn(id_) : RtsOff(id_));
  }
  // Holds the line in break for the duration (SendBreak: a wait, callbacks run).
  std::error_code SendBreak(Duration duration) {
    return Guarded(Result(::SendBreak(id_, ToTicks(duration))));
  }

  // ---- Status (none waits) ----

  bool Cts() const noexcept { return IsCts(id_) == 1; }
  bool Dsr() const noexcept { return IsDsr(id_) == 1; }
  bool CarrierDetect() const noexcept { return IsCarrierDetect(id_) == 1; }
  // Latched events: true once for each event since the last test.
  bool TakeBreak() noexcept { return IsBreak(id_) == 1; }
  bool TakeFramingError() noexcept { return IsFramingError(id_) == 1; }
  bool TakeParityError() noexcept { return IsParityError(id_) == 1; }
  bool TakeOverrun() noexcept { return IsOverrunError(id_) == 1 || IsInputOverrun(id_) == 1; }
  // True once the line has sent every queued byte.
  bool AllSent() const noexcept { return IsAllDataOut(id_) == 1; }
  // Bytes waiting and bytes queued (0 when not open).
  std::size_t Waiting() const noexcept { return Count(BytesInReceiveBuffer(id_)); }
  std::size_t Queued() const noexcept { return Count(BytesInTransmitBuffer(id_)); }
  std::error_code FlushReceive() noexcept { return Result(FlushReceiveBuffer(id_)); }
  std::error_code FlushTransmit() noexcept { return Result(FlushTransmitBuffer(id_)); }

  // ---- Time-out and pace ----

  // The limit of each receive and transmit call (SetTimeout; 0 after opening: take what is
  // there, queue what fits), and the pause after each byte sent (SetPaceTime).
  std::error_code SetTimeout(Duration limit) noexcept {
    return Result(::SetTimeout(id_, ToTicks(limit)));
  }
  std::chrono::milliseconds Timeout() const noexcept { return FromTicks(GetTimeout(id_)); }
  std::error_code SetPace(Duration pause) noexcept {
    return Result(SetPaceTime(id_, ToTicks(pause)));
  }

  // ---- Sending and receiving, under the port's time-out ----

  Transfer Write(Bytes data) {
    return Moved(PutPacket(id_, Length(data.size()),
                           reinterpret_cast<const unsigned char*>(data.data())));
  }
  Transfer Write(std::string_view text) { return Write(AsBytes(text)); }
  std::error_code WriteByte(std::byte byte) {
    return Guarded(Result(PutByte(id_, std::to_integer<int32_t>(byte))));
  }
  // Up to buffer.size() bytes as they arrive (GetPacket).
  Transfer Read(MutableBytes buffer) {
    return Moved(GetPacket(id_, Length(buffer.size()),
                           reinterpret_cast<unsigned char*>(buffer.data())));
  }
  // The next byte, or none on time-out (GetByte).
  std::optional<std::byte> ReadByte() {
    const int32_t got = Guarded(GetByte(id_));
    if (got < 0) return std::nullopt;
    return static_cast<std::byte>(got);
  }
  // A line ended by a terminator (GetString), up to max_length characters; empty when none came.
  std::string ReadLine(std::size_t max_length = 255) {
    std::string line(max_length + 1, '\0');
    const int32_t got = Guarded(GetString(id_, Length(line.size()), line.data()));
    line.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return line;
  }

  // ---- Waiting for replies ----

  // Sends command, then takes the stream until it ends with one of the patterns (WaitForTable):
  // the pattern's index, or none when nothing matched within the limit. Text patterns end at a
  // zero character; WaitForBytes takes bytes.
  std::optional<std::size_t> WaitFor(std::string_view command,
                                     std::initializer_list<std::string_view> patterns,
                                     Duration limit) {
    return WaitText(&WaitForTable, command, patterns.begin(), patterns.size(), limit);
  }
  std::optional<std::size_t> WaitFor(std::string_view command,
                                     Span<const std::string_view> patterns, Duration limit) {
    return WaitText(&WaitForTable, command, patterns.data(), patterns.size(), limit);
  }
  // As WaitFor, but nothing is taken: the patterns are looked for among the bytes waiting
  // (WaitForPeekTable), and the lowest index found wins.
  std::optional<std::size_t> WaitForPeek(std::string_view command,
                                         std::initializer_list<std::string_view> patterns,
                                         Duration limit) {
    return WaitText(&WaitForPeekTable, command, patterns.begin(), patterns.size(), limit);
  }
  // WaitFor with bytes, zeros included (WaitForTableFixed).
  std::optional<std::size_t> WaitForBytes(Bytes data, std::initializer_list<Bytes> patterns,
                                          Duration limit) {
    return WaitBytes(&WaitForTableFixed, data, patterns.begin(), patterns.size(), limit);
  }
  std::optional<std::size_t> WaitForPeekBytes(Bytes data, std::initializer_list<Bytes> patterns,
                                              Duration limit) {
    return WaitBytes(&WaitForPeekTableFixed, data, patterns.begin(), patterns.size(), limit);
  }
  // Waits the duration, or less when a callback, a quit or cancel message or a gone device ends
  // it (SiroDelay).
  void Delay(Duration duration) { Guarded(SiroDelay(id_, ToTicks(duration))); }

  // ---- Callbacks, which may capture ----

  // Asked at every check of the port's waits: false ends the wait (SiroSetTimeoutFunction). A
  // function set while a wait runs (from inside a callback) acts at that wait's next check too;
  // an empty function removes it.
  std::error_code SetTimeoutFunction(std::function<bool()> function) {
    return SetCallback(&detail::Callbacks::timeout, std::move(function),
                       [](int32_t id, bool set) {
                         return SiroSetTimeoutFunction(id, set ? &detail::TimeoutTrampoline
                                                               : nullptr);
                       });
  }
  // Shown every block of bytes taken from the receive buffer (SetDataStreamFunction).
  std::error_code SetDataStreamFunction(std::function<void(Bytes)> function) {
    std::function<void(const std::byte*, std::size_t)> stored;
    if (function)
      stored = [f = std::move(function)](const std::byte* data, std::size_t size) {
        f(Bytes(data, size));
      };
    return SetCallback(&detail::Callbacks::data, std::move(stored), [](int32_t id, bool set) {
      return ::SetDataStreamFunction(id, set ? &detail::DataTrampoline : nullptr);
    });
  }

  // ---- The modem layer (siro.h says what each sends and waits for) ----

  std::error_code ModemInit() { return Guarded(Result(::ModemInit(id_))); }
  std::error_code ModemAttention() { return Guarded(Result(::ModemAttention(id_))); }
  std::error_code ModemHangup() { return Guarded(Result(::ModemHangup(id_))); }
  std::error_code ModemSendCommand(std::string_view command) {
    const std::string text(command);
    return Guarded(Result(::ModemSendCommand(id_, text.c_str())));
  }
  std::error_code Dial(std::string_view number, bool tone = true) {
    const std::string text(number);
    return Guarded(Result(::Dial(id_, tone ? SIRO_DIAL_TONE : SIRO_DIAL_PULSE, text.c_str())));
  }
  Connect ModemConnect() { return static_cast<Connect>(Guarded(::ModemConnect(id_))); }
  // The speeds the last ModemConnect recorded, in bits per second.
  int32_t CarrierSpeed() const noexcept { return ModemGetCarrierSpeed(id_); }
  int32_t ConnectSpeed() const noexcept { return ModemGetConnectSpeed(id_); }
  std::optional<int32_t> GetSRegister(int32_t reg) {
    const int32_t value = Guarded(ModemGetSRegister(id_, reg));
    if (value < 0) return std::nullopt;
    return value;
  }
  std::error_code SetSRegister(int32_t reg, int32_t value) {
    return Guarded(Result(ModemSetSRegister(id_, reg, value)));
  }
  // Waits for a call and connects it (ModemWaitForCall, SIRO_ANSWER_BY_MODEM or _BY_APPLICATION);
  // poll, if given, runs in the idle loop and ends the wait with what it returns when not 0.
  int32_t WaitForCall(int32_t rings, int32_t mode, std::function<int32_t()> poll = {}) {
    if (id_ == kNone) return -1;
    detail::Entry(id_)->poll =
        poll ? std::make_shared<const std::function<int32_t()>>(std::move(poll)) : nullptr;
    const int32_t result = ModemWaitForCall(
        id_, rings, mode, detail::Entry(id_)->poll ? &detail::PollTrampoline : nullptr);
    if (detail::Callbacks* entry = detail::Entry(id_)) entry->poll = nullptr;
    return Guarded(result);
  }

 private:
  static std::size_t Count(int32_t count) noexcept {
    return count > 0 ? static_cast<std::size_t>(count) : 0;
  }
  static int32_t Length(std::size_t size) noexcept {
    return size > static_cast<std::size_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(size);
  }
  std::error_code Result(int32_t result) const noexcept {
    if (result == 0) return {};
    return id_ == kNone ? Error::kNotOpen : ErrorCode(result);
  }
  template <class T>
  T Guarded(T result) const {
    if (id_ != kNone) detail::RethrowPending(id_);
    return result;
  }
  Transfer Moved(int32_t result) const {
    Guarded(0);
    if (result >= 0) return Transfer{static_cast<std::size_t>(result), {}};
    return Transfer{0, id_ == kNone ? Error::kNotOpen : Error::kFailed};
  }

  template <class Member, class Function, class Install>
  std::error_code SetCallback(Member member, Function function, Install install) {
    if (id_ == kNone) return Error::kNotOpen;
    detail::Callbacks* entry = detail::Entry(id_);
    if (!entry) return Error::kPortId;
    using Stored = typename std::remove_reference_t<decltype(entry->*member)>::element_type;
    if (!function) {
      // The C side first, so that no timer started from now on reaches an empty entry.
      const int32_t code = install(id_, false);
      entry->*member = nullptr;
      return Result(code);
    }
    entry->*member = std::make_shared<Stored>(std::move(function));
    const int32_t code = install(id_, true);
    if (code != 0) entry->*member = nullptr;
    return Result(code);
  }

  using TextWait = int32_t(SIRO_CALL*)(int32_t, int32_t, const char*, const char* const*);
  using ByteWait = int32_t(SIRO_CALL*)(int32_t, int32_t, const unsigned char*,
                                        const unsigned char* const*, int32_t, const int32_t*);

  std::optional<std::size_t> WaitText(TextWait wait, std::string_view command,
                                      const std::string_view* patterns, std::size_t count,
                                      Duration limit) {
    if (id_ == kNone) return std::nullopt;
    const std::string text(command);
    std::vector<std::string> copies(patterns, patterns + count);
    std::vector<const char*> table;
    table.reserve(count + 1);
    for (const std::string& pattern : copies) table.push_back(pattern.c_str());
    table.push_back(nullptr);
    return Index(Guarded(wait(id_, ToTicks(limit), text.c_str(), table.data())));
  }
  std::optional<std::size_t> WaitBytes(ByteWait wait, Bytes data, const Bytes* patterns,
                                       std::size_t count, Duration limit) {
    if (id_ == kNone) return std::nullopt;
    std::vector<const unsigned char*> table;
    std::vector<int32_t> lengths;
    table.reserve(count + 1);
    for (std::size_t i = 0; i < count; ++i) {
      // An empty pattern still needs an address: the table ends at the first null one.
      static const unsigned char kEmpty = 0;
      const auto* bytes = reinterpret_cast<const unsigned char*>(patterns[i].data());
      table.push_back(bytes != nullptr ? bytes : &kEmpty);
      lengths.push_back(Length(patterns[i].size()));
    }
    table.push_back(nullptr);
    lengths.push_back(0);
    return Index(Guarded(wait(id_, ToTicks(limit), reinterpret_cast<const unsigned char*>(data.data()),
                              table.data(), Length(data.size()), lengths.data())));
  }
  static std::optional<std::size_t> Index(int32_t result) noexcept {
    if (result < 0) return std::nullopt;
    return static_cast<std::size_t>(result);
  }

  int32_t id_ = kNone;
};

}  // namespace cxx17 or cxx20

}  // namespace siro

#endif  // SIRO_HPP
