/*
 * siro_records.h - the records that siro, its port driver sirolo and applications share.
 *
 * Every named field sits at a fixed offset and width when pointers are 4 bytes wide; the bytes
 * between named fields belong to the driver and are kept as reserved arrays. On 64-bit builds the
 * same structs are used with pointer-wide pointer fields, so offsets after a pointer move. Integer
 * fields keep their widths everywhere: a port id is 32 bits, a tick count a signed 32-bit value.
 *
 * Fields that the driver changes while the application runs (state word, counts, modem-status
 * byte, flags word) must be read and written with atomic operations of their natural width.
 */
#ifndef SIRO_RECORDS_H
#define SIRO_RECORDS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Calling conventions of exported functions and callbacks; empty on POSIX. */
#if defined(_WIN32) && !defined(_WIN64)
#define SIRO_CALL __stdcall
#define SIRO_CDECL __cdecl
#else
#define SIRO_CALL
#define SIRO_CDECL
#endif

/* A port is named by a small integer; -1 stands for no port where a timer has none. */
typedef int32_t SiroPort;
#define SIRO_NO_PORT (-1)

/* Asked at every check of a port timer; 0 ends the wait, anything else lets it go on. */
typedef int32_t(SIRO_CALL *SiroTimeoutFunction)(int32_t port);

/* Shown every block of bytes taken from a port's receive buffer; the result is ignored. */
typedef int32_t(SIRO_CALL *SiroDataStreamFunction)(int32_t port, int32_t count,
                                                   unsigned char *bytes);

/* Called by the modem layer while it waits for a call; non-zero ends the wait with that value.
 * The caller removes the arguments. */
typedef int32_t(SIRO_CDECL *SiroPollFunction)(int32_t port);

/* Bits of PortControlBlock.state. */
#define SIRO_STATE_OPEN 0x01u
/* Set by the driver while the port stays open once its device has gone away (unplugged, hung up,
 * the far end of a pseudo-terminal closed): the device can bring nothing more. Bytes received
 * before stay readable; the modem-status lines read down; every wait on the port ends at its next
 * check, with the value it gives on a time-out. Cleared when the port closes. */
#define SIRO_STATE_DEVICE_GONE 0x02u

/* Bits of PortControlBlock.modem_status, as in an 8250/16550 modem-status register. */
#define SIRO_MSR_CTS 0x10u
#define SIRO_MSR_DSR 0x20u
#define SIRO_MSR_RI 0x40u
#define SIRO_MSR_DCD 0x80u

/* Bits of the line-status byte from the driver, as in an 8250/16550 line-status register. */
#define SIRO_LSR_DATA_READY 0x01u
#define SIRO_LSR_THRE 0x20u /* transmit holding register empty */
#define SIRO_LSR_TEMT 0x40u /* transmitter empty: every byte is on the line */

/* Bits of PortExtension.flags. The six low bits are latched by the driver when it sees the event
 * and cleared only by the library's test functions; the others are the library's. */
#define SIRO_FLAG_BREAK 0x01u
#define SIRO_FLAG_FRAMING_ERROR 0x02u
#define SIRO_FLAG_INPUT_OVERRUN 0x04u /* the receive buffer was full and a byte was lost */
#define SIRO_FLAG_OVERRUN_ERROR 0x08u /* the device lost a byte before the driver took it */
#define SIRO_FLAG_PARITY_ERROR 0x10u
#define SIRO_FLAG_RING 0x20u
#define SIRO_FLAG_NO_PUMP 0x100u
#define SIRO_FLAG_NEVER_EXPIRE 0x200u
#define SIRO_FLAG_YIELD 0x400u
#define SIRO_FLAG_SLEEP 0x1000u

/* Forward declarations. */
typedef struct PortExtension PortExtension;
typedef struct ModemProfile ModemProfile;

/*
 * The driver's live record of an open port, and in the same layout the configuration record that
 * the driver hands out and takes back: the configuration record is this whole struct (192 bytes
 * on 32-bit builds, SIRO_CONFIG_RECORD_SIZE everywhere).
 */
