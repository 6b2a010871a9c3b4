// xmodem-recv: receives files over a serial device with XMODEM-CRC (128- or 1024-byte blocks)
// or YMODEM batch.
//
//   xmodem-recv [--baud N] --device PATH FILE
//   xmodem-recv --ymodem [--baud N] --device PATH [--dir DIR]
//
// XMODEM writes FILE as it came, padding of the last block included. YMODEM writes each file
// under DIR (the current directory by default) by the base name it was sent with, cut to the
// size it was sent with; a name that cannot be made safe cancels the batch. Exits 0 when every
// file arrived, 1 when the transfer failed, 2 for a wrong command line; the reason is the last
// line on stderr.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "examples/xmodem/program.h"
#include "examples/xmodem/xmodem.h"

namespace {

constexpr const char* kProgram = "xmodem-recv";

int Usage(const char* problem) {
  std::fprintf(stderr,
               "%s: %s\nusage: %s [--baud N] --device PATH FILE\n"
               "       %s --ymodem [--baud N] --device PATH [--dir DIR]\n",
               kProgram, problem, kProgram, kProgram);
  return xmodem::program::kUsage;
}

}  // namespace

int main(int argc, char** argv) {
  bool ymodem = false;
  std::string device;
  std::string dir;
  std::string file;
  int32_t bit_rate = 0;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "--ymodem") == 0) {
      ymodem = true;
    } else if (std::strcmp(arg, "--device") == 0 && i + 1 < argc) {
      device = argv[++i];
    } else if (std::strcmp(arg, "--dir") == 0 && i + 1 < argc) {
      dir = argv[++i];
    } else if (std::strcmp(arg, "--baud") == 0 && i + 1 < argc) {
      if (!xmodem::program::ParseBitRate(argv[++i], &bit_rate)) return Usage("bad --baud");
    } else if (arg[0] == '-' && arg[1] != '\0') {
      return Usage((std::string("unknown option ") + arg).c_str());
    } else if (file.empty()) {
      file = arg;
    } else {
      return Usage("more than one file");
    }
  }
  if (device.empty()) return Usage("no --device");
  if (ymodem && !file.empty()) return Usage("YMODEM names its files: give --dir, not a file");
  if (!ymodem && file.empty()) return Usage("XMODEM sends no name: give the file to write");
  if (!ymodem && !dir.empty()) return Usage("--dir is for --ymodem");

  std::unique_ptr<xmodem::Link> link = xmodem::program::OpenDevice(kProgram, device, bit_rate);
  if (!link) return xmodem::program::kFailed;
  xmodem::Timing timing;
  xmodem::Outcome outcome;
  if (ymodem) {
    std::vector<xmodem::ReceivedFile> files;
    outcome = xmodem::ReceiveYmodem(*link, dir.empty() ? "." : dir, timing, &files);
  } else {
    outcome = xmodem::ReceiveXmodem(*link, file, timing);
  }
  return xmodem::program::Report(kProgram, *link, outcome);
}
