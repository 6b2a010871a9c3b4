// Choosing a backend by device name.
#include <string>

#include "driver/core/backend.h"
#include "driver/sim/line.h"
#include "sirolo.h"

namespace sirolo {

std::unique_ptr<Backend> OpenBackend(DriverPort& port, const std::string& device, int32_t* code) {
  if (device.rfind("sim:", 0) == 0) return sim::OpenSimBackend(port, device, code);
  *code = device.rfind("/", 0) == 0 ? SIROLO_E_NO_DEVICE : SIROLO_E_DEVICE_NAME;
  return nullptr;
}

}  // namespace sirolo

extern "C" SIROLO_API(int32_t) SiroloListDevices(char* buffer, int32_t size) {
  if (buffer != nullptr && size > 0) buffer[0] = '\0';
  return 0;
}
