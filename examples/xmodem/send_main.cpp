// xmodem-send: sends files over a serial device with XMODEM-CRC, XMODEM-1K or YMODEM batch.
//
//   xmodem-send [--ymodem] [--1k] [--baud N] --device PATH file...
//
// XMODEM sends exactly one file and no name; YMODEM sends each file under its base name with
// its size. --1k sends 1024-byte blocks. Exits 0 when the receiver took every file, 1 when the
// transfer failed, 2 for a wrong command line; the reason is the last line on stderr.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "examples/xmodem/program.h"
#include "examples/xmodem/xmodem.h"

namespace {

constexpr const char* kProgram = "xmodem-send";

int Usage(const char* problem) {
  std::fprintf(stderr, "%s: %s\nusage: %s [--ymodem] [--1k] [--baud N] --device PATH file...\n",
               kProgram, problem, kProgram);
  return xmodem::program::kUsage;
}

}  // namespace

int main(int argc, char** argv) {
  bool ymodem = false;
  xmodem::SendOptions options;
  std::string device;
  int32_t bit_rate = 0;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "--ymodem") == 0) {
      ymodem = true;
    } else if (std::strcmp(arg, "--1k") == 0) {
      options.one_k = true;
    } else if (std::strcmp(arg, "--device") == 0 && i + 1 < argc) {
      device = argv[++i];
    } else if (std::strcmp(arg, "--baud") == 0 && i + 1 < argc) {
      if (!xmodem::program::ParseBitRate(argv[++i], &bit_rate)) return Usage("bad --baud");
    } else if (std::strcmp(arg, "--") == 0) {
      files.insert(files.end(), argv + i + 1, argv + argc);
      break;
    } else if (arg[0] == '-' && arg[1] != '\0') {
      return Usage((std::string("unknown option ") + arg).c_str());
    } else {
      files.emplace_back(arg);
    }
  }
  if (device.empty()) return Usage("no --device");
  if (files.empty()) return Usage("no file to send");
  if (!ymodem && files.size() > 1) return Usage("XMODEM sends one file; use --ymodem for more");

  std::unique_ptr<xmodem::Link> link = xmodem::program::OpenDevice(kProgram, device, bit_rate);
  if (!link) return xmodem::program::kFailed;
  xmodem::Outcome outcome = ymodem ? xmodem::SendYmodem(*link, files, options)
                                   : xmodem::SendXmodem(*link, files[0], options);
  return xmodem::program::Report(kProgram, *link, outcome);
}
