// YMODEM's block 0: the file's name, then its size in decimal and its time and mode in octal,
// separated by spaces and ended by a zero byte; and the rules for which names may be created.
#include <cstdio>
#include <string>

#include "examples/xmodem/wire.h"
#include "examples/xmodem/xmodem.h"

namespace xmodem {
namespace {

constexpr size_t kNameMax = 255;

// Reads digits of base from text at *at, moving *at past them; nothing when there are none.
template <typename T>
std::optional<T> Number(std::string_view text, size_t* at, unsigned base) {
  while (*at < text.size() && text[*at] == ' ') ++*at;
  size_t start = *at;
  T value = 0;
  while (*at < text.size()) {
    unsigned digit = static_cast<unsigned char>(text[*at]) - '0';
    if (digit >= base) break;
    value = static_cast<T>(value * base + digit);
    ++*at;
  }
  if (*at == start) return std::nullopt;
  return value;
}

// What separates the folders of a path: Windows takes a backslash too.
#ifdef _WIN32
constexpr char kPathSeparators[] = "/\\";
#else
constexpr char kPathSeparators[] = "/";
#endif

}  // namespace

std::string BaseName(std::string_view path) {
  size_t cut = path.find_last_of(kPathSeparators);
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

std::optional<std::string> SafeBaseName(std::string_view sent) {
  size_t cut = sent.find_last_of("/\\");
  std::string_view base = cut == std::string_view::npos ? sent : sent.substr(cut + 1);
  if (base.empty() || base == "." || base == ".." || base.size() > kNameMax) return std::nullopt;
  for (char c : base) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return std::nullopt;
  }
  return std::string(base);
}

std::vector<uint8_t> EncodeHeader(const FileHeader& header) {
  std::string info;
  if (header.size) info += std::to_string(*header.size);
  if (header.size && header.mtime) {
    char text[48];
    std::snprintf(text, sizeof text, " %llo %o", static_cast<unsigned long long>(*header.mtime),
                  static_cast<unsigned>(header.mode));
    info += text;
  }
  std::vector<uint8_t> block(header.name.begin(), header.name.end());
  block.push_back(0);
  if (!header.name.empty()) {
    block.insert(block.end(), info.begin(), info.end());
    block.push_back(0);
  }
  if (block.size() > static_cast<size_t>(wire::kLongBlock)) return {};
  block.resize(
      block.size() <= static_cast<size_t>(wire::kShortBlock) ? wire::kShortBlock : wire::kLongBlock,
      0);
  return block;
}

FileHeader DecodeHeader(const uint8_t* data, size_t n) {
  std::string_view text(reinterpret_cast<const char*>(data), n);
  FileHeader header;
  size_t end = text.find('\0');
  header.name = std::string(text.substr(0, end));
  if (end == std::string_view::npos) return header;
  std::string_view info = text.substr(end + 1);
  info = info.substr(0, info.find('\0'));
  size_t at = 0;
  header.size = Number<uint64_t>(info, &at, 10);
  if (!header.size) return header;
  if (auto mtime = Number<uint64_t>(info, &at, 8)) header.mtime = static_cast<int64_t>(*mtime);
  if (auto mode = Number<uint32_t>(info, &at, 8)) header.mode = *mode;
  return header;
}

}  // namespace xmodem