typedef struct PortControlBlock {
  uint32_t driver_param1;          /*   0 */
  uint16_t driver_param2;          /*   4 */
  uint8_t reserved_6[2];           /*   6 */
  int32_t speed_code;              /*   8  index into the speed table */
  uint16_t characteristic1;        /*  12 */
  uint16_t characteristic2;        /*  14 */
  uint16_t characteristic3;        /*  16 */
  uint16_t break_word;             /*  18  1 while a break is held */
  uint16_t characteristic4;        /*  20 */
  uint8_t byte22;                  /*  22 */
  uint8_t byte23;                  /*  23 */
  uint32_t flow_threshold1;        /*  24 */
  uint32_t flow_threshold2;        /*  28 */
  unsigned char *receive_buffer;   /*  32 */
  unsigned char *receive_buffer2;  /*  36  the same address; the library releases the block from here */
  uint32_t receive_size;           /*  40 */
  uint32_t transmit_size;          /*  44 */
  uint8_t device_index;            /*  48 */
  uint8_t reserved_49[3];          /*  49 */
  uint32_t driver_param4;          /*  52 */
  uint16_t driver_param3;          /*  56 */
  uint8_t reserved_58[10];         /*  58 */
  uint32_t state;                  /*  68  live: SIRO_STATE_* */
  int32_t receive_count;           /*  72  live: bytes waiting */
  int32_t transmit_count;          /*  76  live: bytes queued */
  uint8_t reserved_80[20];         /*  80 */
  uint8_t modem_status;            /* 100  live: SIRO_MSR_* */
  uint8_t reserved_101[23];        /* 101 */
  uint32_t options;                /* 124 */
  unsigned char *transmit_buffer;  /* 128  the library releases the block from here */
  unsigned char *transmit_buffer2; /* 132  the same address */
  uint8_t reserved_136[16];        /* 136 */
  uint8_t byte152;                 /* 152 */
  uint8_t byte153;                 /* 153 */
  uint8_t flow_char2;              /* 154  second character of SetFlowControlCharacters */
  uint8_t flow_char1;              /* 155  first character */
  uint8_t flow_char3;              /* 156 */
  uint8_t flow_char4;              /* 157 */
  uint8_t reserved_158[2];         /* 158 */
  PortExtension *extension;        /* 160 */
  uint8_t reserved_tail[192 - 160 - 4];
} PortControlBlock;

#define SIRO_CONFIG_RECORD_SIZE (sizeof(PortControlBlock))

/*
 * The per-port area that the driver provides when it opens a port, zero-filled, and in which the
 * library keeps its own settings. The driver writes only the latched bits of the flags word.
 */
struct PortExtension {
  uint8_t driver_reserved[176];                /*   0 */
  uint32_t reserved_176;                       /* 176 */
  uint32_t reserved_180;                       /* 180 */
  uint8_t driver_reserved2[244 - 184];         /* 184 */
  int32_t pace_time;                           /* 244  ticks */
  int32_t timeout;                             /* 248  ticks */
  SiroTimeoutFunction timeout_function;        /* 252 */
  uint32_t reserved_256;                       /* 256 */
  uint32_t flags;                              /* 260  live: SIRO_FLAG_* */
  ModemProfile *profile;                       /* 264 */
  int32_t carrier_speed;                       /* 268 */
  int32_t connect_speed;                       /* 272 */
  SiroDataStreamFunction data_stream_function; /* 276 */
  int32_t terminator_count;                    /* 280 */
  const unsigned char *terminators;            /* 284 */
};

/* Filled by SiroSetTime and tested by SiroCheckTime; allocated by the caller. */
typedef struct TimerRecord {
  uint8_t timer_state[12];              /*  0  the driver's deadline */
  SiroTimeoutFunction timeout_function; /* 12 */
  uint16_t port;                        /* 16  0xFFFF: no port */
  uint8_t reserved[2];                  /* 18 */
} TimerRecord;

#define SIRO_TIMER_NO_PORT 0xFFFFu

/* Indices of the modem profile's delays (ticks), with their defaults in milliseconds. */
#define SIRO_MODEM_COMMAND_PACE 0    /*    55  between the bytes of a dial or answer command */
#define SIRO_MODEM_ESCAPE_PACE 1     /*   110  between the bytes of the escape text */
#define SIRO_MODEM_REPLY_TIMEOUT 2   /*  1980  for "OK"; for each byte of a number or reply line */
#define SIRO_MODEM_CONNECT_TIMEOUT 3 /* 29700  ModemConnect's wait for the first reply */
#define SIRO_MODEM_SPARE_DELAY4 4    /*  1980  not used by the library */
#define SIRO_MODEM_SPARE_DELAY5 5    /*  1980  not used by the library */
#define SIRO_MODEM_LINE_DROP_DELAY 6 /*   990  DTR held down, and the wait after raising it */
#define SIRO_MODEM_RING_TIMEOUT 7    /*  9900  ModemWaitForCall's wait for each ring */
#define SIRO_MODEM_VALUE_COUNT 8

