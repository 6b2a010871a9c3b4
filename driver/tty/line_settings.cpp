// Raw-mode line settings through termios2.
#include "driver/tty/line_settings.h"

#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

namespace sirolo::tty {
namespace {

struct RateCode {
  uint32_t rate;
  tcflag_t code;
};

// The bit rates that have a B constant; any other is asked for with BOTHER.
constexpr RateCode kRateCodes[] = {
    {50, B50},         {75, B75},         {110, B110},        {134, B134},       {150, B150},
    {200, B200},       {300, B300},       {600, B600},        {1200, B1200},     {1800, B1800},
    {2400, B2400},     {4800, B4800},     {9600, B9600},      {19200, B19200},   {38400, B38400},
    {57600, B57600},   {115200, B115200}, {230400, B230400},  {460800, B460800}, {500000, B500000},
    {576000, B576000}, {921600, B921600}, {1000000, B1000000}};

// The bits of c_cflag that carry the line format; the rest is the device's or ours to force.
constexpr tcflag_t kFormatFlags = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS;
// The bits of c_iflag whose meaning this driver sets; all others are cleared for raw input.
constexpr tcflag_t kInputFlags = IXON | IXOFF | PARMRK | INPCK;

tcflag_t SizeFlag(int data_bits) {
  switch (data_bits) {
    case 5:
      return CS5;
    case 6:
      return CS6;
    case 7:
      return CS7;
    default:
      return CS8;
  }
}

tcflag_t ParityFlags(int parity) {
  switch (parity) {
    case 1:
      return PARENB | PARODD;  // odd
    case 2:
      return PARENB;  // even
    case 3:
      return PARENB | PARODD | CMSPAR;  // mark: the parity bit always 1
    case 4:
      return PARENB | CMSPAR;  // space: always 0
    default:
      return 0;
  }
}

}  // namespace

int ReadSettings(int fd, termios2* settings) {
  return ioctl(fd, TCGETS2, settings) == 0 ? 0 : errno;
}

int WriteSettings(int fd, const termios2& settings) {
  return ioctl(fd, TCSETS2, &settings) == 0 ? 0 : errno;
}

termios2 RawSettings(const termios2& base, const LineFormat& format, bool hang_up, bool marks) {
  termios2 t = base;
  t.c_iflag = marks ? PARMRK | INPCK : 0;
  if (format.xon_xoff) t.c_iflag |= IXON | IXOFF;
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag = 0;

  tcflag_t cflag = t.c_cflag & ~(kFormatFlags | CBAUD | CIBAUD | HUPCL);
  cflag |= CREAD | CLOCAL | SizeFlag(format.data_bits) | ParityFlags(format.parity);
  if (format.stop_bits == 2) cflag |= CSTOPB;
  if (format.rts_cts) cflag |= CRTSCTS;
  if (hang_up) cflag |= HUPCL;

  uint32_t rate = format.bit_rate > 0 ? static_cast<uint32_t>(format.bit_rate) : 9600;
  tcflag_t code = BOTHER;
  for (const RateCode& rc : kRateCodes)
    if (rc.rate == rate) code = rc.code;
  t.c_cflag = cflag | code;  // CIBAUD 0: input at the output rate
  t.c_ospeed = rate;
  t.c_ispeed = rate;

  t.c_cc[VMIN] = 1;  // with 0, a read without data returns 0, which would read as a hang-up
  t.c_cc[VTIME] = 0;
  t.c_cc[VSTART] = format.xon;
  t.c_cc[VSTOP] = format.xoff;
  return t;
}

bool MarksInput(const termios2& settings) {
  return (settings.c_iflag & PARMRK) != 0 && (settings.c_iflag & ISTRIP) == 0;
}

uint32_t BitRateOf(const termios2& settings) {
  tcflag_t code = settings.c_cflag & CBAUD;
  if (code == BOTHER) return settings.c_ospeed;
  for (const RateCode& rc : kRateCodes)
    if (rc.code == code) return rc.rate;
  return 0;
}

bool Kept(const termios2& wanted, const termios2& actual, bool framed) {
  tcflag_t format = framed ? kFormatFlags : kFormatFlags & ~static_cast<tcflag_t>(CSIZE | PARENB);
  if ((wanted.c_cflag & format) != (actual.c_cflag & format)) return false;
  if ((wanted.c_iflag & kInputFlags) != (actual.c_iflag & kInputFlags)) return false;
  if (wanted.c_cc[VSTART] != actual.c_cc[VSTART] || wanted.c_cc[VSTOP] != actual.c_cc[VSTOP])
    return false;
  uint64_t want = BitRateOf(wanted);
  uint64_t got = BitRateOf(actual);
  uint64_t diff = want > got ? want - got : got - want;
  return diff * 50 <= want;
}

bool SameSettings(const termios2& wanted, const termios2& current) {
  return wanted.c_iflag == current.c_iflag && wanted.c_oflag == current.c_oflag &&
         wanted.c_lflag == current.c_lflag &&
         (wanted.c_cflag & ~static_cast<tcflag_t>(CIBAUD)) ==
             (current.c_cflag & ~static_cast<tcflag_t>(CIBAUD)) &&
         BitRateOf(wanted) == BitRateOf(current) &&
         std::memcmp(wanted.c_cc, current.c_cc, sizeof wanted.c_cc) == 0;
}

}  // namespace sirolo::tty
