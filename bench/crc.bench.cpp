// Fast CRC-16/XMODEM against the plain byte-at-a-time table on 8 MiB.
#include "mva/crc.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

// The static lambda runs once, on the first call, so both benchmarks time the same bytes, and the
// fixed seed gives the same bytes on each run. Both call this before their timed loop, which keeps
// the generation and the comparison out of the timings.
const std::vector<std::uint8_t>& random_data() {
  static const std::vector<std::uint8_t> data = [] {
    std::vector<std::uint8_t> d(8u << 20);
    std::mt19937_64 rng(12345);
    for (auto& b : d) b = static_cast<std::uint8_t>(rng());
    // Timings of a wrong CRC are worthless: refuse to run.
    if (mva::crc16_xmodem(d) != mva::crc16_xmodem_bytewise(d)) {
      std::fprintf(stderr, "fast CRC differs from the table CRC\n");
      std::abort();
    }
    return d;
  }();
  return data;
}

void BM_CrcFast(benchmark::State& state) {
  const auto& d = random_data();
  // DoNotOptimize makes the result count as used; without it the compiler could drop the call and
  // time an empty loop.
  for (auto _ : state) benchmark::DoNotOptimize(mva::crc16_xmodem(d));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * d.size()));
}

void BM_CrcBytewise(benchmark::State& state) {
  const auto& d = random_data();
  for (auto _ : state) benchmark::DoNotOptimize(mva::crc16_xmodem_bytewise(d));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * d.size()));
}

BENCHMARK(BM_CrcFast)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CrcBytewise)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
