// The port driver through its own interface (sirolo.h), on simulated lines and the virtual clock:
// the entry table, configuration records, opening and closing, the rings, user slots, timers,
// the device map, the simulated far ends, fault injection and the monitor; and one short run of
// the simulation thread on the real clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/host.h"
#include "tests/support/sim_port.h"

namespace siro::test {
namespace {

// Read before any test runs: the driver's tick length as the process starts.
const int32_t kResolutionAtStart = LowGetTimerResolution();

// Finds the block through the entry table's lookup slot, cast back to its function type, rather
// than through a call of its own in sirolo.h. The result is null for an id out of range and for a
// closed port alike, so a caller that dereferences it needs the port to be open.
PortControlBlock* Lookup(int32_t port) {
  return reinterpret_cast<SiroloLookup>(LowGetPortTable()[SIROLO_ENTRY_LOOKUP])(port);
}

// Reads the word atomically because on the real clock the simulation thread works on the port
// beside the test. The port must be open, since the lookup's result is dereferenced unchecked. The
// bits are latches: they stay set until someone clears them or the port is opened anew.
uint32_t FlagsOf(int32_t port) {
  return std::atomic_ref<uint32_t>(Lookup(port)->extension->flags).load();
}

// Gives the first of the two status bytes, the modem lines; the second is the line status. A
// failed call is recorded as a test failure but does not stop the test, and the zeroed array then
// makes it read as all lines down.
uint8_t ModemStatusOf(int32_t port) {
  uint8_t status[2] = {0, 0};
  EXPECT_EQ(0, LowGetLineStatus(port, status));
  return status[0];
}

// Opens ports the way the library does: read the record, put buffers (one byte larger than their
// sizes), sizes, device and line settings in, hand it back. The fixture owns the buffers and
// closes what the test left open.
class DriverTest : public LeakCheckedTest {
 protected:
  // Tests that open ports stay with ids such as these. EveryPortIdHasARecordWhileClosed needs 0,
  // 100, 199 and the last id untouched for the whole process, because it checks the settings of a
  // record that no opening has written.
  static constexpr int32_t kPortA = 5;
  static constexpr int32_t kPortB = 6;
  static constexpr int32_t kDeviceA = 20;
  static constexpr int32_t kDeviceB = 21;

  // Runs after a failed assertion too, so it asks the lookup which ports are still open instead of
  // trusting the test to have closed them. Ports go first, while the buffers in memory_ still
  // exist, then the device names, and the base class's TearDown comes last.
  void TearDown() override {
    for (int32_t port : ports_) {
      if (Lookup(port) != nullptr) {
        EXPECT_EQ(0, LowClosePort(port)) << port;
      }
    }
    for (int32_t device : devices_) SiroloMapDevice(device, nullptr);
    LeakCheckedTest::TearDown();
  }

  // Remembers the index so that TearDown takes the name out of the map again. Mapping an index a
  // second time replaces its name, and the set still holds it once. A failed ASSERT here returns
  // from the helper only; the calling test runs on.
  void Map(int32_t device, const char* name) {
    ASSERT_EQ(0, SiroloMapDevice(device, name));
    devices_.insert(device);
  }

  // Returns the driver's code instead of asserting, so tests can expect an opening to fail. The
  // record must be read from the closed port each time: a copy taken during an earlier opening
  // does not open anything, as ACopyOfAnOpeningThatHasClosedSinceOpensNothing shows.
  int32_t OpenLow(int32_t port, int32_t device, uint32_t receive_size, uint32_t transmit_size,
                  uint16_t characteristic4 = 0) {
    PortControlBlock c{};
    if (int32_t code = LowGetPortConfig(port, &c)) return code;
    // Each buffer is a vector behind a unique_ptr, so the bytes keep their address when memory_
    // itself grows and moves its elements. The driver holds the raw pointer for as long as the
    // port is open.
    memory_.push_back(std::make_unique<std::vector<uint8_t>>(receive_size + 1, 0));
    uint8_t* receive = memory_.back()->data();
    memory_.push_back(std::make_unique<std::vector<uint8_t>>(transmit_size + 1, 0));
    uint8_t* transmit = memory_.back()->data();
    // Speed code 7 is 9600 bit/s, and with eight data bits a character is ten bits on the wire. It
    // therefore lasts 10 / 9600 s = 1041.67 µs, which is where the 1042, 2083 and 10'417 in the
    // tests below come from.
    c.speed_code = 7;
    c.characteristic1 = 0;
    c.characteristic2 = 3;
    c.characteristic3 = 0;
    c.characteristic4 = characteristic4;
    // A quarter and a half of the ring: a size of 16 gives 4 and 8. The hardware flow control test
    // counts free bytes against exactly these two numbers.
    c.flow_threshold1 = receive_size >> 2;
    c.flow_threshold2 = receive_size >> 1;
    c.receive_buffer = c.receive_buffer2 = receive;
    c.transmit_buffer = c.transmit_buffer2 = transmit;
    c.receive_size = receive_size;
    c.transmit_size = transmit_size;
    // The record keeps the index in one byte, so a device index above 255 would be cut down to
    // another one here.
    c.device_index = static_cast<uint8_t>(device);
    c.options = 2;
    // Noted before the outcome is known. Should the opening fail, TearDown finds no control block
    // for the port and passes over it.
    ports_.insert(port);
    return LowSetPortConfig(port, &c);
  }

  // Opens kPortA on a far end of the test's ("sim:line").
  void OpenLine(uint32_t receive_size = 64, uint32_t transmit_size = 64,
                uint16_t characteristic4 = 0) {
    // Passing SIROLO_C4_RTS_CTS is how tests keep bytes in the transmit ring: this far end starts
    // with CTS down, so nothing leaves until SiroloSimSetModemLines raises it. Without it the
    // first byte put goes on the wire at once and is no longer counted as queued.
    Map(kDeviceA, "sim:line");
    ASSERT_EQ(0, OpenLow(kPortA, kDeviceA, receive_size, transmit_size, characteristic4));
  }

  // Changes an open port's settings through its record.
  int32_t Reconfigure(int32_t port, const std::function<void(PortControlBlock&)>& change) {
    // The copy is read afresh for every change, so its buffers and state are those of the present
    // opening. The edit works on the copy alone; nothing reaches the port until the record is
    // handed back, and the driver's code for that is the result.
    PortControlBlock c{};
    if (int32_t code = LowGetPortConfig(port, &c)) return code;
    change(c);
    return LowSetPortConfig(port, &c);
  }

  // A put is all or nothing, so a block that does not fit fails the assertion and queues none of
  // its bytes. Tests that expect a full ring call LowPutBlock themselves.
  static void Put(int32_t port, const std::string& bytes) {
    ASSERT_EQ(0, LowPutBlock(port, static_cast<int32_t>(bytes.size()),
                             reinterpret_cast<const uint8_t*>(bytes.data())));
  }
  // Takes everything waiting in the port's receive buffer.
  static std::string TakeAll(int32_t port) {
    // Any code but 0 ends the loop, not only SIROLO_E_EMPTY. A closed port or a gone device with
    // nothing left to read therefore looks like an empty buffer here, and tests that care about
    // the difference check the code of a LowGetByte of their own.
    std::string out;
    uint8_t byte = 0;
    while (LowGetByte(port, &byte) == 0) out.push_back(static_cast<char>(byte));
    return out;
  }
  // On the virtual clock a delay of zero or less delivers before the call returns, so the bytes
  // can be read straight after. With a positive delay they arrive only once the clock is moved
  // that far.
  static void FarSend(int32_t port, const std::string& bytes, int64_t delay_us = 0) {
    ASSERT_EQ(0, SiroloSimSend(port, bytes.data(), static_cast<int32_t>(bytes.size()), delay_us));
  }
  // What the far end of a "sim:line" port has received, taken.
  static std::string FarTake(int32_t port) {
    // Takes 64 bytes at a time until nothing is left. A negative result ends the loop as well, so
    // a port without an inbox gives the same empty string as an inbox with nothing in it.
    std::string out;
    uint8_t chunk[64];
    for (;;) {
      int32_t n = SiroloSimTake(port, chunk, sizeof chunk, nullptr);
      if (n <= 0) break;
      out.append(reinterpret_cast<char*>(chunk), static_cast<size_t>(n));
    }
    return out;
  }

 private:
  std::set<int32_t> ports_;
  std::set<int32_t> devices_;
  // Two buffers for each opening, kept until the fixture is destroyed even when the port has
  // closed long before. Tests may thus write into a closed port's buffer and look whether the
  // driver still touches it.
  std::vector<std::unique_ptr<std::vector<uint8_t>>> memory_;
};

// ---- Entry table and lookup ----------------------------------------------------------------

TEST_F(DriverTest, TheEntryTableHoldsEachOperationAtItsOrdinal) {
  const SiroloEntry* table = LowGetPortTable();
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table, LowGetPortTable());
  // The operations have different signatures, so each is cast to the table's common pointer type
  // and compared by address. An entry called through the table has to be cast back to its own type
  // first, as Lookup does.
  auto entry = [](auto fn) { return reinterpret_cast<SiroloEntry>(fn); };
  struct Case {
    int ordinal;
    SiroloEntry fn;
  };
  const Case cases[] = {
      {3, entry(&LowClosePort)},          {4, entry(&LowDtrOff)},
      {5, entry(&LowDtrOn)},              {6, entry(&LowFlushBuffer)},
      {7, entry(&LowGetByte)},            {8, entry(&LowGetBlock)},
      {9, entry(&LowGetPortConfig)},      {11, entry(&LowGetLineStatus)},
      {13, entry(&LowPutByte)},           {14, entry(&LowPutBlock)},
      {16, entry(&LowRtsOff)},            {17, entry(&LowRtsOn)},
      {20, entry(&LowSetPortConfig)},     {21, entry(&LowPeekBlock)},
      {23, entry(&LowGetPortTable)},      {24, entry(&LowTimerCheck)},
      {25, entry(&LowTimerSet)},          {27, entry(&LowSetTimerResolution)},
      {28, entry(&LowGetTimerResolution)}, {30, entry(&LowSetUserSlot)},
      {31, entry(&LowGetUserSlot)},
  };
  for (const Case& c : cases) EXPECT_EQ(table[c.ordinal], c.fn) << "ordinal " << c.ordinal;
  EXPECT_NE(table[SIROLO_ENTRY_LOOKUP], nullptr);
  // The constant is an index, 56, and 56 * 4 = 224. The assertion is about the index alone and
  // holds whatever the size of a pointer in this build.
  EXPECT_EQ(SIROLO_ENTRY_LOOKUP * 4, 224) << "byte offset 224 with 4-byte pointers";
}

TEST_F(DriverTest, TheLookupGivesTheControlBlockOfOpenPortsOnly) {
  // Ids just outside both ends, the extremes of the type and ids that are valid but closed all
  // give null. The lookup has no way to tell a caller which of these it was.
  for (int32_t port : {-1, SIROLO_MAX_PORTS, INT32_MIN, INT32_MAX, kPortA, 0, 255})
    EXPECT_EQ(Lookup(port), nullptr) << port;
  OpenLine(32, 16);
  PortControlBlock* pcb = Lookup(kPortA);
  ASSERT_NE(pcb, nullptr);
  EXPECT_NE(pcb->state & SIRO_STATE_OPEN, 0u);
  EXPECT_EQ(pcb->receive_size, 32u);
  EXPECT_EQ(pcb->transmit_size, 16u);
  EXPECT_EQ(Lookup(kPortB), nullptr);
  ASSERT_EQ(0, LowClosePort(kPortA));
  EXPECT_EQ(Lookup(kPortA), nullptr);
  // The block itself stays readable for whoever still holds it, and reads as closed.
  EXPECT_EQ(std::atomic_ref<uint32_t>(pcb->state).load() & SIRO_STATE_OPEN, 0u);
  EXPECT_EQ(std::atomic_ref<int32_t>(pcb->receive_count).load(), 0);
}

// ---- Configuration, opening and closing ----------------------------------------------------

// Ports that no test opens, since a closed port's record keeps the settings of its last opening.
TEST_F(DriverTest, EveryPortIdHasARecordWhileClosed) {
  for (int32_t port : {0, 100, 199, SIROLO_MAX_PORTS - 1}) {
    SCOPED_TRACE(port);
    PortControlBlock c;
    // Filled with a pattern first, so that each null or zero expected below must have been written
    // by the driver and cannot be left over from the caller's own initialisation.
    std::memset(&c, 0xEE, sizeof c);
    ASSERT_EQ(0, LowGetPortConfig(port, &c));
    EXPECT_EQ(c.state & SIRO_STATE_OPEN, 0u);
    EXPECT_EQ(c.flow_char1, 0x11u) << "XON";
    EXPECT_EQ(c.flow_char2, 0x13u) << "XOFF";
    EXPECT_EQ(c.extension, nullptr);
    EXPECT_EQ(c.receive_buffer, nullptr);
    EXPECT_EQ(c.receive_count, 0);
    EXPECT_EQ(c.transmit_count, 0);
  }
  PortControlBlock c{};
  for (int32_t port : {-1, SIROLO_MAX_PORTS, INT32_MIN})
    EXPECT_EQ(LowGetPortConfig(port, &c), SIROLO_E_PORT_ID) << port;
  EXPECT_EQ(LowGetPortConfig(0, nullptr), SIROLO_E_ARGUMENT);
}

// Only its address matters: it gives the extension a function pointer that is not null, for the
// next opening to wipe.
int32_t SIRO_CALL AnyDataStream(int32_t, int32_t, unsigned char*) { return 0; }

TEST_F(DriverTest, OpeningGivesTheBuffersToTheDriverAndAZeroedExtension) {
  OpenLine(32, 16);
  PortControlBlock c{};
  ASSERT_EQ(0, LowGetPortConfig(kPortA, &c));
  EXPECT_NE(c.state & SIRO_STATE_OPEN, 0u);
  EXPECT_EQ(c.receive_buffer, Lookup(kPortA)->receive_buffer);
  EXPECT_EQ(c.receive_buffer2, c.receive_buffer);
  EXPECT_EQ(c.transmit_buffer2, c.transmit_buffer);
  EXPECT_EQ(c.device_index, kDeviceA);
  EXPECT_EQ(c.speed_code, 7);
  ASSERT_NE(c.extension, nullptr);
  EXPECT_EQ(c.extension, Lookup(kPortA)->extension);

  // Whatever was left in the extension last time, the next opening finds it zeroed.
  c.extension->data_stream_function = &AnyDataStream;
  // c is a copy of the control block, but its extension pointer is the live one, as the comparison
  // above shows. These writes therefore land in the port's own extension.
  c.extension->timeout = 9;
  ASSERT_EQ(0, SiroloSimLatch(kPortA, SIRO_FLAG_PARITY_ERROR, 0));
  ASSERT_EQ(0, LowClosePort(kPortA));
  ASSERT_EQ(0, OpenLow(kPortA, kDeviceA, 32, 16));
  // The comparison covers every byte of the extension, so it catches the function pointer, the
  // time-out and the latched parity error alike, and would catch any other field that survived the
  // close.
  const PortExtension zero{};
  EXPECT_EQ(std::memcmp(Lookup(kPortA)->extension, &zero, sizeof zero), 0);
}

TEST_F(DriverTest, ARecordTheDriverCannotTakeLeavesThePortClosed) {
  Map(kDeviceA, "sim:line");
  struct Case {
    const char* what;
    std::function<void(PortControlBlock&)> spoil;
    int32_t code;
  };
  // Split into two halves of four bytes, which fits the ring size of 3 used below plus the one
  // byte more that a buffer has.
  uint8_t buffer[8];
  const Case cases[] = {
      {"no receive buffer", [](PortControlBlock& c) { c.receive_buffer = nullptr; },
       SIROLO_E_ARGUMENT},
      {"no transmit buffer", [](PortControlBlock& c) { c.transmit_buffer = nullptr; },
       SIROLO_E_ARGUMENT},
      {"speed code 22", [](PortControlBlock& c) { c.speed_code = 22; }, SIROLO_E_CONFIG},
      {"speed code -1", [](PortControlBlock& c) { c.speed_code = -1; }, SIROLO_E_CONFIG},
      {"parity 5", [](PortControlBlock& c) { c.characteristic1 = 5; }, SIROLO_E_CONFIG},
      {"nine data bits", [](PortControlBlock& c) { c.characteristic2 = 4; }, SIROLO_E_CONFIG},
      {"three stop bits", [](PortControlBlock& c) { c.characteristic3 = 2; }, SIROLO_E_CONFIG},
      {"a size no count can hold", [](PortControlBlock& c) { c.receive_size = 0x80000000u; },
       SIROLO_E_CONFIG},
  };
  // Every round starts from a record that would open the port and spoils a single field, so the
  // code returned can only belong to that field.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PortControlBlock record{};
    ASSERT_EQ(0, LowGetPortConfig(kPortA, &record));
    record.speed_code = 7;
    record.characteristic2 = 3;
    record.receive_buffer = record.receive_buffer2 = buffer;
    record.transmit_buffer = record.transmit_buffer2 = buffer + 4;
    record.receive_size = record.transmit_size = 3;
    record.device_index = kDeviceA;
    c.spoil(record);
    EXPECT_EQ(LowSetPortConfig(kPortA, &record), c.code);
    EXPECT_EQ(Lookup(kPortA), nullptr);
    // A refused record must leave no trace. The buffers here live on the test's stack, and a
    // driver that kept their address would point into memory that is gone when the test returns.
    PortControlBlock after{};
    ASSERT_EQ(0, LowGetPortConfig(kPortA, &after));
    EXPECT_EQ(after.state & SIRO_STATE_OPEN, 0u);
    EXPECT_EQ(after.receive_buffer, nullptr);
  }
  EXPECT_EQ(LowSetPortConfig(kPortA, nullptr), SIROLO_E_ARGUMENT);
  // With a bad port and a null record together the port id is reported: it is checked before the
  // record is looked at.
  EXPECT_EQ(LowSetPortConfig(-1, nullptr), SIROLO_E_PORT_ID);
}

