// xmodem-recv: receives files over a serial device with XMODEM-CRC (128- or 1024-byte blocks)
// or YMODEM batch.
//
//   xmodem-recv [--baud N] [--wait S] --device DEVICE FILE
//   xmodem-recv --ymodem [--baud N] [--wait S] --device DEVICE [--dir DIR]
//
// XMODEM writes FILE as it came, padding of the last block included; YMODEM writes each file
// under DIR by the base name it was sent with. --help tells the rest (program.cpp).
#include "examples/xmodem/program.h"

int main(int argc, char** argv) {
  return xmodem::program::Receive({"xmodem-recv", false}, {argv + 1, argv + argc});
}
