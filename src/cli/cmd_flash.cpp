// tonvale-cli flash: its options, and which of the two runs they ask for: one
// unit (flash_unit.cpp) or several at once (flash_fleet.cpp).
#include <limits>
#include <memory>

#include "cli/commands.hpp"
#include "cli/flash.hpp"

namespace cli {

void add_flash(CLI::App& app, CliContext& ctx) {
  // Shared with the callback, which runs after this function has returned; the option bindings
  // point into the same object.
  auto args = std::make_shared<FlashArgs>();
  auto* cmd = app.add_subcommand("flash", "Write an MVA file into a controller through its bootloader");
  auto* bus = cmd->add_option("--bus", args->target.bus, "USB bus number")->check(CLI::Range(0, 255));
  auto* address = cmd->add_option("--address", args->target.address, "USB device address")->check(CLI::Range(0, 255));
  // Needed in both directions, because a bus or an address alone does not name one device: giving
  // just one of them is a parse error.
  bus->needs(address);
  address->needs(bus);
  auto* serial = cmd->add_option("--serial", args->serials,
                                 "The controller with this serial number (repeat it to flash several at once)");
  // Bus and address name a single unit and cannot be mixed with the other selectors. --serial and
  // --port do not exclude each other, so both lists may be filled in one call.
  serial->excludes(bus)->excludes(address);
  auto* port = cmd->add_option("--port", args->ports, "The unit on this port path, e.g. 1-2.3 (repeatable)");
  port->excludes(bus)->excludes(address);
  auto* all = cmd->add_flag("--all", args->all, "Flash every attached controller and bootloader at once")
                  ->excludes(bus)
                  ->excludes(address)
                  ->excludes(serial)
                  ->excludes(port);
  cmd->add_option("--record", args->record, "Append one JSON line per unit flashed to FILE (one unit or several)");
  cmd->add_option("file", args->file, "MVA firmware file")->required();
  cmd->add_flag("--dry-run", args->dry_run, "Walk the whole job without sending anything to the bootloader");
  cmd->add_flag("--allow-flashboot", args->allow_flashboot, "Write the FlashBoot region when the chip asks for it");
  cmd->add_flag("--ignore-flags", args->ignore_flags, "Write every region whatever the chip's flags say");
  cmd->add_option("--expect-size", args->expect_size, "Refuse the file unless it has exactly this many bytes");
  cmd->add_option("--expect-crc", args->expect_crc, "Refuse the file unless its CRC-16 is this (e.g. 0x1A2B)");
  cmd->add_option("--expect-chip", args->expect_chip,
                  "Refuse the file unless it is for this chip, as inspect names it (e.g. MT166)");
  cmd->add_option("--expect-sha256", args->expect_sha256,
                  "Refuse the file unless its SHA-256 is this (64 hexadecimal digits, either case)");
  // Watching takes whatever is plugged in, so every option that picks units is excluded. --record
  // is not, and travels along in args.
  auto* watch = cmd->add_flag("--watch", args->watch,
                              "Flash every unit attached now and each one plugged in later, once until it is "
                              "unplugged; stops at Ctrl-C or after --count units")
                    ->excludes(all)
                    ->excludes(bus)
                    ->excludes(address)
                    ->excludes(serial)
                    ->excludes(port);
  // Starts at 1, so --count 0 is a parse error and not a way to ask for an endless run; leaving
  // --count out is.
  cmd->add_option("--count", args->count, "With --watch: stop after this many units have ended")
      ->check(CLI::Range(std::size_t{1}, std::numeric_limits<std::size_t>::max()))
      ->needs(watch);
  cmd->callback([args, &ctx] {
    // Tested first, because --watch may come with --record, which would otherwise send the run to
    // run_fleet.
    if (args->watch) return run_watch(ctx, *args);
    // A single unit can still go this way: one --port or a --record is enough. "--serial A" alone
    // goes to run_flash, while "--serial A --record F" and "--serial A --serial B" go to
    // run_fleet.
    if (args->all || !args->ports.empty() || args->serials.size() > 1 || !args->record.empty())
      return run_fleet(ctx, *args);
    // Reached with one serial at most. It is copied into target, the same place where the bus and
    // address options were stored.
    if (!args->serials.empty()) args->target.serial = args->serials.front();
    run_flash(ctx, *args);
  });
}

}  // namespace cli
