// Throughput of the two checksums over blocks of the sizes block transfers use.
#include <benchmark/benchmark.h>

#include <vector>

#include "siro.h"

namespace {

void BM_Crc16(benchmark::State& state) {
  std::vector<unsigned char> data(static_cast<size_t>(state.range(0)), 0x5A);
  for (auto _ : state) benchmark::DoNotOptimize(SiroCrc16(static_cast<int32_t>(data.size()), data.data()));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Crc16)->Arg(128)->Arg(1024)->Arg(1 << 20);

void BM_Crc32(benchmark::State& state) {
  std::vector<unsigned char> data(static_cast<size_t>(state.range(0)), 0x5A);
  for (auto _ : state) benchmark::DoNotOptimize(SiroCrc32(static_cast<int32_t>(data.size()), data.data()));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Crc32)->Arg(128)->Arg(1024)->Arg(1 << 20);

}  // namespace
