// xmodem-send: sends files over a serial device with XMODEM-CRC, XMODEM-1K or YMODEM batch.
//
//   xmodem-send [--ymodem] [--1k] [--baud N] [--wait S] --device DEVICE FILE...
//
// XMODEM sends exactly one file and no name; YMODEM sends each file under its base name with
// its size. --help tells the rest (program.cpp).
#include "examples/xmodem/program.h"

int main(int argc, char** argv) {
  return xmodem::program::Send({"xmodem-send", false}, {argv + 1, argv + argc});
}
