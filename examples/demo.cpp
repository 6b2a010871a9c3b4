// The siro demo: two ports on emulated modems call each other on the real clock and exchange a
// file in CRC-checked blocks, with a transcript of what crossed the lines.
//
//   siro-demo [--bytes N] [--quiet]
//
// Port 0 ("caller") sets its modem up, sets and reads back an S-register and dials; port 1
// ("answerer") waits for the call on its own thread. Exits 0 when the file arrived intact and
// both hung up, 1 otherwise.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "siro.h"
#include "siro_emulator.h"
#include "sirolo.h"

namespace {

constexpr int32_t kCaller = 0;
constexpr int32_t kAnswerer = 1;
constexpr const char* kCallerNumber = "5550100";
constexpr const char* kAnswererNumber = "5550199";
constexpr int32_t kSpeedCode = 11;  // 115200 bits per second

// Block framing: SOH, block number, length (two bytes, high first), data, CRC-16 (high first).
constexpr unsigned char kSoh = 0x01;
constexpr unsigned char kEot = 0x04;
constexpr unsigned char kAck = 0x06;
constexpr unsigned char kNak = 0x15;
constexpr int32_t kBlockSize = 512;
constexpr int kRetries = 5;

bool g_quiet = false;
bool g_interactive = false;  // progress rewrites one line on a terminal

// ---- Transcript ----------------------------------------------------------------------------

// Collects the bytes that cross each line into readable lines, printed in the order they began;
// while a transfer runs it only counts them.
class Transcript {
 public:
  static void Monitor(void* context, int32_t port, int32_t direction, const uint8_t* data,
                      int32_t count, int64_t time_us) {
    static_cast<Transcript*>(context)->Add(port, direction, data, count, time_us);
  }

  void SetCounting(bool counting) {
    std::lock_guard lock(mutex_);
    PrintAll();
    counting_ = counting;
  }

  void Summary() {
    std::lock_guard lock(mutex_);
    PrintAll();
    for (int port = 0; port < 2; ++port)
      Print("  %s sent %ld bytes and received %ld bytes in data mode\n", Name(port),
            static_cast<long>(data_bytes_[port][0]), static_cast<long>(data_bytes_[port][1]));
  }

  void Finish() {
    std::lock_guard lock(mutex_);
    PrintAll();
  }

 private:
  struct Line {
    int64_t start_us;
    int32_t port;
    int32_t direction;
    std::string text;
  };

  static const char* Name(int32_t port) { return port == kCaller ? "caller  " : "answerer"; }

  template <typename... Args>
  static void Print(const char* format, Args... args) {
    if (!g_quiet) std::printf(format, args...);
  }

