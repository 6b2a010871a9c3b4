// The two checksums beside the CRC libraries found at build time (zlib, libdeflate, isa-l) and a
// slicing-by-8 reference, in one binary and run, followed by a table of medians and ratios.
//
//   taskset -c 2 build/release/bench/checksum_bench --benchmark_repetitions=9 \
//       --benchmark_enable_random_interleaving=true
//
// The libraries compute the common CRC-32, the bitwise complement of SiroCrc32 (checked once at
// start-up); isa-l's crc16_t10dif is a CRC-16 over another polynomial, a comparison of cost. With
// --crossover, SiroCrc16 and SiroCrc32 also run at every short length, for finding where a
// carry-less-multiply path overtakes slicing (run it with SIRO_CRC_PATH=slice and =clmul512).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "siro.h"

#if SIRO_BENCH_HAVE_ZLIB
#include <zlib.h>
#endif
#if SIRO_BENCH_HAVE_LIBDEFLATE
#include <libdeflate.h>
#endif
#if SIRO_BENCH_HAVE_ISAL
#include <isa-l/crc.h>
#endif

namespace {

// ---- Slicing-by-8 references: the common CRC-32 and the MSB-first CRC-16 over 0x1021 --------

struct Slices32 {
  uint32_t t[8][256];
  Slices32() {
    for (uint32_t v = 0; v < 256; ++v) {
      uint32_t r = v;
      for (int k = 0; k < 8; ++k) {
        for (int bit = 0; bit < 8; ++bit) r = (r & 1) ? (r >> 1) ^ 0xEDB88320u : r >> 1;
        t[k][v] = r;
      }
    }
  }
};

struct Slices16 {
  uint16_t t[8][256];
  Slices16() {
    for (uint32_t v = 0; v < 256; ++v) {
      uint32_t r = v << 8;
      for (int k = 0; k < 8; ++k) {
        for (int bit = 0; bit < 8; ++bit) r = (r & 0x8000) ? (r << 1) ^ 0x1021u : r << 1;
        r &= 0xFFFF;
        t[k][v] = static_cast<uint16_t>(r);
      }
    }
  }
};

const Slices32 kSlices32;
const Slices16 kSlices16;

[[gnu::noinline]] uint32_t Slice8Crc32(const uint8_t* p, size_t n) {
  const auto& t = kSlices32.t;
  uint32_t crc = 0xFFFFFFFFu;
  for (; n >= 8; n -= 8, p += 8) {
    uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + 4, 4);
    lo ^= crc;
    crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
          t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
  }
  for (; n > 0; --n, ++p) crc = (crc >> 8) ^ t[0][(crc ^ *p) & 0xFF];
  return ~crc;
}

// CRC-16/XMODEM, eight bytes a step.
[[gnu::noinline]] uint16_t Slice8Crc16(const uint8_t* p, size_t n) {
  const auto& t = kSlices16.t;
  uint32_t crc = 0;
  for (; n >= 8; n -= 8, p += 8) {
    crc = t[7][(crc >> 8) ^ p[0]] ^ t[6][(crc & 0xFF) ^ p[1]] ^ t[5][p[2]] ^ t[4][p[3]] ^
          t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
  }
  for (; n > 0; --n, ++p) crc = ((crc << 8) ^ t[0][(crc >> 8) ^ *p]) & 0xFFFF;
  return static_cast<uint16_t>(crc);
}

// ---- The contenders --------------------------------------------------------------------------

// Each contender is called through a pointer to a function of its own result type (so that no
// wrapper widens a 16-bit result after the call).
using Checksum32 = uint32_t (*)(const uint8_t*, size_t);
using Checksum16 = uint16_t (*)(const uint8_t*, size_t);

struct Contender {
  const char* checksum;  // "crc32" or "crc16"
  const char* name;
  Checksum32 crc32;
  Checksum16 crc16;
};

const std::vector<Contender>& Contenders() {
  static const std::vector<Contender> all = {
    {"crc32", "siro",
     [](const uint8_t* p, size_t n) { return SiroCrc32(static_cast<int32_t>(n), p); }, nullptr},
#if SIRO_BENCH_HAVE_ISAL
    {"crc32", "isa-l", [](const uint8_t* p, size_t n) { return crc32_gzip_refl(0, p, n); },
     nullptr},
#endif
#if SIRO_BENCH_HAVE_LIBDEFLATE
    {"crc32", "libdeflate", [](const uint8_t* p, size_t n) { return libdeflate_crc32(0, p, n); },
     nullptr},
#endif
#if SIRO_BENCH_HAVE_ZLIB
    {"crc32", "zlib",
     [](const uint8_t* p, size_t n) {
       return static_cast<uint32_t>(crc32(0, p, static_cast<uInt>(n)));
     },
     nullptr},
#endif
    {"crc32", "slice8", Slice8Crc32, nullptr},
    {"crc16", "siro", nullptr,
     [](const uint8_t* p, size_t n) { return SiroCrc16(static_cast<int32_t>(n), p); }},
#if SIRO_BENCH_HAVE_ISAL
    {"crc16", "isa-l", nullptr, [](const uint8_t* p, size_t n) { return crc16_t10dif(0, p, n); }},
#endif
    {"crc16", "slice8", nullptr, Slice8Crc16},
  };
  return all;
}

