/*
 * siro.h - serial communication for applications: ports named by small integers, ring buffers,
 * time-outs, pattern waits over the incoming stream, a Hayes modem layer and checksums.
 *
 * Ports. A port id (0 to 255) names a port; InitializePort opens it on a device index, which the
 * driver maps to a device (SiroloMapDevice in sirolo.h: a tty path, a simulated line, a network
 * port). "Not
 * open" below means that no port is open under the id, ids outside 0 to 255 included. A function
 * given a port that is not open returns its failure value at once and changes nothing.
 *
 * Time. Every time-out, limit, delay and pace time is a count of ticks. The tick is one length for
 * the whole process, 55 ms (SIRO_DEFAULT_TICK_MS) until SiroSetTimerResolution sets another;
 * SiroSetTimerResolution(0, 1) makes every count a count of milliseconds. Two kinds of limit:
 * - the port's time-out (SetTimeout, 0 after opening) bounds each receive or transmit call as a
 *   whole. With 0 a call takes what is waiting, or queues what fits, and does not wait;
 * - the waits that take a limit argument (WaitFor..., SiroDelay, ModemWaitForRing) use it, and
 *   the modem layer uses the delays of the port's modem profile (ModemModifyValue).
 * Data already waiting is always taken before a limit is first tested, so a limit of 0 still
 * yields it.
 *
 * Waits. Every wait is a loop of timer checks (SiroCheckTime). Each check asks the port's
 * time-out function (0 ends the wait), ends the wait when the port's device has gone away
 * (SIRO_STATE_DEVICE_GONE), asks the driver's timer, and services at most one message of the
 * calling thread's queue (siro_platform.h): window procedures run nested inside library calls and
 * may call the library again, and a quit message, or a command message with the cancel id, ends
 * the wait and is consumed. What a wait costs in processor time: see "What a wait costs" at the
 * SetSpecialBehavior types below.
 *
 * Threads. Every function runs on the caller's thread and returns when its work is done or its
 * limit runs out; the callbacks it calls run on that thread, inside it. The library creates no
 * thread and takes no lock. What may run at once on different threads:
 * - calls on different ports: any, opening and closing included;
 * - on one port, one thread sending (PutByte, PutPacket, PutString) while one other receives
 *   (GetByte, PeekChar, GetPacket, GetString, DataStreamGetByte, DataStreamGetPacket), neither
 *   changing the port's settings meanwhile; any other two calls on one port, one after the other;
 * - while a port is in use on one thread, the queries of what the driver keeps current on any
 *   other: SiroGetPcb, IsPortAvailable, the buffers' counts, sizes and free space,
 *   IsReceiveBufferEmpty, IsTransmitBufferEmpty, IsCarrierDetect, IsCts, IsDsr, and the latched
 *   events' tests (IsBreak, IsFramingError, IsInputOverrun, IsOverrunError, IsParityError), each
 *   event reported once, to one of them; not while the port is being closed;
 * - OpenComPort on one thread while another closes port 0: it waits for that close;
 * - a wait on one thread and PlatformPostMessage to its window from another: a quit or cancel
 *   message ends the wait;
 * - the functions without a port: the checksums, SiroReturnStringAddress, and SiroSetTime,
 *   SiroCheckTime and SiroDelay for SIRO_NO_PORT, each thread on records of its own.
 *   SiroSetTimerResolution sets the tick of every thread: call it before others run timers.
 * The driver's operations, its device map, clock and far-end API (sirolo.h), the host services
 * (siro_platform.h) and the emulator's shared settings (siro_emulator.h) say their own rules;
 * the far end of a simulated line may be played from any thread while the port is in use.
 *
 * Callbacks run inside a library call on its thread: the time-out function and window
 * procedures at each timer check, the data-stream function at each take, the poll function of
 * ModemWaitForCall in its idle loop. Each may close the port it runs for, or close it and open it
 * again: the call then ends at once with its failure value (as for a port that is not open) and
 * touches the port no more. A call belongs to the opening of the port it began on.
 *
 * Pointers the library keeps: the time-out function, the data-stream function and the terminator
 * characters (SetSpecialBehavior type 0) are kept as given, not copied, while the port is open.
 * Every other buffer is used only during the call.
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

/* Results of the set-up and configuration functions (InitializePort, UnInitializePort, the line
 * setters); any other non-zero result is the driver's code (SIROLO_E_*, sirolo.h), which never
 * uses these values. */
#define SIRO_OK 0
#define SIRO_WRONG_STATE 2 /* the port was open (opening) or not open (everything else) */
#define SIRO_NO_MEMORY 28

/* ---- Named values of the arguments -------------------------------------------------------- */

/* Speed codes (SetBaud, SetPortCharacteristics), named by their bits per second. Codes 12 and 13
 * come after 115200. ModemConnect takes the code's rate as the connection's speed until the modem
 * reports its own; for codes 14 to 21 that rate is 115200, whatever the line runs at. */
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
#define SIRO_SPEED_230400 14 /* the driver's rate; 115200 for ModemConnect */
#define SIRO_SPEED_460800 15 /* the driver's rate; 115200 for ModemConnect */
#define SIRO_SPEED_921600 16 /* the driver's rate; 115200 for ModemConnect */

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

