/*
 * Reads, parses and judges a firmware file, filling `found` as it goes so that a refusal at any
 * stage still reports what was learnt up to then.
 */
#include "lib_desktop/file_check.hpp"

#include "common/sha256.hpp"
#include "lib_desktop/files.hpp"
#include "lib_desktop/mva_info.hpp"
#include "proto/hex.hpp"

namespace app_lib {

proto::FoundFile found_in(std::span<const std::uint8_t> bytes, const mva::Mva& model) {
  proto::FoundFile f;
  f.size = bytes.size();
  f.crc = model.crc_computed;
  const mva::Block* v = mva::first_block(model, mva::kVersion);
  // The offset is tested first so that the subtraction cannot wrap; a version block reaching past
  // the end leaves the version unset.
  if (v && v->payload_file_offset <= bytes.size() && v->payload_len <= bytes.size() - v->payload_file_offset)
    f.version = proto::hex(bytes.subspan(v->payload_file_offset, v->payload_len));
  return f;
}

tv::Result<CheckedFile> check_file(const std::string& path, const std::optional<proto::Expect>& expect,
                                   proto::FoundFile& found) {
  found = {};
  auto problem = [&found](tv::Error e) {
    found.problem = e.text;
    return e;
  };
  if (auto st = check_path(path); !st) return problem(st.err());
  auto bytes = read_file(path);
  if (!bytes) return problem(bytes.err());
  found.size = bytes->size();
  auto model = mva::parse(*bytes);
  if (!model) return problem(model.err());
  // Replaces the size-only record before the verdicts below, which can return early.
  found = found_in(*bytes, *model);
  // Hashed only when a digest is expected.
  if (expect && expect->sha256) found.sha256 = tv::sha256_hex(*bytes);
  if (expect) TV_TRY(proto::check_expected(*model, *bytes, *expect));
  TV_TRY(proto::check_crc(*model));
  return CheckedFile{std::move(*bytes), std::move(*model)};
}

}  // namespace app_lib
