// The phone book: outcome texts read into outcomes, kept by number.
#include "emulator/phone_book.h"

#include <cctype>
#include <charconv>
#include <map>
#include <mutex>
#include <vector>

namespace siro::emulator {
namespace {

// The mutex guards entries. Keys match by exact string, so "555-0199" and "5550199" would be two
// entries unless callers reduce them first.
struct Book {
  std::mutex mutex;
  std::map<std::string, Outcome> entries;
};

Book& State() {
  static Book* const book = new Book;  // never destroyed, like the exchange
  return *book;
}

// Splits on runs of whitespace and upper-cases, so " no  Carrier" gives NO and CARRIER; blank text
// gives no words.
std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has no guaranteed content, so it is cleared before the next word.
      word.clear();
    } else {
      word.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// A speed word: decimal digits only, 1 to 10,000,000 bits per second.
std::optional<int32_t> Speed(const std::string& word) {
  int32_t value = 0;
  auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  // The end check refuses trailing characters, as in "9600x"; a value too large for int32_t comes
  // back as an error.
  if (error != std::errc() || end != word.data() + word.size()) return std::nullopt;
  if (value < 1 || value > 10'000'000) return std::nullopt;
  return value;
}

}  // namespace

// Drops everything else, so "T555-0199," becomes "5550199"; the result can be empty.
std::string DialedDigits(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if ((c >= '0' && c <= '9') || c == '*' || c == '#') digits.push_back(c);
  }
  return digits;
}

std::optional<Outcome> ParseOutcome(std::string_view text) {
  std::vector<std::string> w = Words(text);
  Outcome outcome;
  using Kind = Outcome::Kind;
  auto is = [&w](std::initializer_list<const char*> words) {
    // Comparing sizes first keeps w[i++] in range and refuses extra words.
    if (w.size() != words.size()) return false;
    size_t i = 0;
    for (const char* word : words) {
      if (w[i++] != word) return false;
    }
    return true;
  };
  if (is({"BUSY"})) {
    outcome.kind = Kind::kBusy;
  } else if (is({"NO", "DIALTONE"})) {
    outcome.kind = Kind::kNoDialtone;
  } else if (is({"NO", "CARRIER"})) {
    outcome.kind = Kind::kNoCarrier;
  } else if (is({"NO", "ANSWER"})) {
    // The number must be a single word: "CALL 555-0199" is read, "CALL 555 0199" is refused below.
    outcome.kind = Kind::kNoAnswer;
  } else if (w.size() == 2 && w[0] == "CALL" && !DialedDigits(w[1]).empty()) {
    outcome.kind = Kind::kCall;
    outcome.number = DialedDigits(w[1]);
  } else {
    // [CARRIER <speed>] CONNECT [<speed>]
    size_t i = 0;
    if (w.size() >= 2 && w[0] == "CARRIER") {
      std::optional<int32_t> carrier = Speed(w[1]);
      if (!carrier) return std::nullopt;
      outcome.carrier = *carrier;
      i = 2;
    }
    // i is where CONNECT must stand, 0 or 2. "CARRIER 9600" alone leaves i at the end and is
    // refused.
    if (i >= w.size() || w[i] != "CONNECT" || w.size() > i + 2) return std::nullopt;
    outcome.kind = Kind::kConnect;
    // A bare CONNECT reports no speed, so the default of -1 is replaced.
    outcome.speed = 0;
    if (w.size() == i + 2) {
      std::optional<int32_t> speed = Speed(w[i + 1]);
      if (!speed) return std::nullopt;
      outcome.speed = *speed;
    }
  }
  return outcome;
}

std::optional<Outcome> LookUp(const std::string& number) {
  Book& s = State();
  std::lock_guard lock(s.mutex);
  auto it = s.entries.find(number);
  if (it == s.entries.end()) return std::nullopt;
  // Returns a copy made under the lock, which later changes to the book cannot touch.
  return it->second;
}

void SetEntry(const std::string& number, const Outcome& outcome) {
  Book& s = State();
  std::lock_guard lock(s.mutex);
  // Adds the number or replaces its earlier outcome.
  s.entries[number] = outcome;
}

void RemoveEntry(const std::string& number) {
  Book& s = State();
  std::lock_guard lock(s.mutex);
  // Erasing a number the book lacks does nothing.
  s.entries.erase(number);
}

void ClearBook() {
  Book& s = State();
  std::lock_guard lock(s.mutex);
  s.entries.clear();
}

}  // namespace siro::emulator
