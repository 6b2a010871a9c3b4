// A first look at siro: opens a port on a simulated loopback line, shows its buffers and its
// modem profile's defaults, and prints the two CRCs of each argument.
#include <cstdio>
#include <cstring>

#include "siro.h"
#include "sirolo.h"

int main(int argc, char** argv) {
  if (int32_t code = SiroloMapDevice(0, "sim:loopback")) {
    std::fprintf(stderr, "cannot map the device: %s\n", SiroloErrorText(code));
    return 1;
  }
  if (int32_t code = OpenComPort(1, 4096, 1024)) {
    std::fprintf(stderr, "OpenComPort failed: %d\n", code);
    return 1;
  }
  std::printf("port 0 on sim:loopback: receive buffer %d bytes, transmit buffer %d bytes\n",
              ReceiveBufferSize(0), TransmitBufferSize(0));
  std::printf("modem profile texts:\n");
  for (int32_t i = 0; i < SIRO_MODEM_STRING_COUNT; ++i) {
    const char* text = ModemGetString(0, i);
    std::printf("  %2d  \"", i);
    for (const char* c = text; *c != '\0'; ++c) {
      if (*c == '\r') {
        std::printf("\\r");
      } else {
        std::putchar(*c);
      }
    }
    std::printf("\"\n");
  }
  std::printf("modem profile delays (ticks of %d ms):", LowGetTimerResolution());
  for (int32_t i = 0; i < SIRO_MODEM_VALUE_COUNT; ++i) std::printf(" %d", ModemGetValue(0, i));
  std::printf("\n");
  for (int i = 1; i < argc; ++i) {
    auto length = static_cast<int32_t>(std::strlen(argv[i]));
    std::printf("\"%s\": CRC-16 0x%04X, CRC-32 0x%08X\n", argv[i], SiroCrc16(length, argv[i]),
                SiroCrc32(length, argv[i]));
  }
  int32_t closed = CloseComPort(0);
  return closed == 0 ? 0 : 1;
}
