/* The public headers are plain C99: this program includes them and calls into the library. */
#include <stdio.h>
#include <string.h>

#include "siro.h"
#include "siro_platform.h"
#include "sirolo.h"

static int32_t SIRO_CALL no_timeout(int32_t port) {
  (void)port;
  return 1;
}

int main(void) {
  const char *digits = "123456789";
  TimerRecord timer;
  PortControlBlock *pcb;
  SiroTimeoutFunction fn = no_timeout;
  int failures = 0;

  if (SiroCrc16((int32_t)strlen(digits), digits) != 0xBEEF) ++failures;
  if (SiroCrc32((int32_t)strlen(digits), digits) != 0x340BC6D9u) ++failures;
  if (SiroloMapDevice(0, "sim:loopback") != 0) ++failures;
  if (OpenComPort(1, 64, 64) != 0) ++failures;
  pcb = SiroGetPcb(0);
  if (pcb == NULL || pcb->receive_size != 64 || pcb->extension == NULL) ++failures;
  (void)timer;
  (void)fn;
  if (CloseComPort(0) != 0) ++failures;
  if (CloseComPort(0) != SIRO_WRONG_STATE) ++failures;
  printf("%s\n", failures == 0 ? "ok" : "FAILED");
  return failures == 0 ? 0 : 1;
}
