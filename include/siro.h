/*
 * siro.h - serial communication for applications: ports named by small integers, ring buffers,
 * time-outs, pattern waits over the incoming stream, a Hayes modem layer and checksums.
 *
 * Every function runs on the caller's thread and returns when its work is done or its timer runs
 * out. Waits poll: each pass asks the port's time-out function, then the driver's timer, and then
 * services at most one message of the calling thread's queue (siro_platform.h), so window
 * procedures run nested inside library calls and may call the library again. The library creates
 * no thread and takes no lock.
 *
 * Bad input (an id of no open port, a null pointer where data is needed, a negative count) gives a
 * function's failure value and changes nothing; each function says which value that is.
 *
 * Every callback runs inside a library call: the time-out function and window procedures at each
 * timer check, the data-stream function at each take, the poll function of ModemWaitForCall. Each
 * may close the port it runs for, or close it and open it again: the call then ends at once with
 * its failure value (as for a port that is not open) and touches the port no more. A call belongs
 * to the opening of the port it began on; a port opened again under the same id is another one.
 */
#ifndef SIRO_H
#define SIRO_H

#include "siro_records.h"
#include "siro_version.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#if defined(SIRO_BUILDING)
#define SIRO_EXPORT __declspec(dllexport)
#else
#define SIRO_EXPORT __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define SIRO_EXPORT __attribute__((visibility("default")))
#else
#define SIRO_EXPORT
#endif

#define SIRO_API(type) SIRO_EXPORT type SIRO_CALL

/* Results shared by the set-up and configuration functions. */
#define SIRO_OK 0
#define SIRO_WRONG_STATE 2 /* the port was open (opening) or not open (everything else) */
#define SIRO_NO_MEMORY 28

/* ---- Named values of the arguments -------------------------------------------------------- */

/* Speed codes (SetBaud, SetPortCharacteristics), named by the bits per second the library gives
 * them (ModemConnect's speeds before the modem reports its own). Codes 12 and 13 come after
 * 115200. The driver takes codes 14, 15 and 16 as 230400, 460800 and 921600 (SiroloBitRate). */
#define SIRO_SPEED_110 0
#define SIRO_SPEED_150 1
#define SIRO_SPEED_300 2
#define SIRO_SPEED_600 3
#define SIRO_SPEED_1200 4
#define SIRO_SPEED_2400 5
#define SIRO_SPEED_4800 6
#define SIRO_SPEED_9600 7 /* after InitializePort */
#define SIRO_SPEED_19200 8
#define SIRO_SPEED_38400 9
#define SIRO_SPEED_57600 10
#define SIRO_SPEED_115200 11
#define SIRO_SPEED_14400 12
#define SIRO_SPEED_28800 13

/* SetPortCharacteristics: c1 the parity, c2 the data bits, c3 the stop bits, c4 the bits below.
 * After InitializePort: no parity, 8 data bits, 1 stop bit, SIRO_C4_HANG_UP. */
#define SIRO_PARITY_NONE 0
#define SIRO_PARITY_ODD 1
#define SIRO_PARITY_EVEN 2
#define SIRO_PARITY_MARK 3
#define SIRO_PARITY_SPACE 4
#define SIRO_DATA_BITS_5 0
#define SIRO_DATA_BITS_6 1
#define SIRO_DATA_BITS_7 2
#define SIRO_DATA_BITS_8 3
#define SIRO_STOP_BITS_1 0
#define SIRO_STOP_BITS_2 1
#define SIRO_C4_RTS_CTS 0x01  /* hardware flow control */
#define SIRO_C4_XON_XOFF 0x02 /* software flow control with the flow-control characters */
#define SIRO_C4_HANG_UP 0x04  /* drop DTR and RTS when the port closes */

/* InitializePort's driver parameters 1 to 4 and its options are kept in the port's
 * configuration for the driver, which gives them no meaning: pass 0. */

/* SetSpecialBehavior types. A wait polls: unless the sleep bit is set it keeps a processor busy
 * for as long as it lasts (the yield bit only lets other threads run in between). The sleep bit
 * with a short tick (1 to 10 ms) makes it cheap, a reply seen at most a tick late:
 * SiroSetTimerResolution(0, 1); SetSpecialBehavior(port, SIRO_BEHAVIOR_SLEEP, 1, NULL). */
