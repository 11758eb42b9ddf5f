// tonvale-demo: the product's window on a simulated bus, for a first look
// without hardware and for the page's tests. By default one controller whose
// reset brings up a bootloader chip that takes a whole flash;
// --sim-controllers N and --sim-script FILE set up a simulated line the same
// way tonvale-cli --simulate does.
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "shell/run.hpp"
#include "sim/line.hpp"

namespace {

constexpr int kUsage = 2;

int usage(const std::string& why) {
  std::fprintf(stderr, "tonvale-demo: %s\nusage: tonvale-demo [--sim-controllers N] [--sim-script FILE]\n",
               why.c_str());
  return kUsage;
}

}  // namespace

int main(int argc, char** argv) {
  sim::LineOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view name = argv[i];
    if (name != "--sim-controllers" && name != "--sim-script") return usage("unknown option " + std::string(name));
    if (i + 1 >= argc) return usage(std::string(name) + " needs a value");
    const std::string_view value = argv[++i];
    if (name == "--sim-script") {
      options.script_path = std::string(value);
      continue;
    }
    unsigned n = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc() || end != value.data() + value.size() || n > 127)
      return usage("--sim-controllers takes a count from 0 to 127, not " + std::string(value));
    options.controllers = n;
  }
  tv::SteadyClock clock;
  auto line = sim::make_line(clock, options);
  if (!line) return usage(line.error());
  return app_lib::run_shell(*line->bus, {.test_hooks = true});
}
