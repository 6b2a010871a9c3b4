// The extended commands this modem knows: the identification actions and the parameters of a
// data modem's DTE interface, as V.250 lays them out.
#include "emulator/extended.h"

#include <array>
#include <cctype>
#include <cstdint>
#include <optional>
#include <vector>

#include "emulator/results.h"

namespace siro::emulator {
namespace {

enum class Form { kAction, kSet, kRead, kTest };

struct Command {
  std::string name;  // with its '+', upper case
  Form form;
  std::string_view value;  // kSet: what follows the '='
};

bool IsNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '!' || c == '%' || c == '-' ||
         c == '.' || c == '/' || c == ':' || c == '_';
}

// The command at line[*i] (a '+'), read past its ';'; nothing when it is malformed. A value runs
// to the next ';' outside a string constant.
std::optional<Command> Parse(std::string_view line, size_t* i) {
  size_t at = *i + 1;
  Command command{"+", Form::kAction, {}};
  while (at < line.size() && IsNameChar(line[at])) {
    command.name.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(line[at]))));
    ++at;
  }
  if (command.name.size() == 1) return std::nullopt;
  auto ends_here = [&] { return at == line.size() || line[at] == ';'; };
  if (ends_here()) {
    // an action without values
  } else if (line[at] == '?') {
    command.form = Form::kRead;
    ++at;
  } else if (line[at] == '=' && at + 1 < line.size() && line[at + 1] == '?') {
    command.form = Form::kTest;
    at += 2;
  } else if (line[at] == '=') {
    command.form = Form::kSet;
    const size_t from = ++at;
    bool quoted = false;
    while (at < line.size() && (quoted || line[at] != ';')) {
      if (line[at] == '"') quoted = !quoted;
      ++at;
    }
    if (quoted) return std::nullopt;
    command.value = line.substr(from, at - from);
  } else {
    return std::nullopt;
  }
  if (!ends_here()) return std::nullopt;
  if (at < line.size()) ++at;  // the ';'
  *i = at;
  return command;
}

// The comma-separated decimal values of a setting, each null where it is left out; nothing when
// one is not a number. Numbers too long for any parameter read as one that every range refuses.
std::optional<std::vector<std::optional<int32_t>>> Values(std::string_view text) {
  std::vector<std::optional<int32_t>> values;
  size_t at = 0;
  while (true) {
    std::optional<int32_t> value;
    while (at < text.size() && text[at] != ',') {
      if (text[at] < '0' || text[at] > '9') return std::nullopt;
      int32_t v = value.value_or(0);
      value = v < 10'000'000 ? v * 10 + (text[at] - '0') : v;
      ++at;
    }
    values.push_back(value);
    if (at == text.size()) return values;
    ++at;  // the ','
  }
}

constexpr int32_t kRates[] = {300,   600,   1200,  2400,   4800,  9600,
                              19200, 38400, 57600, 115200, 230400};

bool IsRate(int32_t rate) {
  if (rate == 0) return true;
  for (int32_t r : kRates) {
    if (r == rate) return true;
  }
  return false;
}

std::string RateRange() {
  std::string range = "(0";
  // Appended piece by piece: a literal + std::to_string(...) draws a false -Wrestrict from GCC 12.
  for (int32_t r : kRates) {
    range += ',';
    range += std::to_string(r);
  }
  return range + ")";
}

// A parameter: where its values are kept, which it takes, and how it reports them.
struct Parameter {
  const char* name;
  bool prefixed;  // reports begin "+NAME: "; the service class reports bare values
  std::string range;
  std::vector<int32_t*> values;
  bool (*takes)(size_t index, int32_t value);
};

std::vector<Parameter> Parameters(Settings* s) {
  std::vector<Parameter> parameters;
  parameters.push_back(
      {"+FCLASS", false, "0", {&s->service_class}, [](size_t, int32_t v) { return v == 0; }});
  parameters.push_back(
      {"+IPR", true, RateRange(), {&s->dte_rate}, [](size_t, int32_t v) { return IsRate(v); }});
  // Framing: 1 to 6 are 8 or 7 data bits with two stop bits, a parity bit or one stop bit; 0
  // detects it. Parity: odd, even, mark, space.
  parameters.push_back(
      {"+ICF", true, "(0-6),(0-3)", {&s->framing[0], &s->framing[1]}, [](size_t n, int32_t v) {
         return v <= (n == 0 ? 6 : 3);
       }});
  // Flow control of each direction: none, XON/XOFF, or RTS and CTS.
  parameters.push_back(
      {"+IFC", true, "(0-2),(0-2)", {&s->local_flow[0], &s->local_flow[1]}, [](size_t, int32_t v) {
         return v <= 2;
       }});
  return parameters;
}

// A setting's values are all checked before any is stored; one left out keeps its value.
bool RunParameter(const Parameter& p, const Command& command, std::string* text) {
  const std::string prefix = p.prefixed ? std::string(p.name) + ": " : "";
  switch (command.form) {
    case Form::kAction:
      return false;
    case Form::kTest:
      *text = prefix + p.range;
      return true;
    case Form::kRead:
      *text = prefix;
      for (size_t n = 0; n < p.values.size(); ++n) {
        if (n > 0) *text += ",";
        *text += std::to_string(*p.values[n]);
      }
      return true;
    case Form::kSet: {
      std::optional<std::vector<std::optional<int32_t>>> values = Values(command.value);
      if (!values || values->size() > p.values.size()) return false;
      for (size_t n = 0; n < values->size(); ++n) {
        if ((*values)[n] && !p.takes(n, *(*values)[n])) return false;
      }
      for (size_t n = 0; n < values->size(); ++n) {
        if ((*values)[n]) *p.values[n] = *(*values)[n];
      }
      return true;
    }
  }
  return false;
}

}  // namespace

std::string_view Revision() {
  return SIRO_EMULATOR_REVISION;
}

bool RunExtended(std::string_view line, size_t* i, Settings* settings, std::string_view serial,
                 std::string* info) {
  std::optional<Command> command = Parse(line, i);
  if (!command) return false;
  std::string text;
  bool reports = true;
  const std::string& name = command->name;
  // The identification actions report their text; a test of one says only that it exists.
  std::optional<std::string> identity;
  if (name == "+GMI") identity = kManufacturer;
  if (name == "+GMM") identity = kModel;
  if (name == "+GMR") identity = std::string(Revision());
  if (name == "+GSN") identity = std::string(serial);
  if (name == "+GCAP") identity = "+GCAP: +FCLASS";
  if (identity) {
    if (command->form == Form::kAction) {
      text = *identity;
    } else if (command->form == Form::kTest) {
      reports = false;
    } else {
      return false;
    }
  } else {
    bool known = false;
    for (const Parameter& p : Parameters(settings)) {
      if (name != p.name) continue;
      known = true;
      if (!RunParameter(p, *command, &text)) return false;
      reports = command->form != Form::kSet;
    }
    if (!known) return false;
  }
  if (reports) *info += FormatInfo(*settings, text);
  return true;
}

}  // namespace siro::emulator
