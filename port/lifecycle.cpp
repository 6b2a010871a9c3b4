// Opening and closing ports: the buffers, the configuration handed to the driver, the modem
// profile and the extension's defaults.
#include <atomic>

#include "lowdriver/lowdriver.h"
#include "port/port.h"
#include "util/memory.h"

namespace siro {
namespace {

constexpr uint32_t kOptionBit = 0x2;
// How long OpenComPort waits for another thread to close port id 0.
constexpr int32_t kOpenWaitMs = 2000;
// The serial port numbers OpenComPort takes: 1 to 256 name devices 0 to 255, and 0 names 255.
constexpr int32_t kLastComNumber = 256;

std::atomic<uint32_t> g_last_serial{0};

std::atomic<DataStringList*> g_kept_lists[low::kPortCount];

// A serial number for a new opening, never 0 (the number of no opening of the library's).
uint32_t NextSerial() {
  uint32_t serial;
  do {
    serial = g_last_serial.fetch_add(1, std::memory_order_relaxed) + 1;
  } while (serial == 0);
  return serial;
}

unsigned char* AllocateBuffer(uint32_t size) {
  if (size == UINT32_MAX) return nullptr;  // size + 1 does not fit
  return static_cast<unsigned char*>(AllocateZeroedBlock(size + 1));
}

void FillConfig(PortControlBlock* config, int32_t device, int32_t param1, int32_t param2,
                int32_t param3, int32_t param4, uint32_t receive_size, uint32_t transmit_size,
                int32_t options, unsigned char* receive, unsigned char* transmit) {
  config->driver_param1 = static_cast<uint16_t>(param1);
  config->driver_param2 = static_cast<uint16_t>(param2);
  config->speed_code = 7;
  config->characteristic1 = 0;
  config->characteristic2 = 3;
  config->characteristic3 = 0;
  config->break_word = 0;
  config->characteristic4 = 4;
  config->byte22 = 0;
  config->byte23 = 0;
  config->flow_threshold1 = receive_size >> 2;
  config->flow_threshold2 = receive_size >> 1;
  config->receive_buffer = receive;
  config->receive_buffer2 = receive;
  config->receive_size = receive_size;
  config->transmit_size = transmit_size;
  config->device_index = static_cast<uint8_t>(device);
  config->driver_param4 = static_cast<uint16_t>(param4);
  config->driver_param3 = static_cast<uint16_t>(param3);
  config->options = static_cast<uint32_t>(options) | kOptionBit;
  config->transmit_buffer = transmit;
  config->transmit_buffer2 = transmit;
  config->byte152 = 0;
  config->byte153 = 0;
}

void SetExtensionDefaults(PortExtension* ext) {
  ext->pace_time = 0;
  ext->timeout = 0;
  ext->timeout_function = nullptr;
  ext->reserved_256 = 0;
  std::atomic_ref<uint32_t>(ext->flags).store(0, std::memory_order_release);
  ext->carrier_speed = 0;
  ext->connect_speed = 0;
  std::atomic_ref<uint32_t>(ext->reserved_176).store(NextSerial(), std::memory_order_release);
  ext->reserved_180 = 0;
  ext->terminator_count = 3;
  ext->terminators = kDefaultTerminators;
}

// Closes a port that was just opened and releases its buffers, unless the driver refuses to close
// (then it may still be using them, and they stay for UnInitializePort).
void Undo(int32_t port, unsigned char* receive, unsigned char* transmit) {
  if (low::ClosePort(port) != 0) return;
  ReleaseBlock(transmit);
  ReleaseBlock(receive);
}

}  // namespace

DataStringList* KeptDataStrings(int32_t port) {
  if (port < 0 || port >= low::kPortCount) return nullptr;
  return g_kept_lists[port].load(std::memory_order_acquire);
}

bool KeepDataStrings(int32_t port, DataStringList* list) {
  if (port < 0 || port >= low::kPortCount) return false;
  g_kept_lists[port].store(list, std::memory_order_release);
  return true;
}

void ForgetDataStrings(int32_t port, DataStringList* list) {
  if (port < 0 || port >= low::kPortCount) return;
  g_kept_lists[port].compare_exchange_strong(list, nullptr, std::memory_order_acq_rel);
}

}  // namespace siro

using namespace siro;

