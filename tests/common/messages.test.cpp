// Each recognised text pinned byte for byte: the page matches them by pattern,
// so a slip in the one copy (a dropped diacritic, a hyphen for the em dash, a
// lower-case hex digit) would turn an explained message into a raw one.
#include "common/messages.hpp"

#include <gtest/gtest.h>
#include <libusb.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "usb/usb.hpp"

namespace {

namespace msg = tv::msg;

// One row of expectations. The got text is built by calling the message function, while want is
// spelled out by hand, so a change in the function cannot change both. The name serves only to
// label failures. The page flag comes last with a default, so that most rows can leave it out.
struct Pinned {
  const char* name;
  std::string got;
  std::string want;
  // false: a log line the page shows as it is
  bool page = true;
};

// Builds the rows anew on each call, so the tests share no state. The arguments are picked to
// expose formatting: 0x4d and 0x0a must give "4D 0A", which shows upper case and zero padding,
// while offset 0x1ab must stay lower case and unpadded. Optional parts are pinned in their
// combinations, as with the expected size and CRC of a changed file, and so are unit changes: 64
// << 20 bytes reads "64 MiB", but 10000 stays in bytes. A new message needs a row here to be
// covered by the three tests below.
std::vector<Pinned> pinned() {
  return {
      // mva
      {"file_too_small", msg::file_too_small(17), "File too small: 17 bytes"},
      {"invalid_magic", msg::invalid_magic(0x4d, 0x0a), "Invalid MVA magic: 4D 0A"},
      {"invalid_block_count", msg::invalid_block_count(std::uint8_t{17}), "Invalid block_count: 17"},
      {"eof_at_block_header", msg::eof_at_block_header(0x1ab), "Unexpected EOF at block header offset 0x1ab"},
      {"block_past_end", msg::block_past_end(0x0c, 0x10, 0x2f00, 0x2eff),
       "Block 0x0c at 0x10: data_end 0x2f00 exceeds file size 0x2eff"},
      // usb
      {"device_not_at", msg::device_not_at(std::uint8_t{3}, std::uint8_t{17}),
       "không tìm thấy thiết bị tại bus 3 address 17"},
      {"descriptor", std::string(msg::kDescriptorUnreadable), "không đọc được descriptor"},
      {"wrong_device_kind", msg::wrong_device_kind("DSP-4", 0x8888, 0x00a1, "Boot"),
       "sai loại thiết bị: DSP-4 8888:00A1 (cần Boot). SDK = 8888:*, Boot = 0000:2244."},
      {"wrong_device_kind unnamed", msg::wrong_device_kind("", 0x0000, 0x2244, "Sdk"),
       "sai loại thiết bị: (không tên) 0000:2244 (cần Sdk). SDK = 8888:*, Boot = 0000:2244."},
      {"device_open_failed", msg::device_open_failed("Resource busy"), "mở thiết bị lỗi: Resource busy"},
      {"control_too_long", msg::control_too_long(5000, 4096),
       "yêu cầu 5000 byte vượt quá giới hạn 4096 byte của một control transfer"},
      // proto: errors
      {"upload cancelled", std::string(msg::kUploadCancelled), "Upload cancelled"},
      {"crc_mismatch", msg::crc_mismatch(0x0abc, 0xff01), "CRC file MVA sai: tính 0x0ABC, trong file 0xFF01"},
      {"file_changed both", msg::file_changed(1024, 0x00fe, 1025, 0xbeef),
       "file changed since inspection: expected 1024 bytes with CRC 0x00FE, found 1025 bytes with CRC 0xBEEF"},
      {"file_changed size only", msg::file_changed(1024, std::nullopt, 1025, 0xbeef),
       "file changed since inspection: expected 1024 bytes, found 1025 bytes with CRC 0xBEEF"},
      {"file_changed crc only", msg::file_changed(std::nullopt, 0x00fe, 1024, 0xbeef),
       "file changed since inspection: expected CRC 0x00FE, found 1024 bytes with CRC 0xBEEF"},
      {"no flashboot meta", std::string(msg::kNoFlashBootMeta), "Missing code metadata for FlashBoot"},
      {"flashboot_out_of_bounds", msg::flashboot_out_of_bounds(9000, 8000),
       "FlashBoot data out of bounds: need 9000 but MVA is 8000 bytes"},
      {"basic_reply_short", msg::basic_reply_short(3, 12), "phản hồi cxxx chỉ 3 byte, cần >= 12"},
      {"chunk reply short", std::string(msg::kChunkReplyShort), "phản hồi chunk quá ngắn"},
      {"chunk_bad_ack", msg::chunk_bad_ack(7, 0x0a), "Chunk 7 bad ACK: 0x0a"},
      {"chip_mismatch", msg::chip_mismatch("mt166", "P20"), "the file is for chip P20, not mt166"},
      {"sha256_mismatch", msg::sha256_mismatch(std::string(64, 'a'), std::string(64, '0')),
       "the file's SHA-256 is " + std::string(64, '0') + ", not the pinned " + std::string(64, 'a')},
      // proto: log lines the CLI sorts by prefix
      {"frame_line padded", msg::frame_line("cxxx", "AA BB"), "-> cxxx     [AA BB...]", false},
      {"frame_line long word", msg::frame_line("FLASHBOOT", "01"), "-> FLASHBOOT [01...]", false},
      {"basic_body_line", msg::basic_body_line("00 11"), "thân BASIC 56 byte: 00 11", false},
      // proto: skip reasons and metadata warnings
      {"skip all", std::string(msg::kSkipAllFlagsZero), "tất cả (4 cờ đều 0)"},
      {"skip flashboot", std::string(msg::kSkipFlashBootNotAllowed), "FlashBoot (allow_flashboot tắt)"},
      {"skip_flag_off", msg::skip_flag_off("Const"), "Const (cờ tắt)"},
      {"skip_no_data", msg::skip_no_data("Config"), "Config (không có dữ liệu)"},
      {"no code meta", std::string(msg::kNoCodeMeta), "không đọc được metadata trong payload Code"},
      {"no meta magic", std::string(msg::kNoMetaMagic), "khối metadata không có magic C9BDBEB0"},
      {"invalid_flashboot_size", msg::invalid_flashboot_size(0xffff), "flashboot_size = 0x00FFFF không hợp lệ"},
      {"no meta2 magic", std::string(msg::kNoMeta2Magic), "khối metadata thứ hai không có magic"},
      {"unknown_chip", msg::unknown_chip(0x1401), "mã chip 0x1401 không có trong bảng chip"},
      // lib_desktop
      {"file_unreadable", msg::file_unreadable("/tmp/a b.mva", "No such file or directory"),
       "Không đọc được file /tmp/a b.mva: No such file or directory"},
      {"file_unreadable not regular", msg::file_unreadable("/dev/zero", msg::kNotRegularFile),
       "Không đọc được file /dev/zero: not a regular file"},
      {"file_unreadable too large", msg::file_unreadable("/tmp/big.mva", msg::larger_than(std::uint64_t{64} << 20)),
       "Không đọc được file /tmp/big.mva: larger than 64 MiB"},
      {"larger_than bytes", msg::larger_than(10000), "larger than 10000 bytes", false},
      {"download_failed", msg::download_failed("out of memory"), "HTTP download fail: out of memory"},
      {"http_status", msg::http_status(404L), "HTTP 404 khi tải firmware từ cloud"},
      // Each status the explanation table words on its own.
      {"http_status 301", msg::http_status(301L), "HTTP 301 khi tải firmware từ cloud"},
      {"http_status 400", msg::http_status(400L), "HTTP 400 khi tải firmware từ cloud"},
      {"http_status 401", msg::http_status(401L), "HTTP 401 khi tải firmware từ cloud"},
      {"http_status 403", msg::http_status(403L), "HTTP 403 khi tải firmware từ cloud"},
      {"http_status 410", msg::http_status(410L), "HTTP 410 khi tải firmware từ cloud"},
      {"http_status 429", msg::http_status(429L), "HTTP 429 khi tải firmware từ cloud"},
      {"http_status 503", msg::http_status(503L), "HTTP 503 khi tải firmware từ cloud"},
      {"body_read_failed", msg::body_read_failed("Failure when receiving data from the peer"),
       "đọc body fail: Failure when receiving data from the peer"},
      {"download_too_short", msg::download_too_short(42),
       "firmware tải về quá ngắn (42 byte) — có thể không phải file MVA"},
      {"download cancelled", std::string(msg::kDownloadCancelled), "Download cancelled"},
      // The page starts no download while one runs.
      {"another download", std::string(msg::kAnotherDownloadRunning), "Another download is already running", false},
      {"reset ack", std::string(msg::kResetAck), "ACK 0x55 — chờ Unnamed Device 0000:2244…", false},
      {"reset no ack", std::string(msg::kResetNoAck), "Không thấy ACK — vẫn chờ 0000:2244…", false},
      {"no bootloader", std::string(msg::kNoBootloader), "Timeout: không thấy bootloader 0000:2244 sau khi reset."},
      {"not running", std::string(msg::kNotRunning), "the unit did not come back to its application"},
      // A USB error reaches the page alone too, as the command's whole answer.
      {"usb error text", usb::error_text(LIBUSB_ERROR_IO), "Input/Output Error"},
      {"open_device_failed", msg::open_device_failed("Access denied (insufficient permissions)"),
       "Failed to open device: Access denied (insufficient permissions)"},
      {"device not opened", std::string(msg::kDeviceNotOpened), "Device not opened"},
      {"console_holds_device", msg::console_holds_device(3, 17),
       "Disconnect the Connection console first: it holds the device at bus 3 address 17"},
      {"invalid_report_type", msg::invalid_report_type("Feature"), "report type không hợp lệ: Feature"},
      {"payload_too_long", msg::payload_too_long(65, 64), "payload 65 byte vượt quá 64"},
      {"invalid monitor response", std::string(msg::kInvalidMonitorResponse), "Invalid monitor response"},
      {"another flash", std::string(msg::kAnotherFlashRunning), "Another flash is already running"},
      {"station running", std::string(msg::kStationRunning), "A station run is already going on"},
      {"station_holds", msg::station_holds("1-3"), "The station is flashing the unit on port 1-3"},
      {"flash_holds", msg::flash_holds("1-2.4"), "The Flash panel is flashing the unit on port 1-2.4"},
      {"log not picked", std::string(msg::kLogNotPicked),
       "The production log must be a file picked in the save dialog"},
      {"log is firmware", std::string(msg::kLogIsFirmware), "The production log cannot be the firmware file"},
      {"log_write_failed", msg::log_write_failed("No space left on device"),
       "The production log could not be written: No space left on device"},
      {"command_not_found", msg::command_not_found("flash"), "Command flash not found"},
      {"invalid_arg", msg::invalid_arg("flash_mva", "bus", "expected an integer"),
       "invalid args `bus` for command `flash_mva`: expected an integer"},
      {"invalid_args", msg::invalid_args("flash_mva", "TAPE_ERROR"),
       "invalid args for command `flash_mva`: TAPE_ERROR"},
      {"task_panicked", msg::task_panicked("boom"), "Task panicked: boom"},
      {"flash_thread_failed", msg::flash_thread_failed("boom"), "luồng nạp lỗi: boom"},
  };
}

// Compares whole strings, so spacing, accents and digit case all count. The check does not stop at
// the first mismatch, and one run therefore lists every text that differs, by its row name.
TEST(Messages, EachTextHasItsExactBytes) {
  for (const auto& p : pinned()) EXPECT_EQ(p.got, p.want) << p.name;
}

// One pattern of the explanation table the page and the CLI share: its
// errors, skip reasons and warnings.
struct TablePattern {
  // The pattern's source is kept beside the compiled form because a std::regex cannot give it
  // back, and the failure messages need to quote it.
  std::string text;
  // Compiled once when the table is loaded; the tests then try it against many texts, where
  // compiling again for each pair would be slow.
  std::regex re;
  // Marked "page_only": the page's own text, which no back end sends.
  bool page_only = false;
};

// Loads the shared table and flattens its three lists into one, in the order errors, skips,
// warnings. Which list a pattern came from is not kept, so a text counts as explained whichever
// list holds the match.
std::vector<TablePattern> table_patterns() {
  // The macro must expand to a string holding the path of the JSON file; it is also printed when
  // the table turns out too small.
  std::ifstream in(TONVALE_EXPLANATIONS, std::ios::binary);
  // A file that cannot be opened reads as empty input, which the parser rejects by throwing. The
  // test then fails instead of passing over an empty table.
  const auto table = nlohmann::json::parse(in);
  std::vector<TablePattern> out;
  // Looking the lists up with at() throws when a name is absent, so renaming a list in the JSON
  // shows up as a failure rather than as patterns quietly left out.
  for (const char* list : {"errors", "skips", "warnings"})
    for (const auto& e : table.at(list)) {
      // A missing pattern, or one that is not a string, throws here as well.
      std::string text = e.at("pattern").get<std::string>();
      // A malformed pattern throws std::regex_error at this point. Matching works on bytes, not
      // characters: the "ả" in "tải" takes three bytes in UTF-8, so the pattern "t.i" would not
      // match that word here, though it would in an engine that works on characters. Patterns
      // meant for accented text should spell the letters out.
      std::regex re(text, std::regex::ECMAScript);
      // The text may be moved only now, after the regex has been built from it. Entries without a
      // page_only key count as texts a back end sends.
      out.push_back({std::move(text), std::move(re), e.value("page_only", false)});
    }
  return out;
}

// Searches for the pattern anywhere in the text. A pattern that has to cover the whole message
// needs its own ^ and $; without them "HTTP 40" would be found in "HTTP 404 khi tải firmware từ
// cloud" and in the 400, 401 and 403 texts too.
bool matches(const std::string& text, const std::regex& re) {
  return std::regex_search(text, re);
}

// A text the table does not recognise is shown raw, without its explanation,
// in the window and in the terminal.
TEST(Messages, TheTableExplainsEachText) {
  // Loaded once before the loop, since reading the file and compiling the patterns is the costly
  // part.
  const std::vector<TablePattern> patterns = table_patterns();
  // A floor for the three lists together. It ends the test early, so a table that was cut short
  // gives one clear failure instead of one for each unexplained text. Removing patterns until
  // fewer than 40 remain means lowering this number too.
  ASSERT_GE(patterns.size(), 40u) << TONVALE_EXPLANATIONS;
  for (const auto& p : pinned()) {
    // Rows marked false need no explanation. Their exact bytes are still checked by the first
    // test, and they still take part in the reverse test below.
    if (!p.page) continue;
    // One match is enough. The check does not notice when two patterns fit the same text, nor
    // which of them would be shown, so the order of overlapping patterns is not covered here.
    const bool known =
        std::any_of(patterns.begin(), patterns.end(), [&](const TablePattern& tp) { return matches(p.got, tp.re); });
    EXPECT_TRUE(known) << p.name << ": " << p.got;
  }
}

// The other way round: a pattern that no back-end text matches explains
// nothing; it is either dead or the page's own text, and must say which.
TEST(Messages, EachTablePatternMeetsABackEndText) {
  // All rows are used, including those with page set to false, so a pattern may be justified by a
  // text that is only a log line.
  const std::vector<Pinned> texts = pinned();
  for (const auto& tp : table_patterns()) {
    // The roles are swapped compared with the test above: the pattern is fixed and the texts are
    // searched for one that fits it.
    const bool met = std::any_of(texts.begin(), texts.end(), [&](const Pinned& p) { return matches(p.got, tp.re); });
    // The mark is checked as well, not just trusted: setting page_only on a pattern that fits a
    // pinned text fails. It therefore cannot be used to silence the other branch for a text that
    // is pinned.
    if (tp.page_only) {
      EXPECT_FALSE(met) << "explanations.json /" << tp.text << "/ is marked page_only, yet a back end sends it";
    } else {
      // A pattern added to the table for a back-end message has to arrive together with a row in
      // pinned() that it matches.
      EXPECT_TRUE(met) << "explanations.json /" << tp.text
                       << "/ matches no pinned back-end text: pin the text in messages.hpp, mark the pattern "
                          "\"page_only\": true, or remove it";
    }
  }
}

}  // namespace
