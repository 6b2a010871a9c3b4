// The receiving side: XMODEM-CRC into one file, YMODEM batches into a directory.
//
// Until the first block of a file arrives the receiver asks with 'C'; once blocks flow, a block
// that is missing, cut short or damaged is discarded to the line's first quiet spell and refused
// with NAK. A block that comes again (the sender missed our ACK) is acknowledged and not written
// twice; a block out of order cancels the transfer, since the data in between is lost.
#include <algorithm>

#include "examples/xmodem/file_sink.h"
#include "examples/xmodem/printable.h"
#include "examples/xmodem/wire.h"
#include "examples/xmodem/xmodem.h"

namespace xmodem {
namespace {

using namespace wire;

constexpr char kSohText[] = {static_cast<char>(kSoh), 0};
constexpr char kStxText[] = {static_cast<char>(kStx), 0};
constexpr char kEotText[] = {static_cast<char>(kEot), 0};
constexpr char kCancelPair[] = {static_cast<char>(kCan), static_cast<char>(kCan), 0};

class Receiver {
 public:
  Receiver(Link& link, const Timing& timing, const ProgressFunction& progress)
      : link_(link), timing_(timing), progress_(progress) {}

  enum class Event { kBlock, kEnd, kFailed };

  // Asks with request (and again after every silence or refusal) until an intact block arrives,
  // which is then in body_ with its size in block_; or an end of file; or the transfer fails.
  // wait_ms bounds each wait; patience counts the waits and refusals allowed in a row.
  Event Next(uint8_t request, int32_t wait_ms, int32_t patience) {
    bool heard = false;
    for (int32_t failures = 0;; ++failures) {
      if (failures >= patience) {
        Cancel(link_);
        if (heard) return Failed("no intact block after " + std::to_string(failures) + " tries");
        if (refusal_ == kNak) return Failed("the sender fell silent");
        return Failed("no answer to " + std::to_string(failures) +
                      (failures == 1 ? " request" : " requests"));
      }
      if (request != 0 && !link_.PutByte(request)) return Failed(LineError());
      if (failures > 0) ++outcome_.repeats;
      request = refusal_;
      int32_t r = link_.AwaitAny({kSohText, kStxText, kEotText, kCancelPair}, wait_ms);
      if (r < 0) {
        if (link_.Ended()) return Failed("the line went down");
        continue;
      }
      if (r == 2) return Event::kEnd;
      if (r == 3) return Failed("cancelled by the sender");
      heard = true;
      block_ = r == 0 ? kShortBlock : kLongBlock;
      int32_t need = BodySize(block_, true);
      body_.resize(static_cast<size_t>(need));
      // A block may pause for no longer than the quiet spell that ends a purge.
      int32_t got = link_.Get(body_.data(), need, timing_.quiet_ms + 2 * link_.LineTimeMs(need));
      if (got == need && BodyIntact(body_.data(), block_)) return Event::kBlock;
      link_.Purge(timing_.quiet_ms);
    }
  }

  // Receives blocks 1, 2, ... of a file up to its end of file. While none has come, silence
  // draws another 'C'; after the first, a NAK. size, when known, cuts off the padding.
  bool ReceiveData(FileSink& file, const std::string& name, std::optional<uint64_t> size,
                   bool after_header, uint64_t* written) {
    uint8_t last = 0;  // the number of the block taken last: 0 before block 1 (or block 0)
    bool any = false;
    *written = 0;
    announced_ = false;
    refusal_ = kCrcRequest;
    uint8_t request = kCrcRequest;
    for (;;) {
      Event event = any ? Next(request, timing_.block_ms, timing_.tries)
                        : Next(request, timing_.request_ms, timing_.requests);
      if (event == Event::kFailed) return false;
      if (event == Event::kEnd) {
        if (!link_.PutByte(kAck)) return Fail(LineError());
        if (size && *written < *size)
          return Fail(name + ": the file ended after " + std::to_string(*written) + " of " +
                      std::to_string(*size) + " bytes");
        return true;
      }
      uint8_t number = body_[0];
      request = kAck;
      if (number == static_cast<uint8_t>(last + 1)) {
        const uint8_t* data = body_.data() + 2;
        size_t n = static_cast<size_t>(block_);
        if (size) n = static_cast<size_t>(std::min<uint64_t>(n, *size - *written));
        // The write's reason is kept before the cancel, whose waits may change errno.
        if (std::string error = file.Write(data, n); !error.empty()) {
          Cancel(link_);
          return Fail(error);
        }
        *written += n;
        if (!announced_) Report(Progress::Stage::kFile, name, 0, size);
        announced_ = true;
        Report(Progress::Stage::kBytes, name, *written, size);
        last = number;
        any = true;
        refusal_ = kNak;
      } else if (any || (number == 0 && after_header)) {
        if (number != last) {
          Cancel(link_);
          return Fail("block " + std::to_string(number) + " out of order after block " +
                      std::to_string(last));
        }
        // Our answer to it was lost: the same answer again, and for block 0 the request that
        // followed it.
        if (!any && !link_.PutByte(kAck)) return Fail(LineError());
        if (!any) request = kCrcRequest;
      } else {
        Cancel(link_);
        return Fail("block " + std::to_string(number) + " where block 1 was due");
      }
    }
  }

