// The descriptors the driver owns on POSIX: devices, sockets, eventfds, the tty loop's epoll set
// and timer. Each is made and closed through here, so that a child made by fork() closes its
// copies of them all before it goes on (driver/posix/fork.cpp): a copy would keep a device's lock
// and settings, a connection or the parent's epoll set alive for as long as the child lives.
//
// Any thread. A fork waits for a making or a closing in progress, and so never falls between the
// making of a descriptor and its noting here; makings and closings do not wait for each other
// (an open() of a slow device holds up no other port's), and a fork waits for a making with none
// of the driver's other locks held (it holds up no port either, only the fork itself).
#pragma once

#include <cstdint>

namespace sirolo::posix {

// A making of a descriptor under way: forks wait for it to end.
class Making {
 public:
  Making();
  ~Making();
  Making(const Making&) = delete;
  Making& operator=(const Making&) = delete;

  // Keeps fd (a new descriptor, or -1 for none) as the driver's; -1 with errno ENOMEM, the
  // descriptor closed again, when there is no memory to note it.
  int Keep(int fd);
};

// Runs make, which returns a new descriptor or -1 with errno set, and keeps what it made as the
// driver's: what make returned, or -1 with errno ENOMEM when it cannot be kept.
template <typename Make>
int MakeOwned(Make&& make) {
  Making making;
  return making.Keep(make());
}

// Closes a descriptor that MakeOwned made (nothing for -1).
void CloseOwned(int fd);

// fork(): WaitForNoMaking waits, holding nothing of the caller's, until no making is under way;
// TryLockOwnedForFork then keeps new ones out until UnlockOwnedAfterFork, in the parent, unless a
// making began meanwhile (false, nothing kept out). The child instead closes every descriptor the
// parent owned, without touching what they stand for, and starts with none.
void WaitForNoMaking();
bool TryLockOwnedForFork();
void UnlockOwnedAfterFork();
void CloseOwnedInChild();

}  // namespace sirolo::posix
