/*
 * A program from outside siro's tree, built against an installed siro: it opens a port on an
 * emulated modem and waits for its OK, and calls the driver and the library alike, so that a
 * link with -lsiro alone (or with siro::siro) must bring both.
 */
#include <siro.h>
#include <sirolo.h>
#include <stdio.h>

int main(void) {
  enum { kPort = 0, kDevice = 0 };
  int32_t code;

  if (SiroloMapDevice(kDevice, "sim:modem") != 0) return 1;
  SiroSetTimerResolution(0, 1); /* 1 ms ticks: time-outs in milliseconds */
  code = InitializePort(kPort, kDevice, 0, 0, 0, 0, 256, 256, 0);
  if (code != SIRO_OK) {
    fprintf(stderr, "consumer: %s\n", SiroloErrorText(code));
    return 1;
  }
  SetBaud(kPort, SIRO_SPEED_115200);
  code = WaitFor(kPort, 10000, "AT\r", "OK");
  UnInitializePort(kPort);
  if (code != 0) {
    fprintf(stderr, "consumer: no OK from the modem\n");
    return 1;
  }
  printf("siro %s: OK\n", SIRO_VERSION_STRING);
  return 0;
}
