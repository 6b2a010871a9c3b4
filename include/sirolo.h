/*
 * sirolo.h - the port driver beneath siro.
 *
 * The driver owns ports 0 to SIROLO_MAX_PORTS - 1: their control blocks and extensions, the ring
 * buffers it keeps over the caller's memory, the control lines, line status, timers and two user
 * slots per port. Each open port has a backend chosen by its device name (SiroloMapDevice): a tty
 * path, a simulated line ("sim:line", "sim:loopback", "sim:null-modem:<n>",
 * "sim:modem[:<number>]"), or a port across the network ("tcp:HOST:PORT", "rfc2217:HOST:PORT";
 * see SiroloNetSetConnectTime). Applications on siro.h use this header for the device map, the
 * error texts, the clock and the simulated lines; the Low* operations are the library's way in.
 *
 * Threads: the operations may be called from any thread. Each port's receive ring has one
 * consumer (the application) and one producer (the backend); its transmit ring the reverse. The
 * counts in the control block are published with release order after the bytes are in place.
 * A close on one thread while other threads are inside calls on the same port waits for those
 * calls to return; calls that begin after it began answer SIROLO_E_NOT_OPEN (LowGetPortConfig
 * still copies the record out, and LowFlushBuffer(port, 1) ends the close's wait for the line).
 * No operation waits for a device, a network or a far end while holding what another thread's
 * call on the same port needs: while one thread opens or closes a port, the others' calls on it
 * answer at once.
 *
 * Every operation returns 0 for success or one of the SIROLO_E_* codes below, which never use the
 * values 0, 2 or 28 and each have a text (SiroloErrorText).
 */
#ifndef SIROLO_H
#define SIROLO_H

#include "siro_records.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
/* sirolo32.dll's exports are its module-definition file's (the operations by ordinal). */
#if defined(SIROLO_BUILDING)
#define SIROLO_EXPORT
#else
#define SIROLO_EXPORT __declspec(dllimport)
#endif
#elif defined(__GNUC__)
#define SIROLO_EXPORT __attribute__((visibility("default")))
#else
#define SIROLO_EXPORT
#endif
#define SIROLO_API(type) SIROLO_EXPORT type SIRO_CALL

#define SIROLO_MAX_PORTS 256
#define SIROLO_MAX_DEVICES 256

/* ---- Error codes -------------------------------------------------------------------------- */

#define SIROLO_E_PORT_ID 101       /* the id names no port of the driver */
#define SIROLO_E_NOT_OPEN 102      /* the port is not open */
#define SIROLO_E_ARGUMENT 103      /* a null pointer, a negative count, a bad slot or selector */
#define SIROLO_E_CONFIG 104        /* a configuration value the backend cannot take */
#define SIROLO_E_EMPTY 105         /* fewer bytes waiting than asked for; nothing taken */
#define SIROLO_E_FULL 106          /* less room in the transmit buffer than given; nothing queued */
#define SIROLO_E_DEVICE_NAME 107   /* a device name that no backend takes */
#define SIROLO_E_NO_DEVICE 108     /* nothing at the device's path (unplugged, misspelt) */
#define SIROLO_E_DEVICE_BUSY 109   /* the device is held by another program or port */
#define SIROLO_E_NOT_TTY 110       /* the path names no serial device or terminal */
#define SIROLO_E_DEVICE_GONE 111   /* the device went away (unplugged, far end of a pty closed) */
#define SIROLO_E_IO 112            /* a system call failed; SiroloLastSystemError tells which */
#define SIROLO_E_NO_MEMORY 113     /* the driver could not allocate what it needs */
#define SIROLO_E_NOT_SIMULATED 114 /* a far-end or clock call on something that is not simulated */
#define SIROLO_E_UNSUPPORTED 115   /* the backend has no such facility */
#define SIROLO_E_PERMISSION 116    /* the device may not be opened by this user */
#define SIROLO_E_REFUSED 117       /* the server refused the connection (nothing listens there) */
#define SIROLO_E_HOST_UNKNOWN 118  /* the host name does not resolve */
#define SIROLO_E_UNREACHABLE 119   /* no route to the server, or no answer within the connect time */
#define SIROLO_E_IN_USE 120        /* the port is inside a call this one cannot wait for: a
                                    * close from a far end's callback run by a call on the same
                                    * port or while another thread is inside one, a configuration
                                    * or line change from one run by the port's own configuration
                                    * or line change (see SiroloFarEnd), an opening while another
                                    * thread opens the port; refused, nothing changes */
#define SIROLO_E_BIT_RATE 121      /* a bit rate the device cannot run at (SiroloSetBitRate) */
#define SIROLO_E_INHERITED 122     /* the port is the parent process's: it was open when this
                                    * process was made by fork() (see below) */

/* A short text for a driver code, "no error" for 0 and "unknown driver code" for anything else
 * (the library's own 2 and 28 included); never null, never to be freed. */
SIROLO_API(const char *) SiroloErrorText(int32_t code);
/* The errno of the port's last failed system call (GetLastError's code on Windows), 0 when there
 * was none; kept while the port is closed, so that it tells why an open failed (EACCES, ENOENT,
 * EBUSY, ...). */
SIROLO_API(int32_t) SiroloLastSystemError(int32_t port);
/* The process that holds a device path by a lock: an flock on it, or a UUCP lock file
 * ("LCK..ttyUSB0" in /run/lock or /var/lock) naming a live process. Its id, or 0 when none is
 * known (a device held by TIOCEXCL alone, a name that is no path, a null pointer; always on
 * Windows). */
