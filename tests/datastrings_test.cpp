// Registered data strings: registration, clearing, waiting and peeking for them, and changes made
// by a message handler while a wait on them runs.
#include <gtest/gtest.h>

#include <string>

#include "lowdriver/lowdriver.h"
#include "tests/support/sim_port.h"

namespace siro::test {
namespace {

const unsigned char* Bytes(const char* s) { return reinterpret_cast<const unsigned char*>(s); }

class DataStringsTest : public SimPortTest {
 protected:
  void SetUp() override {
    SimPortTest::SetUp();
    Open("sim:line", 64, 64);
  }
  int32_t Register(const std::string& s) {
    return WaitForDataSetString(kPort, reinterpret_cast<const unsigned char*>(s.data()),
                                static_cast<int32_t>(s.size()));
  }
  DataStringList* List() { return reinterpret_cast<DataStringList*>(LowGetUserSlot(kPort, 2)); }
};

TEST_F(DataStringsTest, IndicesCountFromZeroAndRestartAfterClearing) {
  EXPECT_EQ(0, Register("OK"));
  EXPECT_EQ(1, Register("ERROR"));
  EXPECT_EQ(0, WaitForDataClearStrings(kPort));
  EXPECT_EQ(1, WaitForDataClearStrings(kPort));
  EXPECT_EQ(0, Register("RING"));
  EXPECT_EQ(List()->count, 1);
}

// 28 is the value for exhausted memory, so no string is given it: the 29th gets 29, and the waits
// know every string after it by the same index.
TEST_F(DataStringsTest, NoStringIsGivenIndex28) {
  for (int i = 0; i < 28; ++i) ASSERT_EQ(i, Register("[" + std::to_string(i) + "]"));
  EXPECT_EQ(29, Register("[last]"));
  EXPECT_EQ(30, Register("[after]"));
  EXPECT_EQ(List()->count, 30);
  struct Case {
    const char* stream;
    int32_t index;
  };
  for (Case c : {Case{"[1]", 1}, Case{"[27]", 27}, Case{"x[last]", 29}, Case{"[after]", 30}}) {
    SCOPED_TRACE(c.stream);
    Send(c.stream);
    EXPECT_EQ(c.index, WaitForDataPeek(kPort, 5));
    EXPECT_EQ(c.index, WaitForData(kPort, 5));
  }
}

TEST_F(DataStringsTest, PackedBlockIsAPatternTableWithLengths) {
  ASSERT_EQ(0, Register(std::string("\x10\x00\x03", 3)));
  ASSERT_EQ(1, Register(""));
  ASSERT_EQ(2, Register("xyz"));
  DataStringList* list = List();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->count, 3);
  EXPECT_EQ(list->lengths[0], 3);
  EXPECT_EQ(list->lengths[1], 0);
  EXPECT_EQ(list->lengths[2], 3);
  EXPECT_EQ(list->lengths[3], 0);
  EXPECT_EQ(list->pointers[3], nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(list->pointers[0]), 3),
            std::string("\x10\x00\x03", 3));
  EXPECT_EQ(list->pointers[1], list->pointers[0] + 3);  // back to back, no separator
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(list->pointers[2]), 3), "xyz");
  if (sizeof(void*) == 4) {
    const auto* block = reinterpret_cast<const unsigned char*>(list->lengths);
    EXPECT_EQ(reinterpret_cast<const unsigned char*>(list->pointers), block + 4 * (3 + 2));
    EXPECT_EQ(list->pointers[0], block + 8 * (3 + 2));
  }
}

TEST_F(DataStringsTest, TheCallersBytesAreCopied) {
  std::string data = "ACK";
  ASSERT_EQ(0, Register(data));
  data = "NAK";
  Send("xxACK");
  EXPECT_EQ(0, WaitForData(kPort, 5));
}

TEST_F(DataStringsTest, WaitMatchesZeroBytesAndLowestIndexAmongThoseEnding) {
  ASSERT_EQ(0, Register("CARRIER"));
  ASSERT_EQ(1, Register(std::string("\x10\x00\x03", 3)));
  ASSERT_EQ(2, Register("NO CARRIER"));
  Send(std::string("a\x10\x00\x03", 4));
  EXPECT_EQ(1, WaitForData(kPort, 5));
  Send("NO CARRIER");
  EXPECT_EQ(0, WaitForData(kPort, 5));
}

