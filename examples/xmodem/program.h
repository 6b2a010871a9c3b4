// The sending and receiving programs: xmodem-send and xmodem-recv, and the siro tool's send and
// recv, which are the same programs under another name. Their command lines, opening the device,
// what they show while a transfer runs, and their report.
#pragma once

#include <string>
#include <vector>

namespace xmodem::program {

// Exit statuses.
constexpr int kDone = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr int kNoDevice = 3;  // the device could not be opened

// How a program is called: by its name in messages, its device given with --device
// (xmodem-send) or as its first operand (siro send).
struct Style {
  const char* name;
  bool device_operand;
};

// Run a whole program on its arguments (those after the program's name): the exit status.
int Send(const Style& style, const std::vector<std::string>& args);
int Receive(const Style& style, const std::vector<std::string>& args);

}  // namespace xmodem::program