SIROLO_API(int32_t) SiroloDeviceHolder(const char *device);

/* ---- The operations ----------------------------------------------------------------------- */

/* An entry of the driver's entry table; the table holds the operations at their ordinals. Every
 * operation removes its own arguments (SIRO_CALL), except LowGetPortTable and the lookup entry,
 * whose callers remove them (SIRO_CDECL). */
typedef void (*SiroloEntry)(void);
typedef PortControlBlock *(SIRO_CDECL *SiroloLookup)(int32_t port);
#define SIROLO_ENTRY_COUNT 64
#define SIROLO_ENTRY_LOOKUP 56 /* the 57th pointer: the control-block lookup */

/* The entry table. Its SIROLO_ENTRY_LOOKUP entry, cast to SiroloLookup, gives an open port's
 * control block, or null when the port is not open or the id is out of range. */
SIROLO_EXPORT const SiroloEntry *SIRO_CDECL LowGetPortTable(void);

/* Every operation: SIROLO_E_PORT_ID for an id outside 0 to SIROLO_MAX_PORTS - 1, SIROLO_E_NOT_OPEN
 * for a port that is not open (except LowGetPortConfig and LowSetPortConfig), SIROLO_E_ARGUMENT
 * for a null pointer or a negative count, SIROLO_E_DEVICE_GONE from those that need the device
 * once it has gone (the takes and peeks only when too few bytes are left). None of them waits,
 * except LowClosePort, and LowSetPortConfig opening a network port (its connect time); another
 * LowSetPortConfig on the same port meanwhile gives SIROLO_E_IN_USE, the other operations answer
 * as for a port that is not open.
 *
 * fork(): a child starts with a driver of its own, with no I/O or simulation thread of the
 * parent's, and opens, uses and closes ports of its own as any process does. The ports that were
 * open in the parent (or opening or closing there at the fork) stay the parent's: in the child
 * every operation on one of them answers SIROLO_E_INHERITED and changes nothing, LowClosePort and
 * LowSetPortConfig included (LowGetUserSlot answers -1, the lookup of the entry table null, so
 * that the library's functions give their failure values, and InitializePort, UnInitializePort
 * and their siblings the code), and its id stays taken in the child. The child keeps no copy of
 * the driver's descriptors: a device's lock and settings, a connection and the far end's view of
 * it stay with the parent, whose ports work on while the child lives, exits or calls exec. No
 * descriptor of the driver passes exec either (they are close-on-exec), also in a process made
 * with posix_spawn or vfork, which skip what fork() does. */

/* Copies the configuration record (SIRO_CONFIG_RECORD_SIZE bytes) out; for a port that is not
 * open too, with the open bit clear and no buffers (null, also while another thread opens it). */
SIROLO_API(int32_t) LowGetPortConfig(int32_t port, PortControlBlock *area);
/*
 * For a port that is not open: opens it with the record's device index, buffers and sizes (the
 * buffer blocks must be one byte larger than the sizes), provides a zeroed extension and sets the
 * open bit. A record whose open bit is set opens nothing (SIROLO_E_NOT_OPEN): it is a copy made
 * while an earlier opening was open, which a close has ended since, and its buffers are that
 * opening's. For an open port: applies speed, characteristics, break word, thresholds,
 * flow-control characters and options; the buffers, sizes and device cannot change while open.
 * Nothing changes when the result is not 0.
 */
SIROLO_API(int32_t) LowSetPortConfig(int32_t port, const PortControlBlock *record);
/*
 * Closes the port. Bytes already queued are not thrown away: the transmit ring goes to the device
 * first, and the close waits until the device has sent them (the line quiet), but no longer than
 * the time they need at the line's speed plus half a second, nor than the stall time
 * (SiroloSetCloseStallTime) after the last byte left the ring or the device. What a far end that
 * holds flow control off keeps back by then is dropped; LowFlushBuffer(port, 1) from another
 * thread (or a far end's callback) drops it at once and ends the wait. A device that is gone is
 * not waited for. Calls on the port that begin once the close has begun answer as for a port that
 * is not open, and none of them waits for the close. On the virtual clock the close moves the
 * clock as a wait would: it runs the simulation's events until the last queued byte has reached
 * the far end, or moves the clock to the end of that bound or stall time.
 * After 0 the port is not open and its buffers are no longer touched. A second close while one
 * runs answers SIROLO_E_NOT_OPEN; one from inside a call on the same port (a far end's callback
 * run by it) SIROLO_E_IN_USE.
 */
SIROLO_API(int32_t) LowClosePort(int32_t port);
/* How long a close waits for the line while no byte moves: 1000 ms at start, driver-wide. A far
 * end that holds flow control off for ever so holds a close for this long after the last byte it
 * let through, or for the bound above when that is shorter. Set it above a character's time at
 * the slowest speed in use (91 ms at 110 bit/s). 0, or SIROLO_E_ARGUMENT for milliseconds <= 0. */
SIROLO_API(int32_t) SiroloSetCloseStallTime(int32_t milliseconds);
/* which: 0 the receive buffer, 1 the transmit buffer (and what the device still holds);
 * SIROLO_E_ARGUMENT for another value. */
SIROLO_API(int32_t) LowFlushBuffer(int32_t port, int32_t which);
SIROLO_API(int32_t) LowDtrOff(int32_t port);
SIROLO_API(int32_t) LowDtrOn(int32_t port);
SIROLO_API(int32_t) LowRtsOff(int32_t port);
SIROLO_API(int32_t) LowRtsOn(int32_t port);
/* area[1] receives the line-status byte (SIRO_LSR_*); area[0] the modem-status byte.
 * SIROLO_E_DEVICE_GONE once the device has gone away (SIRO_STATE_DEVICE_GONE). */
