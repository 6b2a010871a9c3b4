// Sleeping on a word on Windows: each sleeping thread waits on an event of its own with
// MsgWaitForMultipleObjectsEx, so that a message posted to it ends the sleep as a change of the
// word does, without anyone telling the driver.
//
// The bound of a sleep is a high-resolution waitable timer where the system has one.
//
// A sleeper puts its event in the list of sleepers under the word it sleeps on, looks at the word
// once more and only then waits; a waker changes the word first and then sets the event of every
// sleeper listed under it. Both take the list's mutex, so either the waker finds the event
// listed, or the sleeper sees the new word.
#include <windows.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "driver/core/wake.h"

namespace sirolo {
namespace {

struct Sleeper {
  const std::atomic<uint32_t>* word;
  HANDLE event;
};

struct Sleepers {
  std::mutex mutex;
  std::vector<Sleeper> sleeping;
};

Sleepers& All() {
  static Sleepers* const sleepers = new Sleepers;  // never destroyed: used until the process ends
  return *sleepers;
}

// CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, which the toolchain's headers may not name yet.
constexpr DWORD kHighResolutionTimer = 0x00000002;

// The calling thread's event (auto-reset), made on its first sleep, and its high-resolution
// waitable timer where the system has them (Windows 10 1803 and later): with it a sleep's bound
// holds to a fraction of a millisecond, where the time-out of a wait is rounded up to the
// system's timer tick (15.6 ms unless some program asked for finer). Closed when the thread ends.
class ThreadEvent {
 public:
  ~ThreadEvent() {
    if (event_ != nullptr) CloseHandle(event_);
    if (timer_ != nullptr) CloseHandle(timer_);
  }
  HANDLE get() {
    if (event_ == nullptr) event_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    return event_;
  }
  HANDLE timer() {
    if (!timer_tried_) {
      timer_tried_ = true;
      timer_ = CreateWaitableTimerExW(nullptr, nullptr, kHighResolutionTimer, TIMER_ALL_ACCESS);
    }
    return timer_;
  }

 private:
  HANDLE event_ = nullptr;
  HANDLE timer_ = nullptr;
  bool timer_tried_ = false;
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
    sleepers.sleeping.push_back({&word, event});
  }
  HANDLE timer = t_event.timer();
  LARGE_INTEGER due;
  due.QuadPart = -timeout_us * 10;  // relative, in units of 100 ns
  if (timer != nullptr && SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE)) {
    HANDLE handles[2] = {event, timer};
    MsgWaitForMultipleObjectsEx(2, handles, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    CancelWaitableTimer(timer);
  } else {
    const DWORD ms = static_cast<DWORD>((timeout_us + 999) / 1000);
    MsgWaitForMultipleObjectsEx(1, &event, ms, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
  }
  std::lock_guard lock(sleepers.mutex);
  auto it = std::find_if(sleepers.sleeping.begin(), sleepers.sleeping.end(),
                         [event](const Sleeper& s) { return s.event == event; });
  if (it != sleepers.sleeping.end()) sleepers.sleeping.erase(it);
  ResetEvent(event);  // a wake-up that came after the wait ended is not kept for the next sleep
}

void WakeAllSleepers(const std::atomic<uint32_t>& word) {
  Sleepers& sleepers = All();
  std::lock_guard lock(sleepers.mutex);
  for (const Sleeper& sleeper : sleepers.sleeping)
    if (sleeper.word == &word) SetEvent(sleeper.event);
}

}  // namespace sirolo
