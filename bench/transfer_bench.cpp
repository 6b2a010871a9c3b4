// What the library and driver cost per byte: blocks through a simulated loopback line that
// delivers at once (no line time), and a pattern wait over a stream that never matches.
#include <benchmark/benchmark.h>

#include <vector>

#include "siro.h"
#include "sirolo.h"

namespace {

// Serves as both the port id and the device index in the calls below.
constexpr int32_t kPort = 9;

class Loopback {
 public:
  // Each benchmark passes its block length, so both rings hold exactly one block. The device is
  // mapped first because InitializePort opens whatever the index stands for, and instant delivery
  // is set after that because the call names the open port. Both calls must return 0 for ok() to
  // be true.
  explicit Loopback(uint32_t size) {
    SiroloClockSetVirtual(1);
    SiroloMapDevice(kPort, "sim:loopback");
    ok_ = InitializePort(kPort, kPort, 0, 0, 0, 0, size, size, 0) == 0 &&
          SiroloSimSetInstant(kPort, 1) == 0;
  }
  ~Loopback() {
    UnInitializePort(kPort);
    SiroloMapDevice(kPort, nullptr);
  }
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

void BM_PacketRoundTrip(benchmark::State& state) {
  const auto block = static_cast<int32_t>(state.range(0));
  Loopback line(static_cast<uint32_t>(block));
  if (!line.ok()) {
    state.SkipWithError("cannot open the loopback line");
    return;
  }
  std::vector<unsigned char> out(static_cast<size_t>(block), 0x55), in(out.size());
  for (auto _ : state) {
    // Each block is read back before the next goes out, so rings of one block suffice. The byte
    // count below takes a round trip once: 4096 bytes, not 8192.
    if (PutPacket(kPort, block, out.data()) != block || GetPacket(kPort, block, in.data()) != block) {
      state.SkipWithError("lost bytes");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * block);
}
BENCHMARK(BM_PacketRoundTrip)->Arg(16)->Arg(256)->Arg(4096);

void BM_WaitForOverStream(benchmark::State& state) {
  const auto length = static_cast<int32_t>(state.range(0));
  Loopback line(static_cast<uint32_t>(length));
  if (!line.ok()) {
    state.SkipWithError("cannot open the loopback line");
    return;
  }
  // No pattern holds a lower-case x, so no byte can even begin a match.
  std::vector<unsigned char> stream(static_cast<size_t>(length), 'x');
  const char* patterns[] = {"NO CARRIER", "CONNECT", "BUSY", "OK", nullptr};
  for (auto _ : state) {
    PutPacket(kPort, length, stream.data());
    benchmark::DoNotOptimize(WaitForTable(kPort, 0, "", patterns));
  }
  state.SetBytesProcessed(state.iterations() * length);
}
BENCHMARK(BM_WaitForOverStream)->Arg(1024);

}  // namespace