SIROLO_API(int32_t) LowGetLineStatus(int32_t port, uint8_t *area);
/* Take count bytes (all or nothing: SIROLO_E_EMPTY when fewer are waiting); LowPeekBlock copies
 * them and leaves them waiting. */
SIROLO_API(int32_t) LowGetByte(int32_t port, uint8_t *byte);
SIROLO_API(int32_t) LowGetBlock(int32_t port, int32_t count, uint8_t *buffer);
SIROLO_API(int32_t) LowPeekBlock(int32_t port, int32_t count, uint8_t *buffer);
/* Queue count bytes (all or nothing: SIROLO_E_FULL when the transmit buffer has less room). */
SIROLO_API(int32_t) LowPutByte(int32_t port, const uint8_t *byte);
SIROLO_API(int32_t) LowPutBlock(int32_t port, int32_t count, const uint8_t *data);
/* Starts a timer of ticks (of the tick length at this moment) in the record's first 12 bytes; 0
 * ticks or fewer run out at once. SIROLO_E_ARGUMENT for a null record. */
SIROLO_API(int32_t) LowTimerSet(int32_t ticks, TimerRecord *record);
/* Non-zero while time remains, 0 once it has run out (or for a record that was never set, or set
 * before the clock was last switched). On the virtual clock this is where time moves: see
 * SiroloClockSetVirtual. On the real clock a check that finds nothing new may first sleep up to
 * 1 ms: see SiroloSetIdleWait. */
SIROLO_API(int32_t) LowTimerCheck(TimerRecord *record);
/* Milliseconds per tick, at least 1; 55 at start. The setter: 0, or SIROLO_E_ARGUMENT (nothing
 * changes) below 1. */
SIROLO_API(int32_t) LowGetTimerResolution(void);
SIROLO_API(int32_t) LowSetTimerResolution(int32_t milliseconds);
/* slot 1 or 2: the stored value, 0 when empty, -1 for a port that is not open or a bad slot. The
 * library keeps its registered data strings in slot 2; both are cleared when the port closes. */
SIROLO_API(intptr_t) LowGetUserSlot(int32_t port, int32_t slot);
SIROLO_API(int32_t) LowSetUserSlot(int32_t port, int32_t slot, intptr_t value);

/* ---- Meaning of the configuration values -------------------------------------------------- */

/* The bits per second the line runs at for a speed code: codes 0 to 13 as the library's speed
 * table (SIRO_SPEED_* in siro.h); 14, 15 and 16 are 230400, 460800 and 921600; 17 to 21 are
 * 115200. Other codes give SIROLO_E_CONFIG (104, below every rate) and are refused by
 * LowSetPortConfig. */
SIROLO_API(int32_t) SiroloBitRate(int32_t speed_code);
/* characteristic1: parity (0 none, 1 odd, 2 even, 3 mark, 4 space).
 * characteristic2: data bits minus 5 (0 to 3).
 * characteristic3: stop bits (0 one, 1 two).
 * characteristic4: bits below. */
#define SIROLO_C4_RTS_CTS 0x01u  /* hardware flow control */
#define SIROLO_C4_XON_XOFF 0x02u /* software flow control with the flow characters */
#define SIROLO_C4_HANG_UP 0x04u  /* drop DTR and RTS when the port closes */
/* Flow characters: flow_char1 resumes (XON, 0x11 at start), flow_char2 stops (XOFF, 0x13);
 * flow_char3 and flow_char4 are kept but not used. Flow control stops the far end when free
 * space in the receive buffer falls below threshold 1 and lets it go on when it rises above
 * threshold 2, and not before the driver reads the device again. Any values are taken: threshold
 * 1 as at most the buffer's size, and the larger of the two as the resume mark, at most the
 * buffer's size less one, so that stopping and resuming never hold at once. Both thresholds at
 * 0xFFFFFFFF thus stop the far end whenever a byte waits in the receive buffer and let it go on
 * once the buffer is empty. (On Windows the system's own queue carries flow control: there the
 * marks apply to that queue and are held to half of it.) */

/* ---- Device map --------------------------------------------------------------------------- */

/*
 * Maps a device index to a device name; null removes the mapping. The names: an absolute path (a
 * tty or pseudo-terminal; "ttyUSB0" alone is no name; "COMn" and "\\.\COMn" on Windows),
 * "sim:line", "sim:loopback", "sim:null-modem:<n>" and "sim:modem:<n>" (n 1 to 32 digits),
 * "sim:modem", "tcp:HOST:PORT" and "rfc2217:HOST:PORT" (below). 0, or SIROLO_E_ARGUMENT for an
 * index outside 0 to 255, or SIROLO_E_DEVICE_NAME for a name no backend takes (the map
 * unchanged). An index that is not mapped takes the environment variable SIROLO_DEVICE<index>,
 * else "/dev/ttyS<index>" ("COM<index + 1>" on Windows). The name is resolved when a port opens
 * on the index (a bad name from the environment fails that opening with SIROLO_E_DEVICE_NAME);
 * open ports keep their devices. Any thread.
 */
SIROLO_API(int32_t) SiroloMapDevice(int32_t device_index, const char *device);
/* A tty path's port learns of breaks, framing and parity errors from the kernel's marks in its
 * input (termios PARMRK) on a serial device. A pseudo-terminal has none of them and is read
 * unmarked, in blocks, unless the environment variable SIROLO_TTY_MARKS is "always" when the port
 * opens. All tty ports share one I/O thread, started with the first of them. */
