// The pty side of siro-modemd: opening the pair, reading the DTE's bytes, writing the modem's on
// time, and telling the modem when the DTE comes and goes.
#include "tools/siro-modemd/pty_modem.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace siro::modemd {
namespace {

std::string SystemError(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// The bit rate of a termios speed, 0 for one the modem should not pace by.
int32_t BitRateOf(speed_t speed) {
  struct Rate {
    speed_t speed;
    int32_t bits;
  };
  static constexpr Rate kRates[] = {{B300, 300},       {B600, 600},      {B1200, 1200},
                                    {B2400, 2400},     {B4800, 4800},    {B9600, 9600},
                                    {B19200, 19200},   {B38400, 38400},  {B57600, 57600},
                                    {B115200, 115200}, {B230400, 230400}};
  for (const Rate& rate : kRates) {
    if (rate.speed == speed) return rate.bits;
  }
  return 0;
}

}  // namespace

int64_t MonotonicUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

std::unique_ptr<PtyModem> PtyModem::Open(const std::string& number, std::string* error) {
  std::unique_ptr<PtyModem> pty(new PtyModem);
  pty->master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (pty->master_ < 0) {
    *error = SystemError("posix_openpt");
    return nullptr;
  }
  if (grantpt(pty->master_) != 0 || unlockpt(pty->master_) != 0) {
    *error = SystemError("grantpt/unlockpt");
    return nullptr;
  }
  const char* name = ptsname(pty->master_);
  if (name == nullptr) {
    *error = SystemError("ptsname");
    return nullptr;
  }
  pty->slave_path_ = name;
  // Opening the slave once sets it raw, and closing it again puts the pty in the state it has
  // whenever no DTE holds it, so that the first program to open it is seen arriving.
  int slave = open(name, O_RDWR | O_NOCTTY);
  if (slave < 0) {
    *error = SystemError(name);
    return nullptr;
  }
  termios raw{};
  if (tcgetattr(slave, &raw) == 0) {
    cfmakeraw(&raw);
    cfsetspeed(&raw, B9600);
    tcsetattr(slave, TCSANOW, &raw);
  }
  close(slave);

  static const SiroEmulatorHost kHost = {&HostNow, &HostToDte, &HostSetLines, nullptr, &HostWakeAt};
  int32_t code = 0;
  pty->modem_ = SiroEmulatorModemCreate(&kHost, pty.get(), number.c_str(), 9600, &code);
  if (pty->modem_ == nullptr) {
    *error = code == SIRO_EMULATOR_E_NUMBER_USED ? "number " + number + " is taken"
                                                 : std::string("cannot create the modem");
    return nullptr;
  }
  pty->UpdateBitRate();
  SiroEmulatorModemStart(pty->modem_);
  return pty;
}

PtyModem::~PtyModem() {
  SiroEmulatorModemDestroy(modem_);
  if (master_ >= 0) close(master_);
}

short PtyModem::Events() const {
  return static_cast<short>(POLLIN | (write_blocked_ ? POLLOUT : 0));
}

void PtyModem::Handle(short revents) {
  // The master reports a hang-up for as long as no process has the slave open.
  SetPresent((revents & POLLHUP) == 0);
  if (revents & POLLOUT) write_blocked_ = false;
  if (present_ && (revents & POLLIN)) ReadFromDte();
}

void PtyModem::SetPresent(bool present) {
  if (present == present_) return;
  present_ = present;
  if (present) {
    UpdateBitRate();
    SiroEmulatorModemSetControls(modem_, SIRO_EMULATOR_DTR | SIRO_EMULATOR_RTS);
  } else {
    write_blocked_ = false;
    SiroEmulatorModemSetControls(modem_, 0);
  }
}

void PtyModem::ReadFromDte() {
  uint8_t buffer[4096];
  while (true) {
    ssize_t n = read(master_, buffer, sizeof buffer);
    if (n > 0) {
      UpdateBitRate();
      SiroEmulatorModemReceive(modem_, buffer, static_cast<int32_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EIO) SetPresent(false);
    return;
  }
}

// The slave's termios, which the DTE sets, are what the master reads too.
void PtyModem::UpdateBitRate() {
  termios settings{};
  if (tcgetattr(master_, &settings) != 0) return;
  int32_t rate = BitRateOf(cfgetospeed(&settings));
  if (rate == bit_rate_) return;
  bit_rate_ = rate;
  SiroEmulatorModemSetBitRate(modem_, rate);
}

int64_t PtyModem::Service() {
  while (true) {
    const int64_t now = MonotonicUs();
    bool woke = false;
    while (!wakes_.empty() && wakes_.top() <= now) {
      wakes_.pop();
      woke = true;
    }
    if (woke) SiroEmulatorModemWake(modem_);

    std::string due;
    while (!to_dte_.empty() && to_dte_.front().first <= now) {
      due.push_back(static_cast<char>(to_dte_.front().second));
      to_dte_.pop_front();
    }
    if (!due.empty() && present_) {
      size_t written = 0;
      while (written < due.size()) {
        ssize_t n = write(master_, due.data() + written, due.size() - written);
        if (n > 0) {
          written += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
          continue;
        } else {
          break;
        }
      }
      if (written < due.size()) {
        // The DTE is not reading: keep the rest, in order, until the pty takes more.
        write_blocked_ = true;
        for (size_t i = due.size(); i > written; --i)
          to_dte_.emplace_front(now, static_cast<uint8_t>(due[i - 1]));
      }
    }
    if (!woke) break;
  }
  return NextDue();
}

int64_t PtyModem::NextDue() const {
  int64_t next = wakes_.empty() ? kNever : wakes_.top();
  if (!to_dte_.empty() && !write_blocked_ && to_dte_.front().first < next)
    next = to_dte_.front().first;
  return next;
}

int64_t PtyModem::HostNow(void*) {
  return MonotonicUs();
}

void PtyModem::HostToDte(void* context, const uint8_t* data, int32_t count, int64_t at,
                         int64_t spacing) {
  auto* self = static_cast<PtyModem*>(context);
  for (int32_t i = 0; i < count; ++i) self->to_dte_.emplace_back(at + i * spacing, data[i]);
}

// A pty carries no modem lines; the DTE learns of a call from the results alone.
void PtyModem::HostSetLines(void*, uint32_t, uint32_t) {}

void PtyModem::HostWakeAt(void* context, int64_t at) {
  static_cast<PtyModem*>(context)->wakes_.push(at);
}

}  // namespace siro::modemd