TEST_F(DriverTest, AnOpenPortTakesNewSettingsButKeepsItsBuffers) {
  OpenLine(32, 16);
  const PortControlBlock before = *Lookup(kPortA);
  ASSERT_EQ(0, Reconfigure(kPortA, [](PortControlBlock& c) {
              c.speed_code = 11;
              c.characteristic1 = 2;
              c.flow_threshold1 = 3;
              c.flow_char1 = 'q';
              c.flow_char2 = 's';
              c.options = 0x12;
              c.receive_buffer = nullptr;  // not the driver's to change while open
              c.receive_size = 1000;
              c.device_index = 99;
            }));
  // The buffer, size and device in the changed record are passed over without an error: the call
  // answered 0 and the values below are still those of the opening. Everything else in the record
  // took effect.
  PortControlBlock after{};
  ASSERT_EQ(0, LowGetPortConfig(kPortA, &after));
  EXPECT_EQ(after.speed_code, 11);
  EXPECT_EQ(after.characteristic1, 2u);
  EXPECT_EQ(after.flow_threshold1, 3u);
  EXPECT_EQ(after.flow_char1, 'q');
  EXPECT_EQ(after.flow_char2, 's');
  EXPECT_EQ(after.options, 0x12u);
  EXPECT_EQ(after.receive_buffer, before.receive_buffer);
  EXPECT_EQ(after.receive_size, 32u);
  EXPECT_EQ(after.device_index, kDeviceA);

  // A refused value changes nothing, not even the values beside it.
  EXPECT_EQ(SIROLO_E_CONFIG, Reconfigure(kPortA, [](PortControlBlock& c) {
              c.speed_code = 40;
              c.characteristic1 = 1;
            }));
  // Parity 1 is valid by itself, so finding the earlier 2 here shows that the whole record is
  // checked before any of it is applied.
  PortControlBlock refused{};
  ASSERT_EQ(0, LowGetPortConfig(kPortA, &refused));
  EXPECT_EQ(refused.speed_code, 11);
  EXPECT_EQ(refused.characteristic1, 2u);
}

TEST_F(DriverTest, ClosingEndsEveryOperationAndLeavesTheBuffersAlone) {
  OpenLine(8, 8);
  // Fetched before the close, because the lookup gives null afterwards. The memory belongs to the
  // fixture and stays valid.
  uint8_t* receive = Lookup(kPortA)->receive_buffer;
  FarSend(kPortA, "late", 1000);  // would arrive after the close
  ASSERT_EQ(0, LowClosePort(kPortA));
  // Nine bytes are the ring's eight and the one byte more that OpenLow allocates. The advance that
  // follows goes to 10'000 µs, well past the 1000 µs at which "late" was due, so a delivery that
  // outlived the close would overwrite the pattern.
  std::memset(receive, 0x5A, 9);
  ASSERT_EQ(0, SiroloClockAdvance(10'000));
  for (int i = 0; i < 9; ++i) EXPECT_EQ(receive[i], 0x5A) << "byte " << i << " was touched";

  PortControlBlock c{};
  ASSERT_EQ(0, LowGetPortConfig(kPortA, &c));
  EXPECT_EQ(c.state & SIRO_STATE_OPEN, 0u);
  EXPECT_EQ(c.receive_buffer, nullptr);
  EXPECT_EQ(c.transmit_buffer, nullptr);
  EXPECT_EQ(c.extension, nullptr);

  uint8_t byte = 'x';
  uint8_t status[2];
  struct Case {
    const char* what;
    std::function<int32_t(int32_t)> call;
  };
  const Case cases[] = {
      {"close", [](int32_t p) { return LowClosePort(p); }},
      {"flush receive", [](int32_t p) { return LowFlushBuffer(p, 0); }},
      {"flush transmit", [](int32_t p) { return LowFlushBuffer(p, 1); }},
      {"dtr off", [](int32_t p) { return LowDtrOff(p); }},
      {"dtr on", [](int32_t p) { return LowDtrOn(p); }},
      {"rts off", [](int32_t p) { return LowRtsOff(p); }},
      {"rts on", [](int32_t p) { return LowRtsOn(p); }},
      {"line status", [&](int32_t p) { return LowGetLineStatus(p, status); }},
      {"get byte", [&](int32_t p) { return LowGetByte(p, &byte); }},
      {"get block", [&](int32_t p) { return LowGetBlock(p, 1, &byte); }},
      {"peek block", [&](int32_t p) { return LowPeekBlock(p, 1, &byte); }},
      {"put byte", [&](int32_t p) { return LowPutByte(p, &byte); }},
      {"put block", [&](int32_t p) { return LowPutBlock(p, 1, &byte); }},
      {"set slot", [](int32_t p) { return LowSetUserSlot(p, 1, 5); }},
  };
  // One valid but closed port and two impossible ones for each operation. The two kinds of failure
  // have different codes, which lets a caller tell a wrong id from a port that is merely not open.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(k.call(kPortA), SIROLO_E_NOT_OPEN);
    EXPECT_EQ(k.call(SIROLO_MAX_PORTS), SIROLO_E_PORT_ID);
    EXPECT_EQ(k.call(-1), SIROLO_E_PORT_ID);
  }
  EXPECT_EQ(SiroloSimSend(kPortA, "x", 1, 0), SIROLO_E_NOT_SIMULATED) << "the line is gone";
}

// A setter copies the record and hands it back. Should another thread's close end between the
// two, the copy names the buffers of the opening that closed, which their owner releases now: it
// opens nothing. The library's setters take that for a port that is not open.
TEST_F(DriverTest, ACopyOfAnOpeningThatHasClosedSinceOpensNothing) {
  OpenLine(8, 8);
  PortControlBlock copy{};
  ASSERT_EQ(0, LowGetPortConfig(kPortA, &copy));
  ASSERT_EQ(0, LowClosePort(kPortA));
  // A valid speed code, so the refusal cannot be put down to the setting. It comes from where the
  // copy was taken: during an opening that has ended.
  copy.speed_code = 5;
  EXPECT_EQ(LowSetPortConfig(kPortA, &copy), SIROLO_E_NOT_OPEN);
  EXPECT_EQ(Lookup(kPortA), nullptr) << "the copy opened the port on released buffers";
  copy.break_word = 1;
  EXPECT_EQ(LowSetPortConfig(kPortA, &copy), SIROLO_E_NOT_OPEN);
  EXPECT_EQ(Lookup(kPortA), nullptr);
  ASSERT_EQ(0, OpenLow(kPortA, kDeviceA, 8, 8)) << "a record of the closed port opens it";
}

// ---- Rings ---------------------------------------------------------------------------------

TEST_F(DriverTest, CountsArePublishedInTheControlBlock) {
  OpenLine(16, 16, SIROLO_C4_RTS_CTS);  // CTS is down: nothing leaves
  PortControlBlock* pcb = Lookup(kPortA);
  FarSend(kPortA, "hello");
  Put(kPortA, "abc");
  EXPECT_EQ(std::atomic_ref<int32_t>(pcb->receive_count).load(), 5);
  EXPECT_EQ(std::atomic_ref<int32_t>(pcb->transmit_count).load(), 3);
  // The bytes are found at offset 0 because a new opening starts its rings at the first byte of
  // the buffer and so few bytes have not wrapped. Later in a port's life the oldest byte can lie
  // anywhere in the ring.
  EXPECT_EQ(std::memcmp(pcb->receive_buffer, "hello", 5), 0) << "the ring is the given buffer";
  EXPECT_EQ(std::memcmp(pcb->transmit_buffer, "abc", 3), 0);
}

TEST_F(DriverTest, TakesAreAllOrNothing) {
  OpenLine();
  FarSend(kPortA, "abc");
  uint8_t out[8] = {};
  // Four bytes asked of three waiting: the call takes none, instead of giving back what there is.
  // A caller has to look at receive_count first or ask for less.
  EXPECT_EQ(LowGetBlock(kPortA, 4, out), SIROLO_E_EMPTY);
  EXPECT_EQ(Lookup(kPortA)->receive_count, 3);
  EXPECT_EQ(out[0], 0) << "a refused take copied bytes";
  EXPECT_EQ(LowGetBlock(kPortA, -1, out), SIROLO_E_ARGUMENT);
  EXPECT_EQ(LowGetBlock(kPortA, 1, nullptr), SIROLO_E_ARGUMENT);
  EXPECT_EQ(LowGetByte(kPortA, nullptr), SIROLO_E_ARGUMENT);
  // A count of zero succeeds without looking at the pointer. Null is refused only when there would
  // be bytes to copy.
  EXPECT_EQ(LowGetBlock(kPortA, 0, nullptr), 0);
  EXPECT_EQ(LowGetBlock(kPortA, 2, out), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 2), "ab");
  uint8_t byte = 0;
  EXPECT_EQ(LowGetByte(kPortA, &byte), 0);
  EXPECT_EQ(byte, 'c');
  EXPECT_EQ(LowGetByte(kPortA, &byte), SIROLO_E_EMPTY);
  EXPECT_EQ(Lookup(kPortA)->receive_count, 0);
}

TEST_F(DriverTest, PeeksCopyAndLeaveTheBytes) {
  OpenLine();
  FarSend(kPortA, "wxyz");
  uint8_t out[8] = {};
  EXPECT_EQ(LowPeekBlock(kPortA, 2, out), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 2), "wx");
  EXPECT_EQ(LowPeekBlock(kPortA, 4, out), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 4), "wxyz");
  // Peeks follow the same rule as takes: five bytes of four waiting copy nothing. Since a peek
  // moves nothing, each one starts again at the oldest byte, as the two above do.
  EXPECT_EQ(LowPeekBlock(kPortA, 5, out), SIROLO_E_EMPTY);
  EXPECT_EQ(Lookup(kPortA)->receive_count, 4);
  EXPECT_EQ(TakeAll(kPortA), "wxyz");
}

TEST_F(DriverTest, PutsAreAllOrNothing) {
  OpenLine(8, 8, SIROLO_C4_RTS_CTS);  // held: the count shows exactly what is queued
  Put(kPortA, "12345");
  // Five bytes queued and four more make nine, one too many for a ring of eight, so none of the
  // four goes in. The three put next fill the ring to exactly eight, which shows that the full
  // size is usable.
  EXPECT_EQ(LowPutBlock(kPortA, 4, reinterpret_cast<const uint8_t*>("6789")), SIROLO_E_FULL);
  EXPECT_EQ(Lookup(kPortA)->transmit_count, 5);
  Put(kPortA, "678");
  uint8_t byte = '9';
  EXPECT_EQ(LowPutByte(kPortA, &byte), SIROLO_E_FULL);
  EXPECT_EQ(LowPutBlock(kPortA, -1, &byte), SIROLO_E_ARGUMENT);
  EXPECT_EQ(LowPutBlock(kPortA, 1, nullptr), SIROLO_E_ARGUMENT);
  EXPECT_EQ(LowPutByte(kPortA, nullptr), SIROLO_E_ARGUMENT);
  EXPECT_EQ(LowPutBlock(kPortA, 0, nullptr), 0);
  EXPECT_EQ(Lookup(kPortA)->transmit_count, 8);
  // The line is made instant before CTS rises, so the held bytes all cross inside the next call
  // and can be taken without moving the clock.
  ASSERT_EQ(0, SiroloSimSetInstant(kPortA, 1));
  ASSERT_EQ(0, SiroloSimSetModemLines(kPortA, SIRO_MSR_CTS, SIRO_MSR_CTS, 0));
  EXPECT_EQ(FarTake(kPortA), "12345678");
}