/* Copies the name the index resolves to now into buffer, zero-terminated: its length, or -1 when
 * it does not fit (buffer untouched), buffer is null or the index is out of range. */
SIROLO_API(int32_t) SiroloDeviceName(int32_t device_index, char *buffer, int32_t size);
/*
 * Ports across the network. "tcp:HOST:PORT" carries raw bytes and nothing else: the line
 * settings are kept but go nowhere, DTR and RTS are taken as set, break is SIROLO_E_UNSUPPORTED,
 * and CTS, DSR and carrier read up. "rfc2217:HOST:PORT" speaks Telnet with the COM-PORT option
 * (RFC 2217), as port servers such as ser2net offer it: speed, data format, flow control, DTR,
 * RTS, break and the flushes go to the server's serial port, its notifications give CD, CTS, DSR
 * and ring and latch break, framing, parity and overrun errors. HOST is an IPv4 address, an IPv6
 * address in brackets ("[::1]") or a host name; PORT is 1 to 65535.
 * Opening (resolving, connecting, negotiating) takes at most the connect time, 5000 ms at start;
 * a refused connection gives SIROLO_E_REFUSED, a name that does not resolve SIROLO_E_HOST_UNKNOWN,
 * no route or no answer in time SIROLO_E_UNREACHABLE. A server that closes the connection is a
 * device that went away (SIROLO_E_DEVICE_GONE). This sets the connect time: 0, or
 * SIROLO_E_ARGUMENT for milliseconds <= 0.
 */
SIROLO_API(int32_t) SiroloNetSetConnectTime(int32_t milliseconds);
/*
 * A server that stops answering. A host that went down or was cut off sends no FIN and no reset:
 * the connection would look open for hours. A network port finds it within the dead-peer time,
 * 10000 ms at start: bytes sent and not acknowledged for that long end the connection (TCP's user
 * time-out; TCP_MAXRT on Windows, in whole seconds), and an idle connection is probed (TCP
 * keepalive: the first probe after half the time, then one a second; times in whole seconds)
 * and ends once the probes go unanswered for the rest of it. The port then reports its device
 * gone, SiroloLastSystemError giving ETIMEDOUT (a host that restarted answers the next packet
 * with a reset: ECONNRESET, sooner), and what arrived before stays readable; or, with a
 * reconnect policy, it reports a gap and connects again. A server that holds the port's bytes
 * back (its serial line held by flow control, its window closed) but answers is alive, however
 * long it holds them. Slow acknowledgements are no failure: only a path that carries nothing at
 * all for the whole time is. An opening is bounded by the connect time instead. The setting is
 * driver-wide, taken by the ports that open after it; 0 leaves the connection to the system's
 * own timings (hours). 0, or SIROLO_E_ARGUMENT for milliseconds < 0.
 */
SIROLO_API(int32_t) SiroloNetSetDeadPeerTime(int32_t milliseconds);
/*
 * Reconnecting, by choice, for port id port's next openings on a network device (default off:
 * a connection that ends is a device gone, for good). With a policy, when the connection ends
 * (closed, reset, or found dead) the port stays open and its device is not gone: the driver
 * connects again after 100 ms, then after twice as long each time up to 5 s between tries, each
 * try bounded by the connect time; once connected it negotiates again, pushes the port's current
 * settings (speed, format, flow control) and control lines (DTR, RTS) to the server, and the port
 * goes on. Meanwhile the modem lines read down, bytes queued wait in the transmit buffer, and
 * what was received before stays readable; bytes on their way when the connection ended may be
 * lost either way. The gap is reported, not hidden: SiroloNetGetStatus latches SIROLO_NET_GAP.
 * give_up_ms: 0 off; -1 try for ever; else the port reports its device gone once a gap has
 * lasted that long. A close during a try waits for that try (at most the connect time).
 * 0, SIROLO_E_PORT_ID, or SIROLO_E_ARGUMENT for give_up_ms < -1. Any thread; an open port keeps
 * the policy it opened with.
 */
SIROLO_API(int32_t) SiroloNetSetReconnect(int32_t port, int32_t give_up_ms);
/* What a network port reports beyond the line status. Latched bits, set until the next
 * SiroloNetGetStatus takes them: */
#define SIROLO_NET_GAP 0x01u        /* the connection ended (a reconnect policy bridged it) */
#define SIROLO_NET_UNANSWERED 0x02u /* the server did not acknowledge a COM-PORT setting,
                                     * control or purge within the dead-peer time (10 s where
                                     * that is 0); the command is not sent again, and no call
                                     * ever waited for the answer */
/* and a bit of the moment: */
#define SIROLO_NET_CONNECTED 0x100u /* the connection is up now */
typedef struct SiroloNetStatus {
  uint32_t events;     /* the latched bits since the last call, and SIROLO_NET_CONNECTED */
  uint32_t gaps;       /* connections ended and bridged since the port opened */
  uint32_t unanswered; /* COM-PORT commands never acknowledged since the port opened */
} SiroloNetStatus;
/* Fills *status and clears the latched bits: 0; SIROLO_E_NOT_OPEN; SIROLO_E_UNSUPPORTED for a
 * port that is no network port; SIROLO_E_PORT_ID; SIROLO_E_ARGUMENT for a null status. Works on
 * a port whose device has gone, too. Any thread. */
