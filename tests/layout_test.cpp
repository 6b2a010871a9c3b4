// Every named field of the shared records at its offset and width. The offsets are binding when
// pointers are 4 bytes wide; the 32-bit build runs this test for real, 64-bit builds check what
// holds on every build.
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "siro.h"

namespace {

// Checks the compiled layout of the shared records against literal offsets and widths. The `FIELD`
// macro pairs what the compiler produced with the expected numbers, and `ExpectLayout` walks the
// resulting table. Tests of records with fields behind a pointer skip themselves unless pointers
// are 4 bytes wide, while the modem profile, the fields before the first pointer and the integer
// widths are checked on every build. The tests open no port and share no state, so their order
// does not matter.
struct Field {
  const char* name;
  size_t offset;
  size_t width;
  size_t expected_offset;
  size_t expected_width;
};

// The label is built by stringizing, for example "PortControlBlock.state". The first two numbers
// come from the compiler and the last two are the macro's own arguments, so the expected values
// stay literals. Writing an expression such as `sizeof` in a table row would make the check
// compare the layout with itself.
#define FIELD(type, member, offset, width) \
  Field{#type "." #member, offsetof(type, member), sizeof(type::member), offset, width}

// Tested with a plain `if` at run time, so the 32-bit tables still have to compile on 64-bit
// builds; a renamed field breaks the build there too, though the test itself is skipped.
constexpr bool kPointers32 = sizeof(void*) == 4;

// Uses `EXPECT` rather than `ASSERT`, so one run reports each misplaced field instead of stopping
// at the first.
void ExpectLayout(const std::vector<Field>& fields) {
  for (const Field& f : fields) {
    // The comparisons below print bare numbers; the trace adds the name of the field they belong
    // to.
    SCOPED_TRACE(f.name);
    EXPECT_EQ(f.offset, f.expected_offset);
    EXPECT_EQ(f.width, f.expected_width);
  }
}

// Just the listed members are pinned. Ranges without an entry, such as bytes 58 to 67 between
// `driver_param3` and `state`, are held in place indirectly, because the next listed field must
// still land on its offset.
TEST(LayoutTest, ControlBlock) {
  if (!kPointers32) GTEST_SKIP() << "offsets are fixed for 4-byte pointers";
  ExpectLayout({
      FIELD(PortControlBlock, driver_param1, 0, 4),
      FIELD(PortControlBlock, driver_param2, 4, 2),
      FIELD(PortControlBlock, speed_code, 8, 4),
      FIELD(PortControlBlock, characteristic1, 12, 2),
      FIELD(PortControlBlock, characteristic2, 14, 2),
      FIELD(PortControlBlock, characteristic3, 16, 2),
      FIELD(PortControlBlock, break_word, 18, 2),
      FIELD(PortControlBlock, characteristic4, 20, 2),
      FIELD(PortControlBlock, byte22, 22, 1),
      FIELD(PortControlBlock, byte23, 23, 1),
      FIELD(PortControlBlock, flow_threshold1, 24, 4),
      FIELD(PortControlBlock, flow_threshold2, 28, 4),
      FIELD(PortControlBlock, receive_buffer, 32, 4),
      FIELD(PortControlBlock, receive_buffer2, 36, 4),
      FIELD(PortControlBlock, receive_size, 40, 4),
      FIELD(PortControlBlock, transmit_size, 44, 4),
      FIELD(PortControlBlock, device_index, 48, 1),
      FIELD(PortControlBlock, driver_param4, 52, 4),
      FIELD(PortControlBlock, driver_param3, 56, 2),
      FIELD(PortControlBlock, state, 68, 4),
      FIELD(PortControlBlock, receive_count, 72, 4),
      FIELD(PortControlBlock, transmit_count, 76, 4),
      FIELD(PortControlBlock, modem_status, 100, 1),
      FIELD(PortControlBlock, options, 124, 4),
      FIELD(PortControlBlock, transmit_buffer, 128, 4),
      FIELD(PortControlBlock, transmit_buffer2, 132, 4),
      FIELD(PortControlBlock, byte152, 152, 1),
      FIELD(PortControlBlock, byte153, 153, 1),
      FIELD(PortControlBlock, flow_char2, 154, 1),
      FIELD(PortControlBlock, flow_char1, 155, 1),
      FIELD(PortControlBlock, flow_char3, 156, 1),
      FIELD(PortControlBlock, flow_char4, 157, 1),
      FIELD(PortControlBlock, extension, 160, 4),
  });
  // The last listed field, `extension`, ends at 160 + 4 = 164, so 28 more bytes belong to the
  // record. This holds for 4-byte pointers; on other builds the constant is compared with the size
  // of the block in `WidthsOnEveryBuild`.
  EXPECT_EQ(SIRO_CONFIG_RECORD_SIZE, 192u);
}

// Offsets count from the start of the extension itself. The first one checked is 176, and nothing
// is asserted about what lies before it.
TEST(LayoutTest, Extension) {
  if (!kPointers32) GTEST_SKIP() << "offsets are fixed for 4-byte pointers";
  ExpectLayout({
      FIELD(PortExtension, reserved_176, 176, 4),
      FIELD(PortExtension, reserved_180, 180, 4),
      FIELD(PortExtension, pace_time, 244, 4),
      FIELD(PortExtension, timeout, 248, 4),
      FIELD(PortExtension, timeout_function, 252, 4),
      FIELD(PortExtension, reserved_256, 256, 4),
      FIELD(PortExtension, flags, 260, 4),
      FIELD(PortExtension, profile, 264, 4),
      FIELD(PortExtension, carrier_speed, 268, 4),
      FIELD(PortExtension, connect_speed, 272, 4),
      FIELD(PortExtension, data_stream_function, 276, 4),
      FIELD(PortExtension, terminator_count, 280, 4),
      FIELD(PortExtension, terminators, 284, 4),
  });
  // A lower bound, not an equality: `terminators` ends at 284 + 4 = 288, and the record may grow
  // behind it without failing here.
  EXPECT_GE(sizeof(PortExtension), 288u);
}

TEST(LayoutTest, TimerRecordAndDataStringList) {
  if (!kPointers32) GTEST_SKIP() << "offsets are fixed for 4-byte pointers";
  ExpectLayout({
      FIELD(TimerRecord, timer_state, 0, 12),
      FIELD(TimerRecord, timeout_function, 12, 4),
      FIELD(TimerRecord, port, 16, 2),
      FIELD(TimerRecord, reserved, 18, 2),
      FIELD(DataStringList, count, 0, 4),
      FIELD(DataStringList, lengths, 4, 4),
      FIELD(DataStringList, pointers, 8, 4),
  });
  // Exact sizes rule out an added field or padding at the end: `reserved` ends at 18 + 2 = 20, and
  // `pointers` at 8 + 4 = 12.
  EXPECT_EQ(sizeof(TimerRecord), 20u);
  EXPECT_EQ(sizeof(DataStringList), 12u);
}

// The profile holds no pointer, so its layout is the same on every build.
TEST(LayoutTest, ModemProfile) {
  // The delays are generated and the texts listed by hand, then both go through one `ExpectLayout`
  // call.
  std::vector<Field> fields;
  // The compiled offset is the start of the array plus 4 * i, so the loop really tests that the
  // array starts at 0 and that its elements are 4 bytes wide. The entries share one label; a
  // failure is told apart by its expected offset, where 12 means entry 3.
  for (int i = 0; i < SIRO_MODEM_VALUE_COUNT; ++i)
    fields.push_back(Field{"delay", offsetof(ModemProfile, delays) + 4 * static_cast<size_t>(i),
                           sizeof(ModemProfile::delays[0]), 4 * static_cast<size_t>(i), 4});
  // Text fields need no alignment, which allows odd offsets: `connect_reply` takes 15 bytes from
  // 168, so the next field starts at 183.
  std::vector<Field> texts = {
      FIELD(ModemProfile, command_prefix, 32, 4),
      FIELD(ModemProfile, init_command, 36, 80),
      FIELD(ModemProfile, tone_dial, 116, 4),
      FIELD(ModemProfile, pulse_dial, 120, 4),
      FIELD(ModemProfile, reset_command, 124, 4),
      FIELD(ModemProfile, escape_text, 128, 12),
      FIELD(ModemProfile, hangup_command, 140, 4),
      FIELD(ModemProfile, command_end, 144, 4),
      FIELD(ModemProfile, positive_reply, 148, 10),
      FIELD(ModemProfile, error_reply, 158, 10),
      FIELD(ModemProfile, connect_reply, 168, 15),
      FIELD(ModemProfile, no_carrier_reply, 183, 15),
      FIELD(ModemProfile, busy_reply, 198, 10),
      FIELD(ModemProfile, no_dialtone_reply, 208, 15),
      FIELD(ModemProfile, recovery_command, 223, 10),
      FIELD(ModemProfile, auto_answer_command, 233, 10),
      FIELD(ModemProfile, carrier_reply, 243, 15),
      FIELD(ModemProfile, ring_reply, 258, 10),
      FIELD(ModemProfile, answer_command, 268, 4),
      FIELD(ModemProfile, online_command, 272, 4),
      FIELD(ModemProfile, off_hook_command, 276, 4),
      FIELD(ModemProfile, speaker_off, 280, 4),
      FIELD(ModemProfile, speaker_on, 284, 4),
      FIELD(ModemProfile, volume_low, 288, 4),
      FIELD(ModemProfile, volume_medium, 292, 4),
      FIELD(ModemProfile, volume_high, 296, 4),
  };
  fields.insert(fields.end(), texts.begin(), texts.end());
  ExpectLayout(fields);
  // The last text ends at 296 + 4 = 300. That is a multiple of 4, so the 4-byte delays add no
  // padding at the end.
  EXPECT_EQ(sizeof(ModemProfile), 300u);
}

// On every build the fields before the first pointer of each record keep their offsets, and the
// live fields that the driver and the library share through atomics are naturally aligned.
TEST(LayoutTest, FieldsBeforeTheFirstPointerOnEveryBuild) {
  // `flow_threshold2` ends at 32, where the first buffer pointer of the 32-bit table begins, and
  // `timeout` ends at 252, where `timeout_function` begins. A naturally aligned 8-byte pointer
  // cannot sit at 252, so the extension's offsets from there on are left to the 32-bit test.
  ExpectLayout({
      FIELD(PortControlBlock, driver_param1, 0, 4),
      FIELD(PortControlBlock, speed_code, 8, 4),
      FIELD(PortControlBlock, characteristic4, 20, 2),
      FIELD(PortControlBlock, flow_threshold2, 28, 4),
      FIELD(PortExtension, reserved_176, 176, 4),
      FIELD(PortExtension, pace_time, 244, 4),
      FIELD(PortExtension, timeout, 248, 4),
  });
  // Holds the width each shared field is accessed with, written as a literal so that it does not
  // follow a changed declaration.
  struct Live {
    const char* name;
    size_t offset;
    size_t width;
  };
  const Live live[] = {
      {"state", offsetof(PortControlBlock, state), 4},
      {"receive_count", offsetof(PortControlBlock, receive_count), 4},
      {"transmit_count", offsetof(PortControlBlock, transmit_count), 4},
      {"modem_status", offsetof(PortControlBlock, modem_status), 1},
      {"flags", offsetof(PortExtension, flags), 4},
  };
  // A field is naturally aligned when its offset divides by its width, as 68 does by 4 for `state`
  // with 4-byte pointers.
  for (const Live& f : live) EXPECT_EQ(f.offset % f.width, 0u) << f.name;
  // An aligned offset gives an aligned address only if the block itself starts on a multiple of 4.
  EXPECT_EQ(alignof(PortControlBlock) % 4, 0u);
  // Buffer and profile fields hold native pointers, so their width follows the build; this is why
  // later offsets differ between builds.
  EXPECT_EQ(sizeof(PortControlBlock::receive_buffer), sizeof(void*));
  EXPECT_EQ(sizeof(PortExtension::profile), sizeof(void*));
}

// The texts of the profile cover offsets 32 to 299 without a gap, each field where the one
// before it ends.
TEST(LayoutTest, ProfileTextsLeaveNoGap) {
  // Each row is a field's offset and size. The rows must stay in memory order, because the loop
  // below compares each with the end of the one before.
  const size_t ends[][2] = {
      {offsetof(ModemProfile, command_prefix), sizeof(ModemProfile::command_prefix)},
      {offsetof(ModemProfile, init_command), sizeof(ModemProfile::init_command)},
      {offsetof(ModemProfile, tone_dial), sizeof(ModemProfile::tone_dial)},
      {offsetof(ModemProfile, pulse_dial), sizeof(ModemProfile::pulse_dial)},
      {offsetof(ModemProfile, reset_command), sizeof(ModemProfile::reset_command)},
      {offsetof(ModemProfile, escape_text), sizeof(ModemProfile::escape_text)},
      {offsetof(ModemProfile, hangup_command), sizeof(ModemProfile::hangup_command)},
      {offsetof(ModemProfile, command_end), sizeof(ModemProfile::command_end)},
      {offsetof(ModemProfile, positive_reply), sizeof(ModemProfile::positive_reply)},
      {offsetof(ModemProfile, error_reply), sizeof(ModemProfile::error_reply)},
      {offsetof(ModemProfile, connect_reply), sizeof(ModemProfile::connect_reply)},
      {offsetof(ModemProfile, no_carrier_reply), sizeof(ModemProfile::no_carrier_reply)},
      {offsetof(ModemProfile, busy_reply), sizeof(ModemProfile::busy_reply)},
      {offsetof(ModemProfile, no_dialtone_reply), sizeof(ModemProfile::no_dialtone_reply)},
      {offsetof(ModemProfile, recovery_command), sizeof(ModemProfile::recovery_command)},
      {offsetof(ModemProfile, auto_answer_command), sizeof(ModemProfile::auto_answer_command)},
      {offsetof(ModemProfile, carrier_reply), sizeof(ModemProfile::carrier_reply)},
      {offsetof(ModemProfile, ring_reply), sizeof(ModemProfile::ring_reply)},
      {offsetof(ModemProfile, answer_command), sizeof(ModemProfile::answer_command)},
      {offsetof(ModemProfile, online_command), sizeof(ModemProfile::online_command)},
      {offsetof(ModemProfile, off_hook_command), sizeof(ModemProfile::off_hook_command)},
      {offsetof(ModemProfile, speaker_off), sizeof(ModemProfile::speaker_off)},
      {offsetof(ModemProfile, speaker_on), sizeof(ModemProfile::speaker_on)},
      {offsetof(ModemProfile, volume_low), sizeof(ModemProfile::volume_low)},
      {offsetof(ModemProfile, volume_medium), sizeof(ModemProfile::volume_medium)},
      {offsetof(ModemProfile, volume_high), sizeof(ModemProfile::volume_high)},
  };
  // The texts begin where the delays end: 8 values of 4 bytes.
  size_t at = 32;
  for (const auto& field : ends) {
    EXPECT_EQ(field[0], at);
    // Continues from the field's real offset, not the expected one, so a gap is reported where it
    // occurs and does not fail all later rows. For example, `init_command` gives 36 + 80 = 116,
    // the start of `tone_dial`.
    at = field[0] + field[1];
  }
  EXPECT_EQ(at, 300u);
}

// On every build: integer fields keep their widths, and the configuration record is the control
// block's prefix up to the end of its reserved tail.
TEST(LayoutTest, WidthsOnEveryBuild) {
  // Callers pass and store these integers by width, so a change here would alter the interface
  // even where the offsets happen to survive.
  EXPECT_EQ(sizeof(SiroPort), 4u);
  EXPECT_EQ(sizeof(PortControlBlock::receive_count), 4u);
  EXPECT_EQ(sizeof(PortExtension::flags), 4u);
  EXPECT_EQ(sizeof(TimerRecord::port), 2u);
  EXPECT_EQ(offsetof(TimerRecord, timer_state), 0u);
  // Ties the constant to the block on each build, so copying that many bytes covers the whole
  // block, wider pointers included.
  EXPECT_EQ(SIRO_CONFIG_RECORD_SIZE, sizeof(PortControlBlock));
  // The second character comes first in memory: in the 32-bit table `flow_char2` is at 154 and
  // `flow_char1` at 155.
  EXPECT_EQ(offsetof(PortControlBlock, flow_char1), offsetof(PortControlBlock, flow_char2) + 1);
}

}  // namespace