// Both rings keep their bytes in order across the end of the buffer, many times over.
TEST_F(DriverTest, RingsWrapAroundWithoutLosingOrder) {
  // Rounds are 3 to 7 bytes long, so the receive ring of 7 is at times filled to the brim from
  // wherever the last round ended. In all 100 bytes pass through it, and 88 through the transmit
  // ring of 5, which brings both around their end many times.
  OpenLine(7, 5);
  ASSERT_EQ(0, SiroloSimSetInstant(kPortA, 1));
  std::string received, sent, expected;
  for (int round = 0; round < 20; ++round) {
    std::string chunk;
    // Each round starts seven letters after the one before and is at most seven long, so
    // neighbouring rounds share no letter. A byte lost, doubled or taken from the wrong place
    // changes the text.
    for (int i = 0; i < 3 + round % 5; ++i) chunk.push_back(static_cast<char>('A' + (round * 7 + i) % 26));
    expected += chunk;
    FarSend(kPortA, chunk);
    uint8_t peeked[8];
    // Peeking and taking must agree also when the bytes lie partly at the end and partly at the
    // start of the buffer. The array of 8 holds the longest round, 7.
    ASSERT_EQ(0, LowPeekBlock(kPortA, static_cast<int32_t>(chunk.size()), peeked));
    ASSERT_EQ(std::string(reinterpret_cast<char*>(peeked), chunk.size()), chunk);
    received += TakeAll(kPortA);
    Put(kPortA, chunk.substr(0, 5));
    sent += FarTake(kPortA);
  }
  EXPECT_EQ(received, expected);
  std::string expected_sent;
  // Rebuilds what was put: at most the first five bytes of each round. The position still moves on
  // by the round's full length. Round 3, for instance, is 6 long and starts at 3 + 4 + 5 = 12:
  // five bytes from there count and the sixth is skipped.
  for (int round = 0, at = 0; round < 20; ++round) {
    size_t length = static_cast<size_t>(3 + round % 5);
    expected_sent += expected.substr(static_cast<size_t>(at), std::min<size_t>(length, 5));
    at += static_cast<int>(length);
  }
  EXPECT_EQ(sent, expected_sent);
}

