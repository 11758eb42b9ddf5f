// Writes a plausible sample firmware file for demos and measurements:
//   tonvale-make-sample [--code-bytes N] OUT
// Options may come before or after OUT; --help writes nothing.
#include <CLI/CLI.hpp>
#include <cstdint>
#include <cstdio>
#include <string>

#include "mva_builder.hpp"

int main(int argc, char** argv) {
  CLI::App app("Writes a sample firmware file (chip MT166, FlashBoot, Code, Const and Config)");
  std::string out;
  std::uint64_t code_bytes = 0x60000;
  app.add_option("OUT", out, "The file to write")->required();
  app.add_option("--code-bytes", code_bytes, "Bytes of the Code image after the 64 KiB FlashBoot area (0x... allowed)")
      ->capture_default_str();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help is a success; every other refusal is a usage error.
    return app.exit(e) == 0 ? 0 : 2;
  }

  auto file = tvtest::MvaBuilder()
                  .chip(0xB2, 0x16)
                  .version(0x00010205)
                  .flashboot_hdr(32)
                  .code(0x00000000, code_bytes, {.flashboot_size = 0x1A40, .dual_bank_marker = 0x46})
                  .constant(0x001F0000, 20000)
                  .config(0x001FF000, 600)
                  .build();
  tvtest::write_file(out, file);
  std::printf("%s: %zu bytes\n", out.c_str(), file.size());
  return 0;
}