SIROLO_API(int32_t) SiroloNetGetStatus(int32_t port, SiroloNetStatus *status);
/* Lists the serial devices present without opening any, one path a line (by-id names where they
 * exist; pseudo-terminals and consoles left out): the length of the whole list, which is cut to
 * fit buffer (always zero-terminated when size > 0; buffer may be null to ask the length). */
SIROLO_API(int32_t) SiroloListDevices(char *buffer, int32_t size);

/* ---- What devices offer beyond the line settings ------------------------------------------ */

/*
 * Any bit rate. The speed codes name 22 rates; SiroloSetBitRate runs the line at any rate in bits
 * per second that the device can make: on a tty through termios2 (BOTHER), on Windows through the
 * DCB's BaudRate, on "rfc2217:" in the server's SET-BAUDRATE, on a simulated line as the timing of
 * its characters. *taken (unless null) receives the rate the device took as it reports it, which
 * may differ from the one asked for by the device's rounding (within 2%; a device that cannot
 * come that close refuses; an "rfc2217:" server answers later, and *taken is the rate sent).
 * bits_per_second 0 ends a rate set so, and the line goes back to the speed code's rate.
 *
 * The speed code and a rate set so: the configuration record keeps its speed code (LowGetPortConfig
 * still gives a valid record, and the speed code is what the library's SetBaud wrote). The rate
 * set so holds instead of the speed code's until a configuration with another speed code comes
 * (SetBaud or SetPortCharacteristics with a code other than the record's), until
 * SiroloSetBitRate(port, 0, ...), or until the port closes; a configuration with the same speed
 * code (the library's other setters, SendBreak, SetBaud with the code the record has) keeps it.
 * A port opens at its speed code's rate.
 *
 * 0; SIROLO_E_BIT_RATE for a rate the device cannot run at, the port as it was; SIROLO_E_ARGUMENT
 * for a rate below 0; the codes of every operation (SIROLO_E_NOT_OPEN, _DEVICE_GONE, ...).
 * "tcp:" takes any rate as it takes the speed codes, to go nowhere.
 */
SIROLO_API(int32_t) SiroloSetBitRate(int32_t port, int32_t bits_per_second, int32_t *taken);
/* The rate the port's line runs at now, as the device reports it: a rate SiroloSetBitRate set,
 * else the speed code's. 0 or a driver code. */
SIROLO_API(int32_t) SiroloGetBitRate(int32_t port, int32_t *bits_per_second);

/*
 * RS-485: the kernel's half-duplex mode of a serial device (TIOCSRS485), where the device drives
 * the transceiver's direction with RTS. Bits of flags below; the delays in milliseconds (the
 * kernel caps them, 100 ms in Linux 6). SiroloSetRs485 changes these bits and the delays and
 * keeps every other setting the driver holds (addressing, what a board's configuration set);
 * flags without SIROLO_RS485_ENABLED clear the mode. *taken (unless null) receives the mode the
 * device took, as the kernel adjusted it (a polarity made up, a delay capped). Closing the port
 * puts back the mode the device had before the port first changed it.
 * 0; SIROLO_E_UNSUPPORTED for a device without the mode (a pseudo-terminal, most USB adapters, a
 * simulated or network line, Windows); SIROLO_E_ARGUMENT for a null mode or an unknown bit;
 * SIROLO_E_CONFIG for a mode the device refuses; the codes of every operation. A UART whose driver
 * has no RS-485 reads back as off, but refuses to be set.
 */
#define SIROLO_RS485_ENABLED 0x01u        /* the mode is on */
#define SIROLO_RS485_RTS_ON_SEND 0x02u    /* RTS active while sending */
#define SIROLO_RS485_RTS_AFTER_SEND 0x04u /* RTS active after sending */
#define SIROLO_RS485_RX_DURING_TX 0x10u   /* the receiver stays on while sending (hears the echo) */
#define SIROLO_RS485_TERMINATE_BUS 0x20u  /* the bus terminated, where the device can switch it */
typedef struct SiroloRs485 {
  uint32_t flags;
  uint32_t delay_before_send_ms; /* RTS active this long before the first bit */
  uint32_t delay_after_send_ms;  /* and this long after the last */
} SiroloRs485;
SIROLO_API(int32_t) SiroloGetRs485(int32_t port, SiroloRs485 *mode);
SIROLO_API(int32_t) SiroloSetRs485(int32_t port, const SiroloRs485 *mode, SiroloRs485 *taken);

/*
 * Low latency. A USB serial adapter holds received bytes until its latency timer runs out (16 ms
 * by default on FTDI's), which slows every exchange of short requests and replies. on non-zero
 * asks for the least latency the device offers: the kernel's low-latency flag (ASYNC_LOW_LATENCY)
 * and the adapter's latency timer at 1 ms (its latency_timer in sysfs, where this process may
 * write it; the environment variable SIROLO_SYSFS, when set as the port opens, names a directory
 * read in place of /sys); on 0 puts the flag and the timer back as the port found them. *applied
 * (unless null) receives the SIROLO_LATENCY_* bits in effect afterwards. Closing the port puts
 * back the flag and the timer the port found.
 * 0 when the device has either; SIROLO_E_UNSUPPORTED when it has neither (a pseudo-terminal, a
 * simulated or network line, Windows); SIROLO_E_PERMISSION when it has a timer this process may
 * not write and no flag; the codes of every operation.
 */