/* InitializePort's driver parameters 1 to 4 and its options: the driver keeps them in the port's
 * configuration (offsets 0, 4, 56 and 52, and 124 with SIRO_OPEN_OPTIONS_BIT set) and gives them
 * no meaning. Pass SIRO_OPEN_PARAM_NONE and SIRO_OPEN_OPTIONS_NONE. */
#define SIRO_OPEN_PARAM_NONE 0
#define SIRO_OPEN_OPTIONS_NONE 0
#define SIRO_OPEN_OPTIONS_BIT 0x02u /* set in the stored option word by InitializePort */

/*
 * SetSpecialBehavior types: 0 the terminators, 1 to 4 a bit of the port, cleared at opening.
 *
 * What a wait costs. A check of a wait that finds nothing new since the wait's last check (no
 * byte arrived, no line changed, no transmit room freed, the port did not close, on the wait's
 * own port; no message for the waiting thread) blocks the thread in the driver until one of these
 * happens: a wait costs next to no processor time, however busy the other ports are, and sees a
 * reply within microseconds of its arrival. A wait with a timer for no port (-1) blocks until
 * its time or a message. The block
 * lasts at most 1 ms while the port has a time-out function (which every check asks) and in the
 * checks an application makes itself with SiroCheckTime, at most 100 ms in the library's own
 * waits otherwise, and never beyond the wait's limit: a wait runs out within about a millisecond
 * of its limit, whatever the tick. SiroloSetIdleWait(SIROLO_IDLE_SPIN) (sirolo.h) makes the
 * waits of the whole process spin instead, each check following the last at once (a processor
 * busy for as long as a wait lasts, for the lowest latency); SIROLO_IDLE_BLOCK is the default.
 * The yield and sleep bits act on top of either: after each check that found time remaining, the
 * yield bit gives the processor to any other thread that is ready, and the sleep bit sleeps one
 * whole tick (a reply is then seen up to a tick late). The never-expire bit's checks do not ask
 * the driver's timer, and so never block: such a wait spins.
 */
#define SIRO_BEHAVIOR_TERMINATORS 0  /* value: count, pointer: the characters that end GetString */
#define SIRO_BEHAVIOR_NO_PUMP 1      /* waits leave the thread's messages alone */
#define SIRO_BEHAVIOR_NEVER_EXPIRE 2 /* waits on the port run out only by the time-out function */
#define SIRO_BEHAVIOR_YIELD 3        /* each check of a wait yields the processor */
#define SIRO_BEHAVIOR_SLEEP 4        /* each check of a wait sleeps one tick */

/* The tick, the unit of every time-out, delay and pace time: 55 ms until SiroSetTimerResolution
 * sets another length for the whole process. */
#define SIRO_DEFAULT_TICK_MS 55

/* Dial's tone flag. */
#define SIRO_DIAL_PULSE 0
#define SIRO_DIAL_TONE 1
/* ModemWaitForCall's modes: the modem answers by itself, or the application counts the rings. */
#define SIRO_ANSWER_BY_MODEM 0
#define SIRO_ANSWER_BY_APPLICATION 1
/* ModemConnect's refusals (0 is a connection, -1 no reply). SIRO_CONNECT_NO_CARRIER also stands
 * for "NO ANSWER" and the error reply: no call came up. */
#define SIRO_CONNECT_NO_DIALTONE (-3)
#define SIRO_CONNECT_BUSY (-4)
#define SIRO_CONNECT_NO_CARRIER (-5)

/* ---- Port lookup and buffers (none of these waits) ---------------------------------------- */

/* The port's control block, the driver's live record, or null when the port is not open. Asked of
 * the driver at every call. Read it, do not write it (siro_records.h says which fields change
 * under the application); settings change through the functions below. */
SIRO_API(PortControlBlock *) SiroGetPcb(int32_t port);
/* 1 when the port is not open (free to be opened), 0 when it is open. */
SIRO_API(int32_t) IsPortAvailable(int32_t port);

/* Bytes waiting, bytes queued, the sizes given at opening, and free space (size minus count);
 * -1 when the port is not open. A count is the driver's at the moment of the call. */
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
/* Discard the bytes waiting (never shown to the data-stream function), or the bytes queued and
 * not yet sent: 0, or -1 when the driver refuses (a port that is not open included). */
SIRO_API(int32_t) FlushReceiveBuffer(int32_t port);
SIRO_API(int32_t) FlushTransmitBuffer(int32_t port);

/* ---- Opening and closing ------------------------------------------------------------------ */

