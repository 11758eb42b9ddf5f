#include "proto/session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <thread>

#include "proto/hex.hpp"

#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace proto {

namespace {

constexpr std::string_view kCancelled = "Upload cancelled";

void put_u32(Frame& f, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) f[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

std::string_view command_word(CmdKind kind) {
  switch (kind) {
    case CmdKind::Basic:
      return "cxxx";
    case CmdKind::Bootdat:
      return "bootdat";
    case CmdKind::Codedata:
      return "codedata";
    case CmdKind::Constdat:
      return "constdat";
    case CmdKind::Cnfgdat:
      return "cnfgdat";
    case CmdKind::Upinfo:
      return "upinfo";
  }
  return "";
}

Frame command_frame(CmdKind kind) {
  Frame f{};
  const auto word = command_word(kind);
  std::memcpy(f.data(), word.data(), word.size());
  return f;
}

Frame select_frame(CmdKind kind, std::uint32_t size, std::uint32_t address) {
  Frame f = command_frame(kind);
  if (kind == CmdKind::Constdat || kind == CmdKind::Cnfgdat) {
    put_u32(f, 8, size);
    put_u32(f, 12, address);
  }
  return f;
}

Frame basic_frame(std::span<const std::uint8_t> body) {
  Frame f{};
  std::copy_n(body.begin(), std::min(body.size(), f.size()), f.begin());
  const Frame word = command_frame(CmdKind::Basic);
  std::copy_n(word.begin(), 8, f.begin());
  return f;
}

Flags decode_flags(std::span<const std::uint8_t> reply) {
  Flags f;
  f.code = reply[8] == kAckByte;
  f.konst = reply[9] == kAckByte;
  f.config = reply[10] == kAckByte;
  f.flashboot = reply[11] == kAckByte;
  f.raw = static_cast<std::uint32_t>(reply[8]) | static_cast<std::uint32_t>(reply[9]) << 8 |
          static_cast<std::uint32_t>(reply[10]) << 16 | static_cast<std::uint32_t>(reply[11]) << 24;
  return f;
}

Session::Session(CancelFlag cancel, EventSink* app, bool dry_run, tv::Clock& clock, std::ostream* err)
    : cancel_(std::move(cancel)), app_(app), dry_run_(dry_run), clock_(clock), err_(err ? err : &std::cerr) {}

std::string Session::hex(std::span<const std::uint8_t> bytes) {
  return proto::hex(bytes);
}

void Session::log(std::string_view level, std::string_view msg) {
  // One write per line so that lines of concurrent writers do not interleave.
  *err_ << fmt::format("[{}] {}\n", level, msg) << std::flush;
  if (app_) app_->on_log(LogEvent{std::string(level), std::string(msg)});
}

tv::Status Session::send_cmd(usb::Link& link, CmdKind kind, const Frame& frame) {
  if (cancelled()) return tv::err(tv::ErrorKind::Cancelled, std::string(kCancelled));
  info(fmt::format("-> {:<8} [{}...]", command_word(kind), hex(std::span(frame).first(24))));
  if (dry_run_) return {};
  auto sent = link.set_report(usb::kReportOutput, frame);
  if (!sent) return sent.err();
  return {};
}

tv::Result<Flags> Session::basic_cmd(usb::Link& link, const BasicBody& body, std::string_view label) {
  const Frame frame = basic_frame(body.bytes);
  if (auto st = send_cmd(link, CmdKind::Basic, frame); !st) return st.err();
  if (dry_run_) {
    info(fmt::format("{}: dry-run, không đọc phản hồi", label));
    return Flags{};
  }
  auto reply = link.get_report(usb::kReportInput, kFrameLen);
  if (!reply) return reply.err();
  if (reply->size() < 12)
    return tv::err(tv::ErrorKind::Protocol, fmt::format("phản hồi cxxx chỉ {} byte, cần >= 12", reply->size()));
  const Flags f = decode_flags(*reply);
  info(fmt::format("{}: flags [{}] Code={} Const={} Config={} FBoot={}", label, hex(std::span(*reply).subspan(8, 4)),
                   f.code, f.konst, f.config, f.flashboot));
  return f;
}

tv::Status Session::select_region(usb::Link& link, CmdKind kind, std::uint32_t size, std::uint32_t address) {
  if (auto st = send_cmd(link, kind, select_frame(kind, size, address)); !st) return st;
  const auto wait = erase_wait_ms(size);
  info(fmt::format("chờ xoá flash {} ms", wait));
  if (steps_) steps_->waiting("erase", wait);
  clock_.sleep_ms(static_cast<long long>(wait));
  if (steps_) steps_->wait_over();
  return {};
}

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
    if (cancelled()) return tv::err(tv::ErrorKind::Cancelled, std::string(kCancelled));
    if (index == 0) info(fmt::format("{}: ghi chunk 0 (cuối cùng)", label));
    if (auto st = write_one_chunk(link, data, static_cast<std::size_t>(index)); !st) return st;
    ++acked;
    if (app_)
      app_->on_progress(
          ProgressEvent{std::string(label), index, n, std::min<std::uint64_t>(len, acked * kChunkLen), len});
  }
  info(fmt::format("{}: xong {} chunk", label, n));
  return {};
}

tv::Status Session::write_one_chunk(usb::Link& link, std::span<const std::uint8_t> data, std::size_t index) {
  std::array<std::uint8_t, kChunkLen> buf{};
  const std::size_t begin = index * kChunkLen;
  if (begin < data.size()) {
    const std::size_t take = std::min(kChunkLen, data.size() - begin);
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(begin), take, buf.begin());
  }
  for (std::size_t k = 0; k < kReportsPerChunk; ++k) {
    if (cancelled()) return tv::err(tv::ErrorKind::Cancelled, std::string(kCancelled));
    if (!dry_run_) {
      auto sent =
          link.set_report(usb::kReportOutput, std::span<const std::uint8_t>(buf).subspan(k * kFrameLen, kFrameLen));
      if (!sent) return sent.err();
    }
    clock_.sleep_ms(static_cast<long long>(kReportPauseMs));
  }
  if (dry_run_) return {};
  auto reply = link.get_report(usb::kReportInput, kFrameLen);
  if (!reply) return reply.err();
  if (reply->size() <= 8) return tv::err(tv::ErrorKind::Protocol, "phản hồi chunk quá ngắn");
  const std::uint8_t ack = (*reply)[8];
  if (ack != kAckByte) return tv::err(tv::ErrorKind::Protocol, fmt::format("Chunk {} bad ACK: 0x{:02x}", index, ack));
  return {};
}

tv::Duration PreciseSteadyClock::now() {
  return std::chrono::steady_clock::now().time_since_epoch();
}

void PreciseSteadyClock::sleep_for(tv::Duration d) {
  if (d.count() <= 0) return;
  const auto deadline = std::chrono::steady_clock::now() + d;
  if (d > spin_) std::this_thread::sleep_until(deadline - spin_);
  while (std::chrono::steady_clock::now() < deadline) {
  }
}

TimerSlackScope::TimerSlackScope() {
#if defined(__linux__) && defined(PR_SET_TIMERSLACK)
  previous_ = prctl(PR_GET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL);
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
}

TimerSlackScope::~TimerSlackScope() {
#if defined(__linux__) && defined(PR_SET_TIMERSLACK)
  if (previous_ > 0) prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(previous_), 0UL, 0UL, 0UL);
#endif
}

}  // namespace proto
