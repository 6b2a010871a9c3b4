/*
 * siro_emulator.h - an emulated Hayes modem, for simulated lines and pseudo-terminals.
 *
 * A modem sits between a DTE (the program that opened the port) and a telephone line. Its host,
 * the code that runs it, hands it the DTE's bytes and control lines and wakes it when it asks;
 * the modem answers through the host's callbacks with bytes for the DTE, its own lines and rings.
 * The driver's "sim:modem[:<number>]" lines and the siro-modemd tool are two such hosts.
 *
 * Commands: the Hayes set (A D E H I L M O P Q S T V X Z, &C &D &F &V &W, A/) and the extended
 * commands of V.250 that a data modem has (+FCLASS with class 0 only, +GCAP, +GMI, +GMM, +GMR,
 * +GSN, +IPR, +ICF, +IFC; several on a line separated by ';'). The settings a modem keeps without
 * the emulation depending on them (B W Y, &G &J &K &L &P &Q &R &S &Y, \A \J \K \N \Q \V, %C %E,
 * and the values of +IPR, +ICF, +IFC) are taken within their ranges, stored by &W and shown by &V.
 * Every modem of the process is on one exchange: a modem created with a number can be dialled
 * from any other. The phone book decides what every other number does when dialled.
 *
 * Threads: the phone book and the time scale may be set from any thread at any time. The modem
 * functions are not thread-safe, and since a call links two modems, the hosts must serialise the
 * calls to all modems of the process (the simulation holds one lock for all its lines; the tool
 * runs one thread).
 */
#ifndef SIRO_EMULATOR_H
#define SIRO_EMULATOR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__) && !defined(_WIN32)
#define SIRO_EMULATOR_API(type) __attribute__((visibility("default"))) type
#else
#define SIRO_EMULATOR_API(type) type
#endif

/* ---- Settings of every modem of the process ----------------------------------------------- */

/*
 * Multiplies every duration of the modems' own making: the delay before a result, dialling,
 * rings, handshakes, S-register times (S6, S7, S8, S10, S11, S12). 1 at start; 0.01 makes the
 * modems a hundred times quicker. Bytes still cross the lines at the lines' speeds. Durations
 * already under way keep the scale they started with.
 * Result: 0, or -1 for a scale that is not a finite number above 0 (nothing changes).
 */
SIRO_EMULATOR_API(int32_t) SiroEmulatorSetTimeScale(double scale);
SIRO_EMULATOR_API(double) SiroEmulatorGetTimeScale(void);

/*
 * The phone book: what dialling number does. Numbers are compared by their digits, '*' and '#'
 * alone ("555-1234" is 5551234). The outcome is the text the calling modem reports, words
 * separated by blanks, case ignored:
 *
 *   "CONNECT 9600"                  connects and reports that speed
 *   "CONNECT"                       connects and reports no speed
 *   "CARRIER 26400 CONNECT 57600"   reports the carrier first, then the connection
 *   "BUSY"                          busy tone
 *   "NO DIALTONE"                   no dial tone: nothing is dialled
 *   "NO CARRIER"                    answered, but no carrier before S7 seconds
 *   "NO ANSWER"                     rings until S7 seconds have passed
 *   "CALL 5552222"                  rings the emulated modem created under that number
 *
 * A number that is not in the book rings the emulated modem created under it, when there is one,
 * and otherwise connects at the speed of the calling modem's own line. A connection to a number
 * of the book has no far end: what the DTE sends is lost, and nothing comes back.
 * outcome null removes the number. Result: 0, or -1 when number has no digit or outcome cannot
 * be read (the book is left as it was).
 */
SIRO_EMULATOR_API(int32_t) SiroEmulatorSetNumber(const char *number, const char *outcome);
/* Empties the phone book. */
SIRO_EMULATOR_API(void) SiroEmulatorClearNumbers(void);
/* Empties the phone book and sets the time scale back to 1. */
SIRO_EMULATOR_API(void) SiroEmulatorReset(void);