TEST_F(DataStringsTest, EmptyStringMatchesAtTheFirstByte) {
  ASSERT_EQ(0, Register("q"));
  ASSERT_EQ(1, Register(""));
  Send("qr");
  EXPECT_EQ(0, WaitForData(kPort, 5));
  EXPECT_EQ(1, WaitForData(kPort, 5));
  EXPECT_EQ(0, BytesInReceiveBuffer(kPort));
}

TEST_F(DataStringsTest, PeekFindsAndLeavesTheBytes) {
  ASSERT_EQ(0, Register("END"));
  ASSERT_EQ(1, Register("BEGIN"));
  Send("..BEGIN..END");
  EXPECT_EQ(0, WaitForDataPeek(kPort, 5));
  EXPECT_EQ(12, BytesInReceiveBuffer(kPort));
}

TEST_F(DataStringsTest, NothingRegisteredMeansNoWait) {
  Send("abc", TicksToUs(1));
  EXPECT_EQ(-1, WaitForData(kPort, 5));
  EXPECT_EQ(-1, WaitForDataPeek(kPort, 5));
  EXPECT_EQ(-1, WaitForDataClearStrings(kPort));  // never a list on this port
  ASSERT_EQ(0, Register("x"));
  ASSERT_EQ(0, WaitForDataClearStrings(kPort));
  EXPECT_EQ(-1, WaitForData(kPort, 5));
  EXPECT_EQ(-1, WaitForDataPeek(kPort, 5));
  EXPECT_EQ(NowTicks(), 0);
  EXPECT_EQ(Sent(), "");
}

TEST_F(DataStringsTest, WaitEndsWithTheTimer) {
  ASSERT_EQ(0, Register("OK"));
  Send("NO", TicksToUs(2));
  EXPECT_EQ(-1, WaitForData(kPort, 7));
  EXPECT_EQ(NowTicks(), 7);
  EXPECT_EQ(-1, WaitForDataPeek(kPort, 3));
  EXPECT_EQ(NowTicks(), 10);
}

TEST_F(DataStringsTest, BadInputAndUnreadableSlot) {
  EXPECT_EQ(-1, WaitForDataSetString(kPort, Bytes("x"), -1));
  EXPECT_EQ(-1, WaitForDataSetString(kPort, nullptr, 3));
  EXPECT_EQ(-1, WaitForDataSetString(kPort + 1, Bytes("x"), 1));
  ASSERT_EQ(0, Register("x"));
  for (auto call : {+[] { return WaitForDataSetString(kPort, Bytes("y"), 1); },
                    +[] { return WaitForDataClearStrings(kPort); },
                    +[] { return WaitForData(kPort, 5); },
                    +[] { return WaitForDataPeek(kPort, 5); }}) {
    ASSERT_EQ(0, SiroloFailNext(kPort, SIROLO_OP_GET_USER_SLOT, 1, 1));
    EXPECT_EQ(-1, call());
  }
  EXPECT_EQ(List()->count, 1);
}

TEST_F(DataStringsTest, MemoryExhaustionKeepsWhatWasRegistered) {
  FailAllocation(1);  // the list itself
  EXPECT_EQ(28, Register("a"));
  EXPECT_EQ(LowGetUserSlot(kPort, 2), 0);
  FailAllocation(2);  // the first packed block: the new list goes too, and the port has none
  EXPECT_EQ(28, Register("a"));
  EXPECT_EQ(LowGetUserSlot(kPort, 2), 0);
  EXPECT_EQ(-1, WaitForDataClearStrings(kPort));
  ASSERT_EQ(0, Register("a"));
  FailAllocation(1);  // a later block
  EXPECT_EQ(28, Register("b"));
  EXPECT_EQ(List()->count, 1);
  EXPECT_EQ(1, Register("b"));
  Send("b");
  FailAllocation(1);  // the wait's own copy
  EXPECT_EQ(-1, WaitForData(kPort, 5));
  FailAllocation(1);
  EXPECT_EQ(-1, WaitForDataPeek(kPort, 5));
  FailAllocation(2);  // the copy succeeds, the wait's match window does not
  EXPECT_EQ(-1, WaitForData(kPort, 5));
  EXPECT_EQ(1, WaitForData(kPort, 5));
}

// The first registration failing for memory, and the slot then refusing to be reset: the empty
// list stays where the slot points (not released under it), takes the next string, and goes
// with the close.
TEST_F(DataStringsTest, AListTheSlotKeepsAfterAFailureIsNeverReleasedUnderIt) {
  FailAllocation(2);  // the first packed block
  low::FailCall(3);   // the slot's reset, after its read and its setting
  EXPECT_EQ(28, Register("a"));
  low::FailCall(0);
  EXPECT_EQ(0, Register("a"));
  EXPECT_EQ(List()->count, 1);
}