#define SIRO_BEHAVIOR_TERMINATORS 0  /* value: count, pointer: the characters that end GetString */
#define SIRO_BEHAVIOR_NO_PUMP 1      /* waits leave the thread's messages alone */
#define SIRO_BEHAVIOR_NEVER_EXPIRE 2 /* waits on the port's timers never run out */
#define SIRO_BEHAVIOR_YIELD 3        /* each check of a wait yields the processor */
#define SIRO_BEHAVIOR_SLEEP 4        /* each check of a wait sleeps one tick */

/* The tick, the unit of every time-out, delay and pace time: 55 ms until SiroSetTimerResolution
 * sets another length for the whole process. */
#define SIRO_DEFAULT_TICK_MS 55

/* ---- Port lookup and buffers -------------------------------------------------------------- */

/* The port's control block, or null when the port is not open. Nothing is cached. */
SIRO_API(PortControlBlock *) SiroGetPcb(int32_t port);
/* 1 when the port is not open (free to be opened), 0 when it is open. */
SIRO_API(int32_t) IsPortAvailable(int32_t port);

/* Counts, sizes and free space in bytes; -1 when the port is not open. */
SIRO_API(int32_t) BytesInReceiveBuffer(int32_t port);
SIRO_API(int32_t) BytesInTransmitBuffer(int32_t port);
SIRO_API(int32_t) ReceiveBufferSize(int32_t port);
SIRO_API(int32_t) TransmitBufferSize(int32_t port);
SIRO_API(int32_t) SpaceInReceiveBuffer(int32_t port);
SIRO_API(int32_t) SpaceInTransmitBuffer(int32_t port);
/* Exactly SpaceInTransmitBuffer. */
SIRO_API(int32_t) SpaceTransmitBuffer(int32_t port);
/* 1 when the count is 0 or less, so 1 also for a port that is not open; else 0. */
SIRO_API(int32_t) IsReceiveBufferEmpty(int32_t port);
SIRO_API(int32_t) IsTransmitBufferEmpty(int32_t port);
/* Discard the buffer's bytes (never shown to the data-stream function): 0, or -1 when the driver
 * refuses, a port that is not open included. */
SIRO_API(int32_t) FlushReceiveBuffer(int32_t port);
SIRO_API(int32_t) FlushTransmitBuffer(int32_t port);

/* ---- Opening and closing ------------------------------------------------------------------ */

/*
 * Opens the port on device index device (low 8 bits) with a receive and a transmit buffer of the
 * given sizes, a modem profile with its defaults and the library's per-port defaults (time-out 0,
 * pace time 0, no time-out function, terminators CR LF NUL, speed code 7). The extension's field
 * at offset 176 holds a serial number of this opening, by which the library tells it from a later
 * opening of the same id.
 * Result: 0; 2 when the port is open already (nothing changed); 28 when memory ran out (nothing
 * left open or allocated, also when a size + 1 does not fit in 32 bits); otherwise the driver's
 * code (see sirolo.h), with nothing left allocated.
 */
SIRO_API(int32_t)
InitializePort(int32_t port, int32_t device, int32_t param1, int32_t param2, int32_t param3,
               int32_t param4, uint32_t receive_size, uint32_t transmit_size, int32_t options);
/* Closes the port and releases its buffers, profile and registered data strings.
 * Bytes already queued are sent first: the close waits until the line has sent them, for at most
 * the time they need at the line's speed plus half a second (of the driver's clock); what a far
 * end that holds flow control off keeps back by then is dropped. FlushTransmitBuffer before the
 * close drops them at once. A device that has gone is not waited for.
 * Result: 0; 2 when it was not open; otherwise the driver's code (the port stays open). */
SIRO_API(int32_t) UnInitializePort(int32_t port);
/*
 * Opens port id 0 on serial port number (counted from 1; 0 names device index 255). While port 0
 * is open it waits for another thread to close it, but for at most two seconds of the driver's
 * clock and without pumping messages; then it goes on, and finding the port still open it returns
 * -2. Result: 0, or InitializePort's code negated (-2, -28, or the negated driver code); a number
 * outside 0 to 256 names no device and gives the driver's bad-argument code negated at once.
 */
SIRO_API(int32_t) OpenComPort(int32_t number, int32_t receive_size, int32_t transmit_size);
/* Exactly UnInitializePort, the wait for queued bytes included: 2, not -2, for a port that is
 * not open. */
SIRO_API(int32_t) CloseComPort(int32_t port);

