/*
 * Turns a request path into a packaged file: the path is decoded and trimmed, tried under several
 * names, and the first entry found is unpacked from brotli and given a MIME type. The type comes
 * from the extension of the matched name, or from the leading bytes when the extension is no help.
 * A separate step writes the content policy into HTML and relies on the type and bytes the lookup
 * left in the asset, so it has to come second. Nothing is cached, so each lookup unpacks again.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

#include "common/text.hpp"
#include "shell/text.hpp"

namespace shell {

// Binary search, so the entries must be sorted by path in byte order. For an absent path
// lower_bound gives the end or the next larger entry, hence both tests. The result points into the
// table and must not outlive it.
const AssetEntry* find_asset(const PackedAssets& assets, std::string_view path) {
  const auto it = std::lower_bound(assets.entries.begin(), assets.entries.end(), path,
                                   [](const AssetEntry& e, std::string_view p) { return e.path < p; });
  if (it == assets.entries.end() || it->path != path) return nullptr;
  return &*it;
}

// `size` must be the exact unpacked length: longer output fails in the decoder for lack of room,
// shorter output is caught by the comparison afterwards.
tv::Result<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> data, std::size_t size) {
  std::vector<std::uint8_t> out(size);
  std::size_t out_size = size;
  const auto rc = BrotliDecoderDecompress(data.size(), data.data(), &out_size, out.data());
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || out_size != size) return tv::err("corrupt packaged asset");
  return out;
}

namespace {

// ASCII letters only, whatever the locale; bytes of multi-byte characters pass unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

// The size test comes first because std::equal reads prefix.size() bytes of the content. The cast
// matters where char is signed: '\x89' would be -119 there and never equal the byte 137.
bool starts_with_bytes(std::span<const std::uint8_t> content, std::string_view prefix) {
  return content.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), content.begin(),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

std::string sniff(std::span<const std::uint8_t> content) {
  if (starts_with_bytes(content, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts_with_bytes(content, "GIF87a") || starts_with_bytes(content, "GIF89a")) return "image/gif";
  if (starts_with_bytes(content, "\xFF\xD8\xFF")) return "image/jpeg";
  // RIFF is a container that other formats share, so bytes 8 to 11 decide. The length test also
  // keeps subspan(8) in range.
  if (starts_with_bytes(content, "RIFF") && content.size() >= 12 && starts_with_bytes(content.subspan(8), "WEBP"))
    return "image/webp";
  if (starts_with_bytes(content, "wOF2")) return "font/woff2";
  // The length is given because the literal starts with a NUL; without it the prefix would be
  // empty and match any content.
  if (starts_with_bytes(content, std::string_view("\0asm", 4))) return "application/wasm";
  // Skip leading white space and a BOM before looking for markup.
  std::size_t i = starts_with_bytes(content, "\xEF\xBB\xBF") ? 3 : 0;
  while (i < content.size() && (content[i] == ' ' || content[i] == '\t' || content[i] == '\r' || content[i] == '\n'))
    ++i;
  std::string head;
  // Only 64 bytes are examined, so an XML file whose <svg tag starts beyond them is reported as
  // plain XML.
  for (std::size_t k = i; k < content.size() && head.size() < 64; ++k) head.push_back(static_cast<char>(content[k]));
  head = lower(head);
  if (head.starts_with("<!doctype html") || head.starts_with("<html")) return "text/html";
  if (head.starts_with("<svg") || (head.starts_with("<?xml") && head.find("<svg") != std::string::npos))
    return "image/svg+xml";
  if (head.starts_with("<?xml")) return "application/xml";
  const std::string_view text(reinterpret_cast<const char*>(content.data()), content.size());
  // A single NUL byte sends the content to the octet-stream fallback.
  if (content.empty() || std::find(content.begin(), content.end(), 0) == content.end()) {
    if (tv::utf8_lossy(text).size() == text.size()) return "text/plain";
  }
  return "application/octet-stream";
}

}  // namespace

std::string content_type(std::string_view path, std::span<const std::uint8_t> content) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kByExtension{{
      {"html", "text/html"},
      {"htm", "text/html"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"webmanifest", "application/manifest+json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/vnd.microsoft.icon"},
      {"icns", "image/icns"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"wasm", "application/wasm"},
      {"txt", "text/plain"},
  }};
  // Cutting at the last slash first keeps a dot in a directory name from counting: "/v1.2/readme"
  // has no extension and is sniffed, while "/app.min.JS" gives "js".
  const auto slash = path.rfind('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot != std::string_view::npos && dot + 1 < name.size()) {
    const std::string ext = lower(name.substr(dot + 1));
    for (const auto& [e, type] : kByExtension) {
      if (e == ext) return std::string(type);
    }
  }
  return sniff(content);
}

tv::Result<Asset> resolve_asset(const PackedAssets& assets, std::string_view request_path) {
  std::string path = percent_decode(request_path);
  // "/" is already empty after this step and becomes index.html. At most one slash goes from each
  // end.
  if (path.ends_with('/')) path.pop_back();
  if (path.starts_with('/')) path.erase(0, 1);
  if (path.empty()) path = "index.html";

  // "/docs/" tries "/docs", "/docs.html", "/docs/index.html" and then "/index.html". The last one
  // makes an unknown path open the main page, so the error below is reached only when the package
  // has no "/index.html".
  const std::array<std::string, 4> candidates{"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                              std::string("/index.html")};
  for (const auto& candidate : candidates) {
    const AssetEntry* entry = find_asset(assets, candidate);
    if (entry == nullptr) continue;
    // A damaged entry ends the lookup with its error; later candidates are not tried.
    TV_ASSIGN_OR_RETURN(auto bytes, brotli_decompress(entry->brotli, entry->size));
    Asset asset;
    asset.path = candidate;
    // Typed by the matched name, so "/about" served from "/about.html" is text/html. This must
    // precede the move of the bytes.
    asset.mime_type = content_type(candidate, bytes);
    asset.bytes = std::move(bytes);
    return asset;
  }
  return tv::err("asset not found: " + path);
}

namespace {

// Where the policy goes: right after the doctype (or a BOM), ahead of any
// markup, so nothing in the document can come before it. The parser opens the
// head for it; the document's own <html> and <head> tags merge into those.
std::size_t policy_position(std::string_view html) {
  std::size_t start = html.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  std::size_t i = start;
  while (i < html.size() && (html[i] == ' ' || html[i] == '\t' || html[i] == '\r' || html[i] == '\n')) ++i;
  // The loop stops at html.size() at the latest, so substr cannot throw. An unclosed doctype falls
  // through to the start position.
  if (lower(html.substr(i, 9)) == "<!doctype") {
    const std::size_t close = html.find('>', i);
    if (close != std::string_view::npos) return close + 1;
  }
  return start;
}

// Escapes for an attribute in double quotes; the single quotes of 'self' can therefore stay as
// they are.
std::string attribute_text(std::string_view value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '<':
        out += "&lt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

// Changes the bytes in place, and a second call would insert a second tag. The position is worked
// out before the insert because `html` views the same vector, which may reallocate.
void apply_content_policy(Asset& asset, std::string_view policy) {
  if (asset.mime_type != "text/html" || policy.empty()) return;
  const std::string_view html(reinterpret_cast<const char*>(asset.bytes.data()), asset.bytes.size());
  const std::string meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"" + attribute_text(policy) + "\">";
  const auto at = static_cast<std::ptrdiff_t>(policy_position(html));
  asset.bytes.insert(asset.bytes.begin() + at, meta.begin(), meta.end());
}

}  // namespace shell
