/* app_test.c - testing an application without a device: its own function runs against simulated
 * lines on the driver's virtual clock, and the test checks what was sent, what came back and when,
 * to the microsecond. Every case runs in a few milliseconds of real time.
 *
 *   app_test            exit status 0 when every check holds
 */
#include <stdio.h>
#include <string.h>

#include "siro.h"
#include "siro_emulator.h"
#include "sirolo.h"

/* The application's function under test: 1 when the modem answers AT with OK within 2 s. */
static int modem_is_there(int32_t port) {
  return WaitFor(port, 2000, "AT\r", "OK") == 0;
}

static int failures = 0;
#define CHECK(condition)                                              \
  do {                                                                \
    if (!(condition)) {                                               \
      fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #condition); \
      ++failures;                                                     \
    }                                                                 \
  } while (0)

static int32_t open_on(const char *device) {
  SiroloMapDevice(0, device);
  return InitializePort(0, 0, 0, 0, 0, 0, 4096, 4096, 0);
}

int main(void) {
  unsigned char sent[16];
  int64_t start;

  SiroloClockSetVirtual(1);     /* time moves only inside the library's waits, from 0 */
  SiroSetTimerResolution(0, 1); /* ticks of 1 ms */

  /* A far end played by the test on sim:line: "OK" arrives 300 ms after the command. */
  CHECK(open_on("sim:line") == 0);
  start = SiroloClockNow();
  SiroloSimSend(0, "\r\nOK\r\n", 6, 300000);
  CHECK(modem_is_there(0));
  CHECK(SiroloClockNow() - start == 300000); /* the wait ended as the reply arrived */
  CHECK(SiroloSimTake(0, sent, sizeof sent, NULL) == 3 && memcmp(sent, "AT\r", 3) == 0);
  UnInitializePort(0);

  /* A far end that stays silent: the wait ends at its time limit, 2000 ticks, not a tick later. */
  CHECK(open_on("sim:line") == 0);
  start = SiroloClockNow();
  CHECK(!modem_is_there(0));
  CHECK(SiroloClockNow() - start == 2000 * 1000);
  UnInitializePort(0);

  /* The emulated modem answers within its own result delay. */
  CHECK(open_on("sim:modem") == 0);
  start = SiroloClockNow();
  CHECK(modem_is_there(0));
  printf("the emulated modem answered after %lld us\n", (long long)(SiroloClockNow() - start));
  CHECK(SiroloClockNow() - start < 100 * 1000);

  /* The phone book says what a number does: here a busy line. Seconds of modem time (attention,
   * dial tone, digits, busy tone) pass in a moment. */
  SiroEmulatorSetNumber("5550123", "BUSY");
  start = SiroloClockNow();
  CHECK(Dial(0, SIRO_DIAL_TONE, "5550123") == 0);
  CHECK(ModemConnect(0) == SIRO_CONNECT_BUSY);
  printf("busy after %lld ms of modem time\n", (long long)((SiroloClockNow() - start) / 1000));
  UnInitializePort(0);
  SiroEmulatorReset();

  /* The device goes away 500 ms into a read with a 10 s time-out: the read ends right then. */
  CHECK(open_on("sim:line") == 0);
  SetTimeout(0, 10000);
  SiroloSimUnplug(0, 500000);
  start = SiroloClockNow();
  CHECK(GetByte(0) == -1);
  CHECK(SiroloClockNow() - start == 500000);
  CHECK((SiroGetPcb(0)->state & SIRO_STATE_DEVICE_GONE) != 0);
  UnInitializePort(0);

  if (failures == 0) printf("app_test: all checks hold\n");
  return failures == 0 ? 0 : 1;
}
