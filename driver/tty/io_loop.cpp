// The shared I/O thread of the tty ports. See io_loop.h.
#include "driver/tty/io_loop.h"

#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "driver/posix/descriptors.h"

namespace sirolo::tty {
namespace {

using posix::CloseOwned;
using posix::MakeOwned;

// How long the thread outlives its last client.
constexpr std::chrono::milliseconds kLinger{500};
constexpr int kBatch = 64;
// The token of the loop's own timer; a client's tokens have its generation (never 0) in the
// upper half.
constexpr uint64_t kLoopToken = 0;

uint64_t Token(const LoopSlot& slot, bool wake) {
  return (uint64_t{slot.generation} << 32) | (uint64_t{slot.index} << 1) | (wake ? 1u : 0u);
}

class Loop {
 public:
  int Add(LoopClient* client, int device_fd, int wake_fd, const LoopWants& first, LoopSlot* slot);
  void Remove(const LoopSlot& slot);
  void LockForFork() { mutex_.lock(); }
  void UnlockAfterFork() { mutex_.unlock(); }
  void StartOverInChild();

 private:
  struct Entry {
    LoopClient* client = nullptr;
    uint32_t generation = 0;
    int device_fd = -1;
    int wake_fd = -1;
    uint32_t device_events = 0;  // as registered
    bool device_in_set = false;
    LoopClock::time_point deadline = LoopClock::time_point::max();
    // Gathered from one batch of events.
    uint32_t pending_events = 0;
    bool pending_wake = false;
    bool pending = false;
  };

  int StartLocked();
  void Run();
  // The epoll_wait time-out: the nearest deadline, or the end of the linger when idle.
  int TimeoutLocked(LoopClock::time_point now) const;
  void ServeLocked(uint32_t index, uint32_t events, bool woken);

  std::mutex mutex_;
  bool running_ = false;
  int epoll_fd_ = -1;
  // The loop's own timer, set when the last client goes: it ends the linger of a thread that
  // was waiting without a time-out, and wakes nobody before then.
  int timer_fd_ = -1;
  std::vector<Entry> entries_;
  std::vector<uint32_t> free_;
  uint32_t clients_ = 0;
  uint32_t with_deadline_ = 0;
  LoopClock::time_point idle_since_{};
  std::vector<uint32_t> batch_;  // the loop thread's
};

// Made once and never destroyed: a lingering thread may still use it while the process exits.
Loop& TheLoop() {
  static Loop* const loop = new Loop;
  return *loop;
}

int Loop::StartLocked() {
  int epoll_fd = MakeOwned([] { return epoll_create1(EPOLL_CLOEXEC); });
  if (epoll_fd < 0) return errno;
  int timer_fd =
      MakeOwned([] { return timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK); });
  if (timer_fd < 0) {
    int err = errno;
    CloseOwned(epoll_fd);
    return err;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kLoopToken;
  if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, timer_fd, &ev) != 0) {
    int err = errno;
    CloseOwned(timer_fd);
    CloseOwned(epoll_fd);
    return err;
  }
  try {
    // Detached: the thread ends by itself once idle, and a successor may start meanwhile.
    std::thread thread([this] { Run(); });
    pthread_setname_np(thread.native_handle(), "sirolo-tty");
    thread.detach();
  } catch (const std::system_error& e) {
    CloseOwned(timer_fd);
    CloseOwned(epoll_fd);
    return e.code().value() != 0 ? e.code().value() : EAGAIN;
  }
  epoll_fd_ = epoll_fd;
  timer_fd_ = timer_fd;
  running_ = true;
  return 0;
}

int Loop::Add(LoopClient* client, int device_fd, int wake_fd, const LoopWants& first,
              LoopSlot* slot) {
  std::lock_guard lock(mutex_);
  if (!running_) {
    if (int err = StartLocked()) return err;
  }
  uint32_t index;
  try {
    if (free_.empty()) {
      entries_.emplace_back();
      batch_.reserve(entries_.size());
      index = static_cast<uint32_t>(entries_.size() - 1);
    } else {
      index = free_.back();
      free_.pop_back();
    }
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
  Entry& e = entries_[index];
  if (++e.generation == 0) e.generation = 1;
  LoopSlot mine{index, e.generation};
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = Token(mine, true);
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd, &ev) != 0) {
    int err = errno;
    free_.push_back(index);
    return err;
  }
  if (first.device) {
    ev.events = first.device_events;  // hang-ups and errors are reported all the same
    ev.data.u64 = Token(mine, false);
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, device_fd, &ev) != 0) {
      int err = errno;
      epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, wake_fd, nullptr);
      free_.push_back(index);
      return err;
    }
  }
  e.client = client;
  e.device_fd = device_fd;
  e.wake_fd = wake_fd;
  e.device_events = first.device_events;
  e.device_in_set = first.device;
  e.deadline = first.deadline;
  if (e.deadline != LoopClock::time_point::max()) ++with_deadline_;
  e.pending = false;
  ++clients_;
  *slot = mine;
  return 0;
}