/*
 * Opens port (0 to 255) on device index device (low 8 bits) with a receive and a transmit buffer
 * of the given sizes in bytes (up to 2^31 - 1 each). Parameters 1 to 4 and options: see
 * SIRO_OPEN_PARAM_NONE. The port then runs at 9600 bits/s, 8 data bits, no parity, 1 stop bit, no
 * flow control, DTR and RTS raised, flow-control thresholds a quarter and a half of the receive
 * size, XON 0x11 and XOFF 0x13. Its settings: time-out 0, pace time 0, no time-out function, no
 * data-stream function, behaviour bits clear, terminators CR LF NUL, speeds 0, no registered
 * strings, and a modem profile with its default texts and its delays in ticks of the tick of
 * this moment. The field of the extension at offset 176 holds a serial number of this opening.
 * Opening a tty or a simulated line does not wait; a network port takes up to its connect time
 * (SiroloNetSetConnectTime in sirolo.h, 5 s at start).
 * Result: 0; 2 when the port is open already (nothing changed); 28 when memory ran out (nothing
 * left open or allocated); otherwise the driver's code with nothing left open or allocated: the
 * device's own refusal (SIROLO_E_NO_DEVICE, _PERMISSION, _DEVICE_BUSY, _NOT_TTY, _DEVICE_NAME,
 * _IO, and for a network port _REFUSED, _HOST_UNKNOWN, _UNREACHABLE; SiroloLastSystemError(port)
 * then gives the errno), SIROLO_E_PORT_ID for an id outside 0 to 255. A size beyond 2^31 - 1 is
 * refused with 28 or SIROLO_E_CONFIG.
 */
SIRO_API(int32_t)
InitializePort(int32_t port, int32_t device, int32_t param1, int32_t param2, int32_t param3,
               int32_t param4, uint32_t receive_size, uint32_t transmit_size, int32_t options);
/*
 * Closes the port and releases its buffers, profile and registered data strings, and clears the
 * driver's user slots. Bytes already queued are sent first: the close waits until the line has
 * sent them, for at most the time they need at the line's speed plus half a second (of the
 * driver's clock), and no longer than the stall time after the last byte moved (1 s at start,
 * SiroloSetCloseStallTime in sirolo.h); what a far end that holds flow control off keeps back by
 * then is dropped. FlushTransmitBuffer before the close, or on another thread while it waits,
 * drops them at once. A device that has gone is not waited for. While the close waits, the
 * port's functions on other threads do not wait for it: those that need the driver fail as for a
 * port that is not open, and IsPortAvailable gives 0 until the close has ended. With
 * SIRO_C4_HANG_UP (the default) DTR and RTS drop; without it the port leaves them as they are,
 * and a tty's own HUPCL, put back as the port found it, decides whether the kernel drops them at
 * the last close.
 * Result: 0; 2 when it was not open, or another thread's close of it is under way (which releases
 * nothing of it here); SIROLO_E_PORT_ID for an id outside 0 to 255; otherwise the driver's code,
 * and the port stays open with its buffers, profile and registered data strings.
 */
SIRO_API(int32_t) UnInitializePort(int32_t port);
/*
 * Opens port id 0 on serial port number (counted from 1: device index number - 1; 0 names index
 * 255), with driver parameters 0, 0, 9 and 0 and no options; sizes are taken as unsigned. While
 * port 0 is open it waits for another thread to close it, for at most two seconds of the driver's
 * clock and without servicing messages, and then goes on (and finds the port still open: -2).
 * Result: 0, or InitializePort's code negated (-2, -28, or the negated driver code); a number
 * outside 0 to 256 names no device and gives -SIROLO_E_ARGUMENT at once.
 */
SIRO_API(int32_t) OpenComPort(int32_t number, int32_t receive_size, int32_t transmit_size);
/* Exactly UnInitializePort, the wait for queued bytes included: 2, not -2, for a port that is
 * not open. */
SIRO_API(int32_t) CloseComPort(int32_t port);

/* ---- Line parameters and control lines ---------------------------------------------------- */

/*
 * The four setters change the line at once and do not wait. Result: 0; 2 when the port is not
 * open (a close on another thread under way, or ended during the call, included); otherwise the driver's code, with the line and the settings as they were:
 * SIROLO_E_CONFIG for a value it cannot take (a speed code outside 0 to 21, c1 above 4, c2 above
 * 3, c3 above 1, or a setting the device refuses), SIROLO_E_IO when the system fails,
 * SIROLO_E_DEVICE_GONE once the device has gone, SIROLO_E_PORT_ID for an id outside 0 to 255.
 * Values are cut to their field's width (16 bits for the characteristics, 8 for the characters)
 * before the driver sees them.
 */
SIRO_API(int32_t) SetBaud(int32_t port, int32_t speed_code);
/* The speed code, then c1 to c4 (SIRO_PARITY_*, SIRO_DATA_BITS_*, SIRO_STOP_BITS_*, SIRO_C4_*). */
SIRO_API(int32_t)
SetPortCharacteristics(int32_t port, int32_t speed_code, int32_t c1, int32_t c2, int32_t c3,
                       int32_t c4);
/* ch1 resumes the far end (XON), ch2 stops it (XOFF), under SIRO_C4_XON_XOFF; ch3 and ch4 are
 * kept and not used. ch1 lands at configuration offset 155, ch2 at 154. */