  void Add(int32_t port, int32_t direction, const uint8_t* data, int32_t count, int64_t time_us) {
    if (port != kCaller && port != kAnswerer) return;
    std::lock_guard lock(mutex_);
    if (counting_) {
      data_bytes_[port][direction] += count;
      return;
    }
    Line& line = open_[port][direction];
    for (int32_t i = 0; i < count; ++i) {
      unsigned char c = data[i];
      // A line ends after LF, or after a CR that no LF follows; an empty line joins the next.
      if (cr_[port][direction] && c != '\n') Complete(port, direction);
      cr_[port][direction] = false;
      if (line.text.empty()) {
        line.start_us = time_us;
        line.port = port;
        line.direction = direction;
      }
      if (c == '\r') {
        line.text += "\\r";
        cr_[port][direction] = true;
      } else if (c == '\n') {
        line.text += "\\n";
        if (line.text != "\\r\\n") Complete(port, direction);
      } else if (std::isprint(c)) {
        line.text += static_cast<char>(c);
      } else {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02X", c);
        line.text += hex;
      }
      if (line.text.size() > 60) Complete(port, direction);
    }
    // What a port sends is shown a command at a time.
    if (direction == 0 && cr_[port][direction]) Complete(port, direction);
    // Lines that began well before the newest byte can no longer be overtaken.
    PrintBefore(time_us - 100'000);
  }

  void Complete(int32_t port, int32_t direction) {
    Line& line = open_[port][direction];
    if (line.text.empty()) return;
    done_.push_back(line);
    line.text.clear();
  }

  void PrintBefore(int64_t limit_us) {
    std::stable_sort(done_.begin(), done_.end(),
                     [](const Line& a, const Line& b) { return a.start_us < b.start_us; });
    size_t n = 0;
    while (n < done_.size() && done_[n].start_us < limit_us) {
      const Line& line = done_[n++];
      Print("  %8.3f s  %s %s  %s\n", static_cast<double>(line.start_us) / 1e6, Name(line.port),
            line.direction == 0 ? "->" : "<-", line.text.c_str());
    }
    done_.erase(done_.begin(), done_.begin() + static_cast<long>(n));
  }

  void PrintAll() {
    for (int32_t port = 0; port < 2; ++port)
      for (int32_t direction = 0; direction < 2; ++direction) Complete(port, direction);
    PrintBefore(INT64_MAX);
  }

  std::mutex mutex_;
  bool counting_ = false;
  Line open_[2][2];
  bool cr_[2][2] = {};
  std::vector<Line> done_;
  int64_t data_bytes_[2][2] = {};
};

Transcript g_transcript;

// ---- Steps ---------------------------------------------------------------------------------

std::mutex g_print_mutex;
template <typename... Args>
void Say(const char* format, Args... args) {
  std::lock_guard lock(g_print_mutex);
  g_transcript.Finish();
  if constexpr (sizeof...(args) == 0)
    std::fputs(format, stdout);
  else
    std::printf(format, args...);
  std::fflush(stdout);
}

bool Check(bool ok, const char* what) {
  if (!ok) Say("FAILED: %s\n", what);
  return ok;
}

// Opens port on its emulated modem and shortens the profile's waits to the emulator's pace.
bool OpenModemPort(int32_t port, int32_t device) {
  if (InitializePort(port, device, 0, 0, 0, 0, 8192, 8192, 0) != 0) return false;
  SetBaud(port, kSpeedCode);
  int32_t tick = LowGetTimerResolution();
  ModemModifyValue(port, SIRO_MODEM_LINE_DROP_DELAY, 100 / tick);
  ModemModifyValue(port, SIRO_MODEM_REPLY_TIMEOUT, 600 / tick);
  return true;
}

std::vector<unsigned char> MakeFile(size_t bytes) {
  std::vector<unsigned char> file(bytes);
  const char* text = "siro moves bytes between applications and serial lines. ";
  size_t n = std::strlen(text);
  for (size_t i = 0; i < bytes; ++i) file[i] = static_cast<unsigned char>(text[i % n]);
  return file;
}

// The receiver's answer to a block: ACK, NAK or -1 on time-out; anything else (a late READY) is
// skipped.
int32_t AwaitReply(int32_t port) {
  for (;;) {
    int32_t byte = GetByte(port);
    if (byte == kAck || byte == kNak || byte == -1) return byte;
  }
}

// The sender's half of the block protocol.
bool SendFile(int32_t port, const std::vector<unsigned char>& file) {
  SetTimeout(port, 2000 / LowGetTimerResolution());
  size_t blocks = (file.size() + kBlockSize - 1) / kBlockSize;
  for (size_t b = 0; b < blocks; ++b) {
    size_t offset = b * kBlockSize;
    auto length = static_cast<int32_t>(std::min<size_t>(kBlockSize, file.size() - offset));
    std::vector<unsigned char> frame = {kSoh, static_cast<unsigned char>(b & 0xFF),
                                        static_cast<unsigned char>(length >> 8),
                                        static_cast<unsigned char>(length & 0xFF)};
    frame.insert(frame.end(), file.begin() + static_cast<long>(offset),
                 file.begin() + static_cast<long>(offset) + length);
    uint16_t crc = SiroCrc16(length, file.data() + offset);
    frame.push_back(static_cast<unsigned char>(crc >> 8));
    frame.push_back(static_cast<unsigned char>(crc & 0xFF));
    bool acked = false;
    for (int attempt = 0; attempt < kRetries && !acked; ++attempt) {
      auto size = static_cast<int32_t>(frame.size());
      if (PutPacket(port, size, frame.data()) != size) continue;
      acked = AwaitReply(port) == kAck;
    }
    if (!acked) return false;
    if (g_interactive) {
      Say("\r  sent block %zu of %zu (%zu bytes)", b + 1, blocks, offset + static_cast<size_t>(length));
    } else if ((b + 1) % 10 == 0 || b + 1 == blocks) {
      Say("  sent block %zu of %zu (%zu bytes)\n", b + 1, blocks, offset + static_cast<size_t>(length));
    }
  }
  if (g_interactive) Say("\n");
  for (int attempt = 0; attempt < kRetries; ++attempt) {
    PutByte(port, kEot);
    if (AwaitReply(port) == kAck) return true;
  }
  return false;
}

// The receiver's half: collects blocks until EOT, acknowledging each good one.
bool ReceiveFile(int32_t port, std::vector<unsigned char>* file) {
  SetTimeout(port, 5000 / LowGetTimerResolution());
  int expected = 0;
  for (;;) {
    int32_t first = GetByte(port);
    if (first == kEot) {
      PutByte(port, kAck);
      return true;
    }
    if (first != kSoh) {
      if (first == -1) return false;
      continue;  // line noise before a block: skip it
    }
    unsigned char header[3];
    if (GetPacket(port, 3, header) != 3) return false;
    int32_t length = (header[1] << 8) | header[2];
    std::vector<unsigned char> body(static_cast<size_t>(length) + 2);
    if (length > kBlockSize || GetPacket(port, length + 2, body.data()) != length + 2) {
      FlushReceiveBuffer(port);
      PutByte(port, kNak);
      continue;
    }
    uint16_t crc = static_cast<uint16_t>((body[static_cast<size_t>(length)] << 8) |
                                         body[static_cast<size_t>(length) + 1]);
    if (SiroCrc16(length, body.data()) != crc) {
      PutByte(port, kNak);
      continue;
    }
    if (header[0] == (expected & 0xFF)) {
      file->insert(file->end(), body.begin(), body.begin() + length);
      ++expected;
    }
    PutByte(port, kAck);
  }
}

// The answering side, on a thread of its own.
struct Answerer {
  std::atomic<bool> ok{false};
  std::vector<unsigned char> received;