// A message handler that registers and clears strings while a wait on them runs: the wait keeps
// looking for the strings registered when it began, and never reads a released block.
intptr_t Meddle(PlatformWindow, uint32_t message, uintptr_t, intptr_t) {
  if (message == PLATFORM_WM_USER) {
    WaitForDataClearStrings(3);
    WaitForDataSetString(3, reinterpret_cast<const unsigned char*>("NEW"), 3);
  }
  if (message == PLATFORM_WM_USER + 1) UnInitializePort(3);
  return 0;
}

TEST_F(DataStringsTest, ChangesDuringAWaitDoNotReachIt) {
  static_assert(kPort == 3);
  PlatformWindow window = PlatformCreateWindow(&Meddle);
  ASSERT_EQ(0, Register("OLD"));
  ASSERT_EQ(0, PlatformPostMessage(window, PLATFORM_WM_USER, 0, 0));
  Send("NEW OLD", TicksToUs(1));
  EXPECT_EQ(0, WaitForData(kPort, 10));
  EXPECT_EQ(BytesInReceiveBuffer(kPort), 0);
  // The handler's registration stands after the wait.
  Send("NEW");
  EXPECT_EQ(0, WaitForData(kPort, 10));

  ASSERT_EQ(0, PlatformPostMessage(window, PLATFORM_WM_USER, 0, 0));
  Send("OLDNEW", TicksToUs(1));
  EXPECT_EQ(0, WaitForDataPeek(kPort, 10));

  // A handler that closes the port ends the wait; nothing is left behind.
  ASSERT_EQ(0, FlushReceiveBuffer(kPort));
  ASSERT_EQ(0, PlatformPostMessage(window, PLATFORM_WM_USER + 1, 0, 0));
  ASSERT_EQ(0, SiroloSimWake(kPort, TicksToUs(1)));
  EXPECT_EQ(-1, WaitForData(kPort, 10));
  EXPECT_EQ(1, IsPortAvailable(kPort));
  PlatformDestroyWindow(window);
}

TEST_F(DataStringsTest, ClosingThePortReleasesTheList) {
  ASSERT_EQ(0, Register("one"));
  ASSERT_EQ(1, Register("two"));
  ASSERT_EQ(0, UnInitializePort(kPort));
  ASSERT_EQ(0, InitializePort(kPort, kDevice, 0, 0, 0, 0, 64, 64, 0));
  EXPECT_EQ(LowGetUserSlot(kPort, 2), 0);
  EXPECT_EQ(-1, WaitForDataClearStrings(kPort));
  // The fixture's leak check proves the list and block of the first opening were released.
}

// A close that the driver refuses leaves the port open with its strings; a slot that cannot be
// read at close does not hide the list from the release.
TEST_F(DataStringsTest, ARefusedCloseKeepsTheStrings) {
  ASSERT_EQ(0, Register("one"));
  ASSERT_EQ(1, Register("two"));
  DataStringList* list = List();
  ASSERT_EQ(0, SiroloFailNext(kPort, SIROLO_OP_CLOSE_PORT, 1, SIROLO_E_IO));
  ASSERT_EQ(SIROLO_E_IO, UnInitializePort(kPort));
  EXPECT_EQ(List(), list);
  Send("xtwo");
  EXPECT_EQ(1, WaitForData(kPort, 5));
  EXPECT_EQ(2, Register("three"));
}

TEST_F(DataStringsTest, CloseReleasesTheListWhenTheSlotCannotBeRead) {
  for (int32_t after : {0, 1, 2}) {  // every slot read from the n-th on fails
    SCOPED_TRACE(after);
    const int64_t blocks = LiveBlocks();
    ASSERT_EQ(0, Register("one"));
    ASSERT_EQ(1, Register("two"));
    ASSERT_EQ(0, SiroloFailLater(kPort, SIROLO_OP_GET_USER_SLOT, after, 100, 1));
    ASSERT_EQ(0, UnInitializePort(kPort));
    SiroloFailClear();
    EXPECT_EQ(LiveBlocks(), blocks - 3) << "the list, its block and the port's own three";
    ASSERT_EQ(0, InitializePort(kPort, kDevice, 0, 0, 0, 0, 64, 64, 0));
  }
}

}  // namespace
}  // namespace siro::test
