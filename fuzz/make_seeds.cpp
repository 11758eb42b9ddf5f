// Writes the seed corpus for mva_fuzz into the directory given.
#include <cstdio>
#include <string>

#include "mva_builder.hpp"

int main(int argc, char** argv) {
  // Anything but exactly one argument stops here, before a file is written.
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  using tvtest::MvaBuilder;
  const std::string dir = argv[1];
  // Each name becomes a file name, so two equal names would leave one seed. "short-code" puts two
  // blocks before Code, the position where mva_fuzz parses the mini-MVA again; "code-first" and
  // "no-code" lead it down other paths.
  const struct {
    const char* name;
    MvaBuilder b;
  } seeds[] = {
      {"full", MvaBuilder()
                   .version(1)
                   .flashboot_hdr(16)
                   .code(0, 0x100, {.flashboot_size = 0x180, .dual_bank_marker = 0x46})
                   .constant(0x1F0000, 64)
                   .config(0x1FF000, 32)},
      {"code-first", MvaBuilder().code(0x1000, 0x10, {.flashboot_size = 0xD4}).constant(0x1F0000, 8)},
      {"short-code", MvaBuilder().version(2).block(9, {1, 2}).code_payload(0x2000, 300, {.flashboot_size = 0x20})},
      {"no-code", MvaBuilder().version(3).constant(0x1F0000, 20).config(0x1FF000, 20).config(0x1FE000, 4)},
      {"unknown-kinds", MvaBuilder().block(0, {}).block(200, {1, 2, 3}).block_with_len(2, 2, {0, 1}).free_bytes(5)},
      {"overlap", MvaBuilder().version(4).block(7, {9, 9, 9, 9, 9, 9}).trailer_overlap(3)},
  };
  for (const auto& s : seeds) tvtest::write_file(dir + "/" + s.name + ".mva", s.b.build());
  return 0;
}