/* Indices of the modem profile's texts. */
#define SIRO_MODEM_COMMAND_PREFIX 0
#define SIRO_MODEM_INIT_COMMAND 1
#define SIRO_MODEM_TONE_DIAL 2
#define SIRO_MODEM_PULSE_DIAL 3
#define SIRO_MODEM_RESET_COMMAND 4
#define SIRO_MODEM_ESCAPE_TEXT 5
#define SIRO_MODEM_HANGUP_COMMAND 6
#define SIRO_MODEM_COMMAND_END 7
#define SIRO_MODEM_POSITIVE_REPLY 8
#define SIRO_MODEM_ERROR_REPLY 9
#define SIRO_MODEM_CONNECT_REPLY 10
#define SIRO_MODEM_NO_CARRIER_REPLY 11
#define SIRO_MODEM_BUSY_REPLY 12
#define SIRO_MODEM_NO_DIALTONE_REPLY 13
#define SIRO_MODEM_RECOVERY_COMMAND 14
#define SIRO_MODEM_AUTO_ANSWER_COMMAND 15
#define SIRO_MODEM_CARRIER_REPLY 16
#define SIRO_MODEM_RING_REPLY 17
#define SIRO_MODEM_ANSWER_COMMAND 18
#define SIRO_MODEM_ONLINE_COMMAND 19
#define SIRO_MODEM_OFF_HOOK_COMMAND 20
#define SIRO_MODEM_SPEAKER_OFF 21
#define SIRO_MODEM_SPEAKER_ON 22
#define SIRO_MODEM_VOLUME_LOW 23
#define SIRO_MODEM_VOLUME_MEDIUM 24
#define SIRO_MODEM_VOLUME_HIGH 25
#define SIRO_MODEM_STRING_COUNT 26

/* The texts and delays that the modem layer sends and expects; 300 bytes, no pointers. Each text
 * field holds its text and a terminating zero; the comments give the defaults after opening. */
struct ModemProfile {
  int32_t delays[SIRO_MODEM_VALUE_COUNT]; /*   0 */
  char command_prefix[4];                 /*  32 "AT" before every command */
  char init_command[80];                  /*  36 "V1Q0" ModemInit */
  char tone_dial[4];                      /* 116 "DT" */
  char pulse_dial[4];                     /* 120 "DP" */
  char reset_command[4];                  /* 124 "Z" not used by the library */
  char escape_text[12];                   /* 128 "+++" */
  char hangup_command[4];                 /* 140 "H" */
  char command_end[4];                    /* 144 "\r" after every command */
  char positive_reply[10];                /* 148 "OK" */
  char error_reply[10];                   /* 158 "ERROR" ModemConnect: a refused dial string */
  char connect_reply[15];                 /* 168 "CONNECT" */
  char no_carrier_reply[15];              /* 183 "NO CARRIER" */
  char busy_reply[10];                    /* 198 "BUSY" */
  char no_dialtone_reply[15];             /* 208 "NO DIALTONE" */
  char recovery_command[10];              /* 223 "V1Q0" ModemAttention's last resort */
  char auto_answer_command[10];           /* 233 "S0=" followed by the ring count */
  char carrier_reply[15];                 /* 243 "CARRIER" */
  char ring_reply[10];                    /* 258 "RING" */
  char answer_command[4];                 /* 268 "A" */
  char online_command[4];                 /* 272 "O" */
  char off_hook_command[4];               /* 276 "H1" */
  char speaker_off[4];                    /* 280 "M0" */
  char speaker_on[4];                     /* 284 "M1" */
  char volume_low[4];                     /* 288 "L1" */
  char volume_medium[4];                  /* 292 "L2" */
  char volume_high[4];                    /* 296 "L3" */
};

/* A port's registered data strings, kept in the driver's user slot 2. */
typedef struct DataStringList {
  int32_t count;                  /* 0 */
  int32_t *lengths;               /* 4  the packed block, which begins with the lengths */
  const unsigned char **pointers; /* 8  the pattern table inside the packed block */
} DataStringList;

#ifdef __cplusplus
}
#endif

#endif /* SIRO_RECORDS_H */
