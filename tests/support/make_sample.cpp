// Writes a plausible sample firmware file for demos and measurements:
//   tonvale-make-sample OUT [--code-bytes N]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mva_builder.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUT [--code-bytes N]\n", argv[0]);
    return 2;
  }
  std::uint64_t code_bytes = 0x60000;
  for (int i = 2; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--code-bytes") == 0) code_bytes = std::strtoull(argv[++i], nullptr, 0);
  auto file = tvtest::MvaBuilder()
                  .chip(0xB2, 0x16)
                  .version(0x00010205)
                  .flashboot_hdr(32)
                  .code(0x00000000, code_bytes, {.flashboot_size = 0x1A40, .dual_bank_marker = 0x46})
                  .constant(0x001F0000, 20000)
                  .config(0x001FF000, 600)
                  .build();
  tvtest::write_file(argv[1], file);
  std::printf("%s: %zu bytes\n", argv[1], file.size());
  return 0;
}
