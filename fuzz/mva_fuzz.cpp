// parse -> BASIC body -> frames -> plan -> mini-MVA -> JSON, on any bytes.
// Properties: nothing reads outside the input, every block lies inside the
// file, and a mini-MVA cut from a file with two blocks before Code parses back
// into exactly three blocks with a matching CRC and no free bytes.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "lib_desktop/json_mva.hpp"
#include "lib_desktop/mva_info.hpp"
#include "mva/mva.hpp"
#include "proto/basic.hpp"
#include "proto/mini_mva.hpp"
#include "proto/plan.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> file(data, size);
  auto parsed = mva::parse(file);
  if (!parsed) return 0;
  const mva::Mva& m = *parsed;

  check(m.blocks.size() == m.block_count);
  for (const mva::Block& b : m.blocks) check(b.payload_file_offset + b.payload_len <= size);
  check(m.code_meta.has_value() || m.flash_map.empty());

  auto body = proto::build_basic_body(m);
  check(!body.warnings.empty() || m.code_meta.has_value());
  auto finish = proto::build_finish_cmd(body.bytes);
  auto bootdat = proto::build_bootdat_frame(body.bytes);
  check(finish[8] == 'o' && bootdat[7] == 0);
  for (const proto::PlanEntry& e : proto::build_plan(m)) check(e.n_chunks * proto::kChunkSize >= e.len);

  auto mini = proto::build_mini_mva(m, file);
  if (mini) {
    const auto info = proto::summarize(*mini);
    check(info.total_len == info.hdr_len + info.raw_len + 4);
    const mva::Block* code = mva::first_block(m, mva::kCode);
    if (code == &m.blocks[2]) {
      auto again = mva::parse(mini->bytes);
      check(again.ok());
      check(again->crc_computed == again->crc_stored && again->crc_ok);
      check(again->block_count == 3 && again->blocks.size() == 3);
      check(again->bytes_after_last_block == 0);
      check(again->blocks[2].payload_len == mini->raw_len);
    }
  }

  auto report = app_lib::inspect_bytes(file);
  check(report.ok());
  check(report->mini.has_value() != report->mini_err.has_value());
  std::string text = app_lib::encode(*report).dump();
  check(!text.empty());
  return 0;
}
