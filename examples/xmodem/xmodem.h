// xmodem.h - XMODEM-CRC, XMODEM-1K and YMODEM batch file transfers over a siro port.
//
// A small protocol library for the xmodem-send and xmodem-recv programs, written on siro.h alone
// (plus the driver's device map to name the device). Every transfer runs on the caller's thread
// and returns when it is done, failed or was cancelled; it leaves the port open. Times are given
// in milliseconds and become ticks of the driver's timer at the resolution in force when the Link
// was opened. One Link per port; different ports may run on different threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "siro.h"

namespace xmodem {

// How long each side waits, and how often it tries again. The defaults are the protocol's
// customary values, shortened where a pseudo-terminal or a modern line makes waiting pointless.
struct Timing {
  // Sender: for the receiver's first request ('C' for CRC-16, NAK for the 8-bit checksum).
  int32_t start_ms = 60000;
  // Sender: for the answer to a block; after it the block is sent again.
  int32_t reply_ms = 10000;
  // Sender: for the answer to an end of file; after it the end of file is sent again.
  int32_t eot_reply_ms = 2000;
  int32_t eot_tries = 3;
  // Receiver: between two start requests, and how many it sends before giving up.
  int32_t request_ms = 3000;
  int32_t requests = 20;
  // Receiver: for the next block to begin once a block was answered.
  int32_t block_ms = 10000;
  // Receiver: the silence that ends the discarding of a damaged block before it is refused; also
  // the longest pause allowed inside a block, beyond the time the line needs to carry it.
  int32_t quiet_ms = 1000;
  // Both: attempts at one block (sender) or answers in a row that were refusals (receiver).
  int32_t tries = 10;
};

// An open siro port on a named device, with the waits the protocol needs.
class Link {
 public:
  struct Config {
    int32_t port = 0;
    int32_t device_index = 0;
    std::string device;    // a device name the driver takes, e.g. "/dev/pts/3"
    int32_t bit_rate = 0;  // 0 leaves the port's speed as it opens
  };

  // Maps the device, opens the port (raw, 8N1, no flow control) and arms its waits. Null with a
  // one-line reason in *error when the device or the bit rate is refused.
  static std::unique_ptr<Link> Open(const Config& config, std::string* error);
  // A Link on a port its caller opened and keeps (a terminal that runs a transfer inside its
  // session): nothing is mapped or opened, bit_rate is the rate the line runs at, and the port
  // stays open when the Link ends. While the Link lives the port's time-out function is the
  // Link's, which asks the caller's function too (a key that cancels, a signal): its 0 interrupts
  // the transfer as InterruptAll does (ClearInterrupt lets waits run again afterwards). The
  // caller's function is the port's again once the Link ends.
  static std::unique_ptr<Link> Attach(int32_t port, int32_t bit_rate, SiroTimeoutFunction caller);
  // Closes the port and removes the device mapping (a Link that opened them).
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  int32_t port() const { return port_; }

  // Queues n bytes; false when they could not all be queued in time (or the line went down).
  bool Put(const uint8_t* data, int32_t n);
  bool PutByte(uint8_t byte) { return Put(&byte, 1); }
  // Reads n bytes under one time limit: the count that arrived in time.
  int32_t Get(uint8_t* buffer, int32_t n, int32_t timeout_ms);
  // Takes bytes until one of the patterns (1 or 2 bytes each) ends the stream taken: its index,
  // or -1 when the time ran out or the line went down first. Other bytes are dropped.
  int32_t AwaitAny(const std::vector<std::string_view>& patterns, int32_t timeout_ms);
  // Takes and drops bytes until the line has been quiet for quiet_ms, or as many as the line
  // carries in ten such spans.
  void Purge(int32_t quiet_ms);
  // Drops what has arrived and not been taken yet.
  void Discard();
  // Waits until the transmit buffer has gone to the device, for at most timeout_ms, also once
  // interrupted (which ends every wait of the library): what was queued last, a cancel, must
  // not be dropped by the port's close.
  void Drain(int32_t timeout_ms);
  // Waits one character time of the line. A sender waits so before each frame it sends in
  // answer: receivers commonly discard their input right after they answer (lrzsz does), and on
  // a link quicker than its nominal rate (a pseudo-terminal) a frame sent at once can arrive
  // before that discard and be lost with it.
  void Turnaround();
  // True once the line is down: a carrier that was up at open dropped (the far end closed or
  // hung up), or the device went away (a port server closed the connection).
  bool Gone() const;
  // Gone, or interrupted (InterruptAll) outside a cancel: no wait can succeed any more.
  bool Ended() const;
  // Watches the carrier from now on when it is up: after a call has come, a carrier that drops
  // is the far end gone.
  void WatchCarrier();
  // Drops what is queued and not yet sent.
  void DropOutput();
  // True when the line has sent all that was queued: nothing is left for DropOutput to cut.
  bool AllSent() const;

  // While one lives, an interrupt does not end the Link's waits: the cancel that tells the far
  // end must get out, within its own bounds.
  class CancelScope {
   public:
    explicit CancelScope(Link& link);
    ~CancelScope();
    CancelScope(const CancelScope&) = delete;
    CancelScope& operator=(const CancelScope&) = delete;
    // From now on until the scope ends, a second interrupt since ClearInterrupt (Ctrl-C pressed
    // again) ends the Link's waits after all.
    void EndWaitsOnASecondInterrupt();

   private:
    int32_t port_;
  };

  // Milliseconds the line takes to carry n bytes at its rate (10 bits a byte), rounded up.
  int32_t LineTimeMs(int32_t n) const;

 private:
  Link(int32_t port, int32_t device_index, int32_t ms_per_tick, int32_t bit_rate);
  int32_t Ticks(int32_t ms) const;