  // Waits for a YMODEM block 0 (after a request) and decodes it. An end of file that comes
  // again is acknowledged again: the sender missed our answer to it.
  std::optional<FileHeader> ReceiveHeader() {
    refusal_ = kCrcRequest;
    uint8_t request = kCrcRequest;
    for (int32_t ends = 0; ends < timing_.tries; ++ends) {
      Event event = Next(request, timing_.request_ms, timing_.requests);
      if (event == Event::kFailed) return std::nullopt;
      if (event == Event::kEnd) {
        if (!Ack()) return std::nullopt;
        request = kCrcRequest;
        continue;
      }
      if (body_[0] != 0) {
        Cancel(link_);
        Fail("block " + std::to_string(body_[0]) + " where block 0 was due");
        return std::nullopt;
      }
      return DecodeHeader(body_.data() + 2, static_cast<size_t>(block_));
    }
    Cancel(link_);
    Fail("no block 0");
    return std::nullopt;
  }

  bool Ack() { return link_.PutByte(kAck) || Fail(LineError()); }

  // Before the sender's first block, which it is given as many requests as the timing allows.
  void ReportWaiting() {
    Progress progress;
    progress.wait_ms = timing_.request_ms * timing_.requests;
    if (progress_) progress_(progress);
  }
  void Report(Progress::Stage stage, std::string_view name, uint64_t bytes,
              std::optional<uint64_t> size) {
    if (!progress_) return;
    Progress progress;
    progress.stage = stage;
    progress.name = name;
    progress.bytes = bytes;
    progress.size = size;
    progress_(progress);
  }
  void Refuse(std::string error) {
    Cancel(link_);
    Fail(std::move(error));
  }
  Outcome& outcome() { return outcome_; }
  bool Fail(std::string error) {
    if (outcome_.error.empty()) outcome_.error = std::move(error);
    return false;
  }

 private:
  Event Failed(std::string error) {
    Fail(std::move(error));
    return Event::kFailed;
  }
  std::string LineError() const {
    return link_.Gone() ? "the line went down" : "the line does not take data";
  }

  Link& link_;
  const Timing& timing_;
  const ProgressFunction& progress_;
  bool announced_ = false;  // the current file's kFile was reported
  uint8_t refusal_ = kCrcRequest;
  std::vector<uint8_t> body_;
  int32_t block_ = 0;
  Outcome outcome_;
};

}  // namespace

Outcome ReceiveXmodem(Link& link, const std::string& path, const Timing& timing,
                      const ProgressFunction& progress, Existing existing) {
  Receiver receiver(link, timing, progress);
  FileSink file;
  const auto [dir, name] = SplitPath(path);
  std::string error = file.OpenDirectory(dir);
  if (error.empty()) error = file.Begin(name, existing, path);
  if (!error.empty()) {
    receiver.Fail(error);
    return receiver.outcome();
  }
  link.Discard();
  receiver.ReportWaiting();
  uint64_t written = 0;
  if (receiver.ReceiveData(file, path, std::nullopt, false, &written)) {
    if (std::string finish = file.Finish(); !finish.empty())
      receiver.Fail(finish);
    else
      receiver.Report(Progress::Stage::kFileDone, path, written, std::nullopt);
  }
  return receiver.outcome();
}

Outcome ReceiveYmodem(Link& link, const std::string& dir, const Timing& timing,
                      std::vector<ReceivedFile>* files, const ProgressFunction& progress,
                      Existing existing) {
  Receiver receiver(link, timing, progress);
  FileSink file;
  if (std::string error = file.OpenDirectory(dir); !error.empty()) {
    receiver.Fail(error);
    return receiver.outcome();
  }
  link.Discard();
  receiver.ReportWaiting();
  for (;;) {
    std::optional<FileHeader> header = receiver.ReceiveHeader();
    if (!header) break;
    if (header->name.empty()) {
      receiver.Ack();
      break;
    }
    // The sender chose the name: what is said of it is printable, whatever it holds.
    std::optional<std::string> name = SafeBaseName(header->name);
    if (!name) {
      receiver.Refuse("refused the file name \"" + Printable(header->name) + "\"");
      break;
    }
    if (*name != header->name)
      receiver.outcome().notes.push_back("\"" + Printable(header->name) + "\" stored as \"" +
                                         Printable(*name) + "\"");
    if (std::string error = file.Begin(*name, existing); !error.empty()) {
      receiver.Refuse(dir + "/" + error);
      break;
    }
    if (!receiver.Ack()) break;
    uint64_t written = 0;
    if (!receiver.ReceiveData(file, *name, header->size, true, &written)) break;
    if (std::string error = file.Finish(header->mtime); !error.empty()) {
      receiver.Fail(error);
      break;
    }
    receiver.Report(Progress::Stage::kFileDone, *name, written, header->size);
    if (files != nullptr) files->push_back({*name, written});
  }
  return receiver.outcome();
}

}  // namespace xmodem
