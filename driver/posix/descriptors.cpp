// The driver's descriptors, noted so that a forked child can close its copies. See descriptors.h.
#include "driver/posix/descriptors.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <new>
#include <vector>

namespace sirolo::posix {
namespace {

struct Owned {
  std::mutex mutex;
  std::condition_variable idle;  // makings came down to 0
  int32_t makings = 0;           // under way, each outside the mutex
  std::vector<int> fds;
};

Owned& TheOwned() {
  static Owned* const owned = new Owned;  // never destroyed: descriptors close until the end
  return *owned;
}

}  // namespace

Making::Making() {
  Owned& owned = TheOwned();
  std::lock_guard lock(owned.mutex);
  ++owned.makings;
}

Making::~Making() {
  const int saved = errno;  // why the making failed, for the caller
  Owned& owned = TheOwned();
  {
    std::lock_guard lock(owned.mutex);
    if (--owned.makings == 0) owned.idle.notify_all();
  }
  errno = saved;
}

int Making::Keep(int fd) {
  if (fd < 0) return fd;
  Owned& owned = TheOwned();
  std::lock_guard lock(owned.mutex);
  try {
    owned.fds.push_back(fd);
  } catch (const std::bad_alloc&) {
    close(fd);
    errno = ENOMEM;
    return -1;
  }
  return fd;
}

void CloseOwned(int fd) {
  if (fd < 0) return;
  Owned& owned = TheOwned();
  // Closed with the mutex held, so that a fork never finds a descriptor closed in the parent
  // still noted. (The port's own close has emptied the device's output first: close() does not
  // wait here.)
  std::lock_guard lock(owned.mutex);
  auto it = std::find(owned.fds.begin(), owned.fds.end(), fd);
  if (it != owned.fds.end()) {
    *it = owned.fds.back();
    owned.fds.pop_back();
  }
  close(fd);
}

void WaitForNoMaking() {
  Owned& owned = TheOwned();
  std::unique_lock lock(owned.mutex);
  owned.idle.wait(lock, [&] { return owned.makings == 0; });
}

bool TryLockOwnedForFork() {
  Owned& owned = TheOwned();
  owned.mutex.lock();
  if (owned.makings == 0) return true;  // held across the fork
  owned.mutex.unlock();
  return false;
}

void UnlockOwnedAfterFork() { TheOwned().mutex.unlock(); }

// Closing a copy drops only the child's reference: the parent's descriptor keeps the device, its
// lock (an flock belongs to the open file, which the parent's descriptor still holds) and its
// settings, the connection and the epoll set as they are. The condition variable may count the
// waits of the parent's threads: the child takes a fresh one, the old one never touched again.
void CloseOwnedInChild() {
  Owned& owned = TheOwned();
  for (int fd : owned.fds) close(fd);
  owned.fds.clear();
  owned.makings = 0;
  new (&owned.idle) std::condition_variable();
  owned.mutex.unlock();
}

}  // namespace sirolo::posix
