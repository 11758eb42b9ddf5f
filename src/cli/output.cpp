/*
 * Ends commands in one uniform way: text on stderr, a JSON document on stdout if asked, and an
 * exit code. Errors pass through finish, successful results through the print_doc that takes the
 * context, and both close the output files before the document is printed so that it can carry
 * their failure. A command that printed no document is covered by finish_outputs, which main calls
 * at the end. The context carries the open files and the exit code between these steps.
 */
#include "cli/output.hpp"

#include <cstdio>

#include "cli/commands.hpp"
#include "cli/output_files.hpp"
#include "common/text.hpp"
#include "lib_desktop/explain.hpp"

namespace cli {

// The switch has no default label, so compilers can warn when a new kind has no case; a value
// outside the enum ends as a general failure.
int exit_code(tv::ErrorKind kind) {
  switch (kind) {
    case tv::ErrorKind::Other:
      return kExitFailed;
    case tv::ErrorKind::Cancelled:
      return kExitCancelled;
    case tv::ErrorKind::FileRefused:
      return kExitFileRefused;
    case tv::ErrorKind::NotFound:
    case tv::ErrorKind::Busy:
      return kExitNotFound;
    case tv::ErrorKind::Usb:
    case tv::ErrorKind::Protocol:
      return kExitUsb;
    case tv::ErrorKind::Timeout:
      return kExitNoBootloader;
    case tv::ErrorKind::Invalid:
      return kExitUsage;
    case tv::ErrorKind::Output:
      return kExitOutput;
    case tv::ErrorKind::NotRunning:
      return kExitNotRunning;
  }
  return kExitFailed;
}

// This text repeats the values of the Exit enum by hand, so a change to either must be made in
// both.
std::string exit_code_help() {
  return "Exit status:\n"
         "  0  success\n"
         "  1  any other failure\n"
         "  2  usage: bad options or input\n"
         "  3  cancelled (Ctrl-C)\n"
         "  4  file refused: cannot be read, does not parse, CRC mismatch, --expect-* mismatch\n"
         "  5  device not found or not accessible\n"
         "  6  USB failure during the job: transfer error, unplug, bad acknowledgement, short reply\n"
         "  7  the bootloader did not appear\n"
         "  8  the flash finished, but a region the chip asked for was skipped\n"
         "  9  the job ended, but an output file (--events, --usb-trace, --record, --output) was not written\n"
         "  10 the unit did not come back to its application: it was left in its bootloader\n"
         "     (the chip asked for nothing, the finish frame never went out) or is gone\n"
         "With --json, stdout holds exactly one JSON document: {\"ok\":true,...} or\n"
         "{\"ok\":false,\"error\":{\"kind\":...,\"message\":...,\"hint\":...}}; progress stays on stderr.";
}

json ok_doc() {
  json doc;
  doc["ok"] = true;
  return doc;
}

// The hint is looked up by the message's wording, so pass the raw text: an escaped or reworded
// message may no longer be recognised.
json error_doc(const std::string& kind, const std::string& message) {
  json doc;
  doc["ok"] = false;
  doc["error"]["kind"] = kind;
  doc["error"]["message"] = message;
  const auto hint = app_lib::explain(message);
  doc["error"]["hint"] = hint ? json{{"family", hint->family}, {"text", hint->text}, {"action", hint->action}} : json();
  return doc;
}

void print_doc(const json& doc) {
  // Texts from devices and files may hold invalid UTF-8; they must not end the run.
  const std::string line = doc.dump(-1, ' ', false, json::error_handler_t::replace);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  // Flushed at once, so a program reading a fleet run's output gets each unit's line as the unit
  // ends.
  std::fflush(stdout);
}

namespace {

json error_object(const tv::Error& e) {
  json o;
  o["kind"] = tv::kind_name(e.kind);
  o["message"] = e.text;
  return o;
}

// The output files' failure, if any, on stderr.
tv::Status close_and_tell(CliContext& ctx) {
  // Closing also empties the list of files, so a second call finds nothing and succeeds. A failure
  // told here is therefore not told again when main calls finish_outputs.
  tv::Status closed = close_outputs(ctx);
  if (!closed) {
    std::fprintf(stderr, "%s\n", closed.error().c_str());
    std::fflush(stderr);
  }
  return closed;
}

// Closes the files between the stderr text and the document, so that a close failure can still be
// added as output_error.
void finish(CliContext& ctx, const std::string& kind, const std::string& text, int code, const json& extra,
            const std::string& prefix, const json& error_extra = json::object()) {
  // The text may carry device strings, paths or server words: escaped for the
  // terminal, raw in the JSON. A recognised text comes in the window's English
  // first, with the next step; the raw text follows for the log and the report.
  if (const auto hint = app_lib::explain(text)) {
    std::fprintf(stderr, "%s%s\n  %s\n  (%s)\n", prefix.c_str(), tv::printable(hint->text).c_str(),
                 tv::printable(hint->action).c_str(), tv::printable(text).c_str());
  } else {
    std::fprintf(stderr, "%s%s\n", prefix.c_str(), tv::printable(text).c_str());
  }
  std::fflush(stderr);
  const tv::Status closed = close_and_tell(ctx);
  if (ctx.json) {
    json doc = error_doc(kind, text);
    for (const auto& [k, v] : error_extra.items()) doc["error"][k] = v;
    // Merged last at the top level, so a key in extra replaces one of the same name, including
    // "error" itself.
    for (const auto& [k, v] : extra.items()) doc[k] = v;
    if (!closed) doc["output_error"] = error_object(closed.err());
    print_doc(doc);
  }
  // The command's own error decides the code; a failed output file does not change it.
  ctx.exit_code = code;
}

}  // namespace

void fail(CliContext& ctx, const tv::Error& e, const json& extra, const std::string& prefix, const json& error_extra) {
  finish(ctx, tv::kind_name(e.kind), e.text, exit_code(e.kind), extra, prefix, error_extra);
  usb_hint(e);
}

// Takes the document by value because a failed close rewrites it: success becomes an error but the
// job's other keys stay.
void print_doc(CliContext& ctx, json doc) {
  const tv::Status closed = close_and_tell(ctx);
  if (!closed) {
    if (doc.value("ok", false)) {
      doc["ok"] = false;
      doc["error"] = error_object(closed.err());
    } else {
      doc["output_error"] = error_object(closed.err());
    }
    // A code already set is kept: a run that ended with 6 stays 6, and only a 0 becomes 9.
    if (ctx.exit_code == kExitOk) ctx.exit_code = kExitOutput;
  }
  print_doc(doc);
}

void finish_outputs(CliContext& ctx) {
  if (!close_and_tell(ctx) && ctx.exit_code == kExitOk) ctx.exit_code = kExitOutput;
}

void fail_usage(CliContext& ctx, const std::string& text) {
  finish(ctx, "usage", text, kExitUsage, json::object(), "");
}

}  // namespace cli
