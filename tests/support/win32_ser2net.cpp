// ser2net, pseudo-terminals and temporary directories for tests/support/ser2net.h under wine:
// ser2net and the pseudo-terminals are the Linux peer's (tests/support/linux_peer.h), a
// pseudo-terminal's master reached through the loopback connection that the peer bridges to it.
#include <winsock2.h>
#include <windows.h>

#include <atomic>

#include "tests/support/linux_peer.h"
#include "tests/support/ser2net.h"

namespace siro::test {
namespace {

int Number(const std::vector<std::string>& words, size_t at) {
  return at < words.size() ? std::atoi(words[at].c_str()) : 0;
}

}  // namespace

TempDir::TempDir() {
  static std::atomic<int> made{0};
  for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
    fs::path p = fs::temp_directory_path() /
                 ("siro-net-" + std::to_string(GetCurrentProcessId()) + "-" +
                  std::to_string(made.fetch_add(1)));
    std::error_code error;
    if (fs::create_directory(p, error)) path_ = p;
  }
  if (path_.empty()) ADD_FAILURE() << "no temporary directory";
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!path_.empty()) fs::remove_all(path_, ignored);
}

std::string FindProgram(const std::string&) {
  return {};  // the programs are the Linux peer's to find
}

Pty::Pty() {
  std::vector<std::string> answer = AskLinuxPeer({"pty"});
  if (answer.size() < 3) return;
  slave_ = Number(answer, 0);
  slave_path_ = answer[1];
  master_ = ConnectLoopback(static_cast<uint16_t>(Number(answer, 2)));
  if (master_ < 0) {
    ADD_FAILURE() << "no connection to the pseudo-terminal's bridge";
    return;
  }
  u_long on = 1;  // as a pty's master is opened on POSIX
  ioctlsocket(static_cast<SOCKET>(static_cast<unsigned>(master_)), FIONBIO, &on);
}

Pty::~Pty() {
  if (master_ >= 0) CloseStream(master_);  // the peer closes the pty once its bridge ends
}

LineSeen Pty::Settings() const {
  std::vector<std::string> answer = AskLinuxPeer({"settings", std::to_string(slave_)});
  LineSeen seen;
  if (answer.size() < 7) return seen;
  seen.bit_rate = Number(answer, 0);
  seen.any_rate = Number(answer, 1) != 0;
  seen.parity = Number(answer, 2) != 0;
  seen.odd = Number(answer, 3) != 0;
  seen.two_stop = Number(answer, 4) != 0;
  seen.rts_cts = Number(answer, 5) != 0;
  seen.cflag = static_cast<uint32_t>(std::strtoul(answer[6].c_str(), nullptr, 8));
  return seen;
}

Ser2net::Ser2net(const fs::path&, const std::string& connector) {
  std::vector<std::string> answer = AskLinuxPeer({"ser2net", connector});
  if (answer.size() < 3) return;
  process_ = Number(answer, 0);
  raw_port_ = static_cast<uint16_t>(Number(answer, 1));
  rfc2217_port_ = static_cast<uint16_t>(Number(answer, 2));
}

void Ser2net::End(bool hard) {
  if (process_ <= 0) return;
  AskLinuxPeer({"stop", std::to_string(process_), hard ? "kill" : "term"});
  process_ = -1;
}

}  // namespace siro::test
