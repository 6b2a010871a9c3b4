// The consumer in C++, on siro.hpp: a port that closes itself, a capturing callback, a pattern
// list and a duration.
#include <siro.hpp>

#include <chrono>
#include <cstdio>
#include <string>

int main() {
  using namespace std::chrono_literals;
  siro::SetTickLength(1ms);
  siro::Port port;
  if (const std::error_code ec = port.Open(0, "sim:modem")) {
    std::fprintf(stderr, "consumer: %s\n", ec.message().c_str());
    return 1;
  }
  port.SetBaud(115200);
  std::string seen;
  port.SetDataStreamFunction([&seen](siro::Bytes bytes) { seen += siro::AsText(bytes); });
  const auto reply = port.WaitFor("AT\r", {"ERROR", "OK"}, 10s);
  if (reply != 1u || seen.find("OK") == std::string::npos) {
    std::fprintf(stderr, "consumer: no OK from the modem (saw \"%s\")\n", seen.c_str());
    return 1;
  }
  std::printf("siro %s: OK\n", SIRO_VERSION_STRING);
  return 0;
}