  bool attached_ = false;  // the caller's port, which stays open

  int32_t port_;
  int32_t device_index_;
  int32_t ms_per_tick_;
  int32_t bit_rate_;
};

// What a transfer came to: an empty error on success. Notes tell what went unusually but did not
// make it fail (an end of file that was never acknowledged, a file name that was shortened).
struct Outcome {
  std::string error;
  std::vector<std::string> notes;
  int32_t repeats = 0;  // frames sent again (sender), or refused or asked for again (receiver)
  bool ok() const { return error.empty(); }
};

// What a transfer reports as it goes, for a progress display: called on the transfer's thread
// between its waits. It must not use the Link.
struct Progress {
  enum class Stage {
    kWaiting,   // for the far end to begin (the receiver's request, the sender's first block)
    kFile,      // a file's data begins to flow
    kBytes,     // more of the file's data was sent and acknowledged, or received and written
    kFileDone,  // the file is complete
  };
  Stage stage = Stage::kWaiting;
  std::string_view name;         // the file: its path here, or the name it was sent with
  uint64_t bytes = 0;            // of its data so far (no padding)
  std::optional<uint64_t> size;  // its size, when the sender said it
  int32_t wait_ms = 0;           // kWaiting: how long the far end is given to begin
};
using ProgressFunction = std::function<void(const Progress&)>;

struct SendOptions {
  bool one_k = false;  // 1024-byte blocks (STX); a tail of 128 bytes or less goes in a short one
  Timing timing;
  ProgressFunction progress;  // may be empty
};

// XMODEM: one file, no name, padded to whole blocks with 0x1A. CRC-16 when the receiver asks with
// 'C', the 8-bit checksum when it asks with NAK.
Outcome SendXmodem(Link& link, const std::string& path, const SendOptions& options);
// YMODEM batch: every file under its base name, with its size, time and mode in block 0, then the
// empty block 0 that ends the batch.
Outcome SendYmodem(Link& link, const std::vector<std::string>& paths, const SendOptions& options);

struct ReceivedFile {
  std::string name;  // as stored under the directory
  uint64_t bytes = 0;
};

// What a receiver does with a file already under the name it writes: kReplace puts the complete
// file in its place (a failed one leaves it as it was), kRefuse fails the transfer, before the
// sender is asked for anything where it is there at the start, and at the end (the data then
// dropped) where it came meanwhile.
enum class Existing { kReplace, kRefuse };

// XMODEM-CRC into path, every block as it came, padding included. The data is written under a
// temporary name in path's directory and takes path's name only once complete: a transfer that
// fails leaves no partial file and what path held as it was. path must name a regular file or
// nothing (a symbolic link, a FIFO or a directory there is refused).
Outcome ReceiveXmodem(Link& link, const std::string& path, const Timing& timing,
                      const ProgressFunction& progress = {},
                      Existing existing = Existing::kReplace);
// YMODEM batch into the directory dir: each file under the safe base name of the name it was
// sent with (see SafeBaseName), truncated to the size it was sent with, with the time it was sent
// with (its mode is not taken over). A file is written under a temporary name and takes its own
// once complete, replacing a regular file of that name under kReplace, whose permissions it keeps
// (a hard link included: the file it shares stays as it was); under kRefuse such a file cancels
// the batch, as does anything else under that name (a symbolic link, a FIFO, a directory) and a
// name that cannot be made safe. A file that fails is not kept. Both receivers take the first end
// of file they see (an ACK, no NAK first). The files received go to *files.
Outcome ReceiveYmodem(Link& link, const std::string& dir, const Timing& timing,
                      std::vector<ReceivedFile>* files, const ProgressFunction& progress = {},
                      Existing existing = Existing::kReplace);

// Ends every wait of every Link at once, and every later one: for a signal handler (it only
// sets a lock-free flag). A transfer under way then fails; CancelTransfer tells the far end.
void InterruptAll();
bool Interrupted();
// Lets waits run again after an interrupt: for a program that goes on, and for tests.
void ClearInterrupt();
// Tells the far end to stop, also after an interrupt: what is still queued is dropped, a run of
// CAN goes out and drains, and what the far end still sends is dropped. A sender (sending true)
// whose drop cut a block short, whose rest the receiver would take the CANs for, waits a few
// seconds at most for the receiver to answer the cut block (its wait for the rest timed out), and
// then sends the CANs again, which the receiver now reads where a block would begin; a second
// interrupt ends that wait. Nothing cut short, nothing is waited for.
void CancelTransfer(Link& link, bool sending = false);

// ---- Pieces of the protocol, exposed for the programs and their tests --------------------

// CRC-16/XMODEM (polynomial 0x1021, initial 0, no reflection, no final XOR).
uint16_t Crc16Xmodem(const uint8_t* data, size_t n);

// The last component of a local path (after '/', and '\' too on Windows).
std::string BaseName(std::string_view path);

// The last component of a name sent by the far end ('/' and '\' both separate), when it is safe
// to create in a directory: not empty, not "." or "..", no control characters, at most 255
// bytes. Otherwise nothing: such a file is refused.
std::optional<std::string> SafeBaseName(std::string_view sent);

// The fields of a YMODEM block 0.
struct FileHeader {
  std::string name;              // empty: the end of the batch
  std::optional<uint64_t> size;  // absent when the sender did not say
  std::optional<int64_t> mtime;  // seconds since 1970, sent in octal
  uint32_t mode = 0;             // sent in octal; 0 when absent
};
// The bytes of block 0 for header, zero-padded to 128 bytes, or to 1024 when it needs more room;
// empty when it does not fit even in 1024.
std::vector<uint8_t> EncodeHeader(const FileHeader& header);
FileHeader DecodeHeader(const uint8_t* data, size_t n);

}  // namespace xmodem
