// Speed codes, data formats and the device map.
#include "driver/core/settings.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "driver/core/fork.h"
#include "driver/core/host.h"
#include "sirolo.h"

namespace sirolo {
namespace {

// Turns the configuration record's coded values into plain line settings, and device indexes into
// names. Port settings are pure functions of the record passed in: CheckSettings rejects codes
// that FormatOf would otherwise translate into nonsense, so it has to come first. Device names are
// the one piece of shared state, a process-wide map behind a mutex that SiroloMapDevice writes and
// ResolveDevice reads. The speed code is the position in this table, so entries cannot be sorted
// or removed: code 7 gives 9600, code 12 gives 14400, and codes 17 to 21 repeat the 115200 of code
// 11.
constexpr std::array<int32_t, 22> kBitRates = {
    110,    150,    300,    600,    1200,   2400,   4800,   9600,   19200,  38400,  57600,
    115200, 14400,  28800,  230400, 460800, 921600, 115200, 115200, 115200, 115200, 115200};

// The mutex guards every access to names. An entry without a value means no mapping, which sends
// ResolveDevice on to the environment.
struct DeviceMap {
  std::mutex mutex;
  std::array<std::optional<std::string>, SIROLO_MAX_DEVICES> names;
};

DeviceMap& Map() {
  static DeviceMap* const map = new DeviceMap;  // never destroyed: used until the process ends
  return *map;
}

}  // namespace

// Holding the mutex across fork() keeps the child from inheriting it locked by a thread that does
// not exist there, or a name half written. Parent and child each have their own copy to unlock
// afterwards.
void LockDeviceMapForFork() { Map().mutex.lock(); }
void UnlockDeviceMapAfterFork() { Map().mutex.unlock(); }

int32_t BitRate(int32_t speed_code) {
  if (speed_code < 0 || speed_code >= static_cast<int32_t>(kBitRates.size())) return -1;
  return kBitRates[static_cast<size_t>(speed_code)];
}

// Bytes 60 to 63 of the configuration record, inside the driver's reserved bytes after driver
// parameter 3.
constexpr size_t kCustomRateAt = 2;
static_assert(sizeof(PortControlBlock::reserved_58) >= kCustomRateAt + sizeof(int32_t));

// The rate sits in raw bytes, hence memcpy rather than a cast pointer. Zeroed bytes and negative
// values both read as no custom rate.
int32_t CustomBitRate(const PortControlBlock& config) {
  int32_t rate = 0;
  std::memcpy(&rate, config.reserved_58 + kCustomRateAt, sizeof rate);
  return rate > 0 ? rate : 0;
}

void SetCustomBitRate(PortControlBlock* config, int32_t rate) {
  std::memcpy(config->reserved_58 + kCustomRateAt, &rate, sizeof rate);
}

// The speed code must be valid even when a custom rate overrides it, since the line falls back to
// it once that rate is cleared.
int32_t CheckSettings(const PortControlBlock& config) {
  if (BitRate(config.speed_code) < 0) return SIROLO_E_CONFIG;
  if (config.characteristic1 > 4 || config.characteristic2 > 3 || config.characteristic3 > 1)
    return SIROLO_E_CONFIG;
  return 0;
}

FlowThresholds FlowThresholdsOf(const PortControlBlock& config) {
  const uint32_t capacity = config.receive_size;
  // Without this return, capacity - 1 below would wrap around to the largest uint32_t.
  if (capacity == 0) return {0, 0};
  uint32_t resume = std::max(config.flow_threshold1, config.flow_threshold2);
  // Capping resume at capacity - 1 lets an empty ring always release the far end. With size 100
  // and thresholds 500 and 20 this gives 100 and 99: held while any byte waits, let go at 100
  // free.
  return {std::min(config.flow_threshold1, capacity), std::min(resume, capacity - 1)};
}

LineFormat FormatOf(const PortControlBlock& config) {
  LineFormat f{};
  const int32_t custom = CustomBitRate(config);
  f.bit_rate = custom > 0 ? custom : BitRate(config.speed_code);
  // Codes 0 to 3 become 5 to 8 data bits.
  f.data_bits = 5 + config.characteristic2;
  f.parity = config.characteristic1;
  f.stop_bits = config.characteristic3 == 0 ? 1 : 2;
  f.rts_cts = (config.characteristic4 & SIROLO_C4_RTS_CTS) != 0;
  f.xon_xoff = (config.characteristic4 & SIROLO_C4_XON_XOFF) != 0;
  f.xon = config.flow_char1;
  f.xoff = config.flow_char2;
  return f;
}

std::string ResolveDevice(uint8_t device_index) {
  {
    DeviceMap& map = Map();
    std::lock_guard lock(map.mutex);
    // Copied while the lock is held, because another thread may replace or clear the entry right
    // after.
    if (map.names[device_index]) return *map.names[device_index];
  }
  std::string variable = "SIROLO_DEVICE" + std::to_string(device_index);
  // A variable set to nothing counts as unset.
  if (const char* value = std::getenv(variable.c_str()); value != nullptr && *value != '\0')
    return value;
  return host::DefaultDeviceName(device_index);
}

}  // namespace sirolo

