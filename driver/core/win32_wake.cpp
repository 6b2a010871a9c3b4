// Sleeping on a word on Windows: each sleeping thread waits on an event of its own with
// MsgWaitForMultipleObjectsEx, so that a message posted to it ends the sleep as a change of the
// word does, without anyone telling the driver.
//
// A sleeper puts its event in the list of sleepers, looks at the word once more and only then
// waits; a waker changes the word first and then sets every listed event. Both take the list's
// mutex, so either the waker finds the event listed, or the sleeper sees the new word.
#include <windows.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "driver/core/wake.h"

namespace sirolo {
namespace {

struct Sleepers {
  std::mutex mutex;
  std::vector<HANDLE> events;
};

Sleepers& All() {
  static Sleepers* const sleepers = new Sleepers;  // never destroyed: used until the process ends
  return *sleepers;
}

// The calling thread's event (auto-reset), made on its first sleep, closed when the thread ends.
class ThreadEvent {
 public:
  ~ThreadEvent() {
    if (event_ != nullptr) CloseHandle(event_);
  }
  HANDLE get() {
    if (event_ == nullptr) event_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    return event_;
  }

 private:
  HANDLE event_ = nullptr;
};

thread_local ThreadEvent t_event;

}  // namespace

void SleepWhileUnchanged(const std::atomic<uint32_t>& word, uint32_t seen, int64_t timeout_us) {
  HANDLE event = t_event.get();
  if (event == nullptr) return;  // no event to be woken by: do not sleep at all
  Sleepers& sleepers = All();
  {
    std::lock_guard lock(sleepers.mutex);
    if (word.load(std::memory_order_seq_cst) != seen) return;
    sleepers.events.push_back(event);
  }
  const DWORD ms = static_cast<DWORD>((timeout_us + 999) / 1000);
  MsgWaitForMultipleObjectsEx(1, &event, ms, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
  std::lock_guard lock(sleepers.mutex);
  auto it = std::find(sleepers.events.begin(), sleepers.events.end(), event);
  if (it != sleepers.events.end()) sleepers.events.erase(it);
  ResetEvent(event);  // a wake-up that came after the wait ended is not kept for the next sleep
}

void WakeAllSleepers(const std::atomic<uint32_t>& /*word*/) {
  Sleepers& sleepers = All();
  std::lock_guard lock(sleepers.mutex);
  for (HANDLE event : sleepers.events) SetEvent(event);
}

}  // namespace sirolo