#define SIROLO_LATENCY_FLAG 0x01u  /* the kernel's low-latency flag is set */
#define SIROLO_LATENCY_TIMER 0x02u /* the adapter's latency timer is at 1 ms */
SIROLO_API(int32_t) SiroloSetLowLatency(int32_t port, int32_t on, uint32_t *applied);
/* What is in effect now: *state the SIROLO_LATENCY_* bits, *timer_ms (unless null) the
 * adapter's latency timer in milliseconds or -1 when it has none. 0, SIROLO_E_UNSUPPORTED as
 * above, or the codes of every operation. */
SIROLO_API(int32_t) SiroloGetLowLatency(int32_t port, uint32_t *state, int32_t *timer_ms);

/*
 * The serial devices present, described, without opening any (the same devices as
 * SiroloListDevices). From sysfs on Linux: a device is listed whatever it lacks, its missing
 * fields empty (a UART has no USB identity, many adapters no serial number). On Windows from the
 * system's list of COM ports, with what the device manager knows of each. Texts are
 * zero-terminated, cut to their field (control characters, which a device may send in its
 * names, read as '?'). On Linux the environment variable SIROLO_DEVICE_TREE, when set, names a
 * stored copy of the trees to list in place of /sys and /dev (its sys/ and dev/, plain files
 * standing for the nodes), for tests of programs that list devices; SiroloListDevices follows it.
 */
typedef struct SiroloDeviceInfo {
  char path[256];        /* the name to open it by, stable where the system has one: its
                          * /dev/serial/by-id link, else its node; "COM3" on Windows */
  char node[256];        /* the kernel's node ("/dev/ttyUSB0"); "\\.\COM3" on Windows */
  char driver[64];       /* the kernel driver ("ftdi_sio", "cdc_acm", "serial8250"; Windows'
                          * service, "usbser") */
  char description[256]; /* Windows' friendly name ("USB Serial Port (COM3)"); on Linux the USB
                          * interface's name where it has one, else empty */
  char manufacturer[128]; /* USB devices: their own names and serial number, where they have them
                          * (on Windows the maker and product the device manager names) */
  char product[128];
  char serial[128];
  int32_t usb;              /* 1 for a USB device: the ids below hold */
  uint16_t vendor_id;
  uint16_t product_id;
  int32_t interface_number; /* the USB interface the port is on (a multi-port adapter's port), or
                             * -1 */
} SiroloDeviceInfo;
/* Fills list with up to max devices, sorted by path (COM ports by number): the number present
 * (more than max: only max were filled), or -1 for max < 0 or a null list with max > 0. */
SIROLO_API(int32_t) SiroloDescribeDevices(SiroloDeviceInfo *list, int32_t max);
/* Describes the one device a name gives (a path, a link to it, its node; "COMn" on Windows), as
 * SiroloDescribeDevices would, a pseudo-terminal too (path and node only). path is the stable
 * name to wait for when the device goes away: the name given when that is a link (a by-id link,
 * or a udev rule's), else the device's by-id link where it has one. 0, SIROLO_E_NO_DEVICE when
 * nothing is there, SIROLO_E_NOT_TTY when the name leads to no device, SIROLO_E_DEVICE_NAME for
 * a name that is no device of this host (a simulated or network name), SIROLO_E_ARGUMENT for a
 * null pointer. */
SIROLO_API(int32_t) SiroloDescribeDevice(const char *device, SiroloDeviceInfo *info);

/*
 * Waits until a device can be opened, for a device that is not there yet or went away: a port
 * whose device has gone (SIRO_STATE_DEVICE_GONE) is closed, this waits for the device by its
 * stable name (SiroloDescribeDevice's path), and the port is opened again. A path is there once
 * it leads to a character device that this process may read and write (udev sets a new device's
 * group and mode just after it appears, and its by-id link after that); "COMn" once the system
 * lists it; simulated and network names at once (opening them tells more).
 * Waits at most milliseconds (0: one look), on the driver's clock: on the virtual clock the wait
 * runs the simulation's events meanwhile and looks again after each, so a test can make a device
 * appear at an exact time; on the real clock it looks every 20 ms. A caller that waits without
 * end calls it in a loop of short bounds, doing its own checks (a key, a signal) in between.
 * 0 once the device is there; SIROLO_E_NO_DEVICE when it is not by the end of the bound,
 * SIROLO_E_PERMISSION when it is there but may not be opened, SIROLO_E_NOT_TTY when the path
 * leads to something else; SIROLO_E_DEVICE_NAME for a name no backend takes, SIROLO_E_ARGUMENT
 * for a null name or milliseconds < 0.
 */
SIROLO_API(int32_t) SiroloWaitDevice(const char *device, int32_t milliseconds);

/* ---- Clock -------------------------------------------------------------------------------- */

/*
 * The driver's clock is real (monotonic) at start. On the virtual clock time stands still except
 * inside LowTimerCheck. A check of a timer whose deadline has not passed reports time remaining
 * without moving the clock when the application has taken, peeked, queued or flushed data since
 * that timer's last check (work takes no time); otherwise it runs the simulation's next event due
 * before the deadline (a byte arriving or leaving, a line change, a far end's wake-up) and
 * reports time remaining, or moves the clock to the deadline and reports it run out. Switching
 * on (also when already on) starts the virtual clock at 0; events that were pending keep their
 * distance from now; timers started before a switch run out at their next check. Switch before
 * opening the ports of a test. Always 0.
 */
SIROLO_API(int32_t) SiroloClockSetVirtual(int32_t on);
/* 1 on the virtual clock, else 0. */
SIROLO_API(int32_t) SiroloClockIsVirtual(void);
/* Microseconds on the current clock: since it was switched on for the virtual clock; for the real
 * one, since the driver's first use of it. */