/* ---- A modem and its host ----------------------------------------------------------------- */

/* The modem's lines towards the DTE (SiroEmulatorHost.set_lines). */
#define SIRO_EMULATOR_LINE_CD 0x01u  /* carrier detect: a call is up (or always, after AT&C0) */
#define SIRO_EMULATOR_LINE_DSR 0x02u /* data set ready: on from start */
#define SIRO_EMULATOR_LINE_CTS 0x04u /* clear to send: off while the modem can take no more */

/* The DTE's lines towards the modem (SiroEmulatorModemSetControls). */
#define SIRO_EMULATOR_DTR 0x01u
#define SIRO_EMULATOR_RTS 0x02u

/*
 * What the host provides. Every member but ring must be set; the modem calls them only from
 * inside the SiroEmulatorModem* functions below, never after SiroEmulatorModemDestroy.
 */
typedef struct SiroEmulatorHost {
  /* Microseconds on the host's clock. It never goes back. */
  int64_t (*now)(void *context);
  /* count bytes for the DTE; the first arrives at time at (not before now), each next one spacing
   * microseconds after the one before. Bytes handed over earlier arrive first. */
  void (*to_dte)(void *context, const uint8_t *data, int32_t count, int64_t at, int64_t spacing);
  /* The modem's lines (SIRO_EMULATOR_LINE_*) under mask change now. */
  void (*set_lines)(void *context, uint32_t lines, uint32_t mask);
  /* A ring indication now (the RI line's pulse). May be null. */
  void (*ring)(void *context);
  /* Calls SiroEmulatorModemWake at time at or later; it may have been asked for an earlier time
   * already, and each request is to be kept. */
  void (*wake_at)(void *context, int64_t at);
} SiroEmulatorHost;

typedef struct SiroEmulatorModem SiroEmulatorModem;

#define SIRO_EMULATOR_E_ARGUMENT (-1)    /* a null or incomplete host */
#define SIRO_EMULATOR_E_NUMBER_USED (-2) /* another modem was created under the same number */

/*
 * A modem in its factory settings, reachable under number (null or "" for none), whose line to
 * the DTE runs at bit_rate bits per second (10 bits a character; 0: bytes are not spaced, and
 * connections report no speed of the line). The host's members are copied. Nothing is called
 * before SiroEmulatorModemStart. Null on failure, with *error set when error is not null.
 */
SIRO_EMULATOR_API(SiroEmulatorModem *)
SiroEmulatorModemCreate(const SiroEmulatorHost *host, void *context, const char *number,
                        int32_t bit_rate, int32_t *error);
/* Ends any call (the far modem loses the carrier), frees the number. Null is ignored. */
SIRO_EMULATOR_API(void) SiroEmulatorModemDestroy(SiroEmulatorModem *modem);
/* Switches the modem on: it sets its lines, and takes bytes and calls from now on. */
SIRO_EMULATOR_API(void) SiroEmulatorModemStart(SiroEmulatorModem *modem);
/* Bytes from the DTE, arriving now. */
SIRO_EMULATOR_API(void)
SiroEmulatorModemReceive(SiroEmulatorModem *modem, const uint8_t *data, int32_t count);
/* The DTE's DTR and RTS as they are now (SIRO_EMULATOR_DTR | SIRO_EMULATOR_RTS); both are taken
 * as off until the first call. */
SIRO_EMULATOR_API(void) SiroEmulatorModemSetControls(SiroEmulatorModem *modem, uint32_t controls);
/* The DTE line's new speed (0: not spaced). */
SIRO_EMULATOR_API(void) SiroEmulatorModemSetBitRate(SiroEmulatorModem *modem, int32_t bit_rate);
/* The wake-up the modem asked for through wake_at. A wake-up with nothing due does nothing. */
SIRO_EMULATOR_API(void) SiroEmulatorModemWake(SiroEmulatorModem *modem);

#ifdef __cplusplus
}
#endif

#endif /* SIRO_EMULATOR_H */
