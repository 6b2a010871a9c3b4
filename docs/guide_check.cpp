// Keeps the guide true to the code it teaches:
//
// - every C or C++ block of the guide is an example file, shown whole: the block follows a line
//   "<!-- example: docs/examples/NAME.c -->" (or NAME.cpp, in a cpp block) and holds exactly the
//   file's text, and every example the build runs is shown somewhere;
// - the table of the driver's error codes has one row per SIROLO_E_* code of sirolo.h, with its
//   value and the text SiroloErrorText gives it;
// - the speed codes siro.h names beyond the library's own table run at the rates their names say.
//
//   guide_check [--update] GUIDE SIROLO_H ROOT EXAMPLE...
//
// --update rewrites the guide's example blocks from their files (the other checks still run).
// The exit status is 0 when everything agrees (after an update, when nothing else disagrees).
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "siro.h"
#include "sirolo.h"

namespace {

const char kMarkerStart[] = "<!-- example: ";
const char kMarkerEnd[] = " -->";
const char kFenceOpen[] = "```c";
const char kFenceOpenCpp[] = "```cpp";
const char kFence[] = "```";

// The fence that opens a block of the example file's language.
std::string FenceFor(const std::string& path) {
  const bool cpp = path.size() > 4 && path.compare(path.size() - 4, 4, ".cpp") == 0;
  return cpp ? kFenceOpenCpp : kFenceOpen;
}

int failures = 0;

void Fail(const std::string& text) {
  std::fprintf(stderr, "guide_check: %s\n", text.c_str());
  ++failures;
}

bool ReadFile(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  *text = buffer.str();
  return true;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string Joined(const std::vector<std::string>& lines, size_t from, size_t to) {
  std::string text;
  for (size_t i = from; i < to; ++i) text += lines[i] + "\n";
  return text;
}

// Checks (or, with update, rewrites) every example block; the guide's lines after an update.
std::vector<std::string> CheckExamples(const std::vector<std::string>& guide,
                                       const std::string& root,
                                       const std::set<std::string>& expected, bool update,
                                       bool* changed) {
  std::vector<std::string> out;
  std::set<std::string> shown;
  for (size_t i = 0; i < guide.size(); ++i) {
    const std::string& line = guide[i];
    const bool marker =
        line.rfind(kMarkerStart, 0) == 0 &&
        line.size() > sizeof kMarkerStart + sizeof kMarkerEnd - 2 &&
        line.compare(line.size() - (sizeof kMarkerEnd - 1), std::string::npos, kMarkerEnd) == 0;
    if (!marker) {
      if (line == kFenceOpen || line == kFenceOpenCpp)
        Fail("line " + std::to_string(i + 1) + ": a C or C++ block with no example file");
      out.push_back(line);
      continue;
    }
    const std::string path = line.substr(
        sizeof kMarkerStart - 1, line.size() - (sizeof kMarkerStart - 1) - (sizeof kMarkerEnd - 1));
    out.push_back(line);
    shown.insert(path);
    std::string file;
    if (!ReadFile(root + "/" + path, &file)) {
      Fail(path + ": no such file");
      continue;
    }
    const std::string fence = FenceFor(path);
    if (i + 1 >= guide.size() || guide[i + 1] != fence) {
      Fail(path + ": the marker is not followed by a " + fence + " block");
      continue;
    }
    size_t end = i + 2;
    while (end < guide.size() && guide[end] != kFence) ++end;
    if (end == guide.size()) {
      Fail(path + ": its block has no end");
      continue;
    }
    const std::string block = Joined(guide, i + 2, end);
    if (block != file) {
      if (update) {
        *changed = true;
      } else {
        Fail(path + ": the guide's copy differs from the file (run the docs-sync target)");
      }
    }
    out.push_back(fence);
    if (update) {
      for (const std::string& file_line : Lines(file)) out.push_back(file_line);
    } else {
      for (size_t k = i + 2; k < end; ++k) out.push_back(guide[k]);
    }
    out.push_back(kFence);
    i = end;
  }
  for (const std::string& path : expected)
    if (shown.count(path) == 0) Fail(path + ": the guide does not show it");
  return out;
}

// The error table's rows: | 101 | `SIROLO_E_PORT_ID` | "no such port id" | ... |
void CheckErrorTable(const std::vector<std::string>& guide, const std::string& header) {
  std::map<std::string, int> defined;
  const std::regex define(R"(^#define (SIROLO_E_[A-Z_]+) (\d+))");
  for (const std::string& line : Lines(header)) {
    std::smatch m;
    if (std::regex_search(line, m, define)) defined[m[1]] = std::stoi(m[2]);
  }
  if (defined.empty()) Fail("sirolo.h: no SIROLO_E_* codes found");

  const std::regex row(R"re(^\| (\d+) \| `(SIROLO_E_[A-Z_]+)` \| "([^"]*)" \|)re");
  std::set<std::string> rows;
  for (const std::string& line : guide) {
    std::smatch m;
    if (!std::regex_search(line, m, row)) continue;
    const int code = std::stoi(m[1]);
    const std::string name = m[2];
    const std::string text = m[3];
    rows.insert(name);
    auto it = defined.find(name);
    if (it == defined.end()) {
      Fail(name + ": in the guide's table but not in sirolo.h");
      continue;
    }
    if (it->second != code)
      Fail(name + ": the guide says " + std::to_string(code) + ", sirolo.h " +
           std::to_string(it->second));
    if (text != SiroloErrorText(code))
      Fail(name + ": the guide's text \"" + text + "\" is not SiroloErrorText's \"" +
           SiroloErrorText(code) + "\"");
  }
  for (const auto& [name, code] : defined)
    if (rows.count(name) == 0)
      Fail(name + " (" + std::to_string(code) + ", \"" + SiroloErrorText(code) +
           "\"): no row in the guide's error table");
}

void CheckSpeedNames() {
  const struct {
    int32_t code;
    int32_t rate;
  } rows[] = {
      {SIRO_SPEED_230400, 230400}, {SIRO_SPEED_460800, 460800}, {SIRO_SPEED_921600, 921600}};
  for (const auto& r : rows)
    if (SiroloBitRate(r.code) != r.rate)
      Fail("speed code " + std::to_string(r.code) + " runs at " +
           std::to_string(SiroloBitRate(r.code)) + ", not " + std::to_string(r.rate));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool update = false;
  if (!args.empty() && args[0] == "--update") {
    update = true;
    args.erase(args.begin());
  }
  if (args.size() < 3) {
    std::fprintf(stderr, "usage: guide_check [--update] GUIDE SIROLO_H ROOT EXAMPLE...\n");
    return 2;
  }
  const std::string guide_path = args[0];
  std::string guide_text, header;
  for (const auto& [path, text] :
       {std::pair{guide_path, &guide_text}, std::pair{args[1], &header}}) {
    if (!ReadFile(path, text)) {
      Fail(path + ": cannot read");
      return 1;
    }
  }
  const std::set<std::string> expected(args.begin() + 3, args.end());

  const std::vector<std::string> guide = Lines(guide_text);
  bool changed = false;
  const std::vector<std::string> updated =
      CheckExamples(guide, args[2], expected, update, &changed);
  CheckErrorTable(guide, header);
  CheckSpeedNames();

  if (update && changed) {
    std::ofstream out(guide_path, std::ios::binary | std::ios::trunc);
    out << Joined(updated, 0, updated.size());
    if (!out) {
      Fail(guide_path + ": cannot write");
      return 1;
    }
    std::printf("guide_check: %s updated from its examples\n", guide_path.c_str());
  }
  return failures == 0 ? 0 : 1;
}
