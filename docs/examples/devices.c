/* devices.c - the serial devices present, the name a device index stands for, and opening it
 * with the reason when that fails.
 *
 *   devices [DEVICE]    default: what device index 0 names ($SIROLO_DEVICE0, else /dev/ttyS0)
 */
#include <stdio.h>
#include <string.h>

#include "siro.h"
#include "sirolo.h"

/* Why InitializePort gave code, in the driver's words and the system's. */
static void explain(int32_t port, const char *name, int32_t code) {
  const int32_t error = SiroloLastSystemError(port); /* the errno of the failed open */
  fprintf(stderr, "%s: %s", name, SiroloErrorText(code));
  if (error != 0) fprintf(stderr, " (%s)", strerror(error));
  if (code == SIROLO_E_PERMISSION) fprintf(stderr, "; is this user in the device's group?");
  if (code == SIROLO_E_DEVICE_BUSY && SiroloDeviceHolder(name) != 0)
    fprintf(stderr, "; held by process %d", (int)SiroloDeviceHolder(name));
  fprintf(stderr, "\n");
}

/* 1 once the port's device has gone away (unplugged, the far end of a pseudo-terminal closed). */
static int device_gone(int32_t port) {
  const PortControlBlock *pcb = SiroGetPcb(port);
  return pcb != NULL && (pcb->state & SIRO_STATE_DEVICE_GONE) != 0;
}

int main(int argc, char **argv) {
  const int32_t port = 0;
  char list[4096];
  char name[256];
  int32_t code;

  SiroloListDevices(list, sizeof list);
  printf("serial devices present:\n%s\n", list[0] != '\0' ? list : "(none)");

  if (argc > 1 && (code = SiroloMapDevice(0, argv[1])) != 0) {
    fprintf(stderr, "%s: %s\n", argv[1], SiroloErrorText(code));
    return 1;
  }
  if (SiroloDeviceName(0, name, sizeof name) < 0) return 1;
  printf("device index 0 is %s\n", name);

  code = InitializePort(port, 0, 0, 0, 0, 0, 1024, 1024, 0);
  if (code != 0) {
    explain(port, name, code);
    return 1;
  }
  printf("open: CD %d, DSR %d, CTS %d\n", (int)IsCarrierDetect(port), (int)IsDsr(port),
         (int)IsCts(port));
  SetTimeout(port, 18); /* one second, in ticks of 55 ms */
  if (GetByte(port) == -1 && device_gone(port)) printf("%s went away\n", name);
  UnInitializePort(port);
  return 0;
}
