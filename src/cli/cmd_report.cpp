// tonvale-cli report get|send|descriptor: the one-shot HID report commands.
#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <cstdio>

#include "cli/commands.hpp"
#include "cli/output.hpp"
#include "cli/target.hpp"
#include "lib_desktop/usb_commands.hpp"
#include "proto/hex.hpp"

namespace cli {
namespace {

// Shared by get and descriptor. JSON lists the bytes as decimal numbers, so a5 5a becomes
// [165,90]; plain output gives the count and then the hex text.
void print_bytes(CliContext& ctx, const std::vector<std::uint8_t>& bytes) {
  if (ctx.json) {
    json doc = ok_doc();
    doc["bytes"] = bytes;
    print_doc(ctx, doc);
  } else {
    std::printf("%zu bytes\n%s\n", bytes.size(), proto::hex(bytes).c_str());
  }
}

// "a5 5a f8", "a55af8", "a5,5a" and "0xa5 0x5a" all read the same.
tv::Result<std::vector<std::uint8_t>> parse_hex(const std::vector<std::string>& words) {
  // Collects the digits of all words into one string, which is cut into pairs only at the end, so
  // one word may hold many bytes.
  std::string digits;
  for (const auto& w : words) {
    for (std::size_t i = 0; i < w.size(); ++i) {
      char c = w[i];
      // Handles a prefix anywhere in a word, so "0xa50x5a" gives two bytes. It must start on a
      // whole byte: in "a0x5" a lone digit stands before it, and the word is refused. The
      // increment here steps to the x, the loop's own goes past it.
      if (c == '0' && i + 1 < w.size() && (w[i + 1] == 'x' || w[i + 1] == 'X')) {
        if (digits.size() % 2) return tv::err(tv::ErrorKind::Invalid, fmt::format("số hex lẻ trước '{}'", w));
        ++i;
        continue;
      }
      if (c == ',' || c == ' ' || c == ':') continue;
      // The cast matters because isxdigit is undefined for negative values, which a plain char can
      // hold for non-ASCII text.
      if (!std::isxdigit(static_cast<unsigned char>(c)))
        return tv::err(tv::ErrorKind::Invalid, fmt::format("không phải hex: '{}'", w));
      digits.push_back(c);
    }
    // The zero goes in front of the last digit, so "a55" reads as a5 05. It also leaves an even
    // count behind each word, so a leftover digit cannot pair up with the next word.
    if (digits.size() % 2) digits.insert(digits.size() - 1, 1, '0');  // "5" in its own word is 05
  }
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    unsigned v = 0;
    // The result needs no check: the digits are all hexadecimal and even in number by now, and two
    // of them fit in a byte. With no words at all the loop does not run and the list comes back
    // empty.
    std::from_chars(digits.data() + i, digits.data() + i + 2, v, 16);
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

}  // namespace

void add_report(CLI::App& app, CliContext& ctx) {
  auto* report = app.add_subcommand("report", "One-shot HID reports over the control pipe");
  // Exactly one of get, send and descriptor must follow; "report" alone is a parse error.
  report->require_subcommand(1);

  struct GetOpts {
    TargetOptions t;
    std::string kind = "input";
    std::uint64_t len = 64;
  };
  auto g = std::make_shared<GetOpts>();
  auto* get = report->add_subcommand("get", "Read a report (GET_REPORT)");
  add_target_options(get, g->t);
  get->add_option("--kind", g->kind, "input, output or feature")->capture_default_str();
  get->add_option("--len", g->len, "Bytes to ask for (1 to 4096)")->capture_default_str();
  get->callback([&ctx, g] {
    app_lib::Env* env = usb_env(ctx);
    if (!env) return;
    auto t = resolve_target(*env, g->t);
    if (!t) return fail(ctx, t.err());
    // Kind and length are passed on as typed: the options above attach no check of their own, so a
    // refusal arrives as an error from this call.
    auto r = app_lib::get_report(*env, t->bus, t->address, g->kind, g->len);
    if (!r) return fail(ctx, r.err());
    print_bytes(ctx, *r);
  });

  struct SendOpts {
    TargetOptions t;
    std::string kind = "output";
    std::vector<std::string> data;
    std::uint64_t pad_to = 0;
  };
  auto s = std::make_shared<SendOpts>();
  auto* send = report->add_subcommand("send", "Send a report (SET_REPORT)");
  add_target_options(send, s->t);
  send->add_option("--kind", s->kind, "input, output or feature")->capture_default_str();
  send->add_option("--pad-to", s->pad_to, "Pad with zeros to this many bytes (at most 4096)");
  send->add_option("data", s->data, "Bytes in hex, e.g. a5 5a f8 00 16");
  send->callback([&ctx, s] {
    // Parsed before the USB environment is asked for, so a typing mistake is reported without
    // touching a device.
    auto bytes = parse_hex(s->data);
    if (!bytes) return fail(ctx, bytes.err());
    app_lib::Env* env = usb_env(ctx);
    if (!env) return;
    auto t = resolve_target(*env, s->t);
    if (!t) return fail(ctx, t.err());
    auto r = app_lib::send_report(*env, t->bus, t->address, s->kind, *bytes, s->pad_to);
    if (!r) return fail(ctx, r.err());
    if (ctx.json) {
      json doc = ok_doc();
      // Reports the count returned by send_report, not the number of bytes typed, which may differ
      // when --pad-to is given.
      doc["sent"] = *r;
      print_doc(ctx, doc);
    } else {
      std::printf("%llu bytes sent\n", static_cast<unsigned long long>(*r));
    }
  });

  // This command has no options beyond the target, so the target options themselves are what the
  // callback shares.
  auto d = std::make_shared<TargetOptions>();
  auto* desc = report->add_subcommand("descriptor", "Read the HID report descriptor (up to 512 bytes)");
  add_target_options(desc, *d);
  desc->callback([&ctx, d] {
    app_lib::Env* env = usb_env(ctx);
    if (!env) return;
    auto t = resolve_target(*env, *d);
    if (!t) return fail(ctx, t.err());
    auto r = app_lib::read_report_descriptor(*env, t->bus, t->address);
    if (!r) return fail(ctx, r.err());
    print_bytes(ctx, *r);
  });
}

}  // namespace cli