extern "C" {

SIRO_API(int32_t)
InitializePort(int32_t port, int32_t device, int32_t param1, int32_t param2, int32_t param3,
               int32_t param4, uint32_t receive_size, uint32_t transmit_size, int32_t options) {
  PortControlBlock config;
  if (int32_t code = low::GetPortConfig(port, &config)) return code;
  if (IsOpenState(config)) return SIRO_WRONG_STATE;

  unsigned char* receive = AllocateBuffer(receive_size);
  if (receive == nullptr) return SIRO_NO_MEMORY;
  unsigned char* transmit = AllocateBuffer(transmit_size);
  if (transmit == nullptr) {
    ReleaseBlock(receive);
    return SIRO_NO_MEMORY;
  }
  FillConfig(&config, device, param1, param2, param3, param4, receive_size, transmit_size,
             options, receive, transmit);
  if (int32_t code = low::SetPortConfig(port, &config)) {
    ReleaseBlock(receive);
    ReleaseBlock(transmit);
    return code;
  }

  // The driver has opened the port and set the extension pointer in its record. Should the record
  // not be readable now, the port is closed again rather than used through an unknown pointer.
  int32_t code = low::GetPortConfig(port, &config);
  PortExtension* ext = code == 0 ? config.extension : nullptr;
  if (ext == nullptr) {
    Undo(port, receive, transmit);
    return code != 0 ? code : SIRO_NO_MEMORY;
  }

  auto* profile = static_cast<ModemProfile*>(AllocateZeroedBlock(sizeof(ModemProfile)));
  ext->profile = profile;
  if (profile == nullptr) {
    // No port stays open without a profile: the modem functions read it.
    Undo(port, receive, transmit);
    return SIRO_NO_MEMORY;
  }
  FillDefaultProfile(profile, low::GetTimerResolution());
  SetExtensionDefaults(ext);
  low::SetUserSlot(port, 1, 0);
  low::SetUserSlot(port, 2, 0);
  return 0;
}

SIRO_API(int32_t) UnInitializePort(int32_t port) {
  PortControlBlock config;
  if (int32_t code = low::GetPortConfig(port, &config)) return code;
  if (!IsOpenState(config)) return SIRO_WRONG_STATE;
  unsigned char* receive = config.receive_buffer2;
  unsigned char* transmit = config.transmit_buffer;
  PortExtension* ext = config.extension;

  // What the port holds goes only once it is closed, so that a port the driver refused to close
  // keeps all of it and stays fully usable. Everything is found before the close: once closed,
  // the port's extension and slots are the driver's again, and another thread may be opening the
  // port anew (OpenComPort waits for just that). Slot 1 may hold a block of the application's (the
  // library only ever stores 0 there); slot 2 holds the registered data strings, which the
  // library has noted too, for a slot that cannot be read (-1).
  ModemProfile* profile = ext != nullptr ? ext->profile : nullptr;
  intptr_t slot1 = low::GetUserSlot(port, 1);
  intptr_t slot2 = low::GetUserSlot(port, 2);
  auto* list = slot2 != -1 ? reinterpret_cast<DataStringList*>(slot2) : KeptDataStrings(port);

  // A close that another thread began first: the port is that close's, and to this one as a port
  // that is not open. Nothing is released here: the port and its blocks are that close's.
  if (int32_t code = low::ClosePort(port)) return code == low::kNotOpen ? SIRO_WRONG_STATE : code;

  if (slot1 != 0 && slot1 != -1) ReleaseBlock(reinterpret_cast<void*>(slot1));
  if (list != nullptr) {
    ForgetDataStrings(port, list);
    if (list->lengths != nullptr) ReleaseBlock(list->lengths);
    ReleaseBlock(list);
  }
  ReleaseBlock(profile);
  ReleaseBlock(transmit);
  ReleaseBlock(receive);
  return 0;
}

SIRO_API(int32_t) OpenComPort(int32_t number, int32_t receive_size, int32_t transmit_size) {
  // A number that names no device is refused before it is used, with the driver's own code for a
  // bad argument.
  if (number < 0 || number > kLastComNumber) return -low::kBadArgument;
  // Another thread may be closing port 0; wait for it on the driver's clock, but not forever:
  // the whole ticks that fit in the promised two seconds.
  if (IsPortAvailable(0) == 0) {
    // A timer of port 0, which the driver's idle checks sleep on until its close.
    TimerRecord timer{};
    timer.port = 0;
    low::TimerSet(kOpenWaitMs / low::GetTimerResolution(), &timer);
    while (IsPortAvailable(0) == 0 && low::TimerCheck(&timer) != 0) {
    }
  }
  int32_t code = InitializePort(0, number - 1, 0, 0, 9, 0, static_cast<uint32_t>(receive_size),
                                static_cast<uint32_t>(transmit_size), 0);
  return code == 0 ? 0 : -code;
}

SIRO_API(int32_t) CloseComPort(int32_t port) { return UnInitializePort(port); }

}  // extern "C"
