// A reference model of the pattern waits, consuming and peeking, on the virtual clock.
//
// The model knows nothing of match windows, tail offsets or peek copies: it replays a line's
// arrivals tick by tick and asks, in the plainest terms, which patterns the stream shows. Tests
// hold the library's waits against it over random cases. Single-threaded, pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace siro::test {

// Bytes that the far end delivers into the receive buffer at one tick of the virtual clock.
// Arrivals at the same tick are separate deliveries, in the order given.
struct Arrival {
  int32_t tick = 1;  // at least 1; bytes there at tick 0 are WaitScenario::waiting
  std::string bytes;
};

// One call of a wait: what it is given, and what the line does while it runs.
struct WaitScenario {
  bool peek = false;   // the peeking waits, which take nothing
  bool fixed = false;  // the Fixed forms: counted patterns and data
  // Patterns in table order. In the text forms each is its own bytes, free of zero bytes. In the
  // Fixed forms pattern i holds max(0, lengths[i]) bytes of any value.
  std::vector<std::string> patterns;
  std::vector<int32_t> lengths;   // the Fixed forms' length table; unused by the text forms
  std::string command;            // sent before the wait; zero-free in the text forms
  std::string waiting;            // in the receive buffer when the call starts
  std::vector<Arrival> arrivals;  // ticks rising (equal ticks allowed)
  int32_t ticks = 0;              // the time limit
  int32_t capacity = 256;         // receive buffer size; bytes that find it full are lost
};

struct WaitOutcome {
  int32_t result = -1;   // the index of the pattern, or -1
  int64_t end_tick = 0;  // the virtual clock when the call returns
  std::string sent;      // what reached the far end
  std::string taken;     // bytes the wait took out of the receive buffer, in order
  std::string left;      // the receive buffer when the call returns
  // Timer checks made, each a call of the port's time-out function: the wait's own, and the one
  // that follows a command queued in one chunk.
  int32_t checks = 0;

  bool operator==(const WaitOutcome&) const = default;
};

// What a consuming wait (WaitForTable and its kin) returns and takes.
WaitOutcome ModelWaitFor(const WaitScenario& scenario);
// What a peeking wait (WaitForPeekTable and its kin) returns.
WaitOutcome ModelWaitForPeek(const WaitScenario& scenario);
// The one of the two that the scenario asks for.
WaitOutcome ModelWait(const WaitScenario& scenario);

// Bytes as a C string literal ("O" "K" "\015\012" and the like) that can be pasted into a test.
std::string Quote(const std::string& bytes);
// A scenario as a few readable lines, every value in the form a unit test would spell it.
std::string Describe(const WaitScenario& scenario);
std::string Describe(const WaitOutcome& outcome);

}  // namespace siro::test