/* ---- Line parameters and control lines ---------------------------------------------------- */

/* 0; 2 when the port is not open; otherwise the driver's code. Values are cut to their field's
 * width and left to the driver to accept or refuse. */
SIRO_API(int32_t) SetBaud(int32_t port, int32_t speed_code);
SIRO_API(int32_t)
SetPortCharacteristics(int32_t port, int32_t speed_code, int32_t c1, int32_t c2, int32_t c3,
                       int32_t c4);
/* The first character lands at configuration offset 155, the second at 154. */
SIRO_API(int32_t)
SetFlowControlCharacters(int32_t port, int32_t ch1, int32_t ch2, int32_t ch3, int32_t ch4);
SIRO_API(int32_t) SetFlowControlThreshold(int32_t port, uint32_t threshold1, uint32_t threshold2);
/* Holds the line in the break state for the given ticks (pumping messages meanwhile): 0, or -1
 * when a configuration call failed or the port was closed during the break. The break ends on a
 * fresh copy of the configuration, so settings a handler changed meanwhile stay. */
SIRO_API(int32_t) SendBreak(int32_t port, int32_t ticks);
/* 0, or -1 for any refusal of the driver. */
SIRO_API(int32_t) DtrOn(int32_t port);
SIRO_API(int32_t) DtrOff(int32_t port);
SIRO_API(int32_t) RtsOn(int32_t port);
SIRO_API(int32_t) RtsOff(int32_t port);

/* ---- Status ------------------------------------------------------------------------------- */

/* 1 when the modem line is up; 0 when it is down or the port is not open. */
SIRO_API(int32_t) IsCarrierDetect(int32_t port);
SIRO_API(int32_t) IsCts(int32_t port);
SIRO_API(int32_t) IsDsr(int32_t port);
/* 1 when the event was latched since the last test (its bit is cleared, no other); else 0. */
SIRO_API(int32_t) IsBreak(int32_t port);
SIRO_API(int32_t) IsFramingError(int32_t port);
SIRO_API(int32_t) IsInputOverrun(int32_t port);
SIRO_API(int32_t) IsOverrunError(int32_t port);
SIRO_API(int32_t) IsParityError(int32_t port);
/* 1 once the line has sent every byte; 0 while it has not; -1 when the driver refuses. */
SIRO_API(int32_t) IsAllDataOut(int32_t port);
/* 1 when a ring was latched or a ring reply is waiting (consumed through it); else 0. */
SIRO_API(int32_t) IsRing(int32_t port);

/* ---- Timers and timing settings (durations in ticks of the driver's timer) ---------------- */

/* Starts record for ticks, for port (or SIRO_NO_PORT): 0, or -1 when the port is not open (ids
 * outside 0 to 65534 have no port timer) or the record is null; a record that was not started
 * must not be checked. */
SIRO_API(int32_t) SiroSetTime(int32_t port, int32_t ticks, TimerRecord *record);
/* One pass of a wait: 0 when it must end (run out, the time-out function said 0, a quit or
 * cancel message, the port closed (or closed and opened again) by a callback of this check, a null
 * record); non-zero while time remains. */
SIRO_API(int32_t) SiroCheckTime(TimerRecord *record);
/* Waits ticks, servicing messages; returns 0 (at once when the port is not open). */
SIRO_API(int32_t) SiroDelay(int32_t port, int32_t ticks);
/* 0 when stored (null removes it); 0 for SIRO_NO_PORT with nothing stored; -1 when not open. */
SIRO_API(int32_t) SiroSetTimeoutFunction(int32_t port, SiroTimeoutFunction function);
/* Sets the driver-wide tick length (0 selects 55 ms); the first argument is unused. 0. */
SIRO_API(int32_t) SiroSetTimerResolution(int32_t unused, int32_t milliseconds);
/* The setting; 65535 when the port is not open. */
SIRO_API(int32_t) GetTimeout(int32_t port);
SIRO_API(int32_t) GetPaceTime(int32_t port);
/* 0; -1 when the port is not open. Stored as given. */
SIRO_API(int32_t) SetTimeout(int32_t port, int32_t ticks);
SIRO_API(int32_t) SetPaceTime(int32_t port, int32_t ticks);
/*
 * Type 0: count and pointer become the terminator set (kept, not copied). Types 1 to 4 clear
 * (value 0) or set (value 1) the no-pump, never-expire, yield or sleep bit.
 * 0; -1 when the port is not open or the type is outside 0 to 4; -2 for another value.
 */
