// The Linux peer of a Windows test (tests/support/linux_peer.h): started through wine's
// CreateProcess of a Linux program at the first request, answering on a loopback connection.
#include <winsock2.h>
#include <windows.h>

#include <mutex>

#include "tests/support/linux_peer.h"

#ifndef SIRO_HOST_PEER
#define SIRO_HOST_PEER ""
#endif
#ifndef SIRO_HOST_MODEMD
#define SIRO_HOST_MODEMD ""
#endif

namespace siro::test {
namespace {

// The Windows name of a Linux path, through wine's own kernel32 export; empty where there is no
// wine.
std::wstring DosName(const std::string& unix_path) {
  using ToDos = WCHAR*(CDECL*)(LPCSTR);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  auto to_dos = reinterpret_cast<ToDos>(
      reinterpret_cast<void*>(GetProcAddress(kernel, "wine_get_dos_file_name")));
  if (to_dos == nullptr) return {};
  WCHAR* name = to_dos(unix_path.c_str());
  if (name == nullptr) return {};
  std::wstring out(name);
  // The name was allocated on the process heap and is the caller's to free, so it is copied into
  // out first.
  HeapFree(GetProcessHeap(), 0, name);
  return out;
}

// Widens each char by itself without decoding, so the text has to be ASCII.
std::wstring Wide(const std::string& text) {
  return std::wstring(text.begin(), text.end());
}

// One connection carries every request of the process: a line of tab-separated words goes out, and
// one line comes back whose first word is "ok" on success.
class Peer {
 public:
  // The answer's words, or a failure added and an empty list.
  std::vector<std::string> Ask(const std::vector<std::string>& request) {
    // Held across start, write and read, so that two threads can neither start two peers nor take
    // each other's answers.
    std::lock_guard lock(mutex_);
    if (!Started()) return {};
    std::string line;
    // {"stop", "12", "kill"} goes out as stop, tab, 12, tab, kill, newline. Nothing is escaped, so
    // no word may hold a tab or a newline, and the first must not be empty.
    for (const std::string& word : request) line += (line.empty() ? "" : "\t") + word;
    line += '\n';
    if (!WriteAll(stream_, line)) {
      ADD_FAILURE() << "the Linux peer went away";
      return {};
    }
    std::string answer;
    if (!ReadLine(&answer)) {
      ADD_FAILURE() << "the Linux peer did not answer " << request[0];
      return {};
    }
    std::vector<std::string> words;
    size_t at = 0;
    // With <= an empty word after a last tab still counts. For "ok\t5" at goes 0, 3, 5 and the
    // loop ends past size 4.
    while (at <= answer.size()) {
      size_t tab = answer.find('\t', at);
      if (tab == std::string::npos) tab = answer.size();
      words.push_back(answer.substr(at, tab - at));
      at = tab + 1;
    }
    if (words.empty() || words[0] != "ok") {
      ADD_FAILURE() << "the Linux peer refused " << line << ": " << answer;
      return {};
    }
    // Callers index the values from 0, without the "ok".
    words.erase(words.begin());
    return words;
  }

 private:
  bool Started() {
    if (stream_ >= 0) return true;
    if (tried_) {
      ADD_FAILURE() << "no Linux peer";
      return false;
    }
    // Set before any step that can fail: a failed start is final, and later requests fail at once
    // instead of waiting again.
    tried_ = true;
    if (std::string(SIRO_HOST_PEER).empty()) {
      ADD_FAILURE() << "no Linux peer: this build was configured without SIRO_HOST_PEER "
                       "(tools/test-windows.sh gives it)";
      return false;
    }
    std::wstring program = DosName(SIRO_HOST_PEER);
    if (program.empty()) {
      ADD_FAILURE() << "not under wine: there is no Linux side to run " << SIRO_HOST_PEER;
      return false;
    }
    // Listening comes before the process starts, since the port goes on its command line.
    Listener listener;
    std::wstring command = L"\"" + program + L"\" --modemd \"" + Wide(SIRO_HOST_MODEMD) +
                           L"\" 127.0.0.1 " + std::to_wstring(listener.port());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // CreateProcessW may write to the command line, hence the mutable buffer.
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process)) {
      ADD_FAILURE() << "wine did not start the Linux peer: " << GetLastError();
      return false;
    }
    // Wine hands back no handle that follows a Linux process; the connection does.
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    stream_ = listener.Accept(static_cast<int>(kNetPatience.count()));
    if (stream_ < 0) ADD_FAILURE() << "the Linux peer did not connect";
    return stream_ >= 0;
  }

  bool ReadLine(std::string* line) {
    // One deadline for the whole line: bytes trickling in do not extend it.
    NetClock::time_point deadline = NetClock::now() + 2 * kNetPatience;
    while (true) {
      size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        *line = buffer_.substr(0, end);
        // What follows the newline stays in buffer_ for the next call.
        buffer_.erase(0, end + 1);
        return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - NetClock::now())
                      .count();
      if (left <= 0 || PollStream(stream_, false, static_cast<int>(left)) == 0) return false;
      char chunk[512];
      long got = ReadSome(stream_, chunk, sizeof chunk);
      if (got < 0) return false;
      buffer_.append(chunk, static_cast<size_t>(got));
    }
  }

  std::mutex mutex_;
  bool tried_ = false;
  Stream stream_ = -1;  // open until the process ends, which ends the peer
  std::string buffer_;
};

// The static is initialised once, even when threads race to the first call.
Peer& ThePeer() {
  static auto* const peer = new Peer;  // never destroyed: its connection ends with the process
  return *peer;
}

}  // namespace

// An empty list follows a failure, which does not stop the test, but also a bare "ok", so callers
// check the size before indexing.
std::vector<std::string> AskLinuxPeer(const std::vector<std::string>& request) {
  return ThePeer().Ask(request);
}

// Winsock must already be started. The caller owns the returned stream and closes it; -1 means no
// connection.
Stream ConnectLoopback(uint16_t port) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    closesocket(s);
    return -1;
  }
  return static_cast<Stream>(s);
}

}  // namespace siro::test
