#pragma once
// The compiled-in application configuration: product, window, page source and
// the origins that may drive the bridge.
#include <array>
#include <string_view>

namespace shell {

struct WindowConfig {
  std::string_view label;
  std::string_view title;
  int width;  // inner size, logical pixels
  int height;
  bool centered;
  bool create_at_start;  // the shell builds it before the setup hook runs
  bool resizable;
  bool file_drop;
};

struct Origin {
  std::string_view scheme;
  std::string_view host;
  int port;  // -1: the scheme's default / none
};

struct AppConfig {
  std::string_view product_name;
  std::string_view version;
  std::string_view identifier;
  std::string_view description;
  WindowConfig window;
  std::array<std::string_view, 5> bundle_icons;
  bool dev_server;            // load the page from the local development server
  std::string_view page_url;  // what the window "main" opens
  // Put into every packaged HTML document; the page is treated as untrusted
  // input, so it may reach nothing but its own package.
  std::string_view content_security_policy;
  std::array<Origin, 2> trusted_origins;
  int trusted_origin_count;
};

// The URL scheme under which the packaged page is served.
inline constexpr std::string_view kAppScheme = "app";
inline constexpr std::string_view kAppHost = "localhost";

const AppConfig& app_config();

// Whether a page at this origin may call commands (packaged page; the dev
// server only in development builds).
bool is_trusted_origin(const AppConfig& config, std::string_view scheme, std::string_view host, int port);

}  // namespace shell