// Random bytes at a 64-byte boundary, one block per size for the whole run.
const uint8_t* Data(size_t size) {
  static std::map<size_t, std::vector<uint8_t>> blocks;
  std::vector<uint8_t>& block = blocks[size];
  if (block.empty()) {
    block.resize(size + 64);
    std::mt19937 rng(static_cast<uint32_t>(size));
    for (uint8_t& b : block) b = static_cast<uint8_t>(rng());
  }
  const auto at = reinterpret_cast<uintptr_t>(block.data());
  return block.data() + ((64 - at % 64) % 64);
}

template <typename Checksum>
void Run(benchmark::State& state, Checksum run) {
  const size_t size = static_cast<size_t>(state.range(0));
  const uint8_t* data = Data(size);
  for (auto _ : state) {
    benchmark::DoNotOptimize(data);
    benchmark::DoNotOptimize(run(data, size));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

benchmark::internal::Benchmark* Register(const std::string& name, const Contender& c) {
  if (c.crc32 != nullptr)
    return benchmark::RegisterBenchmark(name.c_str(), Run<Checksum32>, c.crc32);
  return benchmark::RegisterBenchmark(name.c_str(), Run<Checksum16>, c.crc16);
}

// SiroCrc32 is the complement of the common CRC-32 that every library here computes.
bool RelationHolds() {
  const size_t n = 1000;
  const uint8_t* data = Data(n);
  const uint32_t want = ~SiroCrc32(static_cast<int32_t>(n), data);
  bool ok = true;
  for (const Contender& c : Contenders()) {
    if (std::strcmp(c.checksum, "crc32") != 0 || std::strcmp(c.name, "siro") == 0) continue;
    const uint32_t got = c.crc32(data, n);
    std::printf("~SiroCrc32 %s %s (%08X, %08X)\n", got == want ? "==" : "!=", c.name, want, got);
    ok = ok && got == want;
  }
  return ok;
}

// ---- The table of medians and ratios ---------------------------------------------------------

// Collects the median (or only) time of each contender and size, and prints them at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
      if (run.error_occurred || !(median || single)) continue;
      times_[run.run_name.function_name][std::stoul(run.run_name.args)] = run.GetAdjustedRealTime();
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const char* checksum : {"crc32", "crc16"}) {
      const auto siro = times_.find(std::string(checksum) + "/siro");
      if (siro == times_.end()) continue;
      std::printf("\n| %s | bytes | siro GB/s |", checksum);
      std::vector<std::string> peers;
      for (const Contender& c : Contenders())
        if (std::strcmp(c.checksum, checksum) == 0 && std::strcmp(c.name, "siro") != 0 &&
            times_.count(std::string(checksum) + "/" + c.name)) {
          peers.push_back(c.name);
          std::printf(" %s GB/s | siro / %s |", c.name, c.name);
        }
      std::printf("\n|---|---:|---:|");
      for (size_t i = 0; i < peers.size(); ++i) std::printf("---:|---:|");
      std::printf("\n");
      for (const auto& [size, ns] : siro->second) {
        std::printf("| %s | %zu | %.2f |", checksum, size, size / ns);
        for (const std::string& peer : peers) {
          const auto& row = times_[std::string(checksum) + "/" + peer];
          const auto t = row.find(size);
          if (t == row.end()) {
            std::printf(" | |");
            continue;
          }
          std::printf(" %.2f | %.2f× |", size / t->second, t->second / ns);
        }
        std::printf("\n");
      }
    }
  }

 private:
  std::map<std::string, std::map<size_t, double>> times_;  // ns per call
};

}  // namespace

int main(int argc, char** argv) {
  bool crossover = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--crossover") == 0) {
      crossover = true;
      for (int j = i; j < argc; ++j) argv[j] = argv[j + 1];
      --argc;
      break;
    }
  }
  if (!RelationHolds()) return 1;
  for (const Contender& c : Contenders()) {
    const std::string name = std::string(c.checksum).append("/").append(c.name);
    auto* b = Register(name, c);
    for (int64_t size : {16, 128, 1024, 64 << 10, 1 << 20}) b->Arg(size);
    if (crossover && std::strcmp(c.name, "siro") == 0) {
      auto* s = Register("short/" + name, c);
      for (int64_t size : {1, 2, 3, 4, 6, 8, 10, 12, 14, 16, 20, 24, 32, 48, 64}) s->Arg(size);
    }
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