SIRO_API(int32_t)
SetFlowControlCharacters(int32_t port, int32_t ch1, int32_t ch2, int32_t ch3, int32_t ch4);
/* Under flow control the far end is stopped when the free space in the receive buffer falls below
 * threshold1 and let go on when it rises above threshold2 (and the driver reads the device
 * again). Any values are taken (0): the driver holds threshold1 to the buffer's size and resumes
 * above the larger of the two, held below the buffer's size, so that stopping and resuming never
 * hold at once. SetFlowControlThreshold(port, 0xFFFFFFFF, 0xFFFFFFFF) thus stops the far end while
 * any byte waits in the receive buffer and lets it go on once the buffer is empty. On Windows the
 * system's own queue carries flow control, and both marks are held to half of that queue. */
SIRO_API(int32_t) SetFlowControlThreshold(int32_t port, uint32_t threshold1, uint32_t threshold2);
/* Holds the line in the break state for ticks, waiting as SiroDelay does (messages serviced; the
 * time-out function, a quit or cancel message or a gone device end the break early). 0; -1 when
 * the port is not open, the driver refused either change (a device that cannot send a break
 * included), or the port was closed (or closed and opened again) during the break. A Linux
 * pseudo-terminal takes the break as done and sends nothing: 0. The break ends on a fresh copy of the configuration, so settings a handler
 * changed meanwhile stay; when that copy cannot be read or is refused, on the copy that began it
 * (the line is not left in break, and the result is -1). */
SIRO_API(int32_t) SendBreak(int32_t port, int32_t ticks);
/* Raise or drop DTR or RTS at once: 0, or -1 for any refusal of the driver (not open, device
 * gone). A pseudo-terminal has no such lines and takes the call as done. */
SIRO_API(int32_t) DtrOn(int32_t port);
SIRO_API(int32_t) DtrOff(int32_t port);
SIRO_API(int32_t) RtsOn(int32_t port);
SIRO_API(int32_t) RtsOff(int32_t port);

/* ---- Status (none of these waits) --------------------------------------------------------- */

/* 1 when the modem line is up; 0 when it is down, the device has gone or the port is not open. */
SIRO_API(int32_t) IsCarrierDetect(int32_t port);
SIRO_API(int32_t) IsCts(int32_t port);
SIRO_API(int32_t) IsDsr(int32_t port);
/* 1 when the event was latched since the last test (its bit is cleared, no other); else 0, also
 * for a port that is not open. Events before the port opened are not reported. Input overrun:
 * the receive buffer was full and a byte was lost; overrun error: the device lost one. */
SIRO_API(int32_t) IsBreak(int32_t port);
SIRO_API(int32_t) IsFramingError(int32_t port);
SIRO_API(int32_t) IsInputOverrun(int32_t port);
SIRO_API(int32_t) IsOverrunError(int32_t port);
SIRO_API(int32_t) IsParityError(int32_t port);
/* 1 once the transmit buffer is empty and the device has sent its last bit; 0 while bytes are
 * queued or on their way; -1 when the driver refuses (not open, device gone). */
SIRO_API(int32_t) IsAllDataOut(int32_t port);
/* 1 when a ring was latched (its bit is cleared), or when the profile's ring reply ("RING") is
 * among the bytes waiting: the bytes up to and including it are then taken (and shown to the
 * data-stream function), the rest stay. 0 otherwise, also for a port that is not open. */
SIRO_API(int32_t) IsRing(int32_t port);

/* ---- Timers and timing settings ----------------------------------------------------------- */

/*
 * Starts record (the caller's) for ticks, for port or for SIRO_NO_PORT, and copies the port's
 * time-out function into it; 0 ticks or fewer run out at the first check. 0; -1 when port is
 * neither SIRO_NO_PORT nor an open port, or record is null. A record that was not started must
 * not be checked.
 */
SIRO_API(int32_t) SiroSetTime(int32_t port, int32_t ticks, TimerRecord *record);
/*
 * One check of a wait: non-zero while time remains, 0 when the wait must end. In order: the
 * record's time-out function said 0; for a port timer, the port was closed (or closed and opened
 * again) or its device has gone; the never-expire bit answers 1 here; the driver's timer has run
 * out; the one message serviced (unless the no-pump bit is set) was a quit or cancel message.
 * Then the yield and sleep bits act. A no-port timer skips the port steps and the bits. On the
 * virtual clock (sirolo.h) time moves here. Null record: 0.
 */
SIRO_API(int32_t) SiroCheckTime(TimerRecord *record);
/* Waits ticks on a timer of port (or SIRO_NO_PORT), checking it until it ends, so that messages
 * are serviced and the wait ends early as SiroCheckTime says. 0, at once when the port is not
 * open. Under the never-expire bit only the time-out function (or a closed port, a gone device)
 * ends it. */
SIRO_API(int32_t) SiroDelay(int32_t port, int32_t ticks);
/* Stores the function asked at every check of the port's timers started from now on (null
 * removes it; running timers keep theirs): 0; 0 for SIRO_NO_PORT with nothing stored; -1 when
 * the port is not open. */
