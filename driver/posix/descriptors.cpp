// The driver's descriptors, noted so that a forked child can close its copies. See descriptors.h.
#include "driver/posix/descriptors.h"

#include <algorithm>
#include <new>
#include <vector>

namespace sirolo::posix {
namespace {

struct Owned {
  std::mutex mutex;
  std::vector<int> fds;
};

Owned& TheOwned() {
  static Owned* const owned = new Owned;  // never destroyed: descriptors close until the end
  return *owned;
}

}  // namespace

std::mutex& OwnedDescriptorsMutex() { return TheOwned().mutex; }

bool NoteOwnedLocked(int fd) {
  try {
    TheOwned().fds.push_back(fd);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void CloseOwned(int fd) {
  if (fd < 0) return;
  Owned& owned = TheOwned();
  // Closed with the mutex held, so that a fork never finds a descriptor closed in the parent
  // still noted, nor one still open in the child and no longer noted.
  std::lock_guard lock(owned.mutex);
  auto it = std::find(owned.fds.begin(), owned.fds.end(), fd);
  if (it != owned.fds.end()) {
    *it = owned.fds.back();
    owned.fds.pop_back();
  }
  close(fd);
}

void LockOwnedForFork() { TheOwned().mutex.lock(); }

void UnlockOwnedAfterFork() { TheOwned().mutex.unlock(); }

// Closing a copy drops only the child's reference: the parent's descriptor keeps the device, its
// lock (an flock belongs to the open file, which the parent's descriptor still holds) and its
// settings, the connection and the epoll set as they are.
void CloseOwnedInChild() {
  Owned& owned = TheOwned();
  for (int fd : owned.fds) close(fd);
  owned.fds.clear();
  owned.mutex.unlock();
}

}  // namespace sirolo::posix
