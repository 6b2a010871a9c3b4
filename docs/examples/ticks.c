/* ticks.c - the tick, the port's time-out, delays, and a time-out function that ends a wait
 * early, each measured on the driver's clock.
 *
 *   ticks [DEVICE]      default sim:loopback (what the port sends comes back, DTR drives CD);
 *                       a real port needs a loopback plug (TX to RX, DTR to CD and DSR)
 */
#include <stdio.h>
#include <string.h>

#include "siro.h"
#include "sirolo.h"

static int64_t start;
static void mark(void) {
  start = SiroloClockNow();
}
static long elapsed_ms(void) {
  return (long)((SiroloClockNow() - start) / 1000);
}

/* Asked at every check of every wait on the port: 0 ends the wait. */
static int32_t SIRO_CALL carrier_up(int32_t port) {
  return IsCarrierDetect(port);
}

int main(int argc, char **argv) {
  const char *device = argc > 1 ? argv[1] : "sim:loopback";
  const int32_t port = 0;
  char line[32];
  int32_t byte;

  /* A tick of 10 ms for the whole process: a count of ticks below is ten times as many ms. */
  SiroSetTimerResolution(0, 10);
  if (SiroloMapDevice(0, device) != 0 || InitializePort(port, 0, 0, 0, 0, 0, 1024, 1024, 0) != 0) {
    fprintf(stderr, "ticks: cannot open %s\n", device);
    return 1;
  }

  /* After opening the port's time-out is 0: a receive call takes what is there, without waiting. */
  mark();
  byte = GetByte(port);
  printf("time-out %d ticks: GetByte gives %d after %ld ms\n", (int)GetTimeout(port), (int)byte,
         elapsed_ms());

  /* 25 ticks: each receive or transmit call waits at most 250 ms, the whole call. */
  SetTimeout(port, 25);
  mark();
  byte = GetByte(port);
  printf("time-out 25 ticks: GetByte gives %d after %ld ms\n", (int)byte, elapsed_ms());
  if (byte != -1) return 1;

  /* What arrives in time is taken as it arrives: the line comes back in a few milliseconds. */
  mark();
  PutString(port, "ok\r");
  if (GetString(port, sizeof line, line) != 2 || strcmp(line, "ok") != 0) return 1;
  printf("GetString gives \"%s\" after %ld ms\n", line, elapsed_ms());

  /* A delay of 5 ticks (the thread's messages are serviced meanwhile). */
  mark();
  SiroDelay(port, 5);
  printf("SiroDelay of 5 ticks: %ld ms\n", elapsed_ms());

  /* A time-out function ends a wait before its time: here once the carrier is lost. */
  SiroSetTimeoutFunction(port, carrier_up);
  SetTimeout(port, 500);
  DtrOff(port); /* on the loopback plug DTR drives CD: the "carrier" drops */
  mark();
  byte = GetByte(port);
  printf("time-out 500 ticks, carrier lost: GetByte gives %d after %ld ms\n", (int)byte,
         elapsed_ms());

  UnInitializePort(port);
  return byte == -1 ? 0 : 1;
}