SIRO_API(int32_t)
SetSpecialBehavior(int32_t port, int32_t type, int32_t value, const void *pointer);

/* ---- Receiving ---------------------------------------------------------------------------- */

/* The next byte, 0 to 255; -1 when not open, on time-out, or when the driver fails. */
SIRO_API(int32_t) GetByte(int32_t port);
/* As GetByte, but the byte stays in the receive buffer and is not shown to the data stream. */
SIRO_API(int32_t) PeekChar(int32_t port);
/* Bytes stored, 0 to count, under the port's time-out; -1 when not open or buffer is null, and
 * when the port was closed during the call. */
SIRO_API(int32_t) GetPacket(int32_t port, int32_t count, unsigned char *buffer);
/* A string ended by a terminator (consumed, not stored), zero-terminated in buffer of size bytes.
 * Characters stored; 0 when not open, on time-out before the first character, for a null buffer
 * or a size below 2 (buffer untouched), and with an empty string when the port was closed during
 * the call. */
SIRO_API(int32_t) GetString(int32_t port, int32_t size, char *buffer);
/* Take bytes that are waiting, showing them to the data-stream function: 0, or the driver's
 * code (a null pointer gives the driver's argument code). */
SIRO_API(int32_t) DataStreamGetByte(int32_t port, unsigned char *byte);
SIRO_API(int32_t) DataStreamGetPacket(int32_t port, int32_t count, unsigned char *buffer);
/* 0 (null removes it); -1 when the port is not open. */
SIRO_API(int32_t) SetDataStreamFunction(int32_t port, SiroDataStreamFunction function);

/* ---- Transmitting ------------------------------------------------------------------------- */

/* Queues the low 8 bits of byte: 0, or -1 when not open, on time-out or when refused. */
SIRO_API(int32_t) PutByte(int32_t port, int32_t byte);
/* Bytes queued, 0 to count (paced when the port's pace time is set); -1 when not open or data is
 * null with a positive count, and when the port was closed during the call. */
SIRO_API(int32_t) PutPacket(int32_t port, int32_t count, const unsigned char *data);
/* -1 when every byte was queued (an empty string included); otherwise the bytes queued. A port
 * that is not open (or was closed during the call) and a null string queue nothing and give 0. */
SIRO_API(int32_t) PutString(int32_t port, const char *string);
/* The pointer, unchanged. */
SIRO_API(const void *) SiroReturnStringAddress(const void *pointer);

/* ---- Pattern waits ------------------------------------------------------------------------ */

/*
 * Send command, then take bytes until the stream ends with one of the patterns (null-terminated
 * table) or the timer ends the wait. Result: the index of the pattern, lowest index first among
 * those ending at the same byte; -1 for every failure. A take that fails compares nothing and is
 * followed by a timer check, as a pause in the stream is.
 */
SIRO_API(int32_t)
WaitForTable(int32_t port, int32_t ticks, const char *command, const char *const *patterns);
SIRO_API(int32_t) WaitFor(int32_t port, int32_t ticks, const char *command, const char *pattern);
SIRO_API(int32_t)
WaitForTableFixed(int32_t port, int32_t ticks, const unsigned char *data,
                  const unsigned char *const *patterns, int32_t data_length,
                  const int32_t *lengths);
SIRO_API(int32_t)
WaitForFixed(int32_t port, int32_t ticks, const unsigned char *data, const unsigned char *pattern,
             int32_t data_length, int32_t pattern_length);
/* As above, but nothing is taken: the lowest index among the patterns found anywhere among the
 * waiting bytes; -1 also when the receive buffer fills without a match. */
SIRO_API(int32_t)
WaitForPeekTable(int32_t port, int32_t ticks, const char *command, const char *const *patterns);
SIRO_API(int32_t)
WaitForPeek(int32_t port, int32_t ticks, const char *command, const char *pattern);
SIRO_API(int32_t)
WaitForPeekTableFixed(int32_t port, int32_t ticks, const unsigned char *data,
                      const unsigned char *const *patterns, int32_t data_length,
                      const int32_t *lengths);
SIRO_API(int32_t)
WaitForPeekFixed(int32_t port, int32_t ticks, const unsigned char *data,
                 const unsigned char *pattern, int32_t data_length, int32_t pattern_length);

