// The sending side: XMODEM (CRC-16 or checksum, 128- or 1024-byte blocks) and YMODEM batches.
//
// A block is sent again on NAK or silence, up to the configured tries. Once every block of a file
// was acknowledged the data is with the receiver, so an end of file that draws no answer (some
// receivers flush their line as they exit, losing the ACK; a pseudo-terminal's far end closing)
// completes the transfer with a note instead of failing it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "examples/xmodem/wire.h"
#include "examples/xmodem/xmodem.h"

// Files are read as bytes, never translated as text (O_BINARY, where the C library has text
// files), and not inherited by programs started later (O_CLOEXEC, where the system has it).
#ifndef O_BINARY
#define O_BINARY 0
#endif
#ifndef O_CLOEXEC
#define O_CLOEXEC 0
#endif

namespace xmodem {
namespace {

using namespace wire;

constexpr char kAckText[] = {static_cast<char>(kAck), 0};
constexpr char kNakText[] = {static_cast<char>(kNak), 0};
constexpr char kCancelText[] = {static_cast<char>(kCan), static_cast<char>(kCan), 0};
constexpr char kCrcText[] = {static_cast<char>(kCrcRequest), 0};

// A file being sent: read a block at a time, from its start to its end.
class InputFile {
 public:
  ~InputFile() {
    if (fd_ >= 0) close(fd_);
  }
  std::string Open(const std::string& path) {
    fd_ = open(path.c_str(), O_RDONLY | O_BINARY | O_CLOEXEC);
    if (fd_ < 0 || fstat(fd_, &stat_) != 0) return path + ": " + std::strerror(errno);
    if (!S_ISREG(stat_.st_mode)) return path + ": not a regular file";
    return {};
  }
  const struct stat& stat() const { return stat_; }
  // Fills data with up to n bytes: the count, short only at the end; -1 on a read error.
  int32_t Read(uint8_t* data, int32_t n) {
    int32_t got = 0;
    while (got < n) {
      ssize_t r = read(fd_, data + got, static_cast<size_t>(n - got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return -1;
      if (r == 0) break;
      got += static_cast<int32_t>(r);
    }
    return got;
  }

 private:
  int fd_ = -1;
  struct stat stat_ {};
};

class Sender {
 public:
  Sender(Link& link, const SendOptions& options) : link_(link), options_(options) {}

  // Waits for the receiver's first request and takes its choice of check: 'C' CRC-16, NAK the
  // checksum. A receiver that asked more than once before we listened has its other requests
  // dropped, so that none of them is read as the answer to the first block.
  bool AwaitStart() {
    Report(Progress::Stage::kWaiting, {}, 0, options_.timing.start_ms);
    int32_t r = link_.AwaitAny({kCrcText, kNakText, kCancelText}, options_.timing.start_ms);
    if (r < 0)
      return Fail(link_.Gone() ? "the line went down before the receiver asked"
                               : "the receiver did not ask to start");
    if (r == 2) return Fail("cancelled by the receiver");
    crc_ = r == 0;
    link_.Discard();
    return true;
  }

  // Waits for the receiver's request to go on (YMODEM, after block 0 and after an end of file).
  // false when none came; *gone says whether the line went down meanwhile.
  bool AwaitRequest(bool* gone) {
    int32_t r = link_.AwaitAny({kCrcText, kNakText, kCancelText}, options_.timing.reply_ms);
    *gone = r < 0 && link_.Ended();
    if (r == 2) return Fail("cancelled by the receiver");
    return r >= 0;
  }

  enum class Answer { kAcknowledged, kUnanswered, kFailed };

  // Sends one frame until it is acknowledged, up to tries times, each answer awaited for
  // reply_ms. A repeated request ('C', or NAK) is taken for a refusal only while the receiver
  // has yet to take a block of this file: later on it is noise.
  Answer Offer(const std::vector<uint8_t>& frame, bool first, int32_t tries, int32_t reply_ms) {
    std::vector<std::string_view> answers = {kAckText, kNakText, kCancelText};
    if (first) answers.push_back(kCrcText);
    for (int32_t attempt = 0; attempt < tries; ++attempt) {
      if (attempt > 0) ++outcome_.repeats;
      link_.Turnaround();
      if (!link_.Put(frame.data(), static_cast<int32_t>(frame.size()))) {
        if (link_.Gone()) return Answer::kUnanswered;
        Fail("the line does not take data");
        return Answer::kFailed;
      }
      int32_t r = link_.AwaitAny(answers, reply_ms);
      if (r == 0) return Answer::kAcknowledged;
      if (r == 2) {
        Fail("cancelled by the receiver");
        return Answer::kFailed;
      }
      if (r < 0 && link_.Ended()) return Answer::kUnanswered;
    }
    return Answer::kUnanswered;
  }

  // A block that must be acknowledged: the transfer fails (and is cancelled) when it is not.
  bool SendBlock(uint8_t number, const uint8_t* data, int32_t n, int32_t block, uint8_t pad,
                 bool first) {
    std::vector<uint8_t> frame = Frame(number, data, n, block, crc_, pad);
    Answer answer = Offer(frame, first, options_.timing.tries, options_.timing.reply_ms);
    if (answer == Answer::kAcknowledged) return true;
    if (answer == Answer::kFailed) return false;
    if (link_.Gone()) return Fail("the line went down");
    Cancel(link_);
    return Fail("block " + std::to_string(number) + " not acknowledged after " +
                std::to_string(options_.timing.tries) + " tries");
  }

  // The empty block 0 that ends a batch, under the patience of an end of file.
  Answer SendEndOfBatch() {
    std::vector<uint8_t> empty = EncodeHeader(FileHeader{});
    return Offer(Frame(0, empty.data(), kShortBlock, kShortBlock, crc_, 0), true,
                 options_.timing.eot_tries, options_.timing.eot_reply_ms);
  }

  // Sends a whole file's data as blocks 1, 2, ... and reports a read error.
  bool SendData(InputFile& file, const std::string& path, uint8_t pad) {
    std::vector<uint8_t> data(kLongBlock);
    int32_t want = options_.one_k ? kLongBlock : kShortBlock;
    uint64_t size = static_cast<uint64_t>(file.stat().st_size);
    uint64_t sent = 0;
    Report(Progress::Stage::kFile, path, 0, 0, size);
    uint8_t number = 1;
    for (bool first = true;; first = false, ++number) {
      int32_t n = file.Read(data.data(), want);
      if (n < 0) {
        Cancel(link_);
        return Fail(path + ": " + std::strerror(errno));
      }
      if (n == 0) return true;
      int32_t block = n <= kShortBlock ? kShortBlock : kLongBlock;
      if (!SendBlock(number, data.data(), n, block, pad, first)) return false;
      sent += static_cast<uint64_t>(n);
      Report(Progress::Stage::kBytes, path, sent, 0, size);
      if (n < want) return true;
    }
  }

  void Report(Progress::Stage stage, std::string_view name, uint64_t bytes, int32_t wait_ms,
              std::optional<uint64_t> size = std::nullopt) {
    if (!options_.progress) return;
    Progress progress;
    progress.stage = stage;
    progress.name = name;
    progress.bytes = bytes;
    progress.size = size;
    progress.wait_ms = wait_ms;
    options_.progress(progress);
  }

  // Ends a file. A NAK asks for the end of file again (some receivers want to see it twice).
  Answer SendEndOfFile() {
    static constexpr uint8_t kEnd = kEot;
    for (int32_t attempt = 0; attempt < options_.timing.eot_tries; ++attempt) {
      if (attempt > 0) ++outcome_.repeats;
      link_.Turnaround();
      if (!link_.Put(&kEnd, 1)) return Answer::kUnanswered;
      int32_t r = link_.AwaitAny({kAckText, kNakText, kCancelText}, options_.timing.eot_reply_ms);
      if (r == 0) return Answer::kAcknowledged;
      if (r == 2) {
        Fail("cancelled by the receiver at the end of the file");
        return Answer::kFailed;
      }
      if (r < 0 && link_.Ended()) return Answer::kUnanswered;
    }
    return Answer::kUnanswered;
  }

  Outcome& outcome() { return outcome_; }
  void Note(std::string note) { outcome_.notes.push_back(std::move(note)); }
  bool Fail(std::string error) {
    if (outcome_.error.empty()) outcome_.error = std::move(error);
    return false;
  }

 private:
  Link& link_;
  const SendOptions& options_;
  bool crc_ = true;
  Outcome outcome_;
};

constexpr char kUnansweredEnd[] =
    "the end of the file was not acknowledged, every block was: taken as complete";

}  // namespace

Outcome SendXmodem(Link& link, const std::string& path, const SendOptions& options) {
  Sender sender(link, options);
  InputFile file;
  if (std::string error = file.Open(path); !error.empty()) {
    sender.Fail(error);
    return sender.outcome();
  }
  if (!sender.AwaitStart() || !sender.SendData(file, path, kPad)) return sender.outcome();
  Sender::Answer end = sender.SendEndOfFile();
  if (end == Sender::Answer::kUnanswered) sender.Note(kUnansweredEnd);
  if (end != Sender::Answer::kFailed) {
    uint64_t size = static_cast<uint64_t>(file.stat().st_size);
    sender.Report(Progress::Stage::kFileDone, path, size, 0, size);
  }
  return sender.outcome();
}

Outcome SendYmodem(Link& link, const std::vector<std::string>& paths, const SendOptions& options) {
  Sender sender(link, options);
  // Every file is opened before the first byte goes out, so that a missing one fails at once.
  std::vector<InputFile> files(paths.size());
  std::vector<std::vector<uint8_t>> headers;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (std::string error = files[i].Open(paths[i]); !error.empty()) {
      sender.Fail(error);
      return sender.outcome();
    }
    const struct stat& st = files[i].stat();
    FileHeader header{BaseName(paths[i]), static_cast<uint64_t>(st.st_size),
                      static_cast<int64_t>(st.st_mtime), static_cast<uint32_t>(st.st_mode)};
    if (!SafeBaseName(header.name)) {
      sender.Fail(paths[i] + ": a name the receiver would refuse");
      return sender.outcome();
    }
    headers.push_back(EncodeHeader(header));
    if (headers.back().empty()) {
      sender.Fail(paths[i] + ": name too long for block 0");
      return sender.outcome();
    }
  }
  if (!sender.AwaitStart()) return sender.outcome();
  bool gone = false;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i > 0 && !sender.AwaitRequest(&gone)) {
      sender.Fail(gone ? "the line went down" : "the receiver did not ask for the next file");
      return sender.outcome();
    }
    const std::vector<uint8_t>& header = headers[i];
    int32_t size = static_cast<int32_t>(header.size());
    if (!sender.SendBlock(0, header.data(), size, size, 0, true)) return sender.outcome();
    if (!sender.AwaitRequest(&gone)) {
      sender.Fail(paths[i] + (gone ? ": the line went down" : ": the receiver asked for no data"));
      return sender.outcome();
    }
    if (!sender.SendData(files[i], paths[i], kPad)) return sender.outcome();
    Sender::Answer end = sender.SendEndOfFile();
    if (end == Sender::Answer::kFailed) return sender.outcome();
    bool last = i + 1 == paths.size();
    if (end == Sender::Answer::kAcknowledged || last) {
      uint64_t bytes = static_cast<uint64_t>(files[i].stat().st_size);
      sender.Report(Progress::Stage::kFileDone, paths[i], bytes, 0, bytes);
    }
    if (end == Sender::Answer::kUnanswered) {
      if (!last) {
        sender.Fail(paths[i] + ": the end of the file was not acknowledged");
        return sender.outcome();
      }
      sender.Note(kUnansweredEnd);
      return sender.outcome();
    }
  }
  // Every file is complete by now, so a receiver that leaves without asking for the empty block
  // 0, or without acknowledging it, has lost nothing.
  sender.AwaitRequest(&gone);
  if (!sender.outcome().ok()) return sender.outcome();
  Sender::Answer end = gone ? Sender::Answer::kUnanswered : sender.SendEndOfBatch();
  if (end == Sender::Answer::kUnanswered)
    sender.Note("the end of the batch was not acknowledged, every file was: taken as complete");
  return sender.outcome();
}

}  // namespace xmodem
