// The modem profile a port opens with.
#include <cstddef>

#include "port/port.h"
#include "util/text.h"

namespace siro {

// Offset and size both come from the one field name, so an entry cannot point at one field while
// carrying the size of another.
#define SIRO_TEXT(field, initial) \
  {offsetof(ModemProfile, field), sizeof(ModemProfile::field), initial}

// The order is the index the modem string calls use: entry 8 is "OK", entry 25 the last.
// Reordering would change what an index means to callers.
const ProfileText kProfileTexts[SIRO_MODEM_STRING_COUNT] = {
    SIRO_TEXT(command_prefix, "AT"),
    SIRO_TEXT(init_command, "V1Q0"),
    SIRO_TEXT(tone_dial, "DT"),
    SIRO_TEXT(pulse_dial, "DP"),
    SIRO_TEXT(reset_command, "Z"),
    SIRO_TEXT(escape_text, "+++"),
    SIRO_TEXT(hangup_command, "H"),
    SIRO_TEXT(command_end, "\r"),
    SIRO_TEXT(positive_reply, "OK"),
    SIRO_TEXT(error_reply, "ERROR"),
    SIRO_TEXT(connect_reply, "CONNECT"),
    SIRO_TEXT(no_carrier_reply, "NO CARRIER"),
    SIRO_TEXT(busy_reply, "BUSY"),
    SIRO_TEXT(no_dialtone_reply, "NO DIALTONE"),
    SIRO_TEXT(recovery_command, "V1Q0"),
    SIRO_TEXT(auto_answer_command, "S0="),
    SIRO_TEXT(carrier_reply, "CARRIER"),
    SIRO_TEXT(ring_reply, "RING"),
    SIRO_TEXT(answer_command, "A"),
    SIRO_TEXT(online_command, "O"),
    SIRO_TEXT(off_hook_command, "H1"),
    SIRO_TEXT(speaker_off, "M0"),
    SIRO_TEXT(speaker_on, "M1"),
    SIRO_TEXT(volume_low, "L1"),
    SIRO_TEXT(volume_medium, "L2"),
    SIRO_TEXT(volume_high, "L3"),
};

#undef SIRO_TEXT

// These are milliseconds; FillDefaultProfile turns them into ticks. At a resolution of 55 they
// become 1, 2, 36, 540, 36, 36, 18 and 180.
const int32_t kProfileDelaysMs[SIRO_MODEM_VALUE_COUNT] = {55,   110,  1980, 29700,
                                                          1980, 1980, 990,  9900};

const unsigned char kDefaultTerminators[3] = {'\r', '\n', '\0'};

void FillDefaultProfile(ModemProfile* profile, int32_t resolution_ms) {
  // Clearing comes first, since it would wipe anything already filled in. It also leaves zeros
  // behind each shorter text.
  StringFill(profile, 0, sizeof(ModemProfile));
  auto* bytes = reinterpret_cast<char*>(profile);
  for (const ProfileText& text : kProfileTexts) StringCopy(bytes + text.offset, text.initial);
  // A resolution of zero or less divides by 1 and keeps the milliseconds. Division truncates: 55
  // at resolution 100 gives 0.
  for (int i = 0; i < SIRO_MODEM_VALUE_COUNT; ++i)
    profile->delays[i] = kProfileDelaysMs[i] / (resolution_ms > 0 ? resolution_ms : 1);
}

}  // namespace siro
