/*
 * Holds the application's settings as one compile-time constant and decides which page origins may
 * use the bridge. A single build switch sets both the page address and the number of origins that
 * count, so the two cannot drift apart.
 */
#include "shell/config.hpp"

namespace shell {

namespace {

#ifdef TONVALE_DEV_SERVER
constexpr bool kDevServer = true;
#else
constexpr bool kDevServer = false;
#endif

// Both origins are listed in every build; `trusted_origin_count` cuts the development one off, so
// it must stay last.
constexpr AppConfig kConfig{
    .product_name = "Tonvale",
    .version = "1.2.5",
    .identifier = "com.klemora.tonvale",
    .description = "Tonvale Suite — Klemora Portal",
    .window = {.label = "main",
               .title = "Tonvale Suite — Klemora Portal",
               .width = 1080,
               .height = 720,
               .centered = true,
               .create_at_start = true,
               .resizable = true,
               .file_drop = true},
    .bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                     "icons/icon.ico"},
    .dev_server = kDevServer,
    .page_url = kDevServer ? "http://localhost:5173/" : "app://localhost/",
    .content_security_policy =
        "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
        "font-src 'self'; connect-src 'self'; manifest-src 'self'; object-src 'none'; "
        "frame-src 'none'; child-src 'none'; worker-src 'none'; base-uri 'none'; "
        "form-action 'none'",
    .trusted_origins = {Origin{"app", "localhost", -1}, Origin{"http", "localhost", 5173}},
    .trusted_origin_count = kDevServer ? 2 : 1,
};

}  // namespace

const AppConfig& app_config() {
  return kConfig;
}

// Scheme, host and port must all match exactly, case included. With a count of 1, http, localhost
// and 5173 are refused although the array holds them.
bool is_trusted_origin(const AppConfig& config, std::string_view scheme, std::string_view host, int port) {
  for (int i = 0; i < config.trusted_origin_count; ++i) {
    const Origin& o = config.trusted_origins[static_cast<std::size_t>(i)];
    if (o.scheme == scheme && o.host == host && o.port == port) return true;
  }
  return false;
}

}  // namespace shell