extern "C" {

SIROLO_API(int32_t) SiroloBitRate(int32_t speed_code) {
  int32_t rate = sirolo::BitRate(speed_code);
  return rate > 0 ? rate : SIROLO_E_CONFIG;
}

SIROLO_API(int32_t) SiroloMapDevice(int32_t device_index, const char* device) {
  if (device_index < 0 || device_index >= SIROLO_MAX_DEVICES) return SIROLO_E_ARGUMENT;
  auto& map = sirolo::Map();
  if (device == nullptr) {
    std::lock_guard lock(map.mutex);
    map.names[static_cast<size_t>(device_index)].reset();
    return 0;
  }
  // The name is copied and checked before the lock is taken, so a rejected name leaves the old
  // mapping in place.
  std::string name(device);
  if (!sirolo::IsWellFormedDeviceName(name)) return SIROLO_E_DEVICE_NAME;
  std::lock_guard lock(map.mutex);
  map.names[static_cast<size_t>(device_index)] = std::move(name);
  return 0;
}

SIROLO_API(int32_t) SiroloDeviceName(int32_t device_index, char* buffer, int32_t size) {
  if (device_index < 0 || device_index >= SIROLO_MAX_DEVICES || buffer == nullptr || size <= 0)
    return -1;
  std::string name = sirolo::ResolveDevice(static_cast<uint8_t>(device_index));
  // A name is never cut short: one of 4 characters needs size 5 and returns 4, while size 4
  // returns -1 with the buffer untouched.
  if (name.size() + 1 > static_cast<size_t>(size)) return -1;
  name.copy(buffer, name.size());
  // std::string::copy writes no terminator.
  buffer[name.size()] = '\0';
  return static_cast<int32_t>(name.size());
}

// The texts are string literals, so callers must not free them, and an unknown code still gets a
// text, not null.
SIROLO_API(const char*) SiroloErrorText(int32_t code) {
  switch (code) {
    case 0: return "no error";
    case SIROLO_E_PORT_ID: return "no such port id";
    case SIROLO_E_NOT_OPEN: return "port is not open";
    case SIROLO_E_ARGUMENT: return "invalid argument";
    case SIROLO_E_CONFIG: return "configuration value not supported";
    case SIROLO_E_EMPTY: return "fewer bytes waiting than asked for";
    case SIROLO_E_FULL: return "not enough room in the transmit buffer";
    case SIROLO_E_DEVICE_NAME: return "device name not understood";
    case SIROLO_E_NO_DEVICE: return "no such device";
    case SIROLO_E_DEVICE_BUSY: return "device is in use by another program or port";
    case SIROLO_E_NOT_TTY: return "not a serial device";
    case SIROLO_E_DEVICE_GONE: return "device went away";
    case SIROLO_E_IO: return "input/output error";
    case SIROLO_E_NO_MEMORY: return "driver out of memory";
    case SIROLO_E_NOT_SIMULATED: return "port or clock is not simulated";
    case SIROLO_E_UNSUPPORTED: return "not supported by this device";
    case SIROLO_E_PERMISSION: return "permission denied";
    case SIROLO_E_REFUSED: return "connection refused by the server";
    case SIROLO_E_HOST_UNKNOWN: return "host name not found";
    case SIROLO_E_UNREACHABLE: return "server not reached within the connect time";
    case SIROLO_E_IN_USE: return "port is inside a call this one cannot wait for";
    case SIROLO_E_BIT_RATE: return "bit rate not supported by this device";
    case SIROLO_E_INHERITED: return "port belongs to the parent process";
    default: return "unknown driver code";
  }
}

}  // extern "C"
