/* modem.c - the modem layer step by step: one port calls another, they exchange a line, and the
 * caller hangs up.
 *
 *   modem [CALLER ANSWERER NUMBER]
 *
 * The defaults are two emulated modems, sim:modem:5550100 calling sim:modem:5550199 under its
 * number; on real modems give both devices and the answerer's telephone number.
 */
#include <stdio.h>
#include <string.h>

#include "siro.h"
#include "sirolo.h"

static int fail(const char *step) {
  fprintf(stderr, "modem: %s failed\n", step);
  UnInitializePort(1);
  UnInitializePort(2);
  return 1;
}

int main(int argc, char **argv) {
  const char *caller_device = argc > 3 ? argv[1] : "sim:modem:5550100";
  const char *answerer_device = argc > 3 ? argv[2] : "sim:modem:5550199";
  const char *number = argc > 3 ? argv[3] : "5550199";
  const int32_t caller = 1, answerer = 2;
  char line[64];
  int32_t result;

  /* 1. Open both ports. The tick is set first: the profile's delays are made from it. */
  SiroSetTimerResolution(0, 1);
  if (SiroloMapDevice(1, caller_device) != 0 || SiroloMapDevice(2, answerer_device) != 0)
    return fail("mapping the devices");
  if (InitializePort(caller, 1, 0, 0, 0, 0, 4096, 4096, 0) != 0) return fail("opening the caller");
  if (InitializePort(answerer, 2, 0, 0, 0, 0, 4096, 4096, 0) != 0)
    return fail("opening the answerer");

  /* 2. The profile: a shorter DTR drop (250 ms) than the default 990 ms, and an init string. */
  ModemModifyValue(caller, SIRO_MODEM_LINE_DROP_DELAY, 250);
  ModemModifyValue(answerer, SIRO_MODEM_LINE_DROP_DELAY, 250);
  if (ModemModifyString(caller, SIRO_MODEM_INIT_COMMAND, "E1V1Q0X4") != 0)
    return fail("changing the init command");

  /* 3. Initialise: attention (DTR drop, AT), then ATE1V1Q0X4, confirmed by OK. */
  if (ModemInit(caller) != 0) return fail("ModemInit");

  /* 4. S-registers: wait at most 30 s for the carrier, and read it back. */
  if (ModemSetSRegister(caller, 7, 30) != 0) return fail("ModemSetSRegister");
  result = ModemGetSRegister(caller, 7);
  printf("S7 = %d\n", (int)result);
  if (result != 30) return fail("ModemGetSRegister");

  /* 5. The answerer's modem answers by itself at the first ring (ATS0=1). */
  if (ModemAnswerMode(answerer, 1) != 0) return fail("ModemAnswerMode");

  /* 6. Dial, then wait for the connection and its speeds. */
  if (Dial(caller, SIRO_DIAL_TONE, number) != 0) return fail("Dial");
  result = ModemConnect(caller);
  if (result != 0) {
    fprintf(stderr, "modem: ModemConnect gave %d%s\n", (int)result,
            result == SIRO_CONNECT_BUSY          ? " (busy)"
            : result == SIRO_CONNECT_NO_CARRIER  ? " (no carrier)"
            : result == SIRO_CONNECT_NO_DIALTONE ? " (no dial tone)"
                                                 : "");
    return fail("ModemConnect");
  }
  printf("connected: carrier %d, connect %d bits/s\n", (int)ModemGetCarrierSpeed(caller),
         (int)ModemGetConnectSpeed(caller));
  /* The answerer's RING and CONNECT lines have been waiting in its receive buffer. */
  if (ModemConnect(answerer) != 0) return fail("the answerer's ModemConnect");

  /* 7. On line: what one side sends, the other receives. */
  SetTimeout(caller, 2000);
  SetTimeout(answerer, 2000);
  PutString(caller, "hello\r");
  if (GetString(answerer, sizeof line, line) <= 0 || strcmp(line, "hello") != 0)
    return fail("carrying a line");
  printf("the answerer received: %s\n", line);

  /* 8. Hang up: attention (the DTR drop ends the call), then ATH. The far modem reports it. */
  if (ModemHangup(caller) != 0) return fail("ModemHangup");
  if (WaitFor(answerer, 5000, "", "NO CARRIER") != 0) return fail("seeing the far end hang up");
  printf("hung up\n");

  UnInitializePort(caller);
  UnInitializePort(answerer);
  return 0;
}
