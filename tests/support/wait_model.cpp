#include "tests/support/wait_model.h"

#include <algorithm>
#include <cstdio>

namespace siro::test {
namespace {

// The receive buffer and the virtual clock as a wait sees them. The clock moves only at a timer
// check. A check that finds time left either lands exactly one pending delivery or, when the wait
// has taken or peeked at bytes since the last check, does nothing at all: work takes no time.
class Line {
 public:
  explicit Line(const WaitScenario& s) : s_(s) { Deliver(s.waiting); }

  // A timer check: false once the time has run out, the clock then at the deadline, or where it
  // stood if the deadline had already passed; otherwise true, after a delivery strictly before
  // the deadline has landed (the clock at its tick), or at once after work.
  bool CheckTimer() {
    ++checks_;
    if (now_ >= s_.ticks) return false;
    if (worked_) {
      worked_ = false;
      return true;
    }
    if (next_ < s_.arrivals.size() && s_.arrivals[next_].tick < s_.ticks) {
      now_ = std::max<int64_t>(now_, s_.arrivals[next_].tick);
      Deliver(s_.arrivals[next_++].bytes);
      return true;
    }
    now_ = s_.ticks;
    return false;
  }

  char Take() {
    char byte = buffer_.front();
    buffer_.erase(0, 1);
    worked_ = true;
    return byte;
  }
  // A look at the waiting bytes, as a search makes it.
  const std::string& Peek() {
    worked_ = worked_ || !buffer_.empty();
    return buffer_;
  }

  int64_t now() const { return now_; }
  int32_t checks() const { return checks_; }
  const std::string& buffer() const { return buffer_; }

 private:
  // What does not fit is lost.
  void Deliver(const std::string& bytes) {
    size_t room = static_cast<size_t>(std::max(s_.capacity, 0)) - buffer_.size();
    buffer_ += bytes.substr(0, std::min(room, bytes.size()));
  }

  const WaitScenario& s_;
  std::string buffer_;
  int64_t now_ = 0;
  size_t next_ = 0;
  bool worked_ = false;
  int32_t checks_ = 0;
};

// The bytes a pattern is made of: in the Fixed forms a length of 0 or less makes it empty.
std::string Pattern(const WaitScenario& s, size_t i) {
  if (!s.fixed) return s.patterns[i];
  return s.patterns[i].substr(0, static_cast<size_t>(std::max(s.lengths[i], 0)));
}

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

WaitOutcome Finish(int32_t result, Line& line, WaitOutcome out) {
  out.result = result;
  out.end_tick = line.now();
  out.left = line.buffer();
  out.checks += line.checks();
  return out;
}

}  // namespace

WaitOutcome ModelWaitFor(const WaitScenario& s) {
  Line line(s);
  WaitOutcome out;
  if (s.patterns.empty()) return Finish(-1, line, out);  // refused before anything is sent
  out.sent = s.command;
  out.checks = s.command.empty() ? 0 : 1;
  for (;;) {
    if (line.buffer().empty()) {
      if (!line.CheckTimer()) return Finish(-1, line, out);
      continue;
    }
    out.taken += line.Take();
    // A text pattern holds no zero byte, so it can only be the tail of bytes really taken. The
    // Fixed forms see the taken bytes behind zero bytes, which can start a pattern.
    for (size_t i = 0; i < s.patterns.size(); ++i) {
      std::string p = Pattern(s, i);
      // The last bytes taken, as many as the pattern is long (fewer at first).
      std::string last = out.taken.substr(out.taken.size() - std::min(out.taken.size(), p.size()));
      std::string seen = s.fixed ? std::string(p.size(), '\0') + last : last;
      if (EndsWith(seen, p)) return Finish(static_cast<int32_t>(i), line, out);
    }
  }
}

WaitOutcome ModelWaitForPeek(const WaitScenario& s) {
  Line line(s);
  WaitOutcome out;
  out.sent = s.command;
  out.checks = s.command.empty() ? 0 : 1;
  size_t searched = 0;  // the count at the last search; none is made over an empty buffer
  for (;;) {
    size_t n = line.buffer().size();
    if (n != searched) {
      searched = n;
      for (size_t i = 0; i < s.patterns.size(); ++i) {
        if (line.Peek().find(Pattern(s, i)) != std::string::npos) {
          return Finish(static_cast<int32_t>(i), line, out);
        }
      }
    }
    if (!line.CheckTimer()) return Finish(-1, line, out);
    if (n >= static_cast<size_t>(std::max(s.capacity, 0))) return Finish(-1, line, out);
  }
}

WaitOutcome ModelWait(const WaitScenario& s) {
  return s.peek ? ModelWaitForPeek(s) : ModelWaitFor(s);
}

std::string Quote(const std::string& bytes) {
  std::string out = "\"";
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char octal[8];
      std::snprintf(octal, sizeof octal, "\\%03o", c);  // three digits: never runs into the next
      out += octal;
    }
  }
  return out + "\"";
}

std::string Describe(const WaitScenario& s) {
  std::string out = s.peek ? (s.fixed ? "peek, Fixed" : "peek, text")
                           : (s.fixed ? "consume, Fixed" : "consume, text");
  out += "\n  patterns {";
  for (size_t i = 0; i < s.patterns.size(); ++i) {
    out += (i ? ", " : "") + Quote(s.patterns[i]);
    if (s.fixed) out += " (length " + std::to_string(s.lengths[i]) + ")";
  }
  out += "}\n  command " + Quote(s.command) + ", time limit " + std::to_string(s.ticks) +
         " ticks, receive buffer " + std::to_string(s.capacity) + "\n  waiting " + Quote(s.waiting);
  for (const Arrival& a : s.arrivals) {
    out += "\n  at tick " + std::to_string(a.tick) + ": " + Quote(a.bytes);
  }
  return out;
}

std::string Describe(const WaitOutcome& o) {
  return "result " + std::to_string(o.result) + " at tick " + std::to_string(o.end_tick) +
         ", sent " + Quote(o.sent) + ", taken " + Quote(o.taken) + ", left " + Quote(o.left) +
         ", " + std::to_string(o.checks) + " timer checks";
}

}  // namespace siro::test
