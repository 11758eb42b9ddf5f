// inspect_mva of an 8 MiB file (read, parse, CRC, BASIC body, plan, mini-MVA,
// JSON text) against the floor of reading the file and computing the fast CRC.
#include "lib_desktop/mva_info.hpp"

#include <benchmark/benchmark.h>

#include <string>

#include "lib_desktop/files.hpp"
#include "lib_desktop/json_mva.hpp"
#include "mva/crc.hpp"
#include "mva_builder.hpp"

namespace {

const std::string& sample_path() {
  static const std::string path = [] {
    std::string p = tvtest::temp_path("bench-8mib.mva");
    // 8 MiB in total: 64 KiB FlashBoot area (6.5 KiB of loader) + Code + Const + Config.
    auto bytes = tvtest::MvaBuilder()
                     .version(1)
                     .code(0, (8u << 20) - 0x10000 - 200000 - 4000 - 64, {.flashboot_size = 0x1A40})
                     .constant(0x1F0000, 200000)
                     .config(0x1FF000, 4000)
                     .build();
    tvtest::write_file(p, bytes);
    return p;
  }();
  return path;
}

void BM_InspectMva(benchmark::State& state) {
  const std::string& path = sample_path();
  for (auto _ : state) {
    auto info = app_lib::inspect_mva(path);
    if (!info) state.SkipWithError(info.error().c_str());
    std::string text = app_lib::encode(*info).dump();
    benchmark::DoNotOptimize(text.data());
  }
}

void BM_ReadAndCrc(benchmark::State& state) {
  const std::string& path = sample_path();
  for (auto _ : state) {
    auto data = app_lib::read_file(path);
    if (!data) state.SkipWithError(data.error().c_str());
    benchmark::DoNotOptimize(mva::crc16_xmodem(*data));
  }
}

BENCHMARK(BM_InspectMva)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadAndCrc)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
