/*
 * A program from outside siro's tree, built against an installed siro: it sends a line through
 * a loopback plug and reads it back, and calls the driver and the library alike, so that a link
 * with -lsiro alone (or with siro::siro) must bring both.
 */
#include <siro.h>
#include <sirolo.h>
#include <stdio.h>
#include <string.h>

int main(void) {
  enum { kPort = 0, kDevice = 0 };
  char line[64] = "";
  int32_t code;
  int got;

  if (SiroloMapDevice(kDevice, "sim:loopback") != 0) return 1;
  SiroSetTimerResolution(0, 1); /* 1 ms ticks: time-outs in milliseconds */
  code = InitializePort(kPort, kDevice, 0, 0, 0, 0, 256, 256, 0);
  if (code != SIRO_OK) {
    fprintf(stderr, "consumer: %s\n", SiroloErrorText(code));
    return 1;
  }
  SetSpecialBehavior(kPort, SIRO_BEHAVIOR_SLEEP, 1, NULL);
  SetBaud(kPort, SIRO_SPEED_115200);
  SetTimeout(kPort, 2000);
  PutString(kPort, "hello\r");
  got = GetString(kPort, sizeof line, line);
  UnInitializePort(kPort);
  if (got != 5 || strcmp(line, "hello") != 0) {
    fprintf(stderr, "consumer: read back \"%s\"\n", line);
    return 1;
  }
  printf("siro %s: %s\n", SIRO_VERSION_STRING, line);
  return 0;
}
