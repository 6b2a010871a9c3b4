// The descriptors the driver owns on POSIX: devices, sockets, eventfds, the tty loop's epoll set
// and timer. Each is made and closed through here, so that a child made by fork() closes its
// copies of them all before it goes on (driver/posix/fork.cpp): a copy would keep a device's lock
// and settings, a connection or the parent's epoll set alive for as long as the child lives.
//
// Any thread. A fork waits for a making or a closing in progress, and so never falls between the
// making of a descriptor and its noting here.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace sirolo::posix {

// The mutex that keeps forks out while a descriptor is made or closed.
std::mutex& OwnedDescriptorsMutex();
// Notes fd as the driver's; false when there is no memory to note it. The mutex held.
bool NoteOwnedLocked(int fd);

// Runs make, which returns a new descriptor or -1 with errno set, and keeps what it made as the
// driver's. Returns what make returned, or -1 with errno ENOMEM (and the descriptor closed again)
// when it cannot be kept.
template <typename Make>
int MakeOwned(Make&& make) {
  std::lock_guard lock(OwnedDescriptorsMutex());
  int fd = make();
  if (fd >= 0 && !NoteOwnedLocked(fd)) {
    close(fd);
    errno = ENOMEM;
    return -1;
  }
  return fd;
}

// Closes a descriptor that MakeOwned made (nothing for -1).
void CloseOwned(int fd);

// fork(): the mutex is taken before and let go after, in the parent and the child; the child
// first closes every descriptor the parent owned, without touching what they stand for.
void LockOwnedForFork();
void UnlockOwnedAfterFork();
void CloseOwnedInChild();

}  // namespace sirolo::posix
