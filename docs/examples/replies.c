/* replies.c - waiting for replies: taking the stream up to the first of several patterns,
 * peeking without taking anything, and registered binary strings.
 *
 *   replies [DEVICE]    default sim:loopback: what the program sends comes back, so that it
 *                       plays the device's part too
 */
#include <stdio.h>
#include <string.h>

#include "siro.h"
#include "sirolo.h"

/* Every byte the library takes from the receive buffer passes here. */
static unsigned char taken[64];
static int32_t taken_count = 0;
static int32_t SIRO_CALL keep(int32_t port, int32_t count, unsigned char *bytes) {
  (void)port;
  while (count-- > 0 && taken_count < (int32_t)sizeof taken) taken[taken_count++] = *bytes++;
  return 0;
}

int main(int argc, char **argv) {
  const char *device = argc > 1 ? argv[1] : "sim:loopback";
  const int32_t port = 0;
  const char *const results[] = {"OK", "ERROR", "NO CARRIER", "CARRIER", "CONNECT", NULL};
  static const unsigned char frame_start[] = {0x10, 0x02}; /* DLE STX */
  static const unsigned char frame_end[] = {0x10, 0x03};   /* DLE ETX */
  static const unsigned char frame[] = {0x10, 0x02, 'd', 'a', 't', 'a', 0x10, 0x03};
  char line[32];
  int32_t i;

  SiroSetTimerResolution(0, 1);
  if (SiroloMapDevice(0, device) != 0 || InitializePort(port, 0, 0, 0, 0, 0, 1024, 1024, 0) != 0) {
    fprintf(stderr, "replies: cannot open %s\n", device);
    return 1;
  }
  SetTimeout(port, 1000);

  /* 1. Taking: the stream is taken up to the end of the first pattern it completes. Where two
   *    end at the same byte the lower index wins: NO CARRIER (2) over CARRIER (3). */
  PutString(port, "\r\nNO CARRIER\r\nOK\r\n");
  i = WaitForTable(port, 1000, "", results);
  printf("first reply: %s\n", i >= 0 ? results[i] : "none");
  if (i != 2) return 1;
  i = WaitForTable(port, 1000, "", results);
  printf("second reply: %s\n", i >= 0 ? results[i] : "none");
  if (i != 0) return 1;
  i = WaitForTable(port, 100, "", results); /* nothing more: -1 after 100 ms */
  printf("third reply: %s\n", i >= 0 ? results[i] : "none within 100 ms");

  /* 2. Peeking: RING is found among the waiting bytes and everything stays for the next read. */
  PutString(port, "RING\r\n");
  if (WaitForPeek(port, 1000, "", "RING") != 0) return 1;
  printf("RING is waiting (%d bytes in the buffer)\n", (int)BytesInReceiveBuffer(port));
  if (GetString(port, sizeof line, line) <= 0 || strcmp(line, "RING") != 0) return 1;
  printf("read after peeking: %s\n", line);

  /* 3. Registered strings: a frame's start and end marks, zero bytes allowed. The data-stream
   *    function sees what the waits take, the frame's contents too. */
  if (WaitForDataSetString(port, frame_start, 2) != 0) return 1;
  if (WaitForDataSetString(port, frame_end, 2) != 1) return 1;
  SetDataStreamFunction(port, keep);
  PutPacket(port, (int32_t)sizeof frame, frame);
  if (WaitForData(port, 1000) != 0) return 1; /* the start mark */
  taken_count = 0;
  if (WaitForData(port, 1000) != 1) return 1; /* the end mark, and what lay between */
  printf("frame contents: %.*s\n", (int)(taken_count - 2), (const char *)taken);
  WaitForDataClearStrings(port);

  UnInitializePort(port);
  return 0;
}
