/* The public headers are plain C99: this program includes them, uses their types and callbacks
 * and calls into the library, and checks that a C compiler lays the shared records out as the
 * C++ side does. */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "siro.h"
#include "siro_emulator.h"
#include "siro_platform.h"
#include "siro_records.h"
#include "sirolo.h"

/* Checks the library from C in one run: record layouts first, then checksums, one port taken from
   mapping through opening to closing, and last a message posted and read back. A failed check
   prints its place and is counted here without stopping the run, so later checks still execute,
   and any count above zero makes the exit status 1. */
static int failures = 0;

/* Evaluates the condition exactly once, so calls with side effects can be checked directly. The
   do/while wrapper keeps it a single statement, even under an unbraced if. */
#define CHECK(condition)                                         \
  do {                                                           \
    if (!(condition)) {                                          \
      printf("%s:%d: %s\n", __FILE__, __LINE__, #condition);     \
      ++failures;                                                \
    }                                                            \
  } while (0)

static int32_t SIRO_CALL keep_waiting(int32_t port) {
  (void)port;
  return 1;
}

static int32_t SIRO_CALL see_nothing(int32_t port, int32_t count, unsigned char *bytes) {
  (void)port;
  (void)count;
  (void)bytes;
  return 0;
}

static void check_layout(void) {
  CHECK(sizeof(ModemProfile) == 300);
  CHECK(offsetof(ModemProfile, ring_reply) == 258);
  CHECK(sizeof(int32_t) == sizeof(SiroPort));
  /* These numbers hold only with 4-byte pointers, since pointer members such as extension change
     the layout. */
  if (sizeof(void *) == 4) {
    CHECK(sizeof(PortControlBlock) == 192);
    CHECK(offsetof(PortControlBlock, state) == 68);
    CHECK(offsetof(PortControlBlock, modem_status) == 100);
    CHECK(offsetof(PortControlBlock, flow_char1) == 155);
    CHECK(offsetof(PortControlBlock, extension) == 160);
    CHECK(offsetof(PortExtension, flags) == 260);
    CHECK(offsetof(PortExtension, terminators) == 284);
    CHECK(sizeof(TimerRecord) == 20);
    CHECK(offsetof(TimerRecord, port) == 16);
    CHECK(sizeof(DataStringList) == 12);
  }
}

int main(void) {
  const char *digits = "123456789";
  TimerRecord timer;
  PortControlBlock *pcb;
  PlatformMessage message;
  SiroTimeoutFunction timeout_function = keep_waiting;
  SiroDataStreamFunction data_stream_function = see_nothing;

  check_layout();
  /* No zero bytes are appended to the message, so this differs from the 0x31C3 of CRC-16/XMODEM. */
  CHECK(SiroCrc16((int32_t)strlen(digits), digits) == 0xBEEF);
  CHECK(SiroCrc32((int32_t)strlen(digits), digits) == 0x340BC6D9u);

  CHECK(SiroloMapDevice(0, "sim:loopback") == 0);
  /* Opening counts ports from 1 while the other calls count from 0: 1 here is port 0 below. */
  CHECK(OpenComPort(1, 64, 64) == 0);
  pcb = SiroGetPcb(0);
  CHECK(pcb != NULL && pcb->receive_size == 64 && pcb->extension != NULL);
  CHECK(ReceiveBufferSize(0) == 64);
  CHECK(strcmp(ModemGetString(0, SIRO_MODEM_POSITIVE_REPLY), "OK") == 0);
  CHECK(SiroSetTimeoutFunction(0, timeout_function) == 0);
  CHECK(SetDataStreamFunction(0, data_stream_function) == 0);
  CHECK(SiroSetTime(SIRO_NO_PORT, 0, &timer) == 0);
  CHECK(SiroCheckTime(&timer) == 0);
  CHECK(CloseComPort(0) == 0);
  CHECK(CloseComPort(0) == SIRO_WRONG_STATE);
  CHECK(SiroloMapDevice(0, NULL) == 0);

  CHECK(PlatformPostThreadMessage(PLATFORM_WM_USER, 7, 0) == 0);
  /* The && reads wparam only once a message was delivered, as the record starts uninitialised. */
  CHECK(PlatformPeekMessage(&message, 1) == 1 && message.wparam == 7);

  printf("%s\n", failures == 0 ? "ok" : "FAILED");
  return failures == 0 ? 0 : 1;
}