/* Registered data strings: the new index, -1 when the port cannot be served or the length is
 * negative, 28 when memory ran out. No string is given index 28: the strings count 0 to 27, then
 * 29 on, and the waits give each string's index as it was given. */
SIRO_API(int32_t) WaitForDataSetString(int32_t port, const unsigned char *data, int32_t length);
/* 0 when cleared; 1 when already empty; -1 when the port has no list. */
SIRO_API(int32_t) WaitForDataClearStrings(int32_t port);
/* The index of the registered string matched (taken) or found (peeked); -1 otherwise. */
SIRO_API(int32_t) WaitForData(int32_t port, int32_t ticks);
SIRO_API(int32_t) WaitForDataPeek(int32_t port, int32_t ticks);

/* ---- Modem profile ------------------------------------------------------------------------ */

/* 0, or -1 when not open, no profile, index out of range or text too long for its field. */
SIRO_API(int32_t) ModemModifyString(int32_t port, int32_t index, const char *text);
/* The field inside the profile, valid until the port closes; null in the same cases. */
SIRO_API(char *) ModemGetString(int32_t port, int32_t index);
SIRO_API(int32_t) ModemModifyValue(int32_t port, int32_t index, int32_t value);
/* The value; -1 in the failure cases. */
SIRO_API(int32_t) ModemGetValue(int32_t port, int32_t index);

/* ---- Modem commands ----------------------------------------------------------------------- */

/* 0 when the modem answered the positive reply; -1 after three tries or when not open. A try whose
 * prefix or command could not be queued in full has failed (its command end is not sent). */
SIRO_API(int32_t) ModemSendCommand(int32_t port, const char *command);
SIRO_API(int32_t) ModemAttention(int32_t port);
SIRO_API(int32_t) ModemCommandState(int32_t port);
/* Reads decimal digits into buffer (size includes the zero): 0, or -1. */
SIRO_API(int32_t) GetNumber(int32_t port, int32_t size, char *buffer);
SIRO_API(int32_t) Dial(int32_t port, int32_t tone, const char *number);
/*
 * Waits for the connection: 0 on a connect reply, or on a carrier reply not followed by a connect
 * reply within the reply time-out; -3 no dial tone; -4 busy; -5 no carrier (also after a carrier
 * reply); -1 otherwise. A speed is the number on the reply's own line (spaces before it skipped,
 * the rest of the line, such as "/ARQ/V42BIS", taken with it); without one, or with one that does
 * not fit in 31 bits, the speed stays the port's configured speed. Nothing after the connect
 * reply's line (CR, LF or CR LF) is read: that is the connection's data.
 */
SIRO_API(int32_t) ModemConnect(int32_t port);
SIRO_API(int32_t) ModemGetCarrierSpeed(int32_t port);
SIRO_API(int32_t) ModemGetConnectSpeed(int32_t port);
SIRO_API(int32_t) ModemHangup(int32_t port);
SIRO_API(int32_t) ModemInit(int32_t port);
SIRO_API(int32_t) ModemOnline(int32_t port);
SIRO_API(int32_t) ModemOffHook(int32_t port);
SIRO_API(int32_t) ModemAnswerMode(int32_t port, int32_t rings);
SIRO_API(int32_t)
ModemWaitForCall(int32_t port, int32_t rings, int32_t mode, SiroPollFunction poll);
SIRO_API(int32_t) ModemForceAnswer(int32_t port);
SIRO_API(int32_t) ModemWaitForRing(int32_t port, int32_t rings, int32_t ticks);
SIRO_API(int32_t) ModemGetSRegister(int32_t port, int32_t reg);
SIRO_API(int32_t) ModemSetSRegister(int32_t port, int32_t reg, int32_t value);
SIRO_API(int32_t) ModemSpeaker(int32_t port, int32_t on);
SIRO_API(int32_t) ModemVolume(int32_t port, int32_t level);

/* ---- Checksums ---------------------------------------------------------------------------- */

/* Remainder of the message modulo x^16 + x^12 + x^5 + 1, no final XOR; 0 for length <= 0. */
SIRO_API(uint16_t) SiroCrc16(int32_t length, const void *data);
/* Reflected CRC over 0xEDB88320 from 0xFFFFFFFF, no final inversion; 0xFFFFFFFF for <= 0. */
SIRO_API(uint32_t) SiroCrc32(int32_t length, const void *data);

#ifdef __cplusplus
}
#endif

#endif /* SIRO_H */
