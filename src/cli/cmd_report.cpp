// tonvale-cli report get|send|descriptor: the one-shot HID report commands.
#include <fmt/format.h>

#include <cstdio>

#include "cli/commands.hpp"
#include "lib_desktop/usb_commands.hpp"
#include "proto/hex.hpp"

namespace cli {
namespace {

struct Target {
  unsigned bus = 0;
  unsigned address = 0;
};

void add_target(CLI::App* cmd, Target& t) {
  cmd->add_option("--bus", t.bus, "Bus number")->required()->check(CLI::Range(0, 255));
  cmd->add_option("--address", t.address, "Device address")->required()->check(CLI::Range(0, 255));
}

void print_bytes(const std::vector<std::uint8_t>& bytes, bool json) {
  if (json) {
    app_lib::json arr = bytes;
    std::printf("%s\n", arr.dump().c_str());
  } else {
    std::printf("%zu bytes\n%s\n", bytes.size(), proto::hex(bytes).c_str());
  }
}

bool fail(CliContext& ctx, const std::string& error) {
  std::fprintf(stderr, "%s\n", error.c_str());
  usb_hint(error);
  ctx.exit_code = 1;
  return false;
}

// "a5 5a f8", "a55af8", "a5,5a" and "0xa5 0x5a" all read the same.
tv::Result<std::vector<std::uint8_t>> parse_hex(const std::vector<std::string>& words) {
  std::string digits;
  for (const auto& w : words) {
    for (std::size_t i = 0; i < w.size(); ++i) {
      char c = w[i];
      if (c == '0' && i + 1 < w.size() && (w[i + 1] == 'x' || w[i + 1] == 'X')) {
        if (digits.size() % 2) return tv::err(fmt::format("số hex lẻ trước '{}'", w));
        ++i;
        continue;
      }
      if (c == ',' || c == ' ' || c == ':') continue;
      if (!std::isxdigit(static_cast<unsigned char>(c))) return tv::err(fmt::format("không phải hex: '{}'", w));
      digits.push_back(c);
    }
    if (digits.size() % 2) digits.insert(digits.size() - 1, 1, '0');  // "5" in its own word is 05
  }
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace

void add_report(CLI::App& app, CliContext& ctx) {
  auto* report = app.add_subcommand("report", "One-shot HID reports over the control pipe");
  report->require_subcommand(1);

  struct GetOpts {
    Target t;
    std::string kind = "input";
    std::uint64_t len = 64;
    bool json = false;
  };
  auto g = std::make_shared<GetOpts>();
  auto* get = report->add_subcommand("get", "Read a report (GET_REPORT)");
  add_target(get, g->t);
  get->add_option("--kind", g->kind, "input, output or feature")->capture_default_str();
  get->add_option("--len", g->len, "Bytes to ask for (1 to 4096)")->capture_default_str();
  get->add_flag("--json", g->json, "Print the bytes as a JSON array");
  get->callback([&ctx, g] {
    app_lib::Env* env = usb_env(ctx);
    if (!env) return;
    auto r = app_lib::get_report(*env, static_cast<std::uint8_t>(g->t.bus), static_cast<std::uint8_t>(g->t.address),
                                 g->kind, g->len);
    if (!r) return (void)fail(ctx, r.error());
    print_bytes(*r, g->json);
  });

  struct SendOpts {
    Target t;
    std::string kind = "output";
    std::vector<std::string> data;
    std::uint64_t pad_to = 0;
  };
  auto s = std::make_shared<SendOpts>();
  auto* send = report->add_subcommand("send", "Send a report (SET_REPORT)");
  add_target(send, s->t);
  send->add_option("--kind", s->kind, "input, output or feature")->capture_default_str();
  send->add_option("--pad-to", s->pad_to, "Pad with zeros to this many bytes (at most 4096)");
  send->add_option("data", s->data, "Bytes in hex, e.g. a5 5a f8 00 16");
  send->callback([&ctx, s] {
    auto bytes = parse_hex(s->data);
    if (!bytes) return (void)fail(ctx, bytes.error());
    app_lib::Env* env = usb_env(ctx);
    if (!env) return;
    auto r = app_lib::send_report(*env, static_cast<std::uint8_t>(s->t.bus), static_cast<std::uint8_t>(s->t.address),
                                  s->kind, *bytes, s->pad_to);
    if (!r) return (void)fail(ctx, r.error());
    std::printf("%llu bytes sent\n", static_cast<unsigned long long>(*r));
  });

  struct DescOpts {
    Target t;
    bool json = false;
  };
  auto d = std::make_shared<DescOpts>();
  auto* desc = report->add_subcommand("descriptor", "Read the HID report descriptor (up to 512 bytes)");
  add_target(desc, d->t);
  desc->add_flag("--json", d->json, "Print the bytes as a JSON array");
  desc->callback([&ctx, d] {
    app_lib::Env* env = usb_env(ctx);
    if (!env) return;
    auto r = app_lib::read_report_descriptor(*env, static_cast<std::uint8_t>(d->t.bus),
                                             static_cast<std::uint8_t>(d->t.address));
    if (!r) return (void)fail(ctx, r.error());
    print_bytes(*r, d->json);
  });
}

}  // namespace cli
