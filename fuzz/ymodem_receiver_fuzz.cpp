// The YMODEM receiver of examples/xmodem against a sender that plays back the input: frames
// (blocks with a good or a bad CRC, block 0 with names, sizes, times and modes), stray bytes,
// ends of file, cancels and silences, one in answer to each byte the receiver sends. The target
// directory already holds what a hostile directory may: a regular file, a hard link to a file
// outside it, a symbolic link to that file, a FIFO and a directory.
//
// The oracle, beyond "no crash, no hang, no leak, no undefined behaviour":
// - nothing outside the target directory is created, changed or removed (names, types, inodes,
//   sizes, times and contents compared before and after);
// - in it, the symbolic link, the FIFO and the directory stay as they were, and every entry that
//   is new or replaced is a regular file of its own (one link) that the receiver reports as
//   received, of the size it reports; no temporary file is left.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "examples/xmodem/file_sink_posix.cpp"
#include "examples/xmodem/header.cpp"
#include "examples/xmodem/link.cpp"
#include "examples/xmodem/printable.cpp"
#include "examples/xmodem/receiver.cpp"
#include "examples/xmodem/system_error_posix.cpp"
#include "examples/xmodem/wire.cpp"
#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_port.h"
#include "siro.h"

namespace {

using siro::fuzz::Check;
using siro::fuzz::Input;

constexpr int32_t kPort = 8;
constexpr int32_t kDevice = 16;
constexpr uint8_t kEot = 0x04, kCan = 0x18;

// ---- The directories --------------------------------------------------------------------------

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// An entry as lstat sees it, with the contents of a regular file.
struct Entry {
  mode_t type = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t mtime_s = 0;
  int64_t mtime_ns = 0;
  std::string contents;
  bool operator==(const Entry&) const = default;
};

using Tree = std::map<std::string, Entry>;  // by path below the root

// Every entry below dir (its directories included, never through a symbolic link).
void Walk(const std::string& root, const std::string& below, Tree* tree) {
  DIR* d = opendir((root + below).c_str());
  if (d == nullptr) return;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = below + "/" + name;
    struct stat st {};
    if (lstat((root + path).c_str(), &st) != 0) continue;
    Entry entry;
    entry.type = st.st_mode & S_IFMT;
    entry.inode = st.st_ino;
    entry.size = S_ISDIR(st.st_mode) ? 0 : st.st_size;
    if (!S_ISDIR(st.st_mode)) {
      entry.mtime_s = st.st_mtim.tv_sec;
      entry.mtime_ns = st.st_mtim.tv_nsec;
    }
    if (S_ISREG(st.st_mode)) entry.contents = Slurp(root + path);
    (*tree)[path] = entry;
    if (S_ISDIR(st.st_mode)) Walk(root, path, tree);
  }
  closedir(d);
}

// The scratch root of this process, made once: the target directory is made afresh in it for
// every input.
const std::string& Root() {
  static const std::string root = [] {
    char pattern[] = "/tmp/siro-fuzz-ymodem-XXXXXX";
    Check(mkdtemp(pattern) != nullptr, "no scratch directory");
    std::string made = pattern;
    Write(made + "/outside.bin", "outside");
    mkdir((made + "/elsewhere").c_str(), 0700);
    Write(made + "/elsewhere/inner.bin", "inner");
    return made;
  }();
  return root;
}