SIRO_API(int32_t) SiroSetTimeoutFunction(int32_t port, SiroTimeoutFunction function);
/* Sets the tick for the whole process to milliseconds (0 selects 55; below 0 the tick stays as it
 * is); the first argument is unused. Always 0. Timers already running keep their deadlines;
 * counts stored in ticks (time-outs, pace times, profile delays) keep their counts and so change
 * their lengths: set the tick before opening ports, whose profile delays are made from it. */
SIRO_API(int32_t) SiroSetTimerResolution(int32_t unused, int32_t milliseconds);
/* The port's time-out or pace time in ticks; 65535 when the port is not open. */
SIRO_API(int32_t) GetTimeout(int32_t port);
SIRO_API(int32_t) GetPaceTime(int32_t port);
/* Stores the time-out (the limit of each receive or transmit call, read when the call starts;
 * 0 or less: no wait) or the pace time (PutPacket: when not 0, one byte at a time, each followed
 * by a wait of that many ticks, none when negative), as given. 0; -1 when the port is not open. */
SIRO_API(int32_t) SetTimeout(int32_t port, int32_t ticks);
SIRO_API(int32_t) SetPaceTime(int32_t port, int32_t ticks);
/*
 * Type 0 (SIRO_BEHAVIOR_TERMINATORS): count and pointer become the characters that end a
 * GetString (kept, not copied; a count of 0 or less, or a null pointer, ends none). Types 1 to 4:
 * value 0 clears, value 1 sets the no-pump, never-expire, yield or sleep bit; read at every
 * check, so a change acts on waits already running. 0; -1 when the port is not open or the type
 * is outside 0 to 4; -2 for another value of types 1 to 4. Nothing changes on failure.
 */
SIRO_API(int32_t)
SetSpecialBehavior(int32_t port, int32_t type, int32_t value, const void *pointer);

/* ---- Receiving ---------------------------------------------------------------------------- */

/* Every byte the library takes from the receive buffer (these functions, the consuming waits,
 * the modem layer) is shown to the port's data-stream function; peeked and flushed bytes are not.
 * GetByte, PeekChar, GetPacket and GetString wait under the port's time-out, the whole call, and
 * end early as SiroCheckTime says (a gone device ends them once the bytes received before it went
 * are read). */

/* The next byte, 0 to 255 (0xFF is 255); -1 when not open, on time-out, when the driver fails,
 * and when the port was closed during the call. */
SIRO_API(int32_t) GetByte(int32_t port);
/* As GetByte, but the byte stays in the receive buffer and is not shown to the data stream. */
SIRO_API(int32_t) PeekChar(int32_t port);
/* Takes up to count bytes into buffer as they arrive: the number stored, count unless the time-out
 * ran out or the driver failed first; 0 for a count of 0 or less (no wait). -1 when not open,
 * buffer is null with a positive count, and when the port was closed during the call (bytes
 * already stored are then lost to the caller). */
SIRO_API(int32_t) GetPacket(int32_t port, int32_t count, unsigned char *buffer);
/*
 * A line ended by a terminator (CR, LF or NUL after opening; SetSpecialBehavior type 0), stored
 * zero-terminated in buffer of size bytes: terminators before the first character are taken and
 * dropped, the one that ends the string is taken and not stored. The string also ends with
 * size - 1 characters stored (the next byte stays waiting) and when the time-out runs out in a
 * pause (while bytes keep coming the time-out is not tested). Result: characters stored; 0 with an
 * empty string on time-out before the first character, on a driver failure before it, and when
 * the port was closed during the call; 0 with buffer untouched when not open, buffer is null or
 * size is below 2.
 */
SIRO_API(int32_t) GetString(int32_t port, int32_t size, char *buffer);
/* Take exactly 1 or count bytes that are waiting, without waiting, and show them to the
 * data-stream function: 0, or the driver's code with nothing taken (SIROLO_E_EMPTY when fewer are
 * waiting, SIROLO_E_NOT_OPEN (SIROLO_E_PORT_ID for an id outside 0 to 255), SIROLO_E_ARGUMENT
 * for a null pointer or a negative count, SIROLO_E_DEVICE_GONE once the device has gone and
 * nothing is left). */
SIRO_API(int32_t) DataStreamGetByte(int32_t port, unsigned char *byte);
SIRO_API(int32_t) DataStreamGetPacket(int32_t port, int32_t count, unsigned char *buffer);
/* Stores the function shown every block of bytes taken (null removes it), called on the taking
 * thread before the taking function returns; a port opens without one. 0; -1 when not open. */
SIRO_API(int32_t) SetDataStreamFunction(int32_t port, SiroDataStreamFunction function);

/* ---- Transmitting ------------------------------------------------------------------------- */

/* Bytes are queued in the transmit buffer, which the driver sends on its own; the calls wait
 * under the port's time-out while the buffer has no room, and end early as SiroCheckTime says.
 * IsAllDataOut tells when the line has sent them. */

