// The message functions of siro_platform.h over user32, and the pump that the library's waits
// call: PeekMessageA, TranslateMessage and DispatchMessageA on the calling thread's own queue.
//
// A PlatformWindow is the HWND of a message-only window of a class of this module, whose window
// procedure passes every message to the PlatformWindowProc kept with the window.
#include <windows.h>

#include <vector>

#include "siro_platform.h"

namespace {

constexpr char kClassName[] = "SiroPlatformWindow";

LRESULT CALLBACK CallProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  auto proc = reinterpret_cast<PlatformWindowProc>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
  if (proc == nullptr) return DefWindowProcA(hwnd, message, wparam, lparam);
  return proc(reinterpret_cast<PlatformWindow>(hwnd), message, wparam, lparam);
}

// The module this code is part of (a program or a DLL): window classes are registered per module.
HINSTANCE ThisModule() {
  HMODULE module = nullptr;
  GetModuleHandleExA(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCSTR>(&CallProc), &module);
  return module;
}

bool RegisterOnce() {
  static const bool registered = [] {
    WNDCLASSA window_class{};
    window_class.lpfnWndProc = &CallProc;
    window_class.hInstance = ThisModule();
    window_class.lpszClassName = kClassName;
    return RegisterClassA(&window_class) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  }();
  return registered;
}

// A thread has a queue only once it has called a message function; posting to itself needs one.
void EnsureQueue() {
  MSG ignored;
  PeekMessageA(&ignored, nullptr, WM_NULL, WM_NULL, PM_NOREMOVE);
}

PlatformMessage FromMsg(const MSG& msg) {
  return PlatformMessage{reinterpret_cast<PlatformWindow>(msg.hwnd), msg.message, msg.wParam,
                         msg.lParam};
}

MSG ToMsg(const PlatformMessage& message) {
  MSG msg{};
  msg.hwnd = reinterpret_cast<HWND>(message.window);
  msg.message = message.message;
  msg.wParam = message.wparam;
  msg.lParam = message.lparam;
  msg.time = GetMessageTime();
  return msg;
}

}  // namespace

extern "C" {

PlatformWindow PlatformCreateWindow(PlatformWindowProc proc) {
  if (proc == nullptr || !RegisterOnce()) return 0;
  HWND hwnd = CreateWindowExA(0, kClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, ThisModule(),
                              nullptr);
  if (hwnd == nullptr) return 0;
  SetWindowLongPtrA(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(proc));
  return reinterpret_cast<PlatformWindow>(hwnd);
}

int32_t PlatformDestroyWindow(PlatformWindow window) {
  HWND hwnd = reinterpret_cast<HWND>(window);
  if (window == 0 || !IsWindow(hwnd)) return -1;
  // Only the owner's thread may destroy a window; messages sent while it goes reach nobody.
  if (GetWindowThreadProcessId(hwnd, nullptr) != GetCurrentThreadId()) return -1;
  SetWindowLongPtrA(hwnd, GWLP_USERDATA, 0);
  return DestroyWindow(hwnd) ? 0 : -1;
}

int32_t PlatformPostMessage(PlatformWindow window, uint32_t message, uintptr_t wparam,
                            intptr_t lparam) {
  if (window == 0) return -1;  // PostMessageA would post to the calling thread instead
  return PostMessageA(reinterpret_cast<HWND>(window), message, wparam, lparam) ? 0 : -1;
}

int32_t PlatformPostThreadMessage(uint32_t message, uintptr_t wparam, intptr_t lparam) {
  EnsureQueue();
  return PostThreadMessageA(GetCurrentThreadId(), message, wparam, lparam) ? 0 : -1;
}

void PlatformPostQuitMessage(int32_t exit_code) {
  PostQuitMessage(exit_code);
}

int32_t PlatformPeekMessage(PlatformMessage* message, int32_t remove) {
  if (message == nullptr) return 0;
  MSG msg;
  if (!PeekMessageA(&msg, nullptr, 0, 0, remove != 0 ? PM_REMOVE : PM_NOREMOVE)) return 0;
  *message = FromMsg(msg);
  return 1;
}

int32_t PlatformGetMessage(PlatformMessage* message) {
  if (message == nullptr) return 0;
  MSG msg;
  BOOL got = GetMessageA(&msg, nullptr, 0, 0);
  if (got == -1) return 0;
  *message = FromMsg(msg);
  return got != 0 ? 1 : 0;
}

int32_t PlatformTranslateMessage(const PlatformMessage* message) {
  if (message == nullptr) return 0;
  MSG msg = ToMsg(*message);
  return TranslateMessage(&msg) ? 1 : 0;
}

intptr_t PlatformDispatchMessage(const PlatformMessage* message) {
  if (message == nullptr || message->window == 0 ||
      !IsWindow(reinterpret_cast<HWND>(message->window)))
    return 0;
  MSG msg = ToMsg(*message);
  return DispatchMessageA(&msg);
}

// The system keeps no count: the messages are taken and posted again in their order, a quit
// last, as the system hands it out (only once nothing else is waiting).
int32_t PlatformQueueLength(void) {
  std::vector<MSG> taken;
  MSG msg;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) taken.push_back(msg);
  for (const MSG& m : taken) {
    if (m.message == WM_QUIT) {
      PostQuitMessage(static_cast<int>(m.wParam));
    } else if (m.hwnd != nullptr) {
      PostMessageA(m.hwnd, m.message, m.wParam, m.lParam);
    } else {
      PostThreadMessageA(GetCurrentThreadId(), m.message, m.wParam, m.lParam);
    }
  }
  return static_cast<int32_t>(taken.size());
}

int32_t PlatformMessageWaiting(void) {
  return HIWORD(GetQueueStatus(QS_ALLINPUT)) != 0 ? 1 : 0;
}

// A thread that sleeps in a wait waits for its messages too (driver/win32/wake.cpp).
void PlatformSetPostHook(PlatformPostHook /*hook*/) {}

int32_t PlatformPumpOneMessage(void) {
  MSG msg;
  if (!PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) return 0;
  bool ends_wait = msg.message == WM_QUIT || (msg.message == WM_COMMAND && msg.wParam == IDCANCEL);
  TranslateMessage(&msg);
  DispatchMessageA(&msg);
  return ends_wait ? 1 : 0;
}

}  // extern "C"