void RemoveTree(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (DIR* d = opendir(path.c_str())) {
      std::vector<std::string> names;
      while (dirent* e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
          names.push_back(e->d_name);
      closedir(d);
      for (const std::string& name : names) RemoveTree(path + "/" + name);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

// The target directory with what a hostile one holds.
std::string MakeTarget() {
  const std::string in = Root() + "/in";
  RemoveTree(in);
  Check(mkdir(in.c_str(), 0700) == 0, "no target directory");
  Write(in + "/old.bin", "old");
  Check(link((Root() + "/outside.bin").c_str(), (in + "/link.bin").c_str()) == 0, "no hard link");
  Check(symlink((Root() + "/outside.bin").c_str(), (in + "/sym.bin").c_str()) == 0, "no symlink");
  Check(symlink((Root() + "/elsewhere").c_str(), (in + "/away").c_str()) == 0, "no symlink");
  Check(mkfifo((in + "/fifo").c_str(), 0600) == 0, "no FIFO");
  Check(mkdir((in + "/dir").c_str(), 0700) == 0, "no directory");
  Write(in + "/dir/inner.bin", "inner");
  return in;
}

// ---- The sender -------------------------------------------------------------------------------

const char* const kNames[] = {
    "file.bin",      "old.bin",        "link.bin",       "sym.bin",      "fifo", "dir", "away",
    "dir/inner.bin", "away/inner.bin", "../outside.bin", "/tmp/abs.bin", "..",   ".",   "",
    "a\\b.bin",      "x/../../y.bin"};

// The frames it sends, decoded from the input ahead of the run: one per answer.
std::vector<std::string> Frames(Input& in) {
  std::vector<std::string> frames;
  while (!in.empty() && frames.size() < 64) {
    const uint8_t kind = in.Byte() % 8;
    std::string frame;
    if (kind == 0) {
      frame = in.Bytes(40);  // stray bytes
    } else if (kind <= 3) {
      // Block 0: a name, then size, time and mode as text, as a sender writes them.
      std::string name = in.Flag() ? kNames[in.Below(16)] : in.Bytes(24);
      std::string info;
      if (in.Flag()) info += std::to_string(in.U16());
      if (in.Flag())
        info += " " + std::to_string(in.U32()) + " " + std::to_string(in.Below(0777777));
      if (in.Flag()) info = in.Bytes(24);
      std::string body = name + '\0' + info;
      body.resize(body.size() <= 128 ? 128 : 1024);
      const bool good = in.Byte() != 0xFF;
      std::vector<uint8_t> block = xmodem::wire::Frame(
          0, reinterpret_cast<const uint8_t*>(body.data()), static_cast<int32_t>(body.size()),
          static_cast<int32_t>(body.size()), true, 0);
      if (!good) block.back() ^= 1;
      frame.assign(block.begin(), block.end());
    } else if (kind <= 5) {
      // A data block: its number, its size, its bytes (padded), its CRC good or bad.
      const uint8_t number = in.Byte();
      const int32_t size = in.Flag() ? 1024 : 128;
      std::string data = in.Bytes(32);
      const bool good = in.Byte() != 0xFF;
      std::vector<uint8_t> block =
          xmodem::wire::Frame(number, reinterpret_cast<const uint8_t*>(data.data()),
                              static_cast<int32_t>(data.size()), size, true, 0x1A);
      if (!good) block.back() ^= 1;
      if (in.Byte() == 0xFE) block.resize(block.size() / 2);  // cut short
      frame.assign(block.begin(), block.end());
    } else if (kind == 6) {
      frame = std::string(1, static_cast<char>(kEot));
    } else {
      frame = in.Flag() ? std::string(2, static_cast<char>(kCan)) : "";  // a cancel, or silence
    }
    frames.push_back(frame);
  }
  return frames;
}

struct Sender {
  std::vector<std::string> frames;
  size_t next = 0;
};

void Answer(void* context, int32_t port, const uint8_t* data, int32_t count) {
  auto* sender = static_cast<Sender*>(context);
  for (int32_t i = 0; i < count; ++i) {
    if (data[i] == kCan || sender->next >= sender->frames.size()) continue;
    const std::string& frame = sender->frames[sender->next++];
    if (!frame.empty()) SiroloSimSend(port, frame.data(), static_cast<int32_t>(frame.size()), 2000);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  Sender sender;
  sender.frames = Frames(in);

  const std::string target = MakeTarget();
  Tree before;
  Walk(Root(), "", &before);

  siro::fuzz::ResetDriver();
  const int64_t blocks = siro::LiveBlocks();
  std::vector<xmodem::ReceivedFile> files;
  {
    xmodem::Link::Config config;
    config.port = kPort;
    config.device_index = kDevice;
    config.device = "sim:line";
    std::string error;
    std::unique_ptr<xmodem::Link> link = xmodem::Link::Open(config, &error);
    Check(link != nullptr, "no link: " + error);
    SiroloSimSetInstant(kPort, 1);
    SiroloFarEnd far_end{&Answer, nullptr, nullptr};
    SiroloSimSetFarEnd(kPort, &far_end, &sender);
    xmodem::Timing timing;
    timing.request_ms = 200;
    timing.requests = 3;
    timing.block_ms = 500;
    timing.quiet_ms = 100;
    timing.tries = 4;
    xmodem::ReceiveYmodem(*link, target, timing, &files);
    SiroloSimSetFarEnd(kPort, nullptr, nullptr);
  }
  Check(siro::LiveBlocks() == blocks, "a block of the library outlived the port");
  if (std::getenv("SIRO_FUZZ_SHOW") != nullptr)  // what an input does, for writing seeds
    for (const xmodem::ReceivedFile& f : files)
      std::printf("received %s, %llu bytes\n", f.name.c_str(),
                  static_cast<unsigned long long>(f.bytes));

  Tree after;
  Walk(Root(), "", &after);
  std::set<std::string> received;
  std::map<std::string, uint64_t> sizes;
  for (const xmodem::ReceivedFile& f : files) {
    received.insert("/in/" + f.name);
    sizes["/in/" + f.name] = f.bytes;  // the last of a name sent twice is the one that stays
  }
  for (const auto& [path, entry] : before) {
    const bool inside = path.rfind("/in/", 0) == 0;
    auto now = after.find(path);
    if (!inside || entry.type != S_IFREG) {
      Check(now != after.end() && now->second == entry, path + " was changed or removed");
    } else if (now != after.end() && !(now->second == entry)) {
      Check(received.count(path) == 1, path + " was replaced by a file not received");
    }
  }
  for (const auto& [path, entry] : after) {
    auto then = before.find(path);
    if (then != before.end() && then->second == entry) continue;
    Check(path.rfind("/in/", 0) == 0 && path.find('/', 4) == std::string::npos,
          path + " was made outside the target directory");
    Check(entry.type == S_IFREG, path + " is not a regular file");
    Check(received.count(path) == 1, path + " was made but not reported");
    struct stat st {};
    Check(lstat((Root() + path).c_str(), &st) == 0 && st.st_nlink == 1,
          path + " shares its data with another name");
    Check(static_cast<uint64_t>(entry.size) == sizes[path], path + " is not of the size reported");
  }
  return 0;
}