/* Queues the low 8 bits of byte (the pace time plays no part): 0, or -1 when not open, when no
 * room came within the time-out, when the driver refused (device gone), and when the port was
 * closed during the call. */
SIRO_API(int32_t) PutByte(int32_t port, int32_t byte);
/*
 * Queues count bytes of data, as many as fit at each pass, the time-out tested between passes.
 * With a pace time, one byte at a time and a pace wait after each, the last included; a pace wait
 * ended early (time-out function, quit or cancel message) ends only itself. Result: the bytes
 * queued, count unless the time-out ran out or the driver refused first; 0 for a count of 0 or
 * less (no wait). -1 when not open, data is null with a positive count, and when the port was
 * closed during the call (bytes already queued are sent all the same).
 */
SIRO_API(int32_t) PutPacket(int32_t port, int32_t count, const unsigned char *data);
/* PutPacket of the string without its zero. -1 when every byte was queued (an empty string
 * included); otherwise the bytes queued, 0 up to the length - 1. A port that is not open (or was
 * closed during the call) and a null string queue nothing and give 0. */
SIRO_API(int32_t) PutString(int32_t port, const char *string);
/* The pointer, unchanged. */
SIRO_API(const void *) SiroReturnStringAddress(const void *pointer);

/* ---- Pattern waits ------------------------------------------------------------------------ */

/*
 * WaitForTable sends command (PutString: under the port's time-out and pace time; "" sends
 * nothing), then takes the received stream one byte at a time (each shown to the data-stream
 * function) until it ends with one of the patterns, a null-terminated table of zero-terminated
 * strings; ticks limit the wait from the moment the command is queued, and are tested only while
 * no byte is waiting (a stream that never pauses keeps the wait going). Bytes waiting before the
 * call are compared first; the bytes after the match stay waiting; a match never spans two calls.
 * Result: the index of the pattern, the lowest among those that end at the same byte ("NO
 * CARRIER" before "CARRIER" finds "NO CARRIER"); an empty pattern matches the first byte taken;
 * a text pattern never matches across a received zero byte. -1 for every failure, the bytes taken
 * staying gone: a null or empty table, a null command, not open, the command not queued in full
 * (no wait then), memory, no match before the limit, the time-out function, a quit or cancel
 * message, the port closed or its device gone.
 */
SIRO_API(int32_t)
WaitForTable(int32_t port, int32_t ticks, const char *command, const char *const *patterns);
/* WaitForTable with one pattern: 0, or -1. */
SIRO_API(int32_t) WaitFor(int32_t port, int32_t ticks, const char *command, const char *pattern);
/* As WaitForTable with bytes: data_length bytes of data are sent (PutPacket; 0 sends nothing, a
 * negative length fails), and pattern i is lengths[i] bytes (0 or less: empty), zero bytes
 * compared like others. Before as many bytes as a pattern's length have been taken, zero bytes
 * stand in front of them: a pattern that begins with zeros can match that early. -1 also for null
 * lengths, or null data with a positive length. */
SIRO_API(int32_t)
WaitForTableFixed(int32_t port, int32_t ticks, const unsigned char *data,
                  const unsigned char *const *patterns, int32_t data_length,
                  const int32_t *lengths);
/* WaitForTableFixed with one pattern of pattern_length bytes: 0, or -1. */
SIRO_API(int32_t)
WaitForFixed(int32_t port, int32_t ticks, const unsigned char *data, const unsigned char *pattern,
             int32_t data_length, int32_t pattern_length);
/* As the four above, but nothing is taken (and nothing shown to the data-stream function): the
 * waiting bytes are searched whenever their count changes, and the result is the lowest index
 * among the patterns found anywhere in them (table order decides, not position). The limit is
 * tested at every pass. -1 also when the receive buffer fills without a match, before the limit;
 * an empty table waits out its limit (but a null pattern of the one-pattern forms gives -1 at
 * once, sending nothing). An empty pattern is found once a byte is waiting. */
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

/* Registered data strings: copies length bytes of data (zeros allowed, length 0 too) into the
 * port's list and gives the new string's index: 0 to 27, then 29 on (28 is no index: it means
 * memory ran out, the list unchanged, and a port that had none has none). -1 when the port is not
 * open, the length is negative, or data is null with a positive length. The list lasts until
 * cleared or the port closes. */
SIRO_API(int32_t) WaitForDataSetString(int32_t port, const unsigned char *data, int32_t length);
/* Empties the list: 0 when it held strings; 1 when it was empty; -1 when nothing was ever
 * registered since the port opened, or the port is not open. The next string gets index 0. */
SIRO_API(int32_t) WaitForDataClearStrings(int32_t port);
/* WaitForTableFixed (WaitForData) or WaitForPeekTableFixed (WaitForDataPeek) over the registered
 * strings, sending nothing: the index of the string matched (taken) or found (peeked), as it was
 * given; -1 at once when no string is registered, otherwise as those waits. The wait keeps the
 * strings registered when it began, whatever a handler registers or clears meanwhile. */
SIRO_API(int32_t) WaitForData(int32_t port, int32_t ticks);
SIRO_API(int32_t) WaitForDataPeek(int32_t port, int32_t ticks);

