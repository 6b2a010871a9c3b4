// first.cpp - the first program in C++ on siro.hpp: the port closes itself, time-outs are
// durations, results are std::error_code, and the replies to wait for are a list.
//
//   first_cpp [DEVICE]      DEVICE: /dev/ttyUSB0 (the default), /dev/ttyACM0, sim:modem, ...
#include <chrono>
#include <cstdio>
#include <string>

#include "siro.hpp"

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  const char* device = argc > 1 ? argv[1] : "/dev/ttyUSB0";

  siro::SetTickLength(1ms);  // before opening: a port's modem delays are made from the tick
  siro::Port port;           // closed (UnInitializePort) when it goes out of scope
  if (const std::error_code ec = port.Open(0, device)) {  // port 0 on device index 0
    std::fprintf(stderr, "%s: %s\n", device, ec.message().c_str());
    return 1;
  }
  port.SetBaud(115200);  // a bit rate, not a speed code

  // Every byte taken is shown to the data-stream function, which may capture.
  std::size_t taken = 0;
  port.SetDataStreamFunction([&taken](siro::Bytes bytes) { taken += bytes.size(); });

  // Send AT and a CR, then wait at most 2 s for one of the replies: its index in the list.
  const auto reply = port.WaitFor("AT\r", {"OK", "ERROR"}, 2s);
  if (reply != 0u) {
    std::fprintf(stderr, "%s: no OK within 2 s\n", device);
    return 1;
  }

  // The identification, line by line, each line within 1 s.
  port.SetTimeout(1s);
  port.Write(std::string_view("ATI\r"));
  for (std::string line = port.ReadLine(); !line.empty(); line = port.ReadLine()) {
    std::printf("%s\n", line.c_str());
    if (line == "OK" || line == "ERROR") break;
  }
  std::printf("(%zu bytes taken)\n", taken);
  return 0;
}
