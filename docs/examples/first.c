/* first.c - open a port, check that the device answers AT with OK, and read its identification
 * lines, each under a time-out.
 *
 *   first [DEVICE]      DEVICE: /dev/ttyUSB0 (the default), /dev/ttyACM0, sim:modem, ...
 */
#include <stdio.h>
#include <string.h>

#include "siro.h"
#include "sirolo.h"

int main(int argc, char **argv) {
  const char *device = argc > 1 ? argv[1] : "/dev/ttyUSB0";
  const int32_t port = 0;
  char line[128];
  int32_t code;

  SiroSetTimerResolution(0, 1);      /* ticks of 1 ms: the time-outs below are milliseconds */
  code = SiroloMapDevice(0, device); /* device index 0 is this device */
  if (code == 0) code = InitializePort(port, 0, 0, 0, 0, 0, 4096, 4096, 0);
  if (code != 0) {
    fprintf(stderr, "%s: %s\n", device, SiroloErrorText(code));
    return 1;
  }
  SetBaud(port, SIRO_SPEED_115200); /* 8 data bits, no parity, 1 stop bit from the start */

  /* Send AT and a CR, then wait at most 2 s for OK. */
  if (WaitFor(port, 2000, "AT\r", "OK") != 0) {
    fprintf(stderr, "%s: no OK within 2 s\n", device);
    UnInitializePort(port);
    return 1;
  }

  /* Ask for the identification and read it line by line, each line within 1 s. */
  SetTimeout(port, 1000);
  PutString(port, "ATI\r");
  while (GetString(port, sizeof line, line) > 0) {
    printf("%s\n", line);
    if (strcmp(line, "OK") == 0 || strcmp(line, "ERROR") == 0) break;
  }
  UnInitializePort(port);
  return 0;
}
