// The per-thread message queue and window registry that stand in for the host's message
// functions on POSIX.
//
// Each thread's queue is made on first use and lives while its thread or one of its windows does
// (a message posted to a window whose thread has gone is never read). One mutex guards the registry of
// windows and queues; each queue has its own mutex and condition for GetMessage.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "siro_platform.h"

namespace {

// Posted messages go from any thread into the queue of the thread that created the target window,
// and that thread takes them out and dispatches them to the window's procedure. The registry maps
// a window number to its procedure and queue; posting and dispatching look the window up there,
// then let go of the registry lock before they touch a queue or call a procedure. Thread messages
// carry window 0 and bypass the registry. Peek, get and pump read just the calling thread's queue,
// in posting order, a quit message included.
std::atomic<PlatformPostHook> g_post_hook{nullptr};

struct Queue {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<PlatformMessage> messages;

  // The lock ends before the notify and the hook, so a hook may itself call the queue functions.
  // The hook runs on the posting thread.
  void Post(const PlatformMessage& message) {
    {
      std::lock_guard lock(mutex);
      messages.push_back(message);
    }
    ready.notify_one();
    if (PlatformPostHook hook = g_post_hook.load(std::memory_order_acquire)) hook();
  }
};

struct Window {
  PlatformWindowProc proc;
  std::shared_ptr<Queue> owner;
};

struct Registry {
  std::mutex mutex;
  std::map<PlatformWindow, Window> windows;
  // Numbers start at 1 because 0 means a failed creation or a message without a window.
  PlatformWindow next = 1;
};

Registry& Reg() {
  static auto* const registry = new Registry;  // never destroyed: posted to until exit
  return *registry;
}

std::shared_ptr<Queue>& ThisThreadQueue() {
  thread_local std::shared_ptr<Queue> queue = std::make_shared<Queue>();
  return queue;
}

// With remove false the message stays at the front, so the next call yields it again.
bool Take(Queue& queue, PlatformMessage* message, bool remove) {
  std::lock_guard lock(queue.mutex);
  if (queue.messages.empty()) return false;
  *message = queue.messages.front();
  if (remove) queue.messages.pop_front();
  return true;
}

}  // namespace

extern "C" {

PlatformWindow PlatformCreateWindow(PlatformWindowProc proc) {
  if (proc == nullptr) return 0;
  Registry& reg = Reg();
  std::lock_guard lock(reg.mutex);
  PlatformWindow window = reg.next++;
  reg.windows[window] = Window{proc, ThisThreadQueue()};
  return window;
}

// Messages already queued for the window stay there and still count; dispatching them later finds
// no window and returns 0.
int32_t PlatformDestroyWindow(PlatformWindow window) {
  Registry& reg = Reg();
  std::lock_guard lock(reg.mutex);
  return reg.windows.erase(window) == 1 ? 0 : -1;
}

int32_t PlatformPostMessage(PlatformWindow window, uint32_t message, uintptr_t wparam,
                            intptr_t lparam) {
  // This share keeps the queue alive if the window is destroyed and its thread ends between the
  // lookup and the post.
  std::shared_ptr<Queue> queue;
  {
    Registry& reg = Reg();
    std::lock_guard lock(reg.mutex);
    auto it = reg.windows.find(window);
    if (it == reg.windows.end()) return -1;
    queue = it->second.owner;
  }
  queue->Post(PlatformMessage{window, message, wparam, lparam});
  return 0;
}

int32_t PlatformPostThreadMessage(uint32_t message, uintptr_t wparam, intptr_t lparam) {
  ThisThreadQueue()->Post(PlatformMessage{0, message, wparam, lparam});
  return 0;
}

void PlatformPostQuitMessage(int32_t exit_code) {
  ThisThreadQueue()->Post(
      PlatformMessage{0, PLATFORM_WM_QUIT, static_cast<uintptr_t>(exit_code), 0});
}

int32_t PlatformPeekMessage(PlatformMessage* message, int32_t remove) {
  if (message == nullptr) return 0;
  return Take(*ThisThreadQueue(), message, remove != 0) ? 1 : 0;
}

int32_t PlatformGetMessage(PlatformMessage* message) {
  if (message == nullptr) return 0;
  Queue& queue = *ThisThreadQueue();
  std::unique_lock lock(queue.mutex);
  // The condition is tested before sleeping and after each wake-up, so an earlier post is not
  // missed and a spurious wake-up does not read an empty queue.
  queue.ready.wait(lock, [&] { return !queue.messages.empty(); });
  *message = queue.messages.front();
  queue.messages.pop_front();
  return message->message == PLATFORM_WM_QUIT ? 0 : 1;
}

int32_t PlatformTranslateMessage(const PlatformMessage* message) {
  if (message == nullptr || message->message != PLATFORM_WM_KEYDOWN) return 0;
  // The code passes through unchanged: 0x41 posts a character message with 0x41, while 0x0D posts
  // nothing. The new message joins the back of the queue, behind those already waiting.
  if (message->wparam < 0x20 || message->wparam > 0x7E) return 0;
  ThisThreadQueue()->Post(
      PlatformMessage{message->window, PLATFORM_WM_CHAR, message->wparam, message->lparam});
  return 1;
}

intptr_t PlatformDispatchMessage(const PlatformMessage* message) {
  if (message == nullptr || message->window == 0) return 0;
  // The procedure is copied out and called without the lock, since it may create, destroy or post
  // to windows, which locks the same non-recursive mutex.
  PlatformWindowProc proc = nullptr;
  {
    Registry& reg = Reg();
    std::lock_guard lock(reg.mutex);
    auto it = reg.windows.find(message->window);
    if (it == reg.windows.end()) return 0;
    proc = it->second.proc;
  }
  return proc(message->window, message->message, message->wparam, message->lparam);
}

int32_t PlatformQueueLength(void) {
  Queue& queue = *ThisThreadQueue();
  std::lock_guard lock(queue.mutex);
  return static_cast<int32_t>(queue.messages.size());
}

int32_t PlatformPumpOneMessage(void) {
  PlatformMessage message;
  if (!Take(*ThisThreadQueue(), &message, true)) return 0;
  // A quit or cancel is still dispatched before 1 is returned. 0 stands for both an empty queue
  // and an ordinary message.
  bool ends_wait = message.message == PLATFORM_WM_QUIT ||
                   (message.message == PLATFORM_WM_COMMAND && message.wparam == PLATFORM_IDCANCEL);
  PlatformTranslateMessage(&message);
  PlatformDispatchMessage(&message);
  return ends_wait ? 1 : 0;
}

int32_t PlatformMessageWaiting(void) {
  Queue& queue = *ThisThreadQueue();
  std::lock_guard lock(queue.mutex);
  return queue.messages.empty() ? 0 : 1;
}

// Null turns the hook off. A post that has already loaded the old hook may still call it after
// this returns.
void PlatformSetPostHook(PlatformPostHook hook) {
  g_post_hook.store(hook, std::memory_order_release);
}

}  // extern "C"
