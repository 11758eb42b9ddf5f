// Decoding an 8 MiB `bytes` argument straight into bytes, against an nlohmann
// DOM parse of the same text, and a trivial call's round trip through the
// dispatcher's command thread.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <nlohmann/json.hpp>
#include <random>

#include "lib_desktop/args.hpp"
#include "lib_desktop/dispatcher.hpp"
#include "sim/bus.hpp"

namespace {

constexpr std::size_t kSize = 8u << 20;

const std::vector<std::uint8_t>& firmware() {
  static const std::vector<std::uint8_t> bytes = [] {
    std::vector<std::uint8_t> b(kSize);
    std::mt19937 rng(42);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
  }();
  return bytes;
}

const std::string& payload() {
  static const std::string text = [] {
    std::string s = "{\"bytes\":[";
    s.reserve(kSize * 4 + 16);
    bool first = true;
    for (auto b : firmware()) {
      if (!first) s += ',';
      first = false;
      s += std::to_string(b);
    }
    s += "]}";
    return s;
  }();
  return text;
}

const app_lib::args::ArgDef kArgDef[] = {{"bytes", app_lib::args::Kind::Bytes}};

void BM_DecodeBytesArgument(benchmark::State& state) {
  app_lib::args::Payload p;
  p.json = payload();
  // Check once that the reader decodes exactly what was encoded.
  auto check = app_lib::args::decode("save_temp_mva", kArgDef, p);
  if (!check.ok() || std::get<std::vector<std::uint8_t>>((*check)[0]) != firmware()) {
    state.SkipWithError("decoded bytes differ");
    return;
  }
  for (auto _ : state) {
    auto r = app_lib::args::decode("save_temp_mva", kArgDef, p);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload().size()));
}
BENCHMARK(BM_DecodeBytesArgument)->Unit(benchmark::kMillisecond);

void BM_NlohmannDomParse(benchmark::State& state) {
  for (auto _ : state) {
    auto j = nlohmann::json::parse(payload());
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload().size()));
}
BENCHMARK(BM_NlohmannDomParse)->Unit(benchmark::kMillisecond);

// A call with nothing to do, queued to the command thread and answered back.
void BM_InvokeRoundTrip(benchmark::State& state) {
  tv::SteadyClock clock;
  sim::Bus bus(clock, 1);
  app_lib::Dispatcher d(app_lib::Env{bus, clock, nullptr});
  for (auto _ : state) {
    std::promise<app_lib::Answer> p;
    auto f = p.get_future();
    app_lib::Call c;
    c.name = "hid_check_device";
    d.invoke(std::move(c), [&p](app_lib::Answer a) { p.set_value(std::move(a)); });
    benchmark::DoNotOptimize(f.get());
  }
}
BENCHMARK(BM_InvokeRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
