/*
 * Holds the bodies of the commands the page may call, the table that ties each name to its
 * argument fields and run mode, and the code that carries out one call. A call's payload is
 * decoded into values in table order, stored into the command's argument struct, and handed to the
 * body on the calling thread together with the shared CommandContext. The bodies are thin: they
 * call into the device, download, flash or station code and turn its tv::Result into JSON through
 * answer or plain. Expected failures travel as Results, while exceptions from a body are caught in
 * run_command. The run mode is only recorded here; the dispatcher acts on it before it calls in.
 */
#include "lib_desktop/command_table.hpp"

#include <fmt/format.h>

#include <exception>
#include <optional>
#include <string>

#include "common/messages.hpp"
#include "lib_desktop/download.hpp"
#include "lib_desktop/flash_commands.hpp"
#include "lib_desktop/json_download.hpp"
#include "lib_desktop/json_flash.hpp"
#include "lib_desktop/json_mva.hpp"
#include "lib_desktop/json_usb.hpp"
#include "lib_desktop/monitor.hpp"
#include "lib_desktop/mva_info.hpp"
#include "lib_desktop/station_commands.hpp"
#include "lib_desktop/usb_commands.hpp"

namespace app_lib {

namespace {

using Bytes = std::vector<std::uint8_t>;

// For an exact argument match the plain overloads win over the template below, so raw bytes and
// device lists never go through the generic encode(value).
tv::Result<json> answer(tv::Result<Bytes> r) {
  TV_ASSIGN_OR_RETURN(auto bytes, std::move(r));
  return json(bytes);  // an array of numbers
}

tv::Result<json> answer(tv::Result<std::vector<usb::UsbDev>> r) {
  TV_ASSIGN_OR_RETURN(const auto devices, std::move(r));
  // Starts as an array because a default json is null: with no devices the loop adds nothing and
  // the page must still get [].
  json out = json::array();
  for (const auto& d : devices) out.push_back(encode(d));
  return out;
}

// Serves any other type that has an encode overload. An error in r is passed on before encode is
// reached, so encode sees real values only.
template <class T>
tv::Result<json> answer(tv::Result<T> r) {
  TV_ASSIGN_OR_RETURN(const auto value, std::move(r));
  return json(encode(value));
}

// A value that is its own JSON (a boolean, a number, a path).
template <class T>
tv::Result<json> plain(tv::Result<T> r) {
  // Not const, so that the move below can hand a string over instead of copying it.
  TV_ASSIGN_OR_RETURN(auto value, std::move(r));
  return json(std::move(value));
}

// Text of whatever escaped a body, as the pool boundary reports it.
std::string panic_text(std::exception_ptr e) {
  // An exception_ptr cannot be inspected directly; throwing it again is what lets the handlers
  // below sort it by type.
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    // Something thrown that does not derive from std::exception, such as an int, carries no text
    // to report.
    return "unknown exception";
  }
}

// Lets commands without arguments use the same command<A> template: their field list is empty, so
// nothing is stored before the body runs.
struct NoArgs {};

// The commands without arguments.

tv::Result<json> list_devices_cmd(CommandContext& c, NoArgs&) {
  return answer(list_devices(c.env));
}

tv::Result<json> hid_check_device_cmd(CommandContext& c, NoArgs&) {
  return json(hid_check_device(c.usb));
}

tv::Result<json> hid_disconnect_device_cmd(CommandContext& c, NoArgs&) {
  hid_disconnect_device(c.usb);
  // A command with nothing to report still succeeds with a value: the answer is ok and its body is
  // the text null.
  return json(nullptr);
}

// Runs inside Dispatcher::invoke while the download is busy on another thread, so it must not
// block. The download notices at its next progress call, through claim.cancelled().
tv::Result<json> cancel_download_cmd(CommandContext& c, NoArgs&) {
  c.downloads.cancel();
  return json(nullptr);
}

tv::Result<json> cancel_flash_cmd(CommandContext& c, NoArgs&) {
  cancel_flash(c.flash);
  return json(nullptr);
}

// The connected device.

struct HidRequestDeviceArgs {
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
};

tv::Result<json> hid_request_device_cmd(CommandContext& c, HidRequestDeviceArgs& a) {
  return plain(hid_request_device(c.env, c.usb, a.vendor_id, a.product_id));
}

struct HidSendReportArgs {
  std::uint8_t report_id = 0;
  Bytes data;
};

tv::Result<json> hid_send_report_cmd(CommandContext& c, HidSendReportArgs& a) {
  // An error leaves here, so the null below always means that the report call succeeded.
  TV_TRY(hid_send_report(c.usb, a.report_id, a.data));
  return json(nullptr);
}

struct HidReceiveFeatureReportArgs {
  std::uint8_t report_id = 0;
  std::uint64_t length = 0;
};

tv::Result<json> hid_receive_feature_report_cmd(CommandContext& c, HidReceiveFeatureReportArgs& a) {
  return answer(hid_receive_feature_report(c.usb, a.report_id, a.length));
}

// A device named by bus and address.

struct DeviceArgs {
  std::uint8_t bus = 0;
  std::uint8_t address = 0;
};

tv::Result<json> read_report_descriptor_cmd(CommandContext& c, DeviceArgs& a) {
  return answer(read_report_descriptor(c.env, a.bus, a.address, &c.usb));
}

// Runs on the executor, so it can overlap an inline command that uses the same c.usb.
tv::Result<json> get_monitor_data_cmd(CommandContext& c, DeviceArgs& a) {
  return answer(get_monitor_data(c.env, a.bus, a.address, c.options.monitor_diag, &c.usb));
}

struct GetReportArgs {
  std::uint8_t bus = 0;
  std::uint8_t address = 0;
  std::string kind;
  std::uint64_t len = 0;
};

tv::Result<json> get_report_cmd(CommandContext& c, GetReportArgs& a) {
  return answer(get_report(c.env, a.bus, a.address, a.kind, a.len, &c.usb));
}

struct SendReportArgs {
  std::uint8_t bus = 0;
  std::uint8_t address = 0;
  std::string kind;
  Bytes data;
  std::uint64_t pad_to = 0;
};

tv::Result<json> send_report_cmd(CommandContext& c, SendReportArgs& a) {
  return plain(send_report(c.env, a.bus, a.address, a.kind, a.data, a.pad_to, &c.usb));
}

struct WaitForBootArgs {
  std::vector<std::string> known;
  std::uint64_t timeout_ms = 0;
  std::optional<std::uint16_t> vendor_id;
};

// Runs inline: the inline calls behind it stay queued for as long as wait_for_boot takes. Commands
// with another run mode are not held up.
tv::Result<json> wait_for_boot_cmd(CommandContext& c, WaitForBootArgs& a) {
  TV_ASSIGN_OR_RETURN(const auto found, wait_for_boot(c.env, a.known, a.timeout_ms, a.vendor_id));
  // Two outcomes are kept apart: a failure has already left as an error, while an empty optional
  // is a success that found no device and answers null.
  if (!found) return json(nullptr);
  return encode(*found);
}

struct ResetToBootArgs {
  std::uint8_t bus = 0;
  std::uint8_t address = 0;
  std::uint64_t payload_len = 0;
};

tv::Result<json> reset_to_boot_cmd(CommandContext& c, ResetToBootArgs& a) {
  // Has to stay ahead of the reset: a refusal ends the command before reset_to_boot is called.
  TV_TRY(refuse_if_held(c.usb, a.bus, a.address));
  return answer(reset_to_boot(c.env, a.bus, a.address, a.payload_len));
}

// Firmware files.

struct PathArgs {
  std::string path;
};

tv::Result<json> inspect_mva_cmd(CommandContext&, PathArgs& a) {
  return answer(inspect_mva(a.path));
}

struct SaveTempMvaArgs {
  Bytes bytes;
};

tv::Result<json> save_temp_mva_cmd(CommandContext& c, SaveTempMvaArgs& a) {
  return plain(save_temp_mva(a.bytes, c.firmware));
}

struct DownloadArgs {
  std::string url;
};

// Runs off the command thread and the pool, so neither the other commands nor
// a meter read waits for it; the page follows it through "download-progress".
tv::Result<json> download_mva_url_cmd(CommandContext& c, DownloadArgs& a) {
  // Given back before the answer goes out, so the page's next download is taken.
  const DownloadSlot::Claim claim = c.downloads.enter();
  // An empty claim means this call did not get the slot, so it answers before any network work
  // starts.
  if (!claim) return tv::err(tv::ErrorKind::Invalid, std::string(tv::msg::kAnotherDownloadRunning));
  // Cancelled while it waited for its thread.
  if (claim.cancelled()) return tv::err(tv::ErrorKind::Cancelled, std::string(tv::msg::kDownloadCancelled));
  // A copy, because the clock and the progress hook are replaced for this one call; the shared
  // options must stay as they were for the next download.
  DownloadOptions o = c.options.download;
  // Must come before events is built, which dereferences the clock. It also puts the transfer and
  // its events on the same clock, where fetch_firmware would otherwise fall back to a steady clock
  // of its own.
  if (o.clock == nullptr) o.clock = &c.env.clock;
  DownloadProgressEvents events(c.env.emitter, *o.clock);
  // Captures claim and events by reference, which holds because download_mva_url calls the hook
  // only before it returns. Returning false makes libcurl abort the transfer, which then ends as
  // cancelled. The hook configured in the options is kept as then and runs after the event has
  // been reported.
  o.on_progress = [&claim, &events, then = c.options.download.on_progress](const DownloadProgress& p) {
    // The finished report comes after the file has been stored, when a cancel is too late to
    // matter; it is let through so that the page still learns of the end.
    if (!p.finished && claim.cancelled()) return false;
    events.report(p);
    // Without a configured hook the download simply goes on.
    return !then || then(p);
  };
  // The folder is touched only after the whole fetch has succeeded, so a cancelled, refused or too
  // short download stores nothing.
  return plain(download_mva_url(a.url, o, c.firmware));
}

struct FlashMvaArgs {
  std::uint8_t bus = 0;
  std::uint8_t address = 0;
  std::string path;
  args::FlashOptionFlags options;
  std::optional<args::ExpectFields> expect;
};

tv::Result<json> flash_mva_cmd(CommandContext& c, FlashMvaArgs& a) {
  // Only these three flags come from the page; whatever else FlashOptions holds keeps its default.
  proto::FlashOptions o;
  o.dry_run = a.options.dry_run;
  o.allow_flashboot = a.options.allow_flashboot;
  o.ignore_flags = a.options.ignore_flags;
  std::optional<proto::Expect> expect;
  // Without an expect argument the optional stays empty, and flash_mva receives it that way rather
  // than as a set of zero values.
  if (a.expect) {
    expect = proto::Expect{a.expect->size, a.expect->crc, a.expect->chip};
    expect->sha256 = a.expect->sha256;
  }
  // The page's own connection would keep the job's opens out, and closing it
  // behind the console's back would lose what the technician was doing there.
  TV_TRY(refuse_if_held(c.usb, a.bus, a.address));
  // Filled in by flash_mva through the pointer. It is read only after success, since an error
  // returns before the encoding below.
  UnitPlace ended;
  TV_ASSIGN_OR_RETURN(const auto report,
                      flash_mva(c.env, c.flash, a.bus, a.address, a.path, o, c.options.flash_log, expect, &ended));
  // The report, and where the unit came back (the page's record reads its serial there).
  json j = encode(report);
  // Relies on encode(report) giving a JSON object: indexing an array or a string by key would
  // throw, and the page would get the flash-thread failure text although the flash had finished.
  j["unit"] = encode(ended);
  return j;
}

// The station: started on the command thread (it reads the file and scans the
// bus once), stopped and cancelled at once, its units on threads of their own.

tv::Result<json> station_start_cmd(CommandContext& c, StationStartArgs& a) {
  return c.station.start(a);
}

tv::Result<json> station_stop_cmd(CommandContext& c, NoArgs&) {
  c.station.stop();
  return json(nullptr);
}

struct StationCancelArgs {
  std::optional<std::string> port;
};

tv::Result<json> station_cancel_cmd(CommandContext& c, StationCancelArgs& a) {
  c.station.cancel(a.port);
  return json(nullptr);
}

// Runs inline, so it answers after any station_start that was queued before it.
tv::Result<json> station_status_cmd(CommandContext& c, NoArgs&) {
  return c.station.status();
}

// Built on first use, which the language makes thread-safe, and never changed afterwards. Threads
// can therefore search it without a lock, and the Command pointers that queued tasks carry stay
// valid even after the dispatcher is gone.
const std::vector<Command>& table() {
  // The order of the arg entries is the order of the decoded values: for hid_request_device,
  // values[0] is vendorId and goes to vendor_id, values[1] is productId and goes to product_id.
  // The quoted keys are what the page sends, so renaming one breaks its callers, while a struct
  // member can be renamed freely. A trailing function replaces the general text for a body that
  // throws.
  static const std::vector<Command> commands = {
      command<NoArgs>("list_devices", Runs::Inline, {}, list_devices_cmd),
      command<HidRequestDeviceArgs>(
          "hid_request_device", Runs::Inline,
          {arg<&HidRequestDeviceArgs::vendor_id>("vendorId"), arg<&HidRequestDeviceArgs::product_id>("productId")},
          hid_request_device_cmd),
      command<NoArgs>("hid_check_device", Runs::Inline, {}, hid_check_device_cmd),
      command<NoArgs>("hid_disconnect_device", Runs::Inline, {}, hid_disconnect_device_cmd),
      command<HidSendReportArgs>(
          "hid_send_report", Runs::Inline,
          {arg<&HidSendReportArgs::report_id>("reportId"), arg<&HidSendReportArgs::data>("data")}, hid_send_report_cmd),
      command<HidReceiveFeatureReportArgs>("hid_receive_feature_report", Runs::Inline,
                                           {arg<&HidReceiveFeatureReportArgs::report_id>("reportId"),
                                            arg<&HidReceiveFeatureReportArgs::length>("length")},
                                           hid_receive_feature_report_cmd),
      command<GetReportArgs>("get_report", Runs::Inline,
                             {arg<&GetReportArgs::bus>("bus"), arg<&GetReportArgs::address>("address"),
                              arg<&GetReportArgs::kind>("kind"), arg<&GetReportArgs::len>("len")},
                             get_report_cmd),
      command<SendReportArgs>("send_report", Runs::Inline,
                              {arg<&SendReportArgs::bus>("bus"), arg<&SendReportArgs::address>("address"),
                               arg<&SendReportArgs::kind>("kind"), arg<&SendReportArgs::data>("data"),
                               arg<&SendReportArgs::pad_to>("padTo")},
                              send_report_cmd),
      command<DeviceArgs>("read_report_descriptor", Runs::Inline,
                          {arg<&DeviceArgs::bus>("bus"), arg<&DeviceArgs::address>("address")},
                          read_report_descriptor_cmd),
      command<WaitForBootArgs>("wait_for_boot", Runs::Inline,
                               {arg<&WaitForBootArgs::known>("known"), arg<&WaitForBootArgs::timeout_ms>("timeoutMs"),
                                arg<&WaitForBootArgs::vendor_id>("vendorId")},
                               wait_for_boot_cmd),
      command<DeviceArgs>("get_monitor_data", Runs::Task,
                          {arg<&DeviceArgs::bus>("bus"), arg<&DeviceArgs::address>("address")}, get_monitor_data_cmd,
                          tv::msg::task_panicked),
      command<PathArgs>("inspect_mva", Runs::Inline, {arg<&PathArgs::path>("path")}, inspect_mva_cmd),
      command<SaveTempMvaArgs>("save_temp_mva", Runs::Inline, {arg<&SaveTempMvaArgs::bytes>("bytes")},
                               save_temp_mva_cmd),
      command<DownloadArgs>("download_mva_url", Runs::Download, {arg<&DownloadArgs::url>("url")}, download_mva_url_cmd),
      command<NoArgs>("cancel_download", Runs::AtOnce, {}, cancel_download_cmd),
      command<ResetToBootArgs>("reset_to_boot", Runs::Inline,
                               {arg<&ResetToBootArgs::bus>("bus"), arg<&ResetToBootArgs::address>("address"),
                                arg<&ResetToBootArgs::payload_len>("payloadLen")},
                               reset_to_boot_cmd),
      command<FlashMvaArgs>(
          "flash_mva", Runs::Task,
          {arg<&FlashMvaArgs::bus>("bus"), arg<&FlashMvaArgs::address>("address"), arg<&FlashMvaArgs::path>("path"),
           arg<&FlashMvaArgs::options>("options"), arg<&FlashMvaArgs::expect>("expect")},
          flash_mva_cmd, tv::msg::flash_thread_failed),
      command<NoArgs>("cancel_flash", Runs::AtOnce, {}, cancel_flash_cmd),
      command<StationStartArgs>(
          "station_start", Runs::Inline,
          {arg<&StationStartArgs::path>("path"), arg<&StationStartArgs::options>("options"),
           arg<&StationStartArgs::expect>("expect"), arg<&StationStartArgs::auto_mode>("auto"),
           arg<&StationStartArgs::ports>("ports"), arg<&StationStartArgs::log>("log"),
           arg<&StationStartArgs::operator_name>("operator"), arg<&StationStartArgs::work_order>("workOrder")},
          station_start_cmd),
      command<NoArgs>("station_stop", Runs::AtOnce, {}, station_stop_cmd),
      command<StationCancelArgs>("station_cancel", Runs::AtOnce, {arg<&StationCancelArgs::port>("port")},
                                 station_cancel_cmd),
      command<NoArgs>("station_status", Runs::Inline, {}, station_status_cmd),
  };
  return commands;
}

}  // namespace

