// Where the YMODEM receiver puts a file when the directory already holds something under its
// name: a regular file is replaced, and whatever else stands there (a hard link to a file
// elsewhere, a symbolic link, a FIFO, a directory) is never written through, followed or opened.
//
// The sender is a far end on a simulated line on the virtual clock, so that each case takes no
// time; it sends block 0 with the name, one block of data, the end of file and the empty block 0
// that ends the batch, each in answer to the receiver's request.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "examples/xmodem/file_sink_posix.cpp"
#include "examples/xmodem/header.cpp"
#include "examples/xmodem/link.cpp"
#include "examples/xmodem/printable.cpp"
#include "examples/xmodem/receiver.cpp"
#include "examples/xmodem/sender.cpp"
#include "examples/xmodem/system_error_posix.cpp"
#include "examples/xmodem/wire.cpp"
#include "tests/support/sim_port.h"

namespace siro::test {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr int32_t kPort = 5;
constexpr int32_t kDevice = 14;
constexpr uint8_t kEot = 0x04, kAck = 0x06, kCan = 0x18;

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Write(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A YMODEM sender of one file, driven by the bytes the port sends: each request ('C' or ACK)
// moves it one step. It records what it heard as letters: C, A (ACK), X (a cancel).
class Sender {
 public:
  // announced: the size block 0 gives, when not that of data.
  Sender(std::string name, std::string data, std::optional<size_t> announced = std::nullopt)
      : name_(std::move(name)), data_(std::move(data)), size_(announced.value_or(data_.size())) {
    SiroloFarEnd far_end{&Received, nullptr, nullptr};
    SiroloSimSetFarEnd(kPort, &far_end, this);
  }
  ~Sender() { SiroloSimSetFarEnd(kPort, nullptr, nullptr); }
  std::string heard() const { return heard_; }

 private:
  static void Received(void* context, int32_t, const uint8_t* data, int32_t count) {
    auto* self = static_cast<Sender*>(context);
    for (int32_t i = 0; i < count; ++i) self->Step(data[i]);
  }
  void Step(uint8_t byte) {
    if (byte == kCan) {
      if (heard_.empty() || heard_.back() != 'X') heard_ += 'X';
      return;
    }
    heard_ += byte == 'C' ? 'C' : byte == kAck ? 'A' : '?';
    // C: block 0; A C: block 1; A: EOT; A C: the end of the batch; A.
    static const char* const kSteps[] = {"C", "CAC", "CACA", "CACAAC"};
    if (heard_ == kSteps[0]) {
      std::string header = name_ + '\0' + std::to_string(size_) + " 0 100644";
      Send(Frame(0, header, 0));
    } else if (heard_ == kSteps[1]) {
      Send(Frame(1, data_, 0x1A));
    } else if (heard_ == kSteps[2]) {
      Send(Bytes{kEot});
    } else if (heard_ == kSteps[3]) {
      Send(Frame(0, "", 0));
    }
  }
  static Bytes Frame(uint8_t number, const std::string& data, uint8_t pad) {
    return xmodem::wire::Frame(number, reinterpret_cast<const uint8_t*>(data.data()),
                               static_cast<int32_t>(data.size()), xmodem::wire::kShortBlock, true,
                               pad);
  }
  static void Send(const Bytes& bytes) {
    SiroloSimSend(kPort, bytes.data(), static_cast<int32_t>(bytes.size()), 2000);
  }

  std::string name_;
  std::string data_;
  size_t size_;
  std::string heard_;
};

void NoSleep(uint32_t) {}

class YmodemFilesTest : public LeakCheckedTest {
 protected:
  void SetUp() override {
    LeakCheckedTest::SetUp();
    PlatformSetSleepFunction(&NoSleep);  // the link's waits sleep a tick once they have spun
    char pattern[] = "/tmp/siro-ymodem-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    in_ = root_ / "in";
    fs::create_directory(in_);
    Write(root_ / "outside.bin", "outside");
  }
  void TearDown() override {
    fs::remove_all(root_);
    PlatformSetSleepFunction(nullptr);
    LeakCheckedTest::TearDown();
  }

  // Receives one batch into in_ from a sender of name with data. False when the receiver did not
  // return within a few seconds (it is then unblocked, and the case fails).
  bool Receive(const std::string& name, const std::string& data, std::string* heard,
               xmodem::Outcome* outcome, std::vector<xmodem::ReceivedFile>* files,
               std::optional<size_t> announced = std::nullopt) {
    std::string error;
    xmodem::Link::Config config;
    config.port = kPort;
    config.device_index = kDevice;
    config.device = "sim:line";
    std::unique_ptr<xmodem::Link> link = xmodem::Link::Open(config, &error);
    EXPECT_NE(link, nullptr) << error;
    if (link == nullptr) return true;
    SiroloSimSetInstant(kPort, 1);
    Sender sender(name, data, announced);
    xmodem::Timing timing;
    timing.request_ms = 300;
    timing.requests = 3;
    timing.block_ms = 1000;
    timing.quiet_ms = 100;
    std::future<xmodem::Outcome> done = std::async(std::launch::async, [&] {
      return xmodem::ReceiveYmodem(*link, in_.string(), timing, files);
    });
    bool returned = done.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // A receiver blocked in opening a FIFO for writing goes on once a reader opens it.
    int reader = returned ? -1 : open((in_ / name).c_str(), O_RDONLY | O_NONBLOCK);
    *outcome = done.get();
    if (reader >= 0) close(reader);
    *heard = sender.heard();
    return returned;
  }

  fs::path root_;
  fs::path in_;
};

struct Existing {
  const char* name;
  void (*make)(const fs::path& at, const fs::path& outside);
  bool replaced;  // the file lands under its name; otherwise the batch is refused
};

void PrintTo(const Existing& row, std::ostream* out) {
  *out << row.name;
}

class ExistingNameTest : public YmodemFilesTest, public ::testing::WithParamInterface<Existing> {};

TEST_P(ExistingNameTest, NothingOutsideTheDirectoryIsTouchedAndNothingBlocks) {
  const Existing& c = GetParam();
  const fs::path at = in_ / "file.bin";
  const fs::path outside = root_ / "outside.bin";
  if (c.make != nullptr) c.make(at, outside);
  struct stat before {};
  ASSERT_EQ(0, stat(outside.c_str(), &before));

  std::string heard;
  xmodem::Outcome outcome;
  std::vector<xmodem::ReceivedFile> files;
  EXPECT_TRUE(Receive("file.bin", "hello", &heard, &outcome, &files)) << "the receiver blocked";

  EXPECT_EQ("outside", Read(outside));
  struct stat after {};
  ASSERT_EQ(0, stat(outside.c_str(), &after));
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(2, std::distance(fs::directory_iterator(root_), {})) << "in and outside.bin alone";
  struct stat st {};
  ASSERT_EQ(0, lstat(at.c_str(), &st));
  if (c.replaced) {
    EXPECT_TRUE(outcome.ok()) << outcome.error;
    EXPECT_EQ("CACAACA", heard);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(1u, st.st_nlink) << "a file of its own, not the one linked from outside";
    EXPECT_EQ("hello", Read(at));
    ASSERT_EQ(1u, files.size());
  } else {
    EXPECT_FALSE(outcome.ok());
    EXPECT_EQ("CX", heard);
    EXPECT_TRUE(files.empty());
    EXPECT_FALSE(S_ISREG(st.st_mode)) << "what stood there stays";
  }
  EXPECT_EQ(1, std::distance(fs::directory_iterator(in_), {})) << "no temporary file left";
}

INSTANTIATE_TEST_SUITE_P(
    Ymodem, ExistingNameTest,
    ::testing::Values(
        Existing{"Nothing", nullptr, true},
        Existing{"RegularFile", [](const fs::path& at, const fs::path&) { Write(at, "old"); },
                 true},
        Existing{
            "HardLinkToAFileOutside",
            [](const fs::path& at, const fs::path& outside) { fs::create_hard_link(outside, at); },
            true},
        Existing{
            "SymbolicLinkToAFileOutside",
            [](const fs::path& at, const fs::path& outside) { fs::create_symlink(outside, at); },
            false},
        Existing{"DanglingSymbolicLink",
                 [](const fs::path& at, const fs::path& outside) {
                   fs::create_symlink(outside.parent_path() / "new.bin", at);
                 },
                 false},
        Existing{"Fifo", [](const fs::path& at, const fs::path&) { mkfifo(at.c_str(), 0600); },
                 false},
        Existing{"Directory", [](const fs::path& at, const fs::path&) { fs::create_directory(at); },
                 false}),
    [](const ::testing::TestParamInfo<Existing>& row) { return std::string(row.param.name); });

// A transfer that fails leaves the file that was there as it was, and no temporary file.
TEST_F(YmodemFilesTest, AFailedTransferLeavesTheOldFile) {
  Write(in_ / "file.bin", "old");
  std::string heard;
  xmodem::Outcome outcome;
  std::vector<xmodem::ReceivedFile> files;
  // Block 0 says 200 bytes and one block of 128 comes: the file fails at its end of file.
  EXPECT_TRUE(Receive("file.bin", "hello", &heard, &outcome, &files, 200));
  EXPECT_EQ("file.bin: the file ended after 128 of 200 bytes", outcome.error);
  EXPECT_TRUE(files.empty());
  EXPECT_EQ("old", Read(in_ / "file.bin"));
  EXPECT_EQ(1, std::distance(fs::directory_iterator(in_), {})) << "no temporary file left";
}

}  // namespace
}  // namespace siro::test