void Loop::Remove(const LoopSlot& slot) {
  std::lock_guard lock(mutex_);
  if (slot.index >= entries_.size()) return;
  Entry& e = entries_[slot.index];
  if (e.client == nullptr || e.generation != slot.generation) return;
  // Both leave the set now: their owner may keep them open a while (the kernel's queue drains
  // after this), and a count left in the eventfd would be reported for ever.
  if (e.device_in_set) epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, e.device_fd, nullptr);
  epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, e.wake_fd, nullptr);
  if (e.deadline != LoopClock::time_point::max()) --with_deadline_;
  e.client = nullptr;
  e.device_fd = -1;
  e.wake_fd = -1;
  e.device_in_set = false;
  e.deadline = LoopClock::time_point::max();
  e.pending = false;
  if (++e.generation == 0) e.generation = 1;  // events already gathered for it miss
  free_.push_back(slot.index);
  if (--clients_ == 0) {
    idle_since_ = LoopClock::now();
    itimerspec linger{};
    linger.it_value.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(kLinger).count();
    linger.it_value.tv_nsec = static_cast<long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(kLinger % std::chrono::seconds(1))
            .count());
    timerfd_settime(timer_fd_, 0, &linger, nullptr);
  }
}

int Loop::TimeoutLocked(LoopClock::time_point now) const {
  LoopClock::time_point until = LoopClock::time_point::max();
  if (clients_ == 0) until = idle_since_ + kLinger;
  if (with_deadline_ > 0) {
    for (const Entry& e : entries_)
      if (e.client != nullptr && e.deadline < until) until = e.deadline;
  }
  if (until == LoopClock::time_point::max()) return -1;
  if (until <= now) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
  return ms > 60'000 ? 60'000 : static_cast<int>(ms);
}

void Loop::ServeLocked(uint32_t index, uint32_t events, bool woken) {
  Entry& e = entries_[index];
  LoopWants wants = e.client->Service(events, woken);
  if (e.deadline != LoopClock::time_point::max()) --with_deadline_;
  e.deadline = wants.deadline;
  if (e.deadline != LoopClock::time_point::max()) ++with_deadline_;
  if (!wants.device) {
    if (e.device_in_set) epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, e.device_fd, nullptr);
    e.device_in_set = false;
    return;
  }
  if (e.device_in_set && wants.device_events != e.device_events) {
    epoll_event ev{};
    ev.events = wants.device_events;
    ev.data.u64 = Token({index, e.generation}, false);
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, e.device_fd, &ev) == 0)
      e.device_events = wants.device_events;
  }
}

void Loop::Run() {
  // Signals meant for the process go to the application's threads, not to this one.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  epoll_event events[kBatch];
  std::unique_lock lock(mutex_);
  for (;;) {
    LoopClock::time_point now = LoopClock::now();
    if (clients_ == 0 && now >= idle_since_ + kLinger) break;
    int timeout = TimeoutLocked(now);
    int epoll_fd = epoll_fd_;
    lock.unlock();
    int ready = epoll_wait(epoll_fd, events, kBatch, timeout);
    lock.lock();
    if (ready < 0) ready = 0;  // EINTR; nothing else can happen to a valid set

    batch_.clear();
    for (int i = 0; i < ready; ++i) {
      uint64_t token = events[i].data.u64;
      if (token == kLoopToken) {
        uint64_t expirations = 0;
        ssize_t ignored = read(timer_fd_, &expirations, sizeof expirations);
        (void)ignored;
        continue;
      }
      auto index = static_cast<uint32_t>((token & 0xFFFFFFFFu) >> 1);
      auto generation = static_cast<uint32_t>(token >> 32);
      if (index >= entries_.size()) continue;
      Entry& e = entries_[index];
      if (e.client == nullptr || e.generation != generation) continue;  // removed meanwhile
      if (!e.pending) {
        e.pending = true;
        e.pending_events = 0;
        e.pending_wake = false;
        batch_.push_back(index);
      }
      if (token & 1) {
        e.pending_wake = true;
      } else {
        e.pending_events |= events[i].events;
      }
    }
    // No client comes or goes while the batch is served: Add and Remove wait for the mutex.
    for (uint32_t index : batch_) {
      Entry& e = entries_[index];
      e.pending = false;
      ServeLocked(index, e.pending_events, e.pending_wake);
    }
    if (with_deadline_ > 0) {
      now = LoopClock::now();
      for (uint32_t index = 0; index < entries_.size(); ++index)
        if (entries_[index].client != nullptr && entries_[index].deadline <= now)
          ServeLocked(index, 0, false);
    }
  }
  CloseOwned(timer_fd_);
  CloseOwned(epoll_fd_);
  timer_fd_ = epoll_fd_ = -1;
  running_ = false;
}

void Loop::StartOverInChild() {
  entries_.clear();
  free_.clear();
  batch_.clear();
  clients_ = 0;
  with_deadline_ = 0;
  epoll_fd_ = timer_fd_ = -1;
  running_ = false;
  mutex_.unlock();
}

}  // namespace

int LoopAdd(LoopClient* client, int device_fd, int wake_fd, const LoopWants& first,
            LoopSlot* slot) {
  return TheLoop().Add(client, device_fd, wake_fd, first, slot);
}

void LoopRemove(const LoopSlot& slot) {
  TheLoop().Remove(slot);
}

void LoopLockForFork() { TheLoop().LockForFork(); }
void LoopUnlockAfterFork() { TheLoop().UnlockAfterFork(); }
void LoopStartOverInChild() { TheLoop().StartOverInChild(); }

}  // namespace sirolo::tty
