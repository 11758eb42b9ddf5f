#pragma once
// How every subcommand ends: an exit code derived from the error's kind, the
// human text on stderr, and with --json exactly one JSON document on stdout.
#include <string>

#include "cli/commands.hpp"
#include "common/result.hpp"
#include "lib_desktop/env.hpp"

namespace cli {

using json = app_lib::json;

enum Exit : int {
  kExitOk = 0,
  kExitFailed = 1,       // anything without a code of its own
  kExitUsage = 2,        // bad options or input
  kExitCancelled = 3,    // Ctrl-C
  kExitFileRefused = 4,  // cannot read, does not parse, CRC or expectation mismatch
  kExitNotFound = 5,     // no such device, or it cannot be opened
  kExitUsb = 6,          // transfer error, unplug, bad acknowledgement, short reply
  kExitNoBootloader = 7,
  kExitSkipped = 8,      // the flash finished, but a region the chip asked for was not written
  kExitOutput = 9,       // the job ended, but an output file (--events, --usb-trace, --record) was not written
  kExitNotRunning = 10,  // the unit did not end running its application (left in its bootloader, or gone)
};

int exit_code(tv::ErrorKind kind);

// The help footer listing the codes above.
std::string exit_code_help();

// {"ok":true}, to which a command adds its keys.
json ok_doc();
// {"ok":false,"error":{"kind":kind,"message":message,"hint":hint}}: the hint is
// the window's English for a recognised message ({"family","text","action"}),
// else null.
json error_doc(const std::string& kind, const std::string& message);

// Prints `doc` as one line on stdout.
void print_doc(const json& doc);

// Prints a command's last document, after closing the run's output files: when
// one failed, an ok document becomes the output error (exit code 9) and keeps
// the job's keys; an error document gains "output_error".
void print_doc(CliContext& ctx, json doc);

// When the command has ended: closes the output files still open and reports
// a failure on stderr, with exit code 9 unless the command already failed.
void finish_outputs(CliContext& ctx);

// Ends a command with an error: its text on stderr (after `prefix`), with
// --json the error document (plus `extra`'s keys, and `error_extra`'s inside
// its "error") on stdout, and the exit code of its kind.
void fail(CliContext& ctx, const tv::Error& e, const json& extra = json::object(), const std::string& prefix = "",
          const json& error_extra = json::object());

// The same for errors found by the CLI itself rather than the back end.
void fail_usage(CliContext& ctx, const std::string& text);

}  // namespace cli