TEST_F(DriverTest, AFlushEmptiesOnlyItsBuffer) {
  OpenLine(16, 16, SIROLO_C4_RTS_CTS);
  FarSend(kPortA, "incoming");
  // CTS is down, so all eight bytes stay in the ring. On a free line the first would already be on
  // the wire, out of reach of the flush, and the count would be 7.
  Put(kPortA, "outgoing");
  ASSERT_EQ(0, LowFlushBuffer(kPortA, 0));
  EXPECT_EQ(Lookup(kPortA)->receive_count, 0);
  EXPECT_EQ(Lookup(kPortA)->transmit_count, 8);
  ASSERT_EQ(0, LowFlushBuffer(kPortA, 1));
  EXPECT_EQ(Lookup(kPortA)->transmit_count, 0);
  EXPECT_EQ(LowFlushBuffer(kPortA, 2), SIROLO_E_ARGUMENT);
  EXPECT_EQ(LowFlushBuffer(kPortA, -1), SIROLO_E_ARGUMENT);
  // Lets the line go and waits 100 ms, while eight characters need about 8.3 ms. Had the flush
  // left anything queued, it would have reached the far end by now.
  ASSERT_EQ(0, SiroloSimSetModemLines(kPortA, SIRO_MSR_CTS, SIRO_MSR_CTS, 0));
  ASSERT_EQ(0, SiroloClockAdvance(100'000));
  EXPECT_EQ(FarTake(kPortA), "") << "flushed bytes were sent";
  FarSend(kPortA, "new");
  EXPECT_EQ(TakeAll(kPortA), "new");
}

TEST_F(DriverTest, AFullReceiveBufferKeepsWhatFitsAndLatchesAnInputOverrun) {
  OpenLine(4, 4);
  FarSend(kPortA, "abcd");
  EXPECT_EQ(FlagsOf(kPortA) & SIRO_FLAG_INPUT_OVERRUN, 0u) << "exactly full is no overrun";
  FarSend(kPortA, "ef");
  // The overrun keeps the oldest bytes and drops the newcomers. Comparing the whole word shows
  // that no other bit, such as the line's own overrun error, is set with it.
  EXPECT_EQ(FlagsOf(kPortA), SIRO_FLAG_INPUT_OVERRUN);
  EXPECT_EQ(TakeAll(kPortA), "abcd");
}

TEST_F(DriverTest, LineStatusTellsDataReadyAndTheTransmitterState) {
  OpenLine(16, 16);
  uint8_t status[2];
  EXPECT_EQ(LowGetLineStatus(kPortA, nullptr), SIROLO_E_ARGUMENT);
  ASSERT_EQ(0, LowGetLineStatus(kPortA, status));
  // Of the two transmitter bits, THRE says that the ring is empty and TEMT that the wire is quiet
  // as well. An idle port has both; the steps below take them away together and give them back one
  // by one.
  EXPECT_EQ(status[1], SIRO_LSR_THRE | SIRO_LSR_TEMT);
  FarSend(kPortA, "x");
  Put(kPortA, "ab");  // 'a' goes on the line at once, 'b' waits
  ASSERT_EQ(0, LowGetLineStatus(kPortA, status));
  EXPECT_EQ(status[1], SIRO_LSR_DATA_READY);
  // A character takes 1041.67 µs, so 1100 µs lie between the end of the first and the end of the
  // second. The ring is empty by then but the wire is busy: THRE without TEMT.
  ASSERT_EQ(0, SiroloClockAdvance(1100));  // 'a' delivered, 'b' on the line
  ASSERT_EQ(0, LowGetLineStatus(kPortA, status));
  EXPECT_EQ(status[1], SIRO_LSR_DATA_READY | SIRO_LSR_THRE);
  ASSERT_EQ(0, SiroloClockAdvance(1100));
  TakeAll(kPortA);
  ASSERT_EQ(0, SiroloSimSetModemLines(kPortA, SIRO_MSR_DCD, SIRO_MSR_DCD, 0));
  ASSERT_EQ(0, LowGetLineStatus(kPortA, status));
  EXPECT_EQ(status[1], SIRO_LSR_THRE | SIRO_LSR_TEMT);
  EXPECT_EQ(status[0], SIRO_MSR_DCD);
}

// ---- User slots ----------------------------------------------------------------------------

TEST_F(DriverTest, UserSlotsHoldAValueEachWhileThePortIsOpen) {
  for (int32_t slot : {1, 2}) {
    // The getter returns the stored value itself and has no room for an error code, so -1 stands
    // for a closed port, a bad port id and a bad slot alike. A caller that stores -1 cannot tell
    // it from a failure; the setter does report distinct codes.
    EXPECT_EQ(LowGetUserSlot(kPortA, slot), -1) << "closed";
    EXPECT_EQ(LowGetUserSlot(-1, slot), -1);
    EXPECT_EQ(LowGetUserSlot(SIROLO_MAX_PORTS, slot), -1);
  }
  OpenLine();
  for (int32_t slot : {0, 3, -1, INT32_MAX}) {
    SCOPED_TRACE(slot);
    EXPECT_EQ(LowGetUserSlot(kPortA, slot), -1);
    EXPECT_EQ(LowSetUserSlot(kPortA, slot, 1), SIROLO_E_ARGUMENT);
  }
  EXPECT_EQ(LowGetUserSlot(kPortA, 1), 0);
  EXPECT_EQ(LowGetUserSlot(kPortA, 2), 0);
  int a = 0;
  // A slot is as wide as a pointer and the driver hands the value back as it was given, so a slot
  // can carry an address as well as a plain number.
  EXPECT_EQ(0, LowSetUserSlot(kPortA, 1, reinterpret_cast<intptr_t>(&a)));
  EXPECT_EQ(0, LowSetUserSlot(kPortA, 2, -5));
  EXPECT_EQ(LowGetUserSlot(kPortA, 1), reinterpret_cast<intptr_t>(&a));
  EXPECT_EQ(LowGetUserSlot(kPortA, 2), -5);
  EXPECT_EQ(LowSetUserSlot(SIROLO_MAX_PORTS, 1, 1), SIROLO_E_PORT_ID);
  ASSERT_EQ(0, LowClosePort(kPortA));
  ASSERT_EQ(0, OpenLow(kPortA, kDeviceA, 64, 64));
  EXPECT_EQ(LowGetUserSlot(kPortA, 1), 0) << "a new opening starts with empty slots";
  EXPECT_EQ(LowGetUserSlot(kPortA, 2), 0);
}

// ---- Timers --------------------------------------------------------------------------------

TEST_F(DriverTest, TheTickLengthIsOneDriverWideSetting) {
  EXPECT_EQ(kResolutionAtStart, 55);
  for (int32_t bad : {0, -1, INT32_MIN}) {
    EXPECT_EQ(LowSetTimerResolution(bad), SIROLO_E_ARGUMENT) << bad;
    EXPECT_EQ(LowGetTimerResolution(), 55);
  }
  ASSERT_EQ(0, LowSetTimerResolution(10));
  EXPECT_EQ(LowGetTimerResolution(), 10);
  TimerRecord timer{};
  ASSERT_EQ(0, LowTimerSet(3, &timer));
  // On the virtual clock the check does the waiting: with no event due first, it moves the clock
  // to the deadline and answers 0, for "run out". Three ticks of 10 ms end at 30'000 µs.
  EXPECT_EQ(0, LowTimerCheck(&timer));
  EXPECT_EQ(SiroloClockNow(), 30'000);
  ASSERT_EQ(0, LowSetTimerResolution(1));
  EXPECT_EQ(LowGetTimerResolution(), 1);
}

TEST_F(DriverTest, ATimerOfNoTicksHasRunOutAtItsFirstCheck) {
  for (int32_t ticks : {0, -1, -100, INT32_MIN}) {
    SCOPED_TRACE(ticks);
    TimerRecord timer{};
    ASSERT_EQ(0, LowTimerSet(ticks, &timer));
    EXPECT_EQ(0, LowTimerCheck(&timer));
    EXPECT_EQ(SiroloClockNow(), 0) << "the check moved the clock";
  }
  // A zeroed record counts as run out, and so does null. Code that loops until the check answers 0
  // therefore ends at once on either, instead of waiting for ever.
  TimerRecord never{};
  EXPECT_EQ(0, LowTimerCheck(&never)) << "a record that was never set";
  EXPECT_EQ(0, LowTimerCheck(nullptr));
  EXPECT_EQ(SIROLO_E_ARGUMENT, LowTimerSet(1, nullptr));
}

TEST_F(DriverTest, ATwoSecondTimeOutEndsAtExactlyItsTick) {
  struct Case {
    int32_t resolution;
    int32_t ticks;
  };
  // Four ways to make 2000 ms: 200 * 10, 2000 * 1, 50 * 40 and 1 * 2000. The end must depend on
  // the product alone and not on how fine the ticks are.
  for (Case c : {Case{10, 200}, Case{1, 2000}, Case{40, 50}, Case{2000, 1}}) {
    SCOPED_TRACE(c.resolution);
    // The times below are compared with the clock's absolute value, so every round has to begin
    // with the clock at 0.
    ResetDriver();
    ASSERT_EQ(0, LowSetTimerResolution(c.resolution));
    TimerRecord timer{};
    ASSERT_EQ(0, LowTimerSet(c.ticks, &timer));
    // Counts the checks that find the timer still running, and the limit on it keeps a timer that
    // never runs out from hanging the test.
    int checks = 0;
    while (LowTimerCheck(&timer) != 0) ASSERT_LT(++checks, 10);
    EXPECT_EQ(checks, 0) << "with nothing to run, the first check runs it out";
    EXPECT_EQ(SiroloClockNow(), int64_t{c.ticks} * c.resolution * 1000);
    EXPECT_EQ(0, LowTimerCheck(&timer));
    EXPECT_EQ(SiroloClockNow(), int64_t{c.ticks} * c.resolution * 1000) << "ran out for good";
  }
}

TEST_F(DriverTest, EventsDueBeforeTheDeadlineRunOnePerCheck) {
  OpenLine();
  ASSERT_EQ(0, SiroloSimSendSpaced(kPortA, "xyz", 3, 100'000, 100'000));
  FarSend(kPortA, "!", 600'000);  // after the deadline
  TimerRecord timer{};
  ASSERT_EQ(0, LowTimerSet(10, &timer));  // 550 ms
  PortControlBlock* pcb = Lookup(kPortA);
  for (int32_t k = 1; k <= 3; ++k) {
    SCOPED_TRACE(k);
    // A check that finds an event due before the deadline runs that one event, leaves the clock at
    // the event's time and reports the timer as still running. This is what gives a polling loop
    // the chance to see each byte at the moment it arrives.
    EXPECT_NE(0, LowTimerCheck(&timer));
    EXPECT_EQ(SiroloClockNow(), k * 100'000);
    EXPECT_EQ(std::atomic_ref<int32_t>(pcb->receive_count).load(), k);
  }
  EXPECT_EQ(0, LowTimerCheck(&timer));
  EXPECT_EQ(SiroloClockNow(), 550'000);
  EXPECT_EQ(pcb->receive_count, 3);
  // From 550'000 to 600'000, the time at which "!" was due. It was not lost when the timer ran
  // out, only still to come.
  ASSERT_EQ(0, SiroloClockAdvance(50'000));
  EXPECT_EQ(TakeAll(kPortA), "xyz!");
}

TEST_F(DriverTest, SwitchingClocksRunsOutTimersOfTheOtherClock) {
  ASSERT_EQ(1, SiroloClockIsVirtual());
  ASSERT_EQ(0, SiroloClockAdvance(5000));
  EXPECT_EQ(SiroloClockNow(), 5000);
  EXPECT_EQ(0, SiroloClockAdvance(-10)) << "never backwards";
  EXPECT_EQ(SiroloClockNow(), 5000);
  TimerRecord timer{};
  // A thousand ticks of 55 ms are 55 seconds, on this clock and for the real timer below. Neither
  // can end by time passing within the test, so an answer of 0 can only come from the change of
  // clocks.
  ASSERT_EQ(0, LowTimerSet(1000, &timer));
  ASSERT_EQ(0, SiroloClockSetVirtual(0));
  EXPECT_EQ(0, SiroloClockIsVirtual());
  EXPECT_EQ(SIROLO_E_NOT_SIMULATED, SiroloClockAdvance(1));
  // The deadline was measured on a clock no longer in force, and comparing it with the other clock
  // would mean nothing. Such a timer counts as run out, so a loop waiting on it ends.
  EXPECT_EQ(0, LowTimerCheck(&timer));
  TimerRecord real{};
  ASSERT_EQ(0, LowTimerSet(1000, &real));
  EXPECT_NE(0, LowTimerCheck(&real)) << "55 seconds of real time have not passed";
  ASSERT_EQ(0, SiroloClockSetVirtual(1));
  EXPECT_EQ(SiroloClockNow(), 0) << "the virtual clock starts again at 0";
  EXPECT_EQ(0, LowTimerCheck(&real));
}

// ---- Device map ----------------------------------------------------------------------------

std::string DeviceName(int32_t index) {
  char name[128];
  int32_t n = SiroloDeviceName(index, name, sizeof name);
  return n >= 0 ? std::string(name, static_cast<size_t>(n)) : "<none>";
}

TEST_F(DriverTest, DeviceNamesComeFromTheMapThenTheEnvironmentThenTheDefault) {
  // The index must agree with the number at the end of the variable's name in the calls below.
  constexpr int32_t kIndex = 201;
  SetEnvironment("SIROLO_DEVICE201", nullptr);
  EXPECT_EQ(DeviceName(kIndex), HostDefaultDevice(kIndex));
  EXPECT_EQ(DeviceName(0), HostDefaultDevice(0));
  SetEnvironment("SIROLO_DEVICE201", "sim:loopback");
  EXPECT_EQ(DeviceName(kIndex), "sim:loopback");
  Map(kIndex, "sim:null-modem:9");
  EXPECT_EQ(DeviceName(kIndex), "sim:null-modem:9") << "the map comes first";
  ASSERT_EQ(0, SiroloMapDevice(kIndex, nullptr));
  EXPECT_EQ(DeviceName(kIndex), "sim:loopback");
  SetEnvironment("SIROLO_DEVICE201", "");
  EXPECT_EQ(DeviceName(kIndex), HostDefaultDevice(kIndex)) << "an empty variable is no name";
  // The environment belongs to the process and not to the fixture, whose TearDown undoes only the
  // device map.
  SetEnvironment("SIROLO_DEVICE201", nullptr);
}

TEST_F(DriverTest, APortOpensOnTheDeviceItsVariableNames) {
  SetEnvironment("SIROLO_DEVICE202", "sim:loopback");
  int32_t code = OpenLow(kPortA, 202, 16, 16);
  // The variable is taken away before the code is checked, so a failed assertion cannot leave it
  // set for later tests. The port is already open by then and needs the name no more.
  SetEnvironment("SIROLO_DEVICE202", nullptr);
  ASSERT_EQ(code, 0);
  ASSERT_EQ(0, SiroloSimSetInstant(kPortA, 1));
  Put(kPortA, "echo");
  EXPECT_EQ(TakeAll(kPortA), "echo");
  ASSERT_EQ(0, LowClosePort(kPortA));
  // A variable is set without the driver seeing it, so a name that no backend takes comes to light
  // only when a port is opened. SiroloMapDevice refuses such a name on the spot.
  SetEnvironment("SIROLO_DEVICE202", "loopback");
  EXPECT_EQ(OpenLow(kPortA, 202, 16, 16), SIROLO_E_DEVICE_NAME);
  SetEnvironment("SIROLO_DEVICE202", nullptr);
  EXPECT_EQ(Lookup(kPortA), nullptr);
}

TEST_F(DriverTest, TheMapTakesOnlyNamesABackendTakes) {
  std::vector<std::string> good = HostDeviceNames();
  for (const char* sim : {"sim:line", "sim:loopback", "sim:null-modem:0", "sim:null-modem:12",
                          "sim:modem", "sim:modem:5551234"})
    good.push_back(sim);
  for (const std::string& name : good) {
    SCOPED_TRACE(name);
    Map(203, name.c_str());
    EXPECT_EQ(DeviceName(203), name);
  }
  // A known name to start from, so that each refusal below can be seen to leave the map as it was.
  Map(203, "sim:line");
  std::vector<std::string> bad = ForeignDeviceNames();
  // Names close to good ones: a prefix with nothing after it, a number that is missing, negative
  // or no number, a letter too many, and the wrong case. Matching by prefix alone would let
  // "sim:linex" through.
  for (const char* sim : {"", "sim:", "sim:bogus", "sim:null-modem:", "sim:null-modem:x",
                          "sim:null-modem:-1", "sim:modem:", "sim:linex", "SIM:line"})
    bad.push_back(sim);
  for (const std::string& name : bad) {
    SCOPED_TRACE(name);
    EXPECT_EQ(SiroloMapDevice(203, name.c_str()), SIROLO_E_DEVICE_NAME);
    EXPECT_EQ(DeviceName(203), "sim:line") << "a refused name changed the map";
  }
  for (int32_t index : {-1, SIROLO_MAX_DEVICES, INT32_MIN})
    EXPECT_EQ(SiroloMapDevice(index, "sim:line"), SIROLO_E_ARGUMENT) << index;
}

TEST_F(DriverTest, DeviceNameCopiesOnlyWhatFits) {
  Map(204, "sim:loopback");  // 12 characters
  char name[13];
  std::memset(name, '#', sizeof name);
  // The twelve characters need a thirteenth byte for the terminator. A buffer one byte short is
  // refused as a whole, not given a cut-off name, and the length returned on success leaves the
  // terminator out.
  EXPECT_EQ(SiroloDeviceName(204, name, 12), -1);
  EXPECT_EQ(SiroloDeviceName(204, name, 13), 12);
  EXPECT_STREQ(name, "sim:loopback");
  EXPECT_EQ(SiroloDeviceName(204, nullptr, 13), -1);
  EXPECT_EQ(SiroloDeviceName(204, name, 0), -1);
  EXPECT_EQ(SiroloDeviceName(-1, name, 13), -1);
  EXPECT_EQ(SiroloDeviceName(SIROLO_MAX_DEVICES, name, 13), -1);
}

TEST_F(DriverTest, ADeviceThatCannotBeOpenedFailsTheOpeningWithACodeOfItsOwn) {
  Map(kDeviceA, MissingDevice().c_str());
  int32_t code = OpenLow(kPortA, kDeviceA, 16, 16);
  // The code depends on the host, so only its limits are checked: not success, not one of the
  // library's own values 2 and 28, and a text that differs from the one given for an unknown code.
  EXPECT_NE(code, 0);
  EXPECT_NE(code, 2);
  EXPECT_NE(code, 28);
  EXPECT_STRNE(SiroloErrorText(code), SiroloErrorText(-1)) << "the code has no text";
  EXPECT_EQ(Lookup(kPortA), nullptr);
  PortControlBlock c{};
  ASSERT_EQ(0, LowGetPortConfig(kPortA, &c));
  EXPECT_EQ(c.state & SIRO_STATE_OPEN, 0u);
}

TEST_F(DriverTest, IdleWaitTakesItsTwoModesOnly) {
  for (int32_t mode : {-1, 2, INT32_MAX}) EXPECT_EQ(SIROLO_E_ARGUMENT, SiroloSetIdleWait(mode));
  EXPECT_EQ(0, SiroloSetIdleWait(SIROLO_IDLE_SPIN));
  EXPECT_EQ(0, SiroloSetIdleWait(SIROLO_IDLE_BLOCK));
}

TEST_F(DriverTest, EveryDriverCodeHasATextOfItsOwnAndAvoidsTheLibrarysValues) {
  const int32_t codes[] = {
      SIROLO_E_PORT_ID,     SIROLO_E_NOT_OPEN,      SIROLO_E_ARGUMENT,    SIROLO_E_CONFIG,
      SIROLO_E_EMPTY,       SIROLO_E_FULL,          SIROLO_E_DEVICE_NAME, SIROLO_E_NO_DEVICE,
      SIROLO_E_DEVICE_BUSY, SIROLO_E_NOT_TTY,       SIROLO_E_DEVICE_GONE, SIROLO_E_IO,
      SIROLO_E_NO_MEMORY,   SIROLO_E_NOT_SIMULATED, SIROLO_E_UNSUPPORTED, SIROLO_E_PERMISSION,
      SIROLO_E_REFUSED,     SIROLO_E_HOST_UNKNOWN,  SIROLO_E_UNREACHABLE, SIROLO_E_IN_USE,
      SIROLO_E_BIT_RATE,    SIROLO_E_INHERITED};
  // No code is -1, so its text is the one given for anything the driver does not know. The
  // library's 2 and 28 must get it too, which the second loop checks.
  const std::string unknown = SiroloErrorText(-1);
  std::set<std::string> texts;
  for (int32_t code : codes) {
    SCOPED_TRACE(code);
    EXPECT_TRUE(code != 0 && code != 2 && code != 28);
    ASSERT_NE(SiroloErrorText(code), nullptr);
    EXPECT_NE(SiroloErrorText(code), unknown);
    // The insertion reports false when the text is already in the set, so two codes sharing a text
    // fail at the second one.
    EXPECT_TRUE(texts.insert(SiroloErrorText(code)).second) << "text shared with another code";
  }
  for (int32_t other : {2, 28, 100, 123, INT32_MIN}) {
    ASSERT_NE(SiroloErrorText(other), nullptr);
    EXPECT_EQ(SiroloErrorText(other), unknown) << other;
  }
}

TEST_F(DriverTest, BitRatesOfTheSpeedCodes) {
  // The position in the table is the speed code. The codes do not rise with the rate all the way:
  // 12 to 16 come after 115200 and start at 14400, and 17 to 21 all mean 115200. The tests mostly
  // use 2 (300), 7 (9600), 11 (115200) and 16 (921600).
  const int32_t rates[] = {110,    150,    300,    600,    1200,   2400,   4800,   9600,
                           19200,  38400,  57600,  115200, 14400,  28800,  230400, 460800,
                           921600, 115200, 115200, 115200, 115200, 115200};
  for (int32_t code = 0; code < 22; ++code) EXPECT_EQ(SiroloBitRate(code), rates[code]) << code;
  for (int32_t code : {22, -1, INT32_MAX}) EXPECT_EQ(SiroloBitRate(code), SIROLO_E_CONFIG);
}

// ---- sim:line ------------------------------------------------------------------------------

TEST_F(DriverTest, BytesFromTheFarEndArriveAfterTheirDelayAndSpacing) {
  OpenLine();
  PortControlBlock* pcb = Lookup(kPortA);
  FarSend(kPortA, "now");
  FarSend(kPortA, "neg", -5);
  EXPECT_EQ(pcb->receive_count, 6) << "no delay: at once";
  FarSend(kPortA, "ab", 1000);
  ASSERT_EQ(0, SiroloClockAdvance(999));
  EXPECT_EQ(pcb->receive_count, 6);
  ASSERT_EQ(0, SiroloClockAdvance(1));
  EXPECT_EQ(pcb->receive_count, 8);

  // The delay applies to the first byte and the spacing to each one after it: these are due at 0,
  // 500 and 1000 µs from now. The pair "uv" further down, with a delay of 100 and a spacing of 50,
  // comes at 100 and 150.
  ASSERT_EQ(0, SiroloSimSendSpaced(kPortA, "xyz", 3, 0, 500));
  EXPECT_EQ(pcb->receive_count, 9) << "the first spaced byte comes at once";
  ASSERT_EQ(0, SiroloClockAdvance(499));
  EXPECT_EQ(pcb->receive_count, 9) << "the next one came early";
  ASSERT_EQ(0, SiroloClockAdvance(1));
  EXPECT_EQ(pcb->receive_count, 10);
  ASSERT_EQ(0, SiroloClockAdvance(500));
  EXPECT_EQ(pcb->receive_count, 11);
  ASSERT_EQ(0, SiroloSimSendSpaced(kPortA, "uv", 2, 100, 50));
  ASSERT_EQ(0, SiroloClockAdvance(100));
  EXPECT_EQ(pcb->receive_count, 12);
  ASSERT_EQ(0, SiroloClockAdvance(49));
  EXPECT_EQ(pcb->receive_count, 12);
  ASSERT_EQ(0, SiroloClockAdvance(1));
  EXPECT_EQ(pcb->receive_count, 13);
  EXPECT_EQ(TakeAll(kPortA), "nownegabxyzuv");

  EXPECT_EQ(SiroloSimSend(kPortA, nullptr, 1, 0), SIROLO_E_ARGUMENT);
  EXPECT_EQ(SiroloSimSend(kPortA, "x", -1, 0), SIROLO_E_ARGUMENT);
  // The second port is not open and so has no line at all, which is reported as "not simulated"
  // and not as "not open".
  EXPECT_EQ(SiroloSimSend(kPortB, "x", 1, 0), SIROLO_E_NOT_SIMULATED);
}

// A far end made of callbacks: it is told of bytes as they are delivered, of line changes and
// of its wake-ups, and may answer through the far-end functions from inside them.
struct Echo {
  // Filled by the callbacks, which on the virtual clock run inside the test's own calls, so
  // nothing guards these fields. The object has to outlive its registration as the far end's
  // context.
  std::string received;
  std::vector<int32_t> lines;
  std::vector<int64_t> wakes;
};

TEST_F(DriverTest, AFarEndOfCallbacksIsToldWhatHappensAndMayAnswer) {
  OpenLine();
  Echo echo;
  SiroloFarEnd far_end{};
  far_end.received = [](void* context, int32_t port, const uint8_t* data, int32_t count) {
    auto* e = static_cast<Echo*>(context);
    e->received.append(reinterpret_cast<const char*>(data), static_cast<size_t>(count));
    // Calls back into the driver from inside a delivery. The echo is scheduled and not delivered
    // here: a byte that ends at 1042 µs comes back at 1142.
    SiroloSimSend(port, data, count, 100);  // an echo, a little later
  };
  far_end.control_lines = [](void* context, int32_t, int32_t lines) {
    static_cast<Echo*>(context)->lines.push_back(lines);
  };
  far_end.wake = [](void* context, int32_t port) {
    static_cast<Echo*>(context)->wakes.push_back(SiroloClockNow());
    SiroloSimSetModemLines(port, SIRO_MSR_DCD, SIRO_MSR_DCD, 0);
  };
  ASSERT_EQ(0, SiroloSimSetFarEnd(kPortA, &far_end, &echo));
  ASSERT_EQ(0, SiroloSimWake(kPortA, 5000));
  Put(kPortA, "hi");
  ASSERT_EQ(0, LowDtrOff(kPortA));
  // The first character ends at 1041.67 µs, rounded to 1042, so one byte has been delivered and
  // its echo is still 100 µs away. The second ends at 2083 and its echo follows at 2183.
  ASSERT_EQ(0, SiroloClockAdvance(1042));
  EXPECT_EQ(echo.received, "h");
  EXPECT_EQ(TakeAll(kPortA), "");
  ASSERT_EQ(0, SiroloClockAdvance(100));
  EXPECT_EQ(TakeAll(kPortA), "h");
  ASSERT_EQ(0, SiroloClockAdvance(10'000));
  EXPECT_EQ(echo.received, "hi");
  EXPECT_EQ(TakeAll(kPortA), "i");
  // One entry only: DTR dropping left RTS alone. The lines raised by the opening are not in it,
  // because the callbacks were registered afterwards.
  EXPECT_EQ(echo.lines, std::vector<int32_t>{SIROLO_LINE_RTS});
  EXPECT_EQ(echo.wakes, std::vector<int64_t>{5000});
  EXPECT_EQ(ModemStatusOf(kPortA), SIRO_MSR_DCD);
  EXPECT_EQ(SiroloSimPending(kPortA), 0) << "callbacks replace the inbox";

  ASSERT_EQ(0, SiroloSimSetFarEnd(kPortA, nullptr, nullptr));
  Put(kPortA, "x");
  ASSERT_EQ(0, SiroloClockAdvance(2000));
  EXPECT_EQ(FarTake(kPortA), "x") << "back to the inbox";
  EXPECT_EQ(echo.received, "hi");
  EXPECT_EQ(SiroloSimSetFarEnd(kPortB, &far_end, &echo), SIROLO_E_NOT_SIMULATED);
  EXPECT_EQ(SiroloSimGetControlLines(kPortB), -1);
}

// Ten bits a character at the bit rate of the speed code, one character after the other.
TEST_F(DriverTest, TheFarEndTakesBytesAtTheLinesSpeed) {
  OpenLine();
  for (int32_t code : {7, 0, 4, 11, 12, 16}) {
    SCOPED_TRACE(code);
    ASSERT_EQ(0, Reconfigure(kPortA, [&](PortControlBlock& c) { c.speed_code = code; }));
    // Ten bits in microseconds: 10 * 1'000'000 / rate. Code 0, at 110 bit/s, gives about 90'909
    // and code 16, at 921600, about 10.85.
    const double char_us = 1e7 / SiroloBitRate(code);
    const int64_t start = SiroloClockNow();
    Put(kPortA, "ABC");
    ASSERT_EQ(0, SiroloClockAdvance(static_cast<int64_t>(char_us) - 2));
    EXPECT_EQ(SiroloSimPending(kPortA), 0) << "a character arrived before its ten bits";
    ASSERT_EQ(0, SiroloClockAdvance(static_cast<int64_t>(4 * char_us)));
    uint8_t bytes[4];
    int64_t times[4];
    // Room for four bytes and three returned: nothing beyond the text has arrived.
    ASSERT_EQ(SiroloSimTake(kPortA, bytes, 4, times), 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 3), "ABC");
    for (int k = 0; k < 3; ++k) {
      const double due = static_cast<double>(start) + (k + 1) * char_us;
      // One microsecond of rounding is allowed for each character so far, which is enough to find
      // a wrong rate. ALongRunEndsWithinAMicrosecondOfItsIdealTimeAtEverySpeed holds a run to a
      // limit that does not grow.
      EXPECT_LE(std::abs(static_cast<double>(times[k]) - due), k + 1.0) << "byte " << k;
    }
  }
}

// Ideal delivery times of a run that starts at 0: each character ends ten bits after the one
// before at the rate in force when it started; changes are (time, speed code), in order.
std::vector<double> IdealEnds(int32_t speed_code, size_t n,
                              const std::vector<std::pair<int64_t, int32_t>>& changes = {}) {
  std::vector<double> ends;
  double end = 0;
  size_t next_change = 0;
  int32_t code = speed_code;
  for (size_t k = 0; k < n; ++k) {
    // At this point end is where the character before stopped and the next one starts, so only
    // changes made up to then count. A change at 52'604 µs falls inside the 51st character at 9600
    // bit/s, which starts at 52'083; that one keeps its rate and the 52nd, from 53'125, is the
    // first at the new one.
    while (next_change < changes.size() && changes[next_change].first <= end)
      code = changes[next_change++].second;
    end += 1e7 / SiroloBitRate(code);
    ends.push_back(end);
  }
  return ends;
}

// Everything the far end of a "sim:line" port has taken, with the delivery times.
void FarTakeTimed(int32_t port, std::string* bytes, std::vector<int64_t>* times) {
  // Appends to what the caller already has, so the two results stay in step, byte k with time k.
  // It stops at zero or at a negative answer.
  uint8_t chunk[256];
  int64_t at[256];
  for (;;) {
    int32_t n = SiroloSimTake(port, chunk, 256, at);
    if (n <= 0) break;
    bytes->append(reinterpret_cast<char*>(chunk), static_cast<size_t>(n));
    times->insert(times->end(), at, at + n);
  }
}

// A run of characters keeps the line's speed exactly: the n-th ends at start + n x ten bits / rate,
// rounded once, so that no error adds up, at every speed.
TEST_F(DriverTest, ALongRunEndsWithinAMicrosecondOfItsIdealTimeAtEverySpeed) {
  constexpr size_t kRun = 1500;
  OpenLine(64, kRun);
  // Codes 17 to 21 repeat the rate of code 11 and are left out.
  for (int32_t code = 0; code <= 16; ++code) {
    SCOPED_TRACE(testing::Message() << SiroloBitRate(code) << " bit/s");
    ASSERT_EQ(0, Reconfigure(kPortA, [&](PortControlBlock& c) { c.speed_code = code; }));
    const int64_t start = SiroloClockNow();
    Put(kPortA, std::string(kRun, 'r'));
    const std::vector<double> ideal = IdealEnds(code, kRun);
    // The cast cuts off the fraction and the driver may round up, so two microseconds more make
    // sure that the last character is in.
    ASSERT_EQ(0, SiroloClockAdvance(static_cast<int64_t>(ideal.back()) + 2));
    std::string bytes;
    std::vector<int64_t> times;
    FarTakeTimed(kPortA, &bytes, &times);
    ASSERT_EQ(times.size(), kRun);
    // The limit is the same for the last byte as for the first. Were each character cut to whole
    // microseconds, 9600 bit/s would lose 0.67 µs on each and be about 1000 µs early after 1500 of
    // them.
    for (size_t k = 0; k < kRun; ++k)
      ASSERT_LT(std::abs(static_cast<double>(times[k] - start) - ideal[k]), 1.0) << "byte " << k;
  }
}

// A speed set while a run goes on applies from the character after the one on the wire, and the
// run goes on from that character's exact end: still no error adds up.
TEST_F(DriverTest, ARunKeepsItsTimeExactlyAcrossSpeedChanges) {
  constexpr size_t kRun = 400;
  OpenLine(64, kRun);
  const double slow = 1e7 / SiroloBitRate(7);
  const double fast = 1e7 / SiroloBitRate(11);
  // Halfway through the 51st character at 9600 bit/s, and halfway through the 201st at 115200.
  const int64_t first = static_cast<int64_t>(50.5 * slow);
  const int64_t second = static_cast<int64_t>(51 * slow + 149.5 * fast);
  const std::vector<std::pair<int64_t, int32_t>> changes = {{first, 11}, {second, 16}};
  const std::vector<double> ideal = IdealEnds(7, kRun, changes);
  Put(kPortA, std::string(kRun, 's'));
  // Both the changes and the ideal times count from 0, where the clock stands at the first byte
  // since the opening does not move it. The clock is moved by differences, so the time reached so
  // far is kept here.
  int64_t at = 0;
  for (const auto& [when, code] : changes) {
    ASSERT_EQ(0, SiroloClockAdvance(when - at));
    at = when;
    const int32_t speed = code;  // clang before 16 cannot capture a structured binding
    ASSERT_EQ(0, Reconfigure(kPortA, [&](PortControlBlock& c) { c.speed_code = speed; }));
  }
  ASSERT_EQ(0, SiroloClockAdvance(static_cast<int64_t>(ideal.back()) + 2 - at));
  std::string bytes;
  std::vector<int64_t> times;
  FarTakeTimed(kPortA, &bytes, &times);
  ASSERT_EQ(times.size(), kRun);
  for (size_t k = 0; k < kRun; ++k)
    ASSERT_LT(std::abs(static_cast<double>(times[k]) - ideal[k]), 1.0) << "byte " << k;
}

TEST_F(DriverTest, AnInstantLineDeliversAtOnceAndInOrder) {
  OpenLine();
  ASSERT_EQ(0, SiroloClockAdvance(1234));
  Put(kPortA, "AB");  // 'A' is on its way at the line's speed
  ASSERT_EQ(0, SiroloSimSetInstant(kPortA, 1));
  // 'A' is still on the wire and 'B' behind it in the ring, so 'C' and 'D' have to queue although
  // the line is now instant. Only on an idle line do bytes cross within the put, as "EF" does
  // below.
  Put(kPortA, "CD");
  ASSERT_EQ(0, SiroloClockAdvance(2000));
  uint8_t bytes[8];
  int64_t times[8];
  ASSERT_EQ(SiroloSimTake(kPortA, bytes, 8, times), 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 4), "ABCD") << "instant overtook the line";

  Put(kPortA, "EF");
  ASSERT_EQ(SiroloSimTake(kPortA, bytes, 8, times), 2);
  EXPECT_EQ(times[0], SiroloClockNow());
  EXPECT_EQ(times[1], SiroloClockNow());
  ASSERT_EQ(0, SiroloSimSetInstant(kPortA, 0));
  Put(kPortA, "G");
  EXPECT_EQ(SiroloSimPending(kPortA), 0);
}

TEST_F(DriverTest, TheFarEndDrivesTheModemLinesAndLatchesEvents) {
  OpenLine();
  EXPECT_EQ(ModemStatusOf(kPortA), 0) << "a far end of the test's starts with every line down";
  ASSERT_EQ(0, SiroloSimSetModemLines(kPortA, SIRO_MSR_DCD | SIRO_MSR_CTS, 0xFF, 0));
  EXPECT_EQ(ModemStatusOf(kPortA), SIRO_MSR_DCD | SIRO_MSR_CTS);
  // The second value is the mask: lines named in it take their state from the first value and the
  // others stay. Here DSR goes up, CTS goes down for being masked but not given, and DCD keeps its
  // state.
  ASSERT_EQ(0, SiroloSimSetModemLines(kPortA, SIRO_MSR_DSR, SIRO_MSR_DSR | SIRO_MSR_CTS, 1000));
  EXPECT_EQ(ModemStatusOf(kPortA), SIRO_MSR_DCD | SIRO_MSR_CTS) << "before its time";
  ASSERT_EQ(0, SiroloClockAdvance(1000));
  EXPECT_EQ(ModemStatusOf(kPortA), SIRO_MSR_DCD | SIRO_MSR_DSR) << "only the masked lines";

  ASSERT_EQ(0, SiroloSimRing(kPortA, 2000));
  EXPECT_EQ(FlagsOf(kPortA), 0u);
  ASSERT_EQ(0, SiroloClockAdvance(2000));
  EXPECT_EQ(FlagsOf(kPortA), SIRO_FLAG_RING);
  EXPECT_NE(ModemStatusOf(kPortA) & SIRO_MSR_RI, 0);
  ASSERT_EQ(0, SiroloClockAdvance(10'000'000));
  EXPECT_EQ(ModemStatusOf(kPortA) & SIRO_MSR_RI, 0) << "the ring is a pulse";
  EXPECT_EQ(FlagsOf(kPortA), SIRO_FLAG_RING) << "the latch stays";

  ASSERT_EQ(0, SiroloSimLatch(kPortA, SIRO_FLAG_FRAMING_ERROR | SIRO_FLAG_PARITY_ERROR, 500));
  ASSERT_EQ(0, SiroloClockAdvance(499));
  EXPECT_EQ(FlagsOf(kPortA), SIRO_FLAG_RING);
  ASSERT_EQ(0, SiroloClockAdvance(1));
  EXPECT_EQ(FlagsOf(kPortA),
            SIRO_FLAG_RING | SIRO_FLAG_FRAMING_ERROR | SIRO_FLAG_PARITY_ERROR);
  ASSERT_EQ(0, SiroloSimLatch(kPortA, SIRO_FLAG_BREAK | SIRO_FLAG_OVERRUN_ERROR, 0));
  // The lowest six bits are the events. Five of them have been latched by now; the sixth, the
  // input overrun, is set when bytes find the receive buffer full, which has not happened here.
  EXPECT_EQ(FlagsOf(kPortA), 0x3Fu & ~SIRO_FLAG_INPUT_OVERRUN);
  EXPECT_EQ(SiroloSimLatch(kPortA, SIRO_FLAG_NO_PUMP, 0), SIROLO_E_ARGUMENT)
      << "the library's own bits are not the far end's";
  EXPECT_EQ(FlagsOf(kPortA) & SIRO_FLAG_NO_PUMP, 0u);
}

TEST_F(DriverTest, TheFarEndSeesControlLineChangesWithTheirTimes) {
  OpenLine();
  EXPECT_EQ(SiroloSimGetControlLines(kPortA), SIROLO_LINE_DTR | SIROLO_LINE_RTS);
  ASSERT_EQ(0, SiroloClockAdvance(100));
  ASSERT_EQ(0, LowDtrOff(kPortA));
  ASSERT_EQ(0, LowDtrOff(kPortA));  // no change, nothing seen
  ASSERT_EQ(0, SiroloClockAdvance(100));
  ASSERT_EQ(0, LowRtsOff(kPortA));
  // A break has no call of its own at this level: it is on for as long as the record's break_word
  // is 1, which takes one change to start it and another to end it.
  ASSERT_EQ(0, Reconfigure(kPortA, [](PortControlBlock& c) { c.break_word = 1; }));
  EXPECT_EQ(Lookup(kPortA)->break_word, 1u);
  ASSERT_EQ(0, SiroloClockAdvance(100));
  ASSERT_EQ(0, Reconfigure(kPortA, [](PortControlBlock& c) { c.break_word = 0; }));
  ASSERT_EQ(0, LowDtrOn(kPortA));
  ASSERT_EQ(0, LowRtsOn(kPortA));
  EXPECT_EQ(SiroloSimGetControlLines(kPortA), SIROLO_LINE_DTR | SIROLO_LINE_RTS);

  int32_t lines[16];
  int64_t times[16];
  const int32_t n = SiroloSimTakeLineChanges(kPortA, lines, times, 16);
  const int32_t expected_lines[] = {SIROLO_LINE_DTR | SIROLO_LINE_RTS, SIROLO_LINE_RTS, 0,
                                    SIROLO_LINE_BREAK, 0, SIROLO_LINE_DTR,
                                    SIROLO_LINE_DTR | SIROLO_LINE_RTS};
  // Each entry is the state of all lines after one change. The first is the opening raising DTR
  // and RTS at time 0. Changes made at the same moment stay separate and in the order of the
  // calls, so 200 appears twice and 300 three times; the second LowDtrOff left nothing.
  const int64_t expected_times[] = {0, 100, 200, 200, 300, 300, 300};
  ASSERT_EQ(n, 7);
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(lines[i], expected_lines[i]) << i;
    EXPECT_EQ(times[i], expected_times[i]) << i;
  }
  EXPECT_EQ(SiroloSimTakeLineChanges(kPortA, lines, times, 16), 0) << "taken once";
}

// With hardware flow control the port's RTS follows its receive buffer: down once free space
// falls below the first threshold (a quarter), up again once it rises above the second (a half).
TEST_F(DriverTest, HardwareFlowControlDropsRtsWhileTheReceiveBufferIsFull) {
  OpenLine(16, 16, SIROLO_C4_RTS_CTS);
  auto rts = [&] { return (SiroloSimGetControlLines(kPortA) & SIROLO_LINE_RTS) != 0; };
  // With a ring of 16 the thresholds are 4 and 8. While free space lies from 4 to 8 the line keeps
  // the state it had, so each step here stands one byte to either side of an edge: up at 4, down
  // at 3, still down at 8, up at 9.
  FarSend(kPortA, std::string(12, 'a'));  // free 4: not below 4
  EXPECT_TRUE(rts());
  FarSend(kPortA, "b");  // free 3
  EXPECT_FALSE(rts());
  uint8_t out[8];
  ASSERT_EQ(0, LowGetBlock(kPortA, 5, out));  // free 8: not above 8
  EXPECT_FALSE(rts());
  ASSERT_EQ(0, LowGetByte(kPortA, out));  // free 9
  EXPECT_TRUE(rts());
  // RtsOff wins over the buffer; RtsOn gives the line back to it.
  ASSERT_EQ(0, LowRtsOff(kPortA));
  EXPECT_FALSE(rts());
  ASSERT_EQ(0, LowRtsOn(kPortA));
  EXPECT_TRUE(rts());
  ASSERT_EQ(0, LowFlushBuffer(kPortA, 0));
  EXPECT_TRUE(rts());
}

// Thresholds out of order or beyond the ring still give one stop and one resume: the first
// threshold stops (at most the ring's size), the larger resumes (below the ring's size).
TEST_F(DriverTest, FlowThresholdsOutOfOrderOrRangeNeverFlipRts) {
  struct Case {
    // For 40 and 50 in a ring of 16 the stop is held to 16 and the resume to 15. One byte leaves
    // 15 free, below 16, and drops RTS; taking it leaves 16 free, above 15, and raises it again.
    uint32_t t1, t2;
    int sent;            // bytes the far end sends; RTS drops
    int taken_before_up;  // bytes taken while RTS stays down; one more raises it
  };
  const Case cases[] = {
      {8, 2, 9, 1},      // free 7 < 8: down; up once free > 8
      {40, 50, 1, 0},    // any byte waiting holds; up once the ring is empty
      {16, 16, 1, 0},    // the same at exactly the ring's size
      {0xFFFFFFFF, 0xFFFFFFFF, 1, 0},  // the same at the largest values
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.t1 << "/" << c.t2);
    OpenLine(16, 16, SIROLO_C4_RTS_CTS);
    ASSERT_EQ(0, Reconfigure(kPortA, [&](PortControlBlock& r) {
      r.flow_threshold1 = c.t1;
      r.flow_threshold2 = c.t2;
    }));
    int32_t lines[16];
    int64_t times[16];
    // Takes away the changes that came with the opening, so the count at the end of the round
    // covers the drop and the rise only.
    SiroloSimTakeLineChanges(kPortA, lines, times, 16);
    auto rts = [&] { return (SiroloSimGetControlLines(kPortA) & SIROLO_LINE_RTS) != 0; };
    FarSend(kPortA, std::string(static_cast<size_t>(c.sent), 'a'));
    // Time passes after every step so that a late change of RTS would show, either in the state
    // read here or in the number of changes counted at the end.
    ASSERT_EQ(0, SiroloClockAdvance(100));
    EXPECT_FALSE(rts());
    uint8_t byte;
    for (int i = 0; i < c.taken_before_up; ++i) {
      ASSERT_EQ(0, LowGetByte(kPortA, &byte));
      ASSERT_EQ(0, SiroloClockAdvance(100));
      EXPECT_FALSE(rts()) << i;
    }
    ASSERT_EQ(0, LowGetByte(kPortA, &byte));
    ASSERT_EQ(0, SiroloClockAdvance(100));
    EXPECT_TRUE(rts());
    EXPECT_EQ(2, SiroloSimTakeLineChanges(kPortA, lines, times, 16)) << "RTS down once, up once";
    ASSERT_EQ(0, LowClosePort(kPortA));
  }
}

// ---- sim:loopback --------------------------------------------------------------------------

TEST_F(DriverTest, TheLoopbackPlugSendsEverythingBack) {
  Map(kDeviceA, "sim:loopback");
  ASSERT_EQ(0, OpenLow(kPortA, kDeviceA, 64, 64));
  Put(kPortA, "ping");
  EXPECT_EQ(TakeAll(kPortA), "");
  ASSERT_EQ(0, SiroloClockAdvance(4 * 1042 + 4));
  EXPECT_EQ(TakeAll(kPortA), "ping");
  EXPECT_EQ(SiroloSimTake(kPortA, nullptr, 0, nullptr), -1)
      << "the plug is no far end of the test's";

  struct Case {
    bool dtr, rts;
    uint8_t status;
  };
  // The plug ties DTR to DSR and DCD, and RTS to CTS. Dropping one output therefore takes away its
  // own inputs and leaves the others.
  const uint8_t all = SIRO_MSR_DSR | SIRO_MSR_DCD | SIRO_MSR_CTS;
  EXPECT_EQ(ModemStatusOf(kPortA), all);
  for (Case c : {Case{false, true, SIRO_MSR_CTS}, Case{false, false, 0},
                 Case{true, false, SIRO_MSR_DSR | SIRO_MSR_DCD}, Case{true, true, all}}) {
    SCOPED_TRACE(testing::Message() << c.dtr << c.rts);
    ASSERT_EQ(0, c.dtr ? LowDtrOn(kPortA) : LowDtrOff(kPortA));
    ASSERT_EQ(0, c.rts ? LowRtsOn(kPortA) : LowRtsOff(kPortA));
    EXPECT_EQ(ModemStatusOf(kPortA), c.status);
  }

  // Twice over, because a latch that had never been cleared would pass the first time. The flag is
  // cleared by hand at the end of each round and has to come back with the next break.
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(0, Reconfigure(kPortA, [](PortControlBlock& c) { c.break_word = 1; }));
    EXPECT_EQ(FlagsOf(kPortA), SIRO_FLAG_BREAK);
    ASSERT_EQ(0, Reconfigure(kPortA, [](PortControlBlock& c) { c.break_word = 0; }));
    EXPECT_EQ(FlagsOf(kPortA), SIRO_FLAG_BREAK) << "latched until the library clears it";
    std::atomic_ref<uint32_t>(Lookup(kPortA)->extension->flags).fetch_and(~SIRO_FLAG_BREAK);
  }
}

// ---- sim:null-modem ------------------------------------------------------------------------

class NullModemTest : public DriverTest {
 protected:
  void OpenPair(uint32_t receive_a, uint32_t receive_b, uint16_t characteristic4 = 0) {
    // Two device indexes with the same cable number are the two ends of one cable. The transmit
    // rings hold 512 bytes whatever the receive rings are, so tests can queue far more than the
    // other end can take.
    Map(kDeviceA, "sim:null-modem:1");
    Map(kDeviceB, "sim:null-modem:1");
    ASSERT_EQ(0, OpenLow(kPortA, kDeviceA, receive_a, 512, characteristic4));
    ASSERT_EQ(0, OpenLow(kPortB, kDeviceB, receive_b, 512, characteristic4));
  }
};

TEST_F(NullModemTest, DataCrossesBothWays) {
  OpenPair(64, 64);
  ASSERT_EQ(0, SiroloSimSetInstant(kPortA, 1));
  Put(kPortA, "to B");
  Put(kPortB, "to A");  // at the line's speed
  // The instant setting belongs to the port that sends. What A puts is there at once, while B's
  // four characters need about 4.2 ms.
  EXPECT_EQ(TakeAll(kPortB), "to B");
  EXPECT_EQ(TakeAll(kPortA), "");
  ASSERT_EQ(0, SiroloClockAdvance(10'000));
  EXPECT_EQ(TakeAll(kPortA), "to A");
  EXPECT_EQ(TakeAll(kPortB), "");
}

TEST_F(NullModemTest, EachEndsDtrAndRtsAreTheOthersDsrCdAndCts) {
  OpenPair(64, 64);
  const uint8_t all = SIRO_MSR_DSR | SIRO_MSR_DCD | SIRO_MSR_CTS;
  EXPECT_EQ(ModemStatusOf(kPortA), all);
  EXPECT_EQ(ModemStatusOf(kPortB), all);
  ASSERT_EQ(0, LowDtrOff(kPortA));
  EXPECT_EQ(ModemStatusOf(kPortB), SIRO_MSR_CTS);
  EXPECT_EQ(ModemStatusOf(kPortA), all);
  ASSERT_EQ(0, LowRtsOff(kPortB));
  EXPECT_EQ(ModemStatusOf(kPortA), SIRO_MSR_DSR | SIRO_MSR_DCD);
  ASSERT_EQ(0, LowDtrOn(kPortA));
  EXPECT_EQ(ModemStatusOf(kPortB), all);

  // A break shows at the end that hears it and not at the one that sends it.
  ASSERT_EQ(0, Reconfigure(kPortA, [](PortControlBlock& c) { c.break_word = 1; }));
  EXPECT_EQ(FlagsOf(kPortB), SIRO_FLAG_BREAK);
  EXPECT_EQ(FlagsOf(kPortA), 0u);

  ASSERT_EQ(0, LowClosePort(kPortA));
  EXPECT_EQ(ModemStatusOf(kPortB), 0) << "the other end went away";
}

TEST_F(NullModemTest, ACableHasTwoEnds) {
  OpenPair(64, 64);
  constexpr int32_t kThird = 7;
  // A third index for the same cable: what counts is the name mapped to it and not the index, so
  // the opening finds both ends taken.
  Map(22, "sim:null-modem:1");
  EXPECT_EQ(OpenLow(kThird, 22, 64, 64), SIROLO_E_DEVICE_BUSY);
  EXPECT_EQ(Lookup(kThird), nullptr);
  // Once an end is free again, the next opener takes it and talks to the end that stayed.
  ASSERT_EQ(0, LowClosePort(kPortB));
  ASSERT_EQ(0, OpenLow(kThird, 22, 64, 64));
  ASSERT_EQ(0, SiroloSimSetInstant(kThird, 1));
  Put(kThird, "hi");
  EXPECT_EQ(TakeAll(kPortA), "hi");
  EXPECT_EQ(ModemStatusOf(kPortA), SIRO_MSR_DSR | SIRO_MSR_DCD | SIRO_MSR_CTS);
  EXPECT_EQ(0, LowClosePort(kThird));
}

// A receiver that reads slower than the line delivers: with hardware flow control on both ends
// the sender waits and nothing is lost; without it the receive buffer overflows.
TEST_F(NullModemTest, HardwareFlowControlLosesNothingWhenTheReceiverIsSlow) {
  for (bool flow : {true, false}) {
    for (bool instant : {false, true}) {
      SCOPED_TRACE(testing::Message() << "flow " << flow << " instant " << instant);
      ResetDriver();
      OpenPair(64, 64, flow ? SIROLO_C4_RTS_CTS : 0);
      if (instant) {
        ASSERT_EQ(0, SiroloSimSetInstant(kPortA, 1));
      }
      std::string sent;
      // The values repeat only after 251 bytes, so a lost byte shifts all that follow and cannot
      // go unnoticed in the comparison.
      for (int i = 0; i < 300; ++i) sent.push_back(static_cast<char>(i * 7 % 251));
      std::string got;
      size_t queued = 0;
      for (int step = 0; step < 400 && got.size() < sent.size(); ++step) {
        // The sender queues what fits; the receiver takes at most ten bytes every 20 ms.
        int32_t room = 512 - Lookup(kPortA)->transmit_count;
        size_t n = std::min(sent.size() - queued, static_cast<size_t>(room));
        if (n > 0) Put(kPortA, sent.substr(queued, n));
        queued += n;
        // At 9600 bit/s about 19 characters cross in 20 ms and the receiver takes ten, so it falls
        // some nine behind at each step. A ring of 64 is full after a few steps unless the sender
        // is held.
        ASSERT_EQ(0, SiroloClockAdvance(20'000));
        uint8_t out[10];
        int32_t waiting = Lookup(kPortB)->receive_count;
        int32_t take = std::min<int32_t>(waiting, 10);
        if (take > 0) {
          ASSERT_EQ(0, LowGetBlock(kPortB, take, out));
          got.append(reinterpret_cast<char*>(out), static_cast<size_t>(take));
        }
        // Without flow control the lost bytes never come, so the loop cannot end by having them
        // all. It stops when everything is sent and this step found nothing waiting.
        if (!flow && queued == sent.size() && Lookup(kPortA)->transmit_count == 0 &&
            waiting == 0)
          break;
      }
      if (flow) {
        EXPECT_EQ(got, sent);
        EXPECT_EQ(FlagsOf(kPortB) & SIRO_FLAG_INPUT_OVERRUN, 0u);
      } else {
        EXPECT_LT(got.size(), sent.size());
        EXPECT_NE(FlagsOf(kPortB) & SIRO_FLAG_INPUT_OVERRUN, 0u);
      }
      ASSERT_EQ(0, LowClosePort(kPortA));
      ASSERT_EQ(0, LowClosePort(kPortB));
    }
  }
}

// ---- Fault injection -----------------------------------------------------------------------

TEST_F(DriverTest, EveryOperationCanBeMadeToFail) {
  // CTS is down, so bytes put stay queued and transmit_count shows exactly whether a failed put
  // did anything.
  OpenLine(64, 64, SIROLO_C4_RTS_CTS);
  uint8_t byte = 'b';
  uint8_t buffer[4] = {'1', '2', '3', '4'};
  uint8_t status[2];
  PortControlBlock record{};
  ASSERT_EQ(0, LowGetPortConfig(kPortA, &record));
  struct Case {
    int32_t op;
    std::function<int32_t()> call;
  };
  const Case cases[] = {
      {SIROLO_OP_DTR_OFF, [] { return LowDtrOff(kPortA); }},
      {SIROLO_OP_DTR_ON, [] { return LowDtrOn(kPortA); }},
      {SIROLO_OP_RTS_OFF, [] { return LowRtsOff(kPortA); }},
      {SIROLO_OP_RTS_ON, [] { return LowRtsOn(kPortA); }},
      {SIROLO_OP_FLUSH_BUFFER, [] { return LowFlushBuffer(kPortA, 1); }},
      {SIROLO_OP_GET_LINE_STATUS, [&] { return LowGetLineStatus(kPortA, status); }},
      {SIROLO_OP_PUT_BYTE, [&] { return LowPutByte(kPortA, &byte); }},
      {SIROLO_OP_PUT_BLOCK, [&] { return LowPutBlock(kPortA, 4, buffer); }},
      {SIROLO_OP_GET_BYTE, [&] { return LowGetByte(kPortA, &byte); }},
      {SIROLO_OP_GET_BLOCK, [&] { return LowGetBlock(kPortA, 2, buffer); }},
      {SIROLO_OP_PEEK_BLOCK, [&] { return LowPeekBlock(kPortA, 2, buffer); }},
      {SIROLO_OP_GET_PORT_CONFIG, [&] { return LowGetPortConfig(kPortA, &record); }},
      {SIROLO_OP_SET_PORT_CONFIG, [&] { return LowSetPortConfig(kPortA, &record); }},
      {SIROLO_OP_GET_USER_SLOT, [] { return static_cast<int32_t>(LowGetUserSlot(kPortA, 1)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    // Eight bytes waiting let the takes and peeks succeed at their third call, the first after the
    // two arranged failures.
    FarSend(kPortA, "abcdefgh");
    // The slot getter has no error codes, only a value, so an arranged failure shows as -1
    // whatever code was asked for.
    const int32_t fails_with = c.op == SIROLO_OP_GET_USER_SLOT ? -1 : 900 + c.op;
    ASSERT_EQ(0, SiroloFailNext(kPortA, c.op, 2, 900 + c.op));
    const int32_t waiting = Lookup(kPortA)->receive_count;
    const int32_t queued = Lookup(kPortA)->transmit_count;
    const int32_t lines = SiroloSimGetControlLines(kPortA);
    EXPECT_EQ(c.call(), fails_with);
    EXPECT_EQ(c.call(), fails_with);
    // A failed call did nothing.
    EXPECT_EQ(Lookup(kPortA)->receive_count, waiting);
    EXPECT_EQ(Lookup(kPortA)->transmit_count, queued);
    EXPECT_EQ(SiroloSimGetControlLines(kPortA), lines);
    EXPECT_NE(c.call(), fails_with) << "only two calls fail";
    // The third call went through and may have queued or taken bytes. Both buffers are emptied so
    // that the next operation starts from the same state.
    ASSERT_EQ(0, LowFlushBuffer(kPortA, 0));
    ASSERT_EQ(0, LowFlushBuffer(kPortA, 1));
  }
}

TEST_F(DriverTest, AFailedCloseOrOpeningChangesNothing) {
  Map(kDeviceA, "sim:line");
  // An opening is a LowSetPortConfig, so a fault on that operation fails it, and the arranged code
  // reaches the caller unchanged.
  ASSERT_EQ(0, SiroloFailNext(kPortA, SIROLO_OP_SET_PORT_CONFIG, 1, 950));
  EXPECT_EQ(OpenLow(kPortA, kDeviceA, 16, 16), 950);
  EXPECT_EQ(Lookup(kPortA), nullptr);
  ASSERT_EQ(0, OpenLow(kPortA, kDeviceA, 16, 16));
  ASSERT_EQ(0, SiroloFailNext(kPortA, SIROLO_OP_CLOSE_PORT, 1, 951));
  EXPECT_EQ(LowClosePort(kPortA), 951);
  // After a close that failed the port is still fully open: it receives, and the close has to be
  // called again.
  ASSERT_NE(Lookup(kPortA), nullptr);
  FarSend(kPortA, "alive");
  EXPECT_EQ(TakeAll(kPortA), "alive");
  EXPECT_EQ(LowClosePort(kPortA), 0);
}

TEST_F(DriverTest, FaultsCanWaitForCallsThatSucceedFirst) {
  OpenLine();
  // The two numbers in the middle are the calls let through and the calls that then fail: two
  // succeed, one fails with 960, and the fourth succeeds again.
  ASSERT_EQ(0, SiroloFailLater(kPortA, SIROLO_OP_DTR_OFF, 2, 1, 960));
  EXPECT_EQ(LowDtrOff(kPortA), 0);
  EXPECT_EQ(LowDtrOff(kPortA), 0);
  EXPECT_EQ(LowDtrOff(kPortA), 960);
  EXPECT_EQ(LowDtrOff(kPortA), 0);
}

TEST_F(DriverTest, FaultsBelongToTheirPortAndOperation) {
  Map(kDeviceA, "sim:line");
  Map(kDeviceB, "sim:line");
  ASSERT_EQ(0, OpenLow(kPortA, kDeviceA, 16, 16));
  ASSERT_EQ(0, OpenLow(kPortB, kDeviceB, 16, 16));
  ASSERT_EQ(0, SiroloFailNext(kPortA, SIROLO_OP_RTS_OFF, 1, 970));
  // The fault stays armed through calls it does not apply to. Neither the other port nor the other
  // operation uses it up, and the matching call further down still meets it.
  EXPECT_EQ(LowRtsOff(kPortB), 0) << "another port";
  EXPECT_EQ(LowDtrOff(kPortA), 0) << "another operation";
  EXPECT_EQ(LowRtsOff(kPortA), 970);

  // A new fault replaces the pending one; a count of 0 cancels.
  ASSERT_EQ(0, SiroloFailNext(kPortA, SIROLO_OP_RTS_ON, 5, 971));
  ASSERT_EQ(0, SiroloFailNext(kPortA, SIROLO_OP_RTS_ON, 1, 972));
  EXPECT_EQ(LowRtsOn(kPortA), 972);
  EXPECT_EQ(LowRtsOn(kPortA), 0);
  ASSERT_EQ(0, SiroloFailNext(kPortA, SIROLO_OP_RTS_ON, 3, 973));
  ASSERT_EQ(0, SiroloFailNext(kPortA, SIROLO_OP_RTS_ON, 0, 0));
  EXPECT_EQ(LowRtsOn(kPortA), 0);
  ASSERT_EQ(0, SiroloFailNext(kPortB, SIROLO_OP_DTR_ON, 3, 974));
  SiroloFailClear();
  EXPECT_EQ(LowDtrOn(kPortB), 0);
}

TEST_F(DriverTest, FaultsThatCannotBeArrangedAreRefused) {
  struct Case {
    int32_t port, op, after, count, code;
  };
  const Case cases[] = {
      {-1, SIROLO_OP_GET_BYTE, 0, 1, 5},
      {SIROLO_MAX_PORTS, SIROLO_OP_GET_BYTE, 0, 1, 5},
      {0, 10, 0, 1, 5},                       // no such operation
      {0, SIROLO_ENTRY_LOOKUP, 0, 1, 5},
      {0, 30, 0, 1, 5},                       // storing a slot cannot fail
      {0, SIROLO_OP_GET_BYTE, 0, -1, 5},
      {0, SIROLO_OP_GET_BYTE, -1, 1, 5},
      {0, SIROLO_OP_GET_BYTE, 0, 1, 0},       // a failure needs a code
  };
  // Operations are numbered by their place in the entry table, so 30 is LowSetUserSlot and the
  // lookup has a number too. Neither can be made to fail, and asking for it is an error, not a
  // fault that never comes.
  for (const Case& c : cases)
    EXPECT_EQ(SiroloFailLater(c.port, c.op, c.after, c.count, c.code), SIROLO_E_ARGUMENT)
        << c.port << " " << c.op << " " << c.after << " " << c.count << " " << c.code;
}

// ---- Monitor -------------------------------------------------------------------------------

struct Seen {
  int32_t port;
  int32_t direction;
  std::string bytes;
  int64_t time;
};

void Record(void* context, int32_t port, int32_t direction, const uint8_t* data, int32_t count,
            int64_t time_us) {
  // Copies the bytes, so the list does not depend on the driver's data after the call. There is no
  // lock here: a test whose line runs on the simulation thread has to hold one around it.
  static_cast<std::vector<Seen>*>(context)->push_back(
      Seen{port, direction, std::string(reinterpret_cast<const char*>(data),
                                        static_cast<size_t>(count)),
           time_us});
}

TEST_F(DriverTest, TheMonitorSeesEveryByteCrossingALineWhenItCrosses) {
  OpenLine();
  std::vector<Seen> seen;
  SiroloSimSetMonitor(&Record, &seen);
  FarSend(kPortA, "in", 300);
  Put(kPortA, "o");
  ASSERT_EQ(0, SiroloClockAdvance(2000));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].port, kPortA);
  // Direction 1 is from the far end to the port and 0 from the port to the far end. A block sent
  // by the far end is reported as one entry, at the time it arrives.
  EXPECT_EQ(seen[0].direction, 1);
  EXPECT_EQ(seen[0].bytes, "in");
  EXPECT_EQ(seen[0].time, 300);
  EXPECT_EQ(seen[1].direction, 0);
  EXPECT_EQ(seen[1].bytes, "o");
  EXPECT_EQ(seen[1].time, 1042);
  // The monitor holds a pointer to the local list, so it is taken off before the list goes out of
  // scope.
  SiroloSimSetMonitor(nullptr, nullptr);
  FarSend(kPortA, "unseen");
  EXPECT_EQ(seen.size(), 2u);
}

// ---- Closing with bytes queued -------------------------------------------------------------

// What the monitor saw port send to its far end, and when the last of it crossed.
std::string SentBy(const std::vector<Seen>& seen, int32_t port, int64_t* last = nullptr) {
  // The time is written only when something was sent, so callers start it at a value such as -1
  // that no delivery can have.
  std::string out;
  for (const Seen& s : seen) {
    if (s.port != port || s.direction != 0) continue;
    out += s.bytes;
    if (last != nullptr) *last = s.time;
  }
  return out;
}

// Bytes the port accepted are not thrown away at close, whatever the far end: the close runs the
// line's events until the last byte has crossed, so the clock stands where it arrived.
TEST_F(DriverTest, ClosingDeliversWhatWasQueuedFirstOnEveryKindOfLine) {
  for (const char* device : {"sim:line", "sim:loopback", "sim:null-modem:4", "sim:modem"}) {
    SCOPED_TRACE(device);
    const bool cable = std::strncmp(device, "sim:null-modem:", 15) == 0;
    Map(kDeviceA, device);
    // The cable needs its other end open to have someone to deliver to. The remaining kinds bring
    // their far end with them.
    if (cable) {
      Map(kDeviceB, device);
      ASSERT_EQ(0, OpenLow(kPortB, kDeviceB, 64, 64));
    }
    ASSERT_EQ(0, OpenLow(kPortA, kDeviceA, 64, 64));
    std::vector<Seen> seen;
    SiroloSimSetMonitor(&Record, &seen);
    const int64_t start = SiroloClockNow();
    Put(kPortA, "0123456789");
    ASSERT_EQ(0, LowClosePort(kPortA));
    SiroloSimSetMonitor(nullptr, nullptr);
    int64_t last = -1;
    EXPECT_EQ(SentBy(seen, kPortA, &last), "0123456789");
    EXPECT_EQ(last - start, 10'417) << "ten characters at 9600 bit/s";
    EXPECT_EQ(SiroloClockNow(), last) << "the close ends when the line falls quiet";
    if (cable) {
      EXPECT_EQ(TakeAll(kPortB), "0123456789");
      ASSERT_EQ(0, LowClosePort(kPortB));
    }
  }
}

// A far end that holds CTS off for ever cannot hold the close for ever: it waits what the bytes
// need at the line's speed and half a second more, and the rest is dropped. A far end that lets
// go within that time gets every byte.
TEST_F(DriverTest, AFarEndHoldingFlowControlOffHoldsTheCloseForABoundedTime) {
  std::vector<Seen> seen;
  SiroloSimSetMonitor(&Record, &seen);
  OpenLine(64, 64, SIROLO_C4_RTS_CTS);  // a far end of the test's starts with CTS down
  Put(kPortA, std::string(20, 'x'));
  int64_t start = SiroloClockNow();
  ASSERT_EQ(0, LowClosePort(kPortA));
  // The time allowed is rounded up: 20 characters last 20'833.3 µs and are counted as 20'834, with
  // half a second added. The delivery in the second half is rounded to the nearest instead, which
  // gives the 20'833 there.
  EXPECT_EQ(SiroloClockNow() - start, 20'834 + 500'000) << "20 characters at 9600 bit/s";
  EXPECT_EQ(SentBy(seen, kPortA), "");

  ASSERT_EQ(0, OpenLow(kPortA, kDeviceA, 64, 64, SIROLO_C4_RTS_CTS));
  Put(kPortA, std::string(20, 'y'));
  // Scheduled before the close and due during it. The close runs the line's events while it waits,
  // so CTS rises in the middle of the wait and the 20 characters follow from that moment.
  ASSERT_EQ(0, SiroloSimSetModemLines(kPortA, SIRO_MSR_CTS, SIRO_MSR_CTS, 300'000));
  start = SiroloClockNow();
  ASSERT_EQ(0, LowClosePort(kPortA));
  EXPECT_EQ(SentBy(seen, kPortA), std::string(20, 'y')) << "the old bytes are gone for good";
  EXPECT_EQ(SiroloClockNow() - start, 300'000 + 20'833);
  SiroloSimSetMonitor(nullptr, nullptr);
}

// Flushing stays the way to drop bytes on purpose: only the character already on the wire goes.
TEST_F(DriverTest, AFlushBeforeTheCloseDropsWhatTheLineHasNotTaken) {
  std::vector<Seen> seen;
  SiroloSimSetMonitor(&Record, &seen);
  OpenLine();
  Put(kPortA, "ABCDE");
  // 'A' left the ring for the wire when it was put, so the flush finds only four bytes to drop.
  // The close then waits for that one character and ends at 1042 µs.
  ASSERT_EQ(0, LowFlushBuffer(kPortA, 1));
  ASSERT_EQ(0, LowClosePort(kPortA));
  SiroloSimSetMonitor(nullptr, nullptr);
  int64_t last = -1;
  EXPECT_EQ(SentBy(seen, kPortA, &last), "A");
  EXPECT_EQ(last, 1042);
  EXPECT_EQ(SiroloClockNow(), 1042);
}

// A far end that lets some bytes through and then holds CTS off for ever holds the close one
// stall time after the last byte moved, when that comes before the bound; the rest is dropped.
// 150 bytes at 300 bit/s need 5 s of line time: the bound (5.5 s) never comes first here.
TEST_F(DriverTest, AFarEndHoldingFlowControlOffHoldsTheCloseOneStallTimeAfterTheLastByte) {
  struct Case {
    const char* what;
    int32_t stall_ms;
    int let_through;     // bytes the far end takes before it drops CTS; 0: CTS down throughout
    int64_t close_time;  // from the close's start
  };
  // Speed code 2 is 300 bit/s, so ten characters take 333'333 µs and the wait runs on from there
  // for the stall time. With CTS down throughout, no byte moves and it counts from the start of
  // the close. A stall time of 9000 ms is beyond the bound of 5'000'000 + 500'000 µs, which then
  // decides.
  const Case cases[] = {
      {"ten bytes, then held", 1000, 10, 333'333 + 1'000'000},
      {"ten bytes, a shorter stall time", 200, 10, 333'333 + 200'000},
      {"held throughout", 1000, 0, 1'000'000},
      {"held throughout, a longer stall time than the bound", 9000, 0, 5'000'000 + 500'000},
  };
  struct FarEnd {
    int let_through;
    int taken;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(0, SiroloSetCloseStallTime(c.stall_ms));
    OpenLine(64, 256, SIROLO_C4_RTS_CTS);
    ASSERT_EQ(0, Reconfigure(kPortA, [](PortControlBlock& r) { r.speed_code = 2; }));
    FarEnd far{c.let_through, 0};
    SiroloFarEnd callbacks{};
    callbacks.received = [](void* context, int32_t port, const uint8_t*, int32_t count) {
      auto* f = static_cast<FarEnd*>(context);
      f->taken += count;
      // Drops CTS inside the delivery of the last byte let through, before the next character can
      // start, so exactly that many bytes get out.
      if (f->taken >= f->let_through) SiroloSimSetModemLines(port, 0, SIRO_MSR_CTS, 0);
    };
    ASSERT_EQ(0, SiroloSimSetFarEnd(kPortA, &callbacks, &far));
    if (c.let_through > 0) {
      ASSERT_EQ(0, SiroloSimSetModemLines(kPortA, SIRO_MSR_CTS, 0xFF, 0));
    }
    const int64_t start = SiroloClockNow();
    Put(kPortA, std::string(150, 'x'));
    ASSERT_EQ(0, LowClosePort(kPortA));
    EXPECT_EQ(SiroloClockNow() - start, c.close_time);
    EXPECT_EQ(far.taken, c.let_through);
  }
  EXPECT_EQ(SIROLO_E_ARGUMENT, SiroloSetCloseStallTime(0));
  EXPECT_EQ(SIROLO_E_ARGUMENT, SiroloSetCloseStallTime(-5));
}

// While a close waits for the line, other threads' calls on the port answer at once: the record
// is read, every other call finds the port closing, and a transmit flush ends the wait. The far
// end's callback for the first byte the close lets out waits for another thread to make those
// calls: with a lock held across the wait, they would wait for the close in turn.
TEST_F(DriverTest, CallsFromAnotherThreadAnswerAtOnceWhileACloseWaits) {
  OpenLine(64, 256);
  ASSERT_EQ(0, Reconfigure(kPortA, [](PortControlBlock& r) { r.speed_code = 2; }));
  struct Answers {
    // Each answer starts at a value that is not the expected one: -1 where a code is expected, 0
    // for the slot and the break, whose expected answer is -1. An answer that was never given
    // cannot pass for a right one.
    int32_t config = -1, line_status = -1, put = -1, get = -1, reconfigure = -1, dtr = -1,
            close = -1, receive_flush = -1, transmit_flush = -1, bit_rate = -1, read_rate = -1,
            rs485 = -1, low_latency = -1;
    intptr_t slot = 0;
    // The library's functions that copy the record and hand it back, and its close.
    int32_t set_baud = -1, set_characteristics = -1, set_flow_characters = -1,
            set_thresholds = -1, send_break = 0, uninitialize = -1;
  };
  struct Shared {
    // The hand-over between the two threads: the callback sets asked and waits, the other thread
    // makes its calls and sets answered. Both flags change only under the mutex.
    std::mutex mutex;
    std::condition_variable changed;
    bool asked = false;
    bool answered = false;
    bool answered_during_close = false;
    Answers answers;
  } shared;
  std::thread other([&] {
    std::unique_lock lock(shared.mutex);
    // The time limit lets the thread end, and the join below return, even if the callback never
    // comes.
    if (!shared.changed.wait_for(lock, std::chrono::seconds(30), [&] { return shared.asked; }))
      return;
    // The calls are made without the mutex. The callback needs it back when its wait times out, so
    // holding it over a call that is stuck behind the close would leave both threads waiting for
    // ever.
    lock.unlock();
    Answers a;
    PortControlBlock record{};
    a.config = LowGetPortConfig(kPortA, &record);
    uint8_t status[2];
    a.line_status = LowGetLineStatus(kPortA, status);
    uint8_t byte = 'y';
    a.put = LowPutByte(kPortA, &byte);
    a.get = LowGetByte(kPortA, &byte);
    a.reconfigure = LowSetPortConfig(kPortA, &record);
    a.dtr = LowDtrOff(kPortA);
    a.close = LowClosePort(kPortA);
    a.slot = LowGetUserSlot(kPortA, 1);
    a.receive_flush = LowFlushBuffer(kPortA, 0);
    a.bit_rate = SiroloSetBitRate(kPortA, 1200, nullptr);
    int32_t rate = 0;
    a.read_rate = SiroloGetBitRate(kPortA, &rate);
    SiroloRs485 mode{};
    a.rs485 = SiroloGetRs485(kPortA, &mode);
    a.low_latency = SiroloSetLowLatency(kPortA, 1, nullptr);
    a.set_baud = SetBaud(kPortA, SIRO_SPEED_1200);
    a.set_characteristics = SetPortCharacteristics(kPortA, SIRO_SPEED_1200, 0, 3, 0, 0);
    a.set_flow_characters = SetFlowControlCharacters(kPortA, 1, 2, 3, 4);
    a.set_thresholds = SetFlowControlThreshold(kPortA, 4, 8);
    a.send_break = SendBreak(kPortA, 0);
    a.uninitialize = UnInitializePort(kPortA);
    // Comes last because it ends the close's wait. Made any earlier, the calls after it could find
    // the port already closed, and would say nothing about a port that is still closing.
    a.transmit_flush = LowFlushBuffer(kPortA, 1);
    lock.lock();
    shared.answers = a;
    shared.answered = true;
    shared.changed.notify_all();
  });
  SiroloFarEnd callbacks{};
  callbacks.received = [](void* context, int32_t, const uint8_t*, int32_t) {
    auto* sh = static_cast<Shared*>(context);
    std::unique_lock lock(sh->mutex);
    // Only the first byte starts the exchange. Should further bytes cross, they are taken without
    // waiting.
    if (sh->asked) return;
    sh->asked = true;
    sh->changed.notify_all();
    sh->answered_during_close =
        sh->changed.wait_for(lock, std::chrono::seconds(10), [&] { return sh->answered; });
  };
  ASSERT_EQ(0, SiroloSimSetFarEnd(kPortA, &callbacks, &shared));
  std::vector<Seen> seen;
  SiroloSimSetMonitor(&Record, &seen);
  Put(kPortA, std::string(150, 'x'));
  ASSERT_EQ(0, LowClosePort(kPortA));
  SiroloSimSetMonitor(nullptr, nullptr);
  // The answers are read without the mutex further down, which is sound only once the other thread
  // has ended.
  other.join();
  EXPECT_TRUE(shared.answered_during_close) << "the other thread's calls waited for the close";
  const Answers& a = shared.answers;
  EXPECT_EQ(a.config, 0);
  EXPECT_EQ(a.line_status, SIROLO_E_NOT_OPEN);
  EXPECT_EQ(a.put, SIROLO_E_NOT_OPEN);
  EXPECT_EQ(a.get, SIROLO_E_NOT_OPEN);
  EXPECT_EQ(a.reconfigure, SIROLO_E_NOT_OPEN);
  EXPECT_EQ(a.dtr, SIROLO_E_NOT_OPEN);
  EXPECT_EQ(a.close, SIROLO_E_NOT_OPEN);
  EXPECT_EQ(a.slot, -1);
  EXPECT_EQ(a.receive_flush, SIROLO_E_NOT_OPEN);
  EXPECT_EQ(a.bit_rate, SIROLO_E_NOT_OPEN) << "a closing device is reconfigured";
  EXPECT_EQ(a.read_rate, SIROLO_E_NOT_OPEN);
  EXPECT_EQ(a.rs485, SIROLO_E_NOT_OPEN);
  EXPECT_EQ(a.low_latency, SIROLO_E_NOT_OPEN);
  // The library's functions turn the driver's "not open" into codes of their own: SIRO_WRONG_STATE
  // for the setters and the close, -1 for the break.
  EXPECT_EQ(a.set_baud, SIRO_WRONG_STATE);
  EXPECT_EQ(a.set_characteristics, SIRO_WRONG_STATE);
  EXPECT_EQ(a.set_flow_characters, SIRO_WRONG_STATE);
  EXPECT_EQ(a.set_thresholds, SIRO_WRONG_STATE);
  EXPECT_EQ(a.send_break, -1);
  EXPECT_EQ(a.uninitialize, SIRO_WRONG_STATE);
  EXPECT_EQ(a.transmit_flush, 0);
  EXPECT_EQ(SentBy(seen, kPortA), "x") << "the flush drops what the line has not taken";
  EXPECT_EQ(SiroloClockNow(), 33'333) << "the close ends with the byte the flush came in";
}

// ---- A device that vanishes ----------------------------------------------------------------

// An unplugged line is a device gone: the state word says so at the exact moment, the lines
// drop, the operations answer the driver's code (what arrived before stays readable), nothing
// crosses either way, and the port closes without waiting for bytes that cannot leave.
TEST_F(DriverTest, AnUnpluggedLineIsAGoneDevice) {
  OpenLine();
  ASSERT_EQ(0, SiroloSimSetModemLines(kPortA, SIRO_MSR_DCD | SIRO_MSR_DSR | SIRO_MSR_CTS, 0xFF, 0));
  FarSend(kPortA, "abc");
  Put(kPortA, "xyz");  // 'x' crosses at 1042, 'y' would at 2083
  ASSERT_EQ(0, SiroloSimUnplug(kPortA, 1500));
  ASSERT_EQ(0, SiroloClockAdvance(1499));
  EXPECT_EQ(Lookup(kPortA)->state, SIRO_STATE_OPEN);
  ASSERT_EQ(0, SiroloClockAdvance(1));
  // The port itself stays open; the device's going is a bit beside the open one. The port still
  // has to be closed, and until then its buffer can be read.
  EXPECT_EQ(Lookup(kPortA)->state, SIRO_STATE_OPEN | SIRO_STATE_DEVICE_GONE);
  EXPECT_EQ(Lookup(kPortA)->modem_status, 0);
  uint8_t status[2] = {};
  EXPECT_EQ(LowGetLineStatus(kPortA, status), SIROLO_E_DEVICE_GONE);

  uint8_t got[3] = {};
  ASSERT_EQ(0, LowGetBlock(kPortA, 3, got));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(got), 3), "abc");
  // With the buffer empty the answer is the lost device and not SIROLO_E_EMPTY, so a loop that
  // waits for more bytes learns that none will come.
  EXPECT_EQ(LowGetByte(kPortA, got), SIROLO_E_DEVICE_GONE);
  EXPECT_EQ(LowPeekBlock(kPortA, 1, got), SIROLO_E_DEVICE_GONE);
  EXPECT_EQ(LowPutByte(kPortA, got), SIROLO_E_DEVICE_GONE);
  EXPECT_EQ(LowDtrOff(kPortA), SIROLO_E_DEVICE_GONE);
  EXPECT_EQ(Reconfigure(kPortA, [](PortControlBlock& c) { c.speed_code = 11; }),
            SIROLO_E_DEVICE_GONE);

  int32_t lines[4];
  int64_t times[4];
  // Two changes: the opening raising both lines at time 0 and the unplugging dropping them at
  // 1500.
  ASSERT_EQ(SiroloSimTakeLineChanges(kPortA, lines, times, 4), 2);
  EXPECT_EQ(lines[1], 0) << "the far end sees DTR and RTS drop";
  EXPECT_EQ(times[1], 1500);
  // The far end's calls still succeed on an unplugged line but have no effect: no byte arrives, no
  // line rises and no ring is latched, however long the clock runs.
  FarSend(kPortA, "late");
  ASSERT_EQ(0, SiroloSimSetModemLines(kPortA, SIRO_MSR_DCD, 0xFF, 0));
  ASSERT_EQ(0, SiroloSimRing(kPortA, 0));
  ASSERT_EQ(0, SiroloClockAdvance(1'000'000));
  EXPECT_EQ(Lookup(kPortA)->receive_count, 0);
  EXPECT_EQ(Lookup(kPortA)->modem_status, 0);
  EXPECT_EQ(FlagsOf(kPortA), 0u);
  EXPECT_EQ(FarTake(kPortA), "x");

  EXPECT_EQ(0, LowFlushBuffer(kPortA, 0));
  const int64_t before = SiroloClockNow();
  ASSERT_EQ(0, LowClosePort(kPortA));
  EXPECT_EQ(SiroloClockNow(), before) << "nothing can leave a gone device: no waiting";
  ASSERT_EQ(0, OpenLow(kPortA, kDeviceA, 64, 64));
  EXPECT_EQ(Lookup(kPortA)->state, SIRO_STATE_OPEN) << "a new opening starts afresh";
}

// Every kind of simulated line can be unplugged, at once or later; a null-modem cable's other end
// sees its lines drop.
TEST_F(DriverTest, EveryKindOfLineCanBeUnplugged) {
  for (const char* device : {"sim:line", "sim:loopback", "sim:null-modem:8", "sim:modem"}) {
    SCOPED_TRACE(device);
    const bool cable = std::strncmp(device, "sim:null-modem:", 15) == 0;
    Map(kDeviceA, device);
    if (cable) {
      Map(kDeviceB, device);
      ASSERT_EQ(0, OpenLow(kPortB, kDeviceB, 64, 64));
    }
    ASSERT_EQ(0, OpenLow(kPortA, kDeviceA, 64, 64));
    if (cable) {
      EXPECT_NE(ModemStatusOf(kPortB), 0);
    }
    ASSERT_EQ(0, SiroloSimUnplug(kPortA, 0));
    EXPECT_EQ(Lookup(kPortA)->state & SIRO_STATE_DEVICE_GONE, SIRO_STATE_DEVICE_GONE);
    EXPECT_EQ(Lookup(kPortA)->modem_status, 0);
    uint8_t byte = 'q';
    EXPECT_EQ(LowPutByte(kPortA, &byte), SIROLO_E_DEVICE_GONE);
    ASSERT_EQ(0, SiroloClockAdvance(100'000));
    EXPECT_EQ(LowGetByte(kPortA, &byte), SIROLO_E_DEVICE_GONE);
    if (cable) {
      EXPECT_EQ(ModemStatusOf(kPortB), 0) << "the cable's other end";
      EXPECT_EQ(Lookup(kPortB)->state, SIRO_STATE_OPEN);
      // The end that stayed is an ordinary open port and accepts bytes as before. They leave its
      // ring and reach nobody.
      Put(kPortB, "to nobody");
      ASSERT_EQ(0, SiroloClockAdvance(100'000));
      EXPECT_EQ(Lookup(kPortA)->receive_count, 0);
      ASSERT_EQ(0, LowClosePort(kPortB));
    }
    ASSERT_EQ(0, LowClosePort(kPortA));
  }
  EXPECT_EQ(SiroloSimUnplug(kPortA, 0), SIROLO_E_NOT_SIMULATED) << "not open";
}

// ---- Real clock ----------------------------------------------------------------------------

// The simulation thread delivers on the real clock what the far end sends with a delay, and
// carries transmitted bytes to the far end, while the test's thread polls.
TEST_F(DriverTest, OnTheRealClockTheSimulationThreadMovesTheBytes) {
  // Switched before the opening, so everything on the line, from its first event on, is timed by
  // the real clock.
  ASSERT_EQ(0, SiroloClockSetVirtual(0));
  OpenLine();
  std::mutex mutex;
  std::vector<Seen> seen;
  // The monitor runs on the simulation thread here, so its context carries the lock that Record
  // itself does not take.
  struct Context {
    std::mutex* mutex;
    std::vector<Seen>* seen;
  } context{&mutex, &seen};
  SiroloSimSetMonitor(
      [](void* c, int32_t port, int32_t direction, const uint8_t* data, int32_t count,
         int64_t time) {
        auto* ctx = static_cast<Context*>(c);
        std::lock_guard lock(*ctx->mutex);
        Record(ctx->seen, port, direction, data, count, time);
      },
      &context);
  // Taken before anything is sent, so the times checked at the end are true lower limits however
  // long the calls themselves take. There is no upper limit but the ten-second deadline, since a
  // busy machine may be late.
  const int64_t start = SiroloClockNow();
  FarSend(kPortA, "r", 20'000);
  Put(kPortA, "t");

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  uint8_t byte = 0;
  bool arrived = false;
  while (!arrived && std::chrono::steady_clock::now() < deadline) {
    arrived = LowGetByte(kPortA, &byte) == 0;
    if (!arrived) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(arrived) << "the delayed byte never arrived";
  EXPECT_EQ(byte, 'r');
  while (SiroloSimPending(kPortA) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(FarTake(kPortA), "t");

  SiroloSimSetMonitor(nullptr, nullptr);
  std::lock_guard lock(mutex);
  ASSERT_EQ(seen.size(), 2u);
  for (const Seen& s : seen) {
    if (s.direction == 1) {
      EXPECT_GE(s.time, start + 20'000) << "arrived before its delay";
    } else {
      // A little less than the 1042 µs of a character, which leaves room for rounding on the real
      // clock.
      EXPECT_GE(s.time, start + 1000) << "left faster than the line";
    }
  }
}

// On the real clock the close waits while the simulation thread carries the queued bytes over.
TEST_F(NullModemTest, OnTheRealClockClosingWaitsForTheQueuedBytes) {
  ASSERT_EQ(0, SiroloClockSetVirtual(0));
  OpenPair(512, 512);
  ASSERT_EQ(0, Reconfigure(kPortA, [](PortControlBlock& c) { c.speed_code = 11; }));
  const std::string message(200, 'm');  // about 17 ms at 115200 bit/s
  Put(kPortA, message);
  ASSERT_EQ(0, LowClosePort(kPortA));
  // Taken straight after the close, with no waiting in between: whatever the close had left on the
  // line would be missing here. The receive ring of 512 holds all 200 bytes, so none can be lost
  // for lack of room.
  EXPECT_EQ(TakeAll(kPortB), message);
}

}  // namespace
}  // namespace siro::test
