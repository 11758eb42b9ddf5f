/*
 * Checks how a request from the page turns into a served file: the path is decoded, looked up with
 * fallbacks in a table of Brotli-packed entries, unpacked, given a content type and, for HTML, a
 * policy tag. Some tests use the table packed by the build and compare it with the source files;
 * SmallTable packs its own entries for cases that table lacks. The content type, policy and origin
 * checks also run on hand-made input. The last two tests read the application's configuration as
 * well.
 */
#include "shell/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "shell/config.hpp"

namespace {

// Table paths start with a slash, so they can be appended to the page folder directly. Binary mode
// keeps line ends as they are; a file that cannot be opened reads as empty.
std::string read_source(const std::string& table_path) {
  std::ifstream in(std::string(TONVALE_TEST_PAGE) + table_path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string text(const std::vector<std::uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

// The test page as packed by the build: the same tool and table the product uses.
TEST(PackedTable, AnswersRequestsWithFallbacksAndContentTypes) {
  struct Case {
    const char* request;
    const char* served;
    const char* mime;
  };
  const Case cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/assets/app.js", "/assets/app.js", "text/javascript"},
      {"/assets/app.css", "/assets/app.css", "text/css"},
      {"/logo/144.png", "/logo/144.png", "image/png"},
      {"/icons/32x32.png", "/icons/32x32.png", "image/png"},
      {"/about", "/about.html", "text/html"},        // "{path}.html"
      {"/docs", "/docs/index.html", "text/html"},    // "{path}/index.html"
      {"/docs/", "/docs/index.html", "text/html"},   // one trailing "/" removed first
      {"/assets/", "/index.html", "text/html"},      // directory without index: the page
      {"/devices/1/3", "/index.html", "text/html"},  // a route of the page itself
      {"/%61ssets/app%2Ejs", "/assets/app.js", "text/javascript"},
      {"/LICENSE", "/LICENSE", "text/plain"},  // no extension: sniffed
  };
  for (const auto& c : cases) {
    // An exact path is served as it is; otherwise path.html or path/index.html is, and failing
    // those the root index.html. Percent escapes are decoded before the lookup: %61 is the letter
    // a and %2E a dot.
    auto asset = shell::resolve_asset(shell::packed_assets(), c.request);
    ASSERT_TRUE(asset.ok()) << c.request << ": " << asset.error();
    EXPECT_EQ(asset->path, c.served) << c.request;
    EXPECT_EQ(asset->mime_type, c.mime) << c.request;
    EXPECT_EQ(text(asset->bytes), read_source(c.served)) << c.request;
  }
}

TEST(PackedTable, CarriesTheScriptHashAndTheDecodedWindowIcon) {
  const auto& assets = shell::packed_assets();
  // A SHA-256 hash has 32 bytes, which is 44 base64 characters; with the eight of the opening
  // 'sha256- and the closing quote that makes 53.
  ASSERT_EQ(assets.script_hash.size(), 53u);
  EXPECT_TRUE(assets.script_hash.starts_with("'sha256-"));
  EXPECT_TRUE(assets.script_hash.ends_with("='"));  // 32 bytes always end in one pad character

  const auto& icon = assets.window_icon;
  ASSERT_EQ(icon.width, 32);
  ASSERT_EQ(icon.height, 32);
  ASSERT_EQ(icon.rgba.size(), 4096u);
  auto pixel = [&](int x, int y) {
    // Rows follow each other with four bytes a pixel, so (16, 16) starts at (16 * 32 + 16) * 4 =
    // 2112.
    const auto* p = &icon.rgba[static_cast<std::size_t>((y * 32 + x) * 4)];
    return std::vector<int>{p[0], p[1], p[2], p[3]};
  };
  // The fixture icon: transparent top-left corner, teal disc, light border.
  EXPECT_EQ(pixel(0, 0), (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(pixel(16, 16), (std::vector<int>{0x10, 0x80, 0x90, 0xff}));
  EXPECT_EQ(pixel(31, 0), (std::vector<int>{0xf0, 0xf0, 0xf0, 0xff}));
}

// A hand-made table for what the shipped one cannot show.
class SmallTable : public ::testing::Test {
 protected:
  void add(std::string path, const std::string& content) {
    std::vector<std::uint8_t> packed(BrotliEncoderMaxCompressedSize(content.size()) + 16);
    // size goes in as the room in packed and comes back as the bytes used, so the buffer is cut to
    // it afterwards.
    std::size_t size = packed.size();
    ASSERT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, content.size(),
                                      reinterpret_cast<const std::uint8_t*>(content.data()), &size, packed.data()));
    packed.resize(size);
    files_[std::move(path)] = {std::move(packed), content.size()};
  }
  const shell::PackedAssets& table() {
    // Rebuilt from files_ on each call, so a test may alter a file after add and still get a
    // matching table. The map hands over the entries sorted by path, whatever the order of the add
    // calls. The result refers to the fixture's own member, which the next call rewrites.
    entries_.clear();
    for (const auto& [path, file] : files_) entries_.push_back({path, file.first, file.second});
    assets_.entries = entries_;
    return assets_;
  }
  std::map<std::string, std::pair<std::vector<std::uint8_t>, std::size_t>> files_;
  std::vector<shell::AssetEntry> entries_;
  shell::PackedAssets assets_;
};

TEST_F(SmallTable, WithoutIndexAMissingPathFailsNamingTheDecodedPath) {
  add("/app.js", "export {};");
  auto missing = shell::resolve_asset(table(), "/missing/page/");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "asset not found: missing/page");

  auto garbled = shell::resolve_asset(table(), "/%FF%C3x");
  ASSERT_FALSE(garbled.ok());
  // 0xFF is not valid UTF-8 and 0xC3 lacks its second byte, so each is replaced by U+FFFD, written
  // here as EF BF BD.
  EXPECT_EQ(garbled.error(), "asset not found: \xEF\xBF\xBD\xEF\xBF\xBDx");

  auto root = shell::resolve_asset(table(), "/");
  ASSERT_FALSE(root.ok());
  EXPECT_EQ(root.error(), "asset not found: index.html");
}

TEST_F(SmallTable, ExactFileWinsOverItsFallbacks) {
  add("/index.html", "<!doctype html>root");
  add("/guide", "<svg xmlns='http://www.w3.org/2000/svg'/>");
  add("/guide.html", "<!doctype html>guide");
  auto asset = shell::resolve_asset(table(), "/guide");
  ASSERT_TRUE(asset.ok());
  EXPECT_EQ(asset->path, "/guide");
  EXPECT_EQ(asset->mime_type, "image/svg+xml");  // sniffed: no extension
}

TEST_F(SmallTable, CorruptDataIsAnErrorNotGarbage) {
  add("/index.html", "<!doctype html>root");
  // Cuts the packed stream to 3 bytes while the recorded unpacked size stays, so unpacking cannot
  // finish.
  files_["/index.html"].first.resize(3);
  auto asset = shell::resolve_asset(table(), "/");
  ASSERT_FALSE(asset.ok());
  EXPECT_EQ(asset.error(), "corrupt packaged asset");
}

TEST(ContentType, ExtensionFirstThenContent) {
  struct Case {
    const char* path;
    std::string content;
    const char* mime;
  };
  // A known extension decides without the content, as the rows with empty content show. Otherwise
  // the bytes decide: a dot in a folder name or at the very end gives no extension, and blanks
  // before the doctype are allowed. The sample with a zero byte needs its length passed, or the
  // string would end at once.
  const Case cases[] = {
      {"/a.JS", "", "text/javascript"},  // extension case-insensitive
      {"/a.svg", "", "image/svg+xml"},
      {"/a.woff2", "", "font/woff2"},
      {"/x.v2/blob", "\x89PNG\r\n\x1a\n....", "image/png"},  // the dot is in a folder name
      {"/blob", "  <!DOCTYPE html><html>", "text/html"},
      {"/blob", "<?xml version='1.0'?><svg/>", "image/svg+xml"},
      {"/blob", std::string("\x00\x01\x02", 3), "application/octet-stream"},
      {"/blob", "\xFF\xFE text?", "application/octet-stream"},
      {"/notes.", "hello", "text/plain"},
  };
  for (const auto& c : cases) {
    const std::vector<std::uint8_t> bytes(c.content.begin(), c.content.end());
    EXPECT_EQ(shell::content_type(c.path, bytes), c.mime) << c.path << " " << c.content;
  }
}

shell::Asset html_asset(std::string_view content, const char* mime = "text/html") {
  return shell::Asset{"/index.html", std::vector<std::uint8_t>(content.begin(), content.end()), mime};
}

TEST(ContentPolicy, GoesAheadOfAllMarkupOfHtmlOnly) {
  const std::string meta = R"(<meta http-equiv="Content-Security-Policy" content="default-src 'none'">)";
  struct Case {
    std::string_view html;
    std::string expected;
  };
  // The tag goes right after a doctype that leads the page, or to the start when there is none, in
  // both cases behind a byte order mark. It must come before any script, as a policy in a meta tag
  // does not cover what precedes it. A doctype inside a comment does not count.
  const Case cases[] = {
      {"<!doctype html><html><head><script src=/a.js></script>",
       "<!doctype html>" + meta + "<html><head><script src=/a.js></script>"},
      {"\n  <!DOCTYPE html>\n<html>", "\n  <!DOCTYPE html>" + meta + "\n<html>"},
      {"\xEF\xBB\xBF<!doctype html><p>", "\xEF\xBB\xBF<!doctype html>" + meta + "<p>"},
      {"<html><head><script>x()</script>", meta + "<html><head><script>x()</script>"},
      {"\xEF\xBB\xBF<script>x()</script>", "\xEF\xBB\xBF" + meta + "<script>x()</script>"},
      {"<!-- <!doctype html> --><script>x()</script>", meta + "<!-- <!doctype html> --><script>x()</script>"},
      {"", meta},
  };
  for (const auto& c : cases) {
    auto asset = html_asset(c.html);
    shell::apply_content_policy(asset, "default-src 'none'");
    EXPECT_EQ(text(asset.bytes), c.expected) << c.html;
  }

  auto script = html_asset("<!doctype html>", "text/javascript");
  shell::apply_content_policy(script, "default-src 'none'");
  EXPECT_EQ(text(script.bytes), "<!doctype html>");

  // The policy ends up inside a double-quoted attribute, so quotes, & and < are escaped, while >
  // may stay.
  auto quoted = html_asset("<!doctype html>");
  shell::apply_content_policy(quoted, R"(a "b" <c> & d)");
  EXPECT_EQ(text(quoted.bytes),
            R"(<!doctype html><meta http-equiv="Content-Security-Policy" content="a &quot;b&quot; &lt;c> &amp; d">)");
}

TEST(ContentPolicy, ThePackagedPageIsServedUnderAStrictPolicy) {
  const std::string_view policy = shell::app_config().content_security_policy;
  for (const char* directive : {"default-src 'none'", "script-src 'self'", "style-src 'self'", "object-src 'none'",
                                "frame-src 'none'", "base-uri 'none'", "form-action 'none'"}) {
    EXPECT_NE(policy.find(directive), std::string_view::npos) << directive;
  }
  // Rules out keywords such as 'unsafe-inline' and 'unsafe-eval'; the next line rules out wildcard
  // sources.
  EXPECT_EQ(policy.find("unsafe"), std::string_view::npos);
  EXPECT_EQ(policy.find('*'), std::string_view::npos);

  // A route of the page itself, so index.html comes back through the fallback and the tag is
  // checked on the packaged page.
  auto page = shell::resolve_asset(shell::packed_assets(), "/devices/1");
  ASSERT_TRUE(page.ok()) << page.error();
  shell::apply_content_policy(*page, policy);
  const std::string served = text(page->bytes);
  EXPECT_TRUE(served.starts_with(R"(<!doctype html><meta http-equiv="Content-Security-Policy" content=")"))
      << served.substr(0, 120);
  EXPECT_LT(served.find("Content-Security-Policy"), served.find("<script"));
}

TEST(TrustedOrigin, OnlyThePackagedPageInReleaseBuilds) {
  const auto& config = shell::app_config();
  EXPECT_TRUE(shell::is_trusted_origin(config, "app", "localhost", -1));
  EXPECT_FALSE(shell::is_trusted_origin(config, "app", "evil.example", -1));
  EXPECT_FALSE(shell::is_trusted_origin(config, "https", "localhost", -1));
  EXPECT_FALSE(shell::is_trusted_origin(config, "http", "localhost", 5174));
  // Port 5173 on localhost is trusted just when the configuration has dev_server on; the rows
  // above hold either way.
  EXPECT_EQ(shell::is_trusted_origin(config, "http", "localhost", 5173), config.dev_server);
}

}  // namespace
