// The driver's extensions on Windows, looked up by name in the sirolo32.dll that siro.dll was
// loaded with (it imports the ordinal table alone), so that siro.dll loads on any driver that has
// that table.
#include <windows.h>

#include "lowdriver/extensions.h"

namespace siro::low {
namespace {

// The export named name of module, as a function of type Function; null when there is none.
template <typename Function>
Function Export(HMODULE module, const char* name) {
  // Through void (*)(void), the function type that converts to any other without a warning.
  return reinterpret_cast<Function>(reinterpret_cast<void (*)(void)>(GetProcAddress(module, name)));
}

}  // namespace

Extensions FindExtensions() {
  // The name siro.dll imports the driver by, under which the loader keeps it.
  HMODULE driver = GetModuleHandleW(L"sirolo32.dll");
  if (driver == nullptr) return {};
  return {Export<decltype(Extensions::timer_check_bounded)>(driver, "SiroloTimerCheckBounded"),
          Export<decltype(Extensions::wake_waiters)>(driver, "SiroloWakeWaiters")};
}

}  // namespace siro::low