  void Run() {
    int32_t call = ModemWaitForCall(kAnswerer, 1, 0, nullptr);
    if (!Check(call == 0, "the answerer could not take the call")) return;
    Say("answerer: connected, carrier %d, connection %d bits per second\n",
        ModemGetCarrierSpeed(kAnswerer), ModemGetConnectSpeed(kAnswerer));
    // Tell the caller we are ready until its first block starts.
    for (int i = 0; i < 50 && BytesInReceiveBuffer(kAnswerer) == 0; ++i) {
      PutString(kAnswerer, "READY\r");
      SiroDelay(kAnswerer, 300 / LowGetTimerResolution());
    }
    if (!Check(ReceiveFile(kAnswerer, &received), "the answerer did not receive the file"))
      return;
    // The caller hangs up; wait for the carrier to go, then hang up our side.
    for (int i = 0; i < 100 && IsCarrierDetect(kAnswerer) == 1; ++i)
      SiroDelay(kAnswerer, 100 / LowGetTimerResolution());
    if (!Check(IsCarrierDetect(kAnswerer) == 0, "the answerer kept the carrier")) return;
    ok = ModemHangup(kAnswerer) == 0;
    Check(ok, "the answerer's modem did not hang up");
  }
};

}  // namespace

int main(int argc, char** argv) {
  size_t bytes = 20000;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--quiet") == 0) {
      g_quiet = true;
    } else if (std::strcmp(argv[i], "--bytes") == 0 && i + 1 < argc) {
      bytes = static_cast<size_t>(std::strtoul(argv[++i], nullptr, 10));
    } else {
      std::fprintf(stderr, "usage: %s [--bytes N] [--quiet]\n", argv[0]);
      return 2;
    }
  }

  g_interactive = isatty(fileno(stdout)) != 0;
  SiroSetTimerResolution(0, 1);
  SiroEmulatorSetTimeScale(0.05);
  SiroloSimSetMonitor(&Transcript::Monitor, &g_transcript);
  if (SiroloMapDevice(0, (std::string("sim:modem:") + kCallerNumber).c_str()) != 0 ||
      SiroloMapDevice(1, (std::string("sim:modem:") + kAnswererNumber).c_str()) != 0 ||
      !OpenModemPort(kCaller, 0) || !OpenModemPort(kAnswerer, 1)) {
    std::fprintf(stderr, "cannot open the ports on emulated modems\n");
    return 1;
  }
  Say("siro demo: %s calls %s, then sends a file of %zu bytes\n", kCallerNumber, kAnswererNumber,
      bytes);

  Answerer answerer;
  std::thread answering([&] { answerer.Run(); });

  bool ok = Check(ModemInit(kCaller) == 0, "ModemInit");
  ok = ok && Check(ModemSetSRegister(kCaller, 7, 45) == 0, "ModemSetSRegister");
  int32_t s7 = ok ? ModemGetSRegister(kCaller, 7) : -1;
  ok = ok && Check(s7 == 45, "ModemGetSRegister read back another value");
  if (ok) Say("caller: S7 set to 45 and read back as %d\n", s7);
  ok = ok && Check(Dial(kCaller, 1, kAnswererNumber) == 0, "Dial");
  int32_t connect = ok ? ModemConnect(kCaller) : -1;
  ok = ok && Check(connect == 0, "ModemConnect");
  if (ok)
    Say("caller: connected, carrier %d, connection %d bits per second\n",
        ModemGetCarrierSpeed(kCaller), ModemGetConnectSpeed(kCaller));

  std::vector<unsigned char> file = MakeFile(bytes);
  if (ok) {
    ok = Check(WaitFor(kCaller, 10000 / LowGetTimerResolution(), "", "READY") == 0,
               "the answerer never said it was ready");
    SiroDelay(kCaller, 400 / LowGetTimerResolution());
    FlushReceiveBuffer(kCaller);
  }
  if (ok) {
    g_transcript.SetCounting(true);
    ok = Check(SendFile(kCaller, file), "the file could not be sent");
    g_transcript.SetCounting(false);
  }
  if (ok) ok = Check(ModemHangup(kCaller) == 0, "the caller's modem did not hang up");
  if (!ok) ModemHangup(kCaller);
  answering.join();
  ok = ok && answerer.ok;
  ok = ok && Check(answerer.received == file, "the file arrived changed");
  if (ok)
    Say("file received intact: %zu bytes, CRC-32 0x%08X\n", answerer.received.size(),
        SiroCrc32(static_cast<int32_t>(answerer.received.size()), answerer.received.data()));
  g_transcript.Summary();

  SiroloSimSetMonitor(nullptr, nullptr);
  ok = Check(CloseComPort(kCaller) == 0 && CloseComPort(kAnswerer) == 0, "closing the ports") &&
       ok;
  Say(ok ? "demo finished: all steps succeeded\n" : "demo FAILED\n");
  return ok ? 0 : 1;
}
