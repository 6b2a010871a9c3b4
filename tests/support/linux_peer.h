// The Linux peer of a Windows test under wine (tests/win32/linux_peer): a Linux program that the
// test starts itself, since wine runs a Linux program that CreateProcess names, and asks for what
// only the Linux side has: pseudo-terminals, ser2net, siro-modemd. It connects back to the test
// on loopback; one serves a whole test process and ends with it, ending what it started (its
// connection closes when the process exits or dies). tests/support/win32_peer.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/net_helpers.h"

namespace siro::test {

// Sends a request, its words separated by tabs (words may hold spaces), and returns the words of
// the answer after "ok". A peer that cannot start, or that answers "error ...", adds a failure
// and gives an empty answer.
std::vector<std::string> AskLinuxPeer(const std::vector<std::string>& request);

// A blocking connection to 127.0.0.1:port, or -1.
Stream ConnectLoopback(uint16_t port);

}  // namespace siro::test