/* ---- Modem profile ------------------------------------------------------------------------ */

/* Every text and delay the modem layer sends or expects comes from the port's profile: texts by
 * SIRO_MODEM_* string index (0 to 25), delays in ticks by value index (0 to 7); ModemProfile in
 * siro_records.h gives each field's size and default. Delays are made at opening from their
 * milliseconds and the tick of that moment (with 55 ms: 1, 2, 36, 540, 36, 36, 18, 180 ticks;
 * with 1 ms the milliseconds themselves). A change acts at the next modem function that reads
 * it. */

/* Copies text into the field: 0; -1 when not open, index outside 0 to 25, text null, or text not
 * shorter than its field (the field keeps its text). */
SIRO_API(int32_t) ModemModifyString(int32_t port, int32_t index, const char *text);
/* The field inside the profile (write within its size if you like), valid until the port closes;
 * null when not open or index outside 0 to 25. */
SIRO_API(char *) ModemGetString(int32_t port, int32_t index);
/* Stores value (ticks, as given): 0; -1 when not open or index outside 0 to 7. */
SIRO_API(int32_t) ModemModifyValue(int32_t port, int32_t index, int32_t value);
/* The value; -1 when not open or index outside 0 to 7. */
SIRO_API(int32_t) ModemGetValue(int32_t port, int32_t index);

/* ---- Modem commands ----------------------------------------------------------------------- */

/* The names below are the profile's defaults ("AT...\r" is prefix, command, end). Every wait of
 * the modem layer is a wait of the port (messages serviced, the time-out function asked) and ends
 * the function with -1 when the port is closed under it or its device goes. Durations are given
 * for the default delays. A function that changes the port's pace time or time-out for its work
 * puts back the value it found. */

/* Flushes both buffers, queues "AT" and command, sends "\r" and waits for "OK" up to the reply
 * time-out; three tries, so at most 6 s (an "ERROR" reply does not end a try). The port's own
 * pace time applies. 0 on "OK"; -1 after three tries, when not open, command is null. A try whose
 * prefix or command could not be queued in full has failed (its end is not sent). */
SIRO_API(int32_t) ModemSendCommand(int32_t port, const char *command);
/* Brings the modem to command mode: up to three attempts of DTR dropped and raised (the line-drop
 * delay, 990 ms, on each side; on most modems this also hangs up a call), a bare "AT", else the
 * escape "+++" at the escape pace waiting for "OK", else the recovery command "ATV1Q0". About 2 s
 * when the modem answers the bare "AT", at most about 49 s. 0 when the modem answered; -1. */
SIRO_API(int32_t) ModemAttention(int32_t port);
/* As ModemAttention without the DTR drop and the bare "AT": the escape, else the recovery command,
 * three times (at most about 25 s), so that a call stays up. The modem wants a second of silence
 * (S12) before "+++": let the line rest first. 0; -1. */
SIRO_API(int32_t) ModemCommandState(int32_t port);
/* Reads a decimal number from the stream: bytes before the first digit are taken and dropped,
 * then up to size - 1 digits are stored zero-terminated, and the first byte after them is taken
 * too. Each byte is awaited up to the reply time-out (1980 ms). 0; -1 when not open, buffer null,
 * size below 1, no digit came in time, or a take failed inside the number (which would cut it
 * short). */
SIRO_API(int32_t) GetNumber(int32_t port, int32_t size, char *buffer);
/* ModemAttention, a wait of twice the command pace, then "ATDT" (tone non-zero, SIRO_DIAL_TONE)
 * or "ATDP", the number and "\r", one byte per command pace (55 ms). The reply is not awaited:
 * ModemConnect waits for it. 0 when sent, every part queued in full; -1 when the attention failed,
 * a part could not be queued (nothing more is sent after it), not open, number null. */
SIRO_API(int32_t) Dial(int32_t port, int32_t tone, const char *number);
/*
 * Waits up to the connect time-out (29.7 s) for "NO CARRIER", "CARRIER", "CONNECT", "BUSY",
 * "NO DIALTONE", "NO ANSWER" or the error reply "ERROR" (sending nothing; an error reply emptied
 * with ModemModifyString is not awaited). On "CARRIER" it waits up to the reply time-out more for the
 * connect report (reports between them, such as "PROTOCOL: LAP-M", are passed over). Both speeds
 * are first set to the port's configured speed; the number on a reply's own line replaces them
 * (spaces before it skipped, the rest of the line, such as "/ARQ/V42BIS", taken with it; each byte
 * awaited up to the reply time-out; a number that does not fit in 31 bits is ignored): a
 * "CARRIER" line sets both, a "CONNECT" line the connect speed (and the carrier speed when no
 * carrier was reported). Nothing after the connect reply's line (CR, LF or CR LF; after a CR it
 * waits up to the reply time-out for an LF) is read: that is the connection's data. Result: 0 on "CONNECT", or on "CARRIER" with no further report;
 * SIRO_CONNECT_NO_DIALTONE (-3), SIRO_CONNECT_BUSY (-4), SIRO_CONNECT_NO_CARRIER (-5) for "NO
 * CARRIER", "NO ANSWER" (the far end never picked up) and "ERROR" (the modem refused the dial
 * string), each at once, also after a "CARRIER"; -1 when not open or nothing came within the
 * connect time-out. Which of the three it was, a data-stream function sees (it is shown every
 * byte taken).
 */