SIROLO_API(int64_t) SiroloClockNow(void);
/* Virtual clock only: runs every event due within microseconds from now, then sets the clock
 * there. 0, or SIROLO_E_NOT_SIMULATED on the real clock. */
SIROLO_API(int32_t) SiroloClockAdvance(int64_t microseconds);

/* ---- Idle waits --------------------------------------------------------------------------- */

/*
 * How a timer check on the real clock spends a wait in which nothing happens.
 * SIROLO_IDLE_BLOCK, the default: a check of a timer whose deadline has not passed, finding that
 * nothing happened since that timer's last check (or its start) on the port the record names (its
 * port field; no byte arrived, no modem line or latched condition changed, no transmit room
 * freed, the device did not go away, the port did not close), that nothing driver-wide happened
 * (SiroloWakeWaiters, a change of clock) and that the calling thread took, peeked, queued or
 * flushed no data meanwhile, sleeps until one of these happens or 1 ms passes (less when the
 * deadline is nearer), then answers as it would have. Traffic on other ports does not wake it; a
 * record naming no port (SIRO_TIMER_NO_PORT, or an id the driver has no port for) sleeps until
 * something driver-wide happens or the bound passes. On a tty port a sleep longer than 1 ms waits
 * on the device itself and reads what comes into the receive buffer on the sleeping thread. A
 * waiting call so costs next to no processor and still sees a byte as soon as it arrives; what
 * the driver cannot see (a flag the time-out function reads, a message posted to the waiting
 * thread by another on POSIX, where the library's own waits are woken for it) is noticed within
 * 1 ms, or at once after SiroloWakeWaiters. On Windows a message for the sleeping thread ends the
 * sleep too. SIROLO_IDLE_SPIN: every check answers at once, a pure busy poll that keeps a
 * processor busy for as long as the wait lasts. The virtual clock never sleeps. Driver-wide; 0,
 * or SIROLO_E_ARGUMENT for another mode.
 */
#define SIROLO_IDLE_BLOCK 0
#define SIROLO_IDLE_SPIN 1
SIROLO_API(int32_t) SiroloSetIdleWait(int32_t mode);
/* Ends every sleeping check at once, and keeps the next check of every running timer from
 * sleeping. Any thread. */
SIROLO_API(void) SiroloWakeWaiters(void);
/* LowTimerCheck whose idle sleep lasts at most bound_us instead of 1 ms (0 or less: none), for a
 * caller that waits only for what the driver wakes it for (bytes, lines, room, a close) and for
 * news it is woken for otherwise (SiroloWakeWaiters). */
SIROLO_API(int32_t) SiroloTimerCheckBounded(TimerRecord *record, int64_t bound_us);

/* ---- Far end of a simulated line ---------------------------------------------------------- */

/* Bits of SiroloSimGetControlLines. */
#define SIROLO_LINE_DTR 0x01
#define SIROLO_LINE_RTS 0x02
#define SIROLO_LINE_BREAK 0x04

/*
 * A program or test plays the far end of a port on "sim:line". The callbacks run on the thread
 * that moves simulated time (inside LowTimerCheck on the virtual clock, the driver's simulation
 * thread on the real one) with the simulation locked; they may call the SiroloSim* functions.
 * On the real clock they must not call the port operations (Low*): the simulation thread is not
 * the application's, whose thread alone takes from the receive buffer and fills the transmit one.
 * On the virtual clock they may run inside a call on the port (a close runs the line until its
 * bytes are out, a queued byte reaches an instant line's far end at once, a line change is told
 * at once) and may call the port operations: a close of the port whose call runs them answers
 * SIROLO_E_IN_USE (the port stays open), as do a configuration and a line change from inside
 * the port's own configuration or line change; calls on a port that is closing answer as for a
 * port that is not open. Run by LowTimerCheck or SiroloClockAdvance, which are no call on a
 * port, they may close it, unless another thread is inside a call on the port then (it may be
 * waiting for the simulation): that close answers SIROLO_E_IN_USE. They never wait for another thread's configuration, line change or
 * close of a port, which may be waiting for the simulation: their own such calls, and
 * LowGetPortConfig, answer SIROLO_E_IN_USE then.
 * Any member may be null.
 */
typedef struct SiroloFarEnd {
  /* Bytes the port transmitted, as the line delivers them. */
  void (*received)(void *context, int32_t port, const uint8_t *data, int32_t count);
  /* DTR, RTS or break changed (SIROLO_LINE_* bits). */
  void (*control_lines)(void *context, int32_t port, int32_t lines);
  /* A wake-up asked for with SiroloSimWake. */
  void (*wake)(void *context, int32_t port);
} SiroloFarEnd;

/* The functions below answer 0, SIROLO_E_NOT_SIMULATED for a port that is not open on a
 * simulated line (on "sim:line" for those that say so), or SIROLO_E_ARGUMENT; the counting ones
 * -1 for all of these. A delay of 0 or less is now. */

/* Replaces the inbox of a "sim:line" port by callbacks (null restores the inbox). */
SIROLO_API(int32_t) SiroloSimSetFarEnd(int32_t port, const SiroloFarEnd *far_end, void *context);
/* Any simulated line: bytes that arrive in the port's receive buffer delay_us from now, as from
 * the far end; with SiroloSimSendSpaced each byte arrives spacing_us after the one before. Bytes
 * that find the receive buffer full are lost and latch SIRO_FLAG_INPUT_OVERRUN. */
