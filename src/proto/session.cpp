/*
 * Drives the bootloader over USB reports: a command frame goes out, the flash gets time to erase,
 * then data follows in chunks that are each acknowledged. Commands pass through send_cmd, while
 * chunk data goes out straight from write_one_chunk; both check for cancellation before they
 * transfer. A region has to be selected before its chunks are written, since the chunks carry no
 * address. A dry run keeps the logging, waits and progress events but touches no USB transfer.
 */
#include "proto/session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>

#include "common/messages.hpp"
#include "common/text.hpp"
#include "proto/hex.hpp"

namespace proto {

namespace {

// How much of a frame the "-> word [...]" line shows.
constexpr std::size_t kLogHeadLen = 24;

tv::Error cancelled_error() {
  return tv::err(tv::ErrorKind::Cancelled, std::string(tv::msg::kUploadCancelled));
}

}  // namespace

Session::Session(CancelFlag cancel, EventSink* sink, bool dry_run, tv::Clock& clock, std::ostream* err)
    : cancel_(std::move(cancel)), sink_(sink), dry_run_(dry_run), clock_(clock), err_(err ? err : &std::cerr) {}

std::string Session::hex(std::span<const std::uint8_t> bytes) {
  return proto::hex(bytes);
}

void Session::log(std::string_view level, std::string_view msg) {
  // One write per line so that lines of concurrent writers do not interleave.
  // The log stream is read by a person: outside strings in a message are escaped there, never in the event.
  *err_ << fmt::format("[{}] {}\n", level, tv::printable(msg)) << std::flush;
  if (sink_) sink_->on_log(LogEvent{std::string(level), std::string(msg)});
}

// Cancellation is checked before the frame is logged, so a logged frame was at least attempted, or
// simulated in a dry run.
tv::Status Session::send_cmd(usb::Link& link, CmdKind kind, const Frame& frame) {
  if (cancelled()) return cancelled_error();
  info(tv::msg::frame_line(command_word(kind), hex(std::span(frame).first(kLogHeadLen))));
  if (dry_run_) return {};
  TV_TRY(link.set_report(usb::kReportOutput, frame));
  return {};
}

// A dry run has no reply to decode and returns default flags, so they say nothing about the chip;
// the caller has to force the steps itself.
tv::Result<Flags> Session::basic_cmd(usb::Link& link, const BasicBody& body, std::string_view label) {
  const Frame frame = basic_frame(body.bytes);
  TV_TRY(send_cmd(link, CmdKind::Basic, frame));
  if (dry_run_) {
    info(fmt::format("{}: dry-run, không đọc phản hồi", label));
    return Flags{};
  }
  TV_ASSIGN_OR_RETURN(const auto reply, link.get_report(usb::kReportInput, kFrameLen));
  if (reply.size() < kMinBasicReply)
    return tv::err(tv::ErrorKind::Protocol, tv::msg::basic_reply_short(reply.size(), kMinBasicReply));
  const Flags f = decode_flags(reply);
  info(fmt::format("{}: flags [{}] Code={} Const={} Config={} FBoot={}", label,
                   hex(std::span(reply).subspan(kFlagsAt, 4)), f.code, f.konst, f.config, f.flashboot));
  return f;
}

// The wait follows from `size` alone and also runs in a dry run. Nothing checks for cancellation
// during the sleep, so a cancel takes effect at the next command or chunk.
tv::Status Session::select_region(usb::Link& link, CmdKind kind, std::uint32_t size, std::uint32_t address) {
  TV_TRY(send_cmd(link, kind, select_frame(kind, size, address)));
  const auto wait = erase_wait_ms(size);
  pause(fmt::format("chờ xoá flash {} ms", wait), "erase", wait);
  return {};
}

void Session::pause(std::string_view line, const char* what, std::uint64_t ms) {
  info(line);
  if (steps_) steps_->waiting(what, ms);
  clock_.sleep_ms(static_cast<long long>(ms));
  if (steps_) steps_->wait_over();
}

// With 10000 bytes there are 3 chunks, written in the order 1, 2, 0. A single chunk region goes
// straight to index 0. An error or a cancel returns at once, leaving chunk 0 unwritten unless it
// was the one in progress.
tv::Status Session::write_chunks(usb::Link& link, std::string_view label, std::span<const std::uint8_t> data) {
  const std::uint64_t len = data.size();
  const std::uint64_t n = chunk_count(len);
  if (n == 0) {
    warn(fmt::format("{}: rỗng, bỏ qua", label));
    return {};
  }
  info(fmt::format("{}: {} byte, {} chunk; ghi chunk 1..{} trước, chunk 0 cuối", label, len, n, n - 1));
  std::uint64_t acked = 0;
  for (std::uint64_t step = 0; step < n; ++step) {
    // Chunk 0 carries the region's header and goes last, so a broken write
    // never leaves a region that looks valid.
    const std::uint64_t index = step + 1 < n ? step + 1 : 0;
    if (cancelled()) return cancelled_error();
    if (index == 0) info(fmt::format("{}: ghi chunk 0 (cuối cùng)", label));
    TV_TRY(write_one_chunk(link, data, static_cast<std::size_t>(index)));
    ++acked;
    // Progress counts acknowledged chunks, not file position. The cap at `len` matters for the
    // padded chunk: 10000 bytes report 4096, 8192, then 10000 rather than 12288.
    if (sink_)
      sink_->on_progress(
          ProgressEvent{std::string(label), index, n, std::min<std::uint64_t>(len, acked * kChunkSize), len});
  }
  info(fmt::format("{}: xong {} chunk", label, n));
  return {};
}

// The buffer starts zeroed, so a short last chunk is padded with zeros: for 10000 bytes, chunk 2
// begins at 8192, copies 1808 bytes and leaves 2288 zero.
tv::Status Session::write_one_chunk(usb::Link& link, std::span<const std::uint8_t> data, std::size_t index) {
  std::array<std::uint8_t, kChunkSize> buf{};
  const std::size_t begin = index * kChunkSize;
  if (begin < data.size()) {
    const std::size_t take = std::min(kChunkSize, data.size() - begin);
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(begin), take, buf.begin());
  }
  for (std::size_t k = 0; k < kReportsPerChunk; ++k) {
    if (cancelled()) return cancelled_error();
    if (!dry_run_) {
      TV_TRY(link.set_report(usb::kReportOutput, std::span<const std::uint8_t>(buf).subspan(k * kFrameLen, kFrameLen)));
    }
    // The pacing applies to a dry run too, so 16 reports at 5 ms take at least 80 ms per chunk
    // either way.
    clock_.sleep_ms(static_cast<long long>(kReportPauseMs));
  }
  if (dry_run_) return {};
  TV_ASSIGN_OR_RETURN(const auto reply, link.get_report(usb::kReportInput, kFrameLen));
  // Equality is refused as well, because a reply of exactly kChunkAckAt bytes ends just before the
  // acknowledgement byte.
  if (reply.size() <= kChunkAckAt) return tv::err(tv::ErrorKind::Protocol, std::string(tv::msg::kChunkReplyShort));
  const std::uint8_t ack = reply[kChunkAckAt];
  if (ack != kAckByte) return tv::err(tv::ErrorKind::Protocol, tv::msg::chunk_bad_ack(index, ack));
  return {};
}

}  // namespace proto