SIRO_API(int32_t) ModemConnect(int32_t port);
/* The speeds in bits per second that the last ModemConnect recorded (0 after opening; the rate of
 * the speed code until the modem reported one, 0 for a code outside 0 to 21); -1 when not open. */
SIRO_API(int32_t) ModemGetCarrierSpeed(int32_t port);
SIRO_API(int32_t) ModemGetConnectSpeed(int32_t port);
/* ModemAttention, then "ATH" confirmed. 0; -1. */
SIRO_API(int32_t) ModemHangup(int32_t port);
/* ModemAttention, then the init command "ATV1Q0" confirmed. 0; -1. */
SIRO_API(int32_t) ModemInit(int32_t port);
/* Sends "ATO\r" at the command pace and awaits no reply (call ModemConnect for the modem's
 * "CONNECT"). 0; -1 when not open or a part could not be queued in full. */
SIRO_API(int32_t) ModemOnline(int32_t port);
/* "ATH1" confirmed, without ModemAttention. 0; -1. */
SIRO_API(int32_t) ModemOffHook(int32_t port);
/* ModemAttention, then "ATS0=" and the ring count (a negative count sends 0: no auto-answer)
 * confirmed: the modem answers by itself after that many rings. 0; -1. */
SIRO_API(int32_t) ModemAnswerMode(int32_t port, int32_t rings);
/*
 * Waits for a call and connects it. SIRO_ANSWER_BY_MODEM (0): ModemAnswerMode(rings) first, then
 * each cycle flushes the receive buffer, idles until a byte arrives and calls ModemConnect.
 * SIRO_ANSWER_BY_APPLICATION (1): each cycle flushes, idles, waits for rings "RING" replies (each
 * within the ring time-out, 9.9 s; else the cycle starts again), sends "ATA\r" at the command
 * pace and calls ModemConnect. Idling calls poll (may be null) and then waits one tick, over and
 * over. Failed connections start the next cycle. Result: 0 when connected; poll's result when it
 * returned non-zero; -1 when not open, mode is neither 0 nor 1, ModemAnswerMode failed, or the
 * port was closed. Without a poll function it returns only with a connection.
 */
SIRO_API(int32_t)
ModemWaitForCall(int32_t port, int32_t rings, int32_t mode, SiroPollFunction poll);
/* Sends "ATA\r" at the command pace, then ModemConnect's result; -1 when not open. */
SIRO_API(int32_t) ModemForceAnswer(int32_t port);
/* Takes the stream through rings "RING" replies, each within ticks: 0 when all came (at once for
 * rings of 0 or less); -1 when not open or one did not come in time. */
SIRO_API(int32_t) ModemWaitForRing(int32_t port, int32_t rings, int32_t ticks);
/* Flushes both buffers, sends "ATS<reg>?\r" at the command pace and reads two numbers: the
 * register's in the modem's echo (the modem must echo, ATE1), then its value (up to 4 digits);
 * then waits for "OK" up to the reply time-out. A try whose first number is not reg has read the
 * rest of another reply and has failed. Three tries. The value, 0 or more; -1 when not open, reg
 * is negative, or three tries failed. */
SIRO_API(int32_t) ModemGetSRegister(int32_t port, int32_t reg);
/* "ATS<reg>=<value>" confirmed (ModemSendCommand). 0; -1 when not open, reg or value is
 * negative, or not confirmed. */
SIRO_API(int32_t) ModemSetSRegister(int32_t port, int32_t reg, int32_t value);
/* on 0 sends "ATM0", 1 "ATM1", confirmed. 0; -1 when not confirmed, not open, or on is neither
 * (nothing sent). */
SIRO_API(int32_t) ModemSpeaker(int32_t port, int32_t on);
/* level 0 sends "ATL1", 1 "ATL2", 2 "ATL3", confirmed. 0; -1 as ModemSpeaker. */
SIRO_API(int32_t) ModemVolume(int32_t port, int32_t level);

/* ---- Checksums (no port, no state: any thread, any time) ---------------------------------- */

/* Remainder of the message modulo x^16 + x^12 + x^5 + 1, no final XOR (not CRC-16/XMODEM, which
 * is this of the message followed by two zero bytes); 0 for length <= 0 or null data. */
SIRO_API(uint16_t) SiroCrc16(int32_t length, const void *data);
/* Reflected CRC over 0xEDB88320 from 0xFFFFFFFF, no final inversion (the complement of the common
 * CRC-32); 0xFFFFFFFF for length <= 0 or null data. */
SIRO_API(uint32_t) SiroCrc32(int32_t length, const void *data);

#ifdef __cplusplus
}
#endif

#endif /* SIRO_H */