const Command* find_command(std::string_view name) {
  // The first match wins, so a second entry under the same name would never be reached.
  for (const auto& c : table()) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

Answer run_command(CommandContext& ctx, const Command& cmd, Call& call) {
  args::Payload payload;
  payload.json = call.args_json;
  // The raw and bulk pointers refer into call instead of copying, so call must stay alive and
  // unchanged while decoding. A null raw means the page sent JSON.
  payload.raw = call.raw_payload ? &*call.raw_payload : nullptr;
  payload.bulk = &call.bulk_bytes;
  auto values = args::decode(cmd.name, cmd.defs, payload);
  // Bad arguments end here, before the body has had any effect.
  if (!values) return Answer{false, values.error(), values.kind()};
  // Only a placeholder, so that r can be declared outside the try: either the body's result
  // replaces it or the handler returns.
  tv::Result<json> r = tv::err("");
  // Covers the body alone. The command thread has no handler of its own, so an exception that got
  // past this point would end the process.
  try {
    r = cmd.body(ctx, *values);
  } catch (...) {
    const std::string why = panic_text(std::current_exception());
    // These answers name no kind and so keep ErrorKind::Other. For example, if list_devices threw
    // "boom", having no text function of its own, the answer would be "list_devices failed: boom".
    if (cmd.panic_text != nullptr) return Answer{false, cmd.panic_text(why)};
    return Answer{false, fmt::format("{} failed: {}", cmd.name, why)};
  }
  if (!r) return Answer{false, r.error(), r.kind()};
  // Compact output, with non-ASCII text left as UTF-8. Invalid bytes, as a device string or a path
  // may contain, become the replacement character; the default handler would throw here, outside
  // the try.
  return Answer{true, r->dump(-1, ' ', false, json::error_handler_t::replace)};
}

// Dispatcher::invoke queues unknown names like inline commands, so their error is produced here,
// in arrival order.
Answer run_named(CommandContext& ctx, Call& call) {
  const Command* cmd = find_command(call.name);
  if (cmd == nullptr) return Answer{false, tv::msg::command_not_found(call.name)};
  return run_command(ctx, *cmd, call);
}

}  // namespace app_lib