SIROLO_API(int32_t)
SiroloSimSend(int32_t port, const void *data, int32_t count, int64_t delay_us);
SIROLO_API(int32_t)
SiroloSimSendSpaced(int32_t port, const void *data, int32_t count, int64_t delay_us,
                    int64_t spacing_us);
/* "sim:line": takes up to max bytes the port transmitted that reached the far end, oldest first,
 * with their delivery times when times is not null; the number taken, or -1 for a port that is
 * not open on "sim:line" or bad arguments (the counting functions never answer a driver code). */
SIROLO_API(int32_t) SiroloSimTake(int32_t port, uint8_t *buffer, int32_t max, int64_t *times);
/* "sim:line": bytes waiting in the far end's inbox, or -1. */
SIROLO_API(int32_t) SiroloSimPending(int32_t port);
/* Sets the modem lines the port sees (SIRO_MSR_DCD, _DSR, _CTS, _RI) under mask. */
SIROLO_API(int32_t)
SiroloSimSetModemLines(int32_t port, uint32_t lines, uint32_t mask, int64_t delay_us);
/* A ring: latches SIRO_FLAG_RING and pulses RI (no "RING" text: SiroloSimSend that). */
SIROLO_API(int32_t) SiroloSimRing(int32_t port, int64_t delay_us);
/* Latches SIRO_FLAG_BREAK, _FRAMING_ERROR, _INPUT_OVERRUN, _OVERRUN_ERROR, _PARITY_ERROR or
 * _RING bits (SIROLO_E_ARGUMENT for others). */
SIROLO_API(int32_t) SiroloSimLatch(int32_t port, uint32_t bits, int64_t delay_us);
/* DTR, RTS and break as the far end sees them now (SIROLO_LINE_* bits), or -1. */
SIROLO_API(int32_t) SiroloSimGetControlLines(int32_t port);
/* "sim:line": control-line changes as the far end saw them, oldest first, with their times; the
 * number taken, or -1. */
SIROLO_API(int32_t)
SiroloSimTakeLineChanges(int32_t port, int32_t *lines, int64_t *times, int32_t max);
/* The port's device vanishes delay_us from now, as an unplugged adapter would: the port gets
 * SIRO_STATE_DEVICE_GONE and its modem lines drop, its operations answer SIROLO_E_DEVICE_GONE
 * (bytes received before stay readable), nothing more crosses the line either way, and the far
 * end sees DTR and RTS drop. The port stays open until it is closed. */
SIROLO_API(int32_t) SiroloSimUnplug(int32_t port, int64_t delay_us);
/* Calls the far end's wake callback delay_us from now. */
SIROLO_API(int32_t) SiroloSimWake(int32_t port, int64_t delay_us);
/* on: what the port sends reaches the far end at once instead of at the line's speed (ten bits
 * a character at its bit rate: SiroloSetBitRate's, else its speed code's). */
SIROLO_API(int32_t) SiroloSimSetInstant(int32_t port, int32_t on);
/* The line makes its bit rates as a UART does, from a clock of hz divided by 16 and a whole
 * divisor, from the port's next setting on: a rate is made as the nearest such rate and taken
 * when that is within 2% of it (SiroloGetBitRate then reports the rate made), else refused
 * (SIROLO_E_BIT_RATE from SiroloSetBitRate, SIROLO_E_CONFIG from LowSetPortConfig). 0, the line's
 * start, makes every rate exactly. SIROLO_E_ARGUMENT for hz < 0. */
SIROLO_API(int32_t) SiroloSimSetUartClock(int32_t port, int32_t hz);

/* Sees every byte that crosses any simulated line: direction 0 from the port to its far end (at
 * delivery), 1 from the far end into the port's receive buffer. Called like the far-end callbacks;
 * null removes it. */
typedef void (*SiroloMonitor)(void *context, int32_t port, int32_t direction, const uint8_t *data,
                              int32_t count, int64_t time_us);
SIROLO_API(void) SiroloSimSetMonitor(SiroloMonitor monitor, void *context);

/* ---- Fault injection ---------------------------------------------------------------------- */

/* Operations that can be made to fail, named by their ordinals. */
#define SIROLO_OP_CLOSE_PORT 3
#define SIROLO_OP_DTR_OFF 4
#define SIROLO_OP_DTR_ON 5
#define SIROLO_OP_FLUSH_BUFFER 6
#define SIROLO_OP_GET_BYTE 7
#define SIROLO_OP_GET_BLOCK 8
#define SIROLO_OP_GET_PORT_CONFIG 9
#define SIROLO_OP_GET_LINE_STATUS 11
#define SIROLO_OP_PUT_BYTE 13
#define SIROLO_OP_PUT_BLOCK 14
#define SIROLO_OP_RTS_OFF 16
#define SIROLO_OP_RTS_ON 17
#define SIROLO_OP_SET_PORT_CONFIG 20
#define SIROLO_OP_PEEK_BLOCK 21
#define SIROLO_OP_GET_USER_SLOT 31

/* The next count calls of operation op on port fail with code, doing nothing (LowGetUserSlot
 * answers -1). count 0 cancels. 0, or SIROLO_E_ARGUMENT. */
SIROLO_API(int32_t) SiroloFailNext(int32_t port, int32_t op, int32_t count, int32_t code);
/* The same, after the next `after` calls have succeeded. */
SIROLO_API(int32_t)
SiroloFailLater(int32_t port, int32_t op, int32_t after, int32_t count, int32_t code);
/* Cancels every pending fault on every port. */
SIROLO_API(void) SiroloFailClear(void);

#ifdef __cplusplus
}
#endif

#endif /* SIROLO_H */
