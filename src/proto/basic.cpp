/*
 * Packs the first Code, Const and Config blocks of a parsed MVA, together with its code metadata,
 * into the 56-byte body that the BASIC, bootdat and upinfo frames are built from. Sizes and
 * addresses are first worked out as fields of the result and then written into its byte array, so
 * both carry the same values. Missing metadata does not stop the build: it ends up as a warning,
 * which the flash job logs before it sends the first command.
 */
#include "proto/basic.hpp"

#include "common/bytes.hpp"
#include "common/messages.hpp"

namespace proto {

BasicBody build_basic_body(const mva::Mva& m) {
  const mva::Block* code = mva::first_block(m, mva::kCode);
  const mva::Block* konst = mva::first_block(m, mva::kConst);
  const mva::Block* config = mva::first_block(m, mva::kConfig);
  const mva::CodeMeta* meta = m.code_meta ? &*m.code_meta : nullptr;

  BasicBody b;
  b.has_code = code != nullptr;
  b.has_const = konst != nullptr;
  b.has_config = config != nullptr;
  if (code != nullptr) {
    auto low = static_cast<std::uint32_t>(code->payload_len);
    // Counts only the code past the FlashBoot area; a payload shorter than that area gives 0
    // instead of wrapping to a huge unsigned size.
    b.code_size = low < mva::kFlashBootArea ? 0 : low - mva::kFlashBootArea;
  }
  if (konst != nullptr) {
    b.const_size = static_cast<std::uint32_t>(konst->payload_len);
    b.const_addr = konst->flash_addr;
  }
  if (config != nullptr) {
    b.config_size = static_cast<std::uint32_t>(config->payload_len);
    b.config_addr = config->flash_addr;
  }

  // The array starts zeroed, so bytes not written below, such as 0-7 and 55, stay 0.
  auto& out = b.bytes;
  tv::put_le32(out, kBodyCodeSizeAt, b.code_size);
  tv::put_le32(out, kBodyConstSizeAt, b.const_size);
  tv::put_le32(out, kBodyConstAddrAt, b.const_addr);
  // Missing metadata and unencrypted code both give 0xFF here, not the 0 used for other absent
  // fields.
  out[kBodyEncryptAt] = meta != nullptr && meta->encrypted ? mva::kEncryptedFlag : kBodyPlain;
  tv::put_le32(out, kBodyHdr2B8At, meta != nullptr ? meta->hdr2_b8 : 0);
  out[kBodyFixedAt] = kBodyFixed;
  tv::put_le32(out, kBodyFlashbootSizeAt, meta != nullptr ? meta->flashboot_size : 0);
  tv::put_le32(out, kBodyFastCodeCrcAt, meta != nullptr ? meta->fast_code_crc : 0);
  tv::put_le32(out, kBodyConfigSizeAt, b.config_size);
  tv::put_le32(out, kBodyConfigAddrAt, b.config_addr);
  tv::put_le32(out, kBodyHdr2CcAt, meta != nullptr ? meta->hdr2_cc : 0);
  // The Code byte follows the length at which the file's code metadata is decoded.
  out[kBodyHasCodeAt] = code != nullptr && code->payload_len >= mva::kCodeMetaMinPayload ? mva::kCode : 0;
  out[kBodyHasConstAt] = konst != nullptr ? mva::kConst : 0;
  out[kBodyHasConfigAt] = config != nullptr ? mva::kConfig : 0;

  if (meta == nullptr) {
    b.warnings.emplace_back(tv::msg::kNoCodeMeta);
  } else {
    if (!meta->hdr_magic_ok) b.warnings.emplace_back(tv::msg::kNoMetaMagic);
    if (meta->flashboot_size == mva::kFlashbootSizeUnset)
      b.warnings.push_back(tv::msg::invalid_flashboot_size(meta->flashboot_size));
    if (!meta->hdr2_magic_ok) b.warnings.emplace_back(tv::msg::kNoMeta2Magic);
  }
  return b;
}

}  // namespace proto
