/*
 * Sends what the player produces during a session: voice and frame timing as datagrams, input as a
 * stream record or a datagram, clipboard on its own stream, recovery as a control message. Input
 * and clipboard records are built in the shared buffer record_ and sent from there, so one such
 * send must finish before the next begins. A stream whose write fails is dropped, and the next
 * record opens another.
 */
#include "brindlet_player/net/player_sends.hpp"

#include <fmt/format.h>

#include "brindlet_media/clock.hpp"
#include "brindlet_player/net/session_rules.hpp"
#include "raise_max.hpp"

namespace brindlet_player::net {

namespace {
constexpr std::uint8_t input_record_kind = 1;
}  // namespace

PlayerSends::PlayerSends(StatsCounters& shared, SendPorts ports, std::size_t max_datagram)
    : shared_(shared), ports_(std::move(ports)), max_datagram_(max_datagram) {
  record_.reserve(brindlet_msp::RecordHeader::size + 1024);
}

std::uint64_t PlayerSends::now_us() const { return ports_.player_us ? ports_.player_us() : brindlet_media::now_us(); }

std::optional<std::uint64_t> PlayerSends::host_time(std::uint64_t player_us) const {
  // Loaded before the offset, with acquire, so the offset cannot be read ahead of it.
  const bool known = shared_.clock_known.load(std::memory_order_acquire);
  return host_time_us(shared_.clock_offset_us.load(std::memory_order_relaxed), known, player_us);
}

void PlayerSends::voice(const VoicePacket& packet) {
  if (!voice_track_) {
    shared_.voice_unsent.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const std::size_t n = write_voice_datagram(*voice_track_, packet, voice_buffer_);
  // An overlong packet is dropped here without touching either counter.
  if (n == 0) return;
  ports_.datagram(std::span(voice_buffer_).first(n));
  shared_.voice_sent.fetch_add(1, std::memory_order_relaxed);
  const std::uint64_t now = now_us();
  // The first packet only sets the starting time. After that the longest gap is kept: packets at
  // 1000 and 21000 us offer 20000, and a clock that stepped back offers 0.
  if (last_voice_us_) raise_max(shared_.voice_gap_max_us, now >= *last_voice_us_ ? now - *last_voice_us_ : 0);
  last_voice_us_ = now;
}

// Leaves the record in record_ and gives its length, or 0 if it could not be encoded. The sequence
// number is used up either way.
std::size_t PlayerSends::build_record(std::uint16_t track, RecordClass what, std::uint8_t kind,
                                      std::span<const std::uint8_t> body) {
  const auto header = player_record_header(track, what, kind, sequences_.next(what), host_time(now_us()));
  record_.resize(brindlet_msp::RecordHeader::size + body.size());
  const auto written = brindlet_msp::Record::encode(header, body, record_);
  return written ? *written : 0;
}

Task<void> PlayerSends::write_on_stream(OpenStream& open, std::uint16_t track, std::size_t size) {
  // A track configured again under another number gets a stream of its own.
  if (open.stream && open.track != track) open.stream.reset();
  if (!open.stream) {
    if (!ports_.open_stream) co_return;
    auto opened = co_await ports_.open_stream(track);
    if (!opened) co_return;
    open.stream = std::move(opened);
    open.track = track;
  }
  const bool written = co_await open.stream->write(std::span(record_).first(size));
  if (!written) open.stream.reset();
}

Task<void> PlayerSends::input(const InputPacketOut& packet) {
  const std::uint16_t track = shared_.track_input.load(std::memory_order_relaxed);
  // Track 0 means none is set up, and the packet is dropped.
  if (track == 0) co_return;
  const std::size_t size = build_record(track, RecordClass::Input, input_record_kind, packet.bytes);
  if (size == 0) co_return;
  // An unreliable record larger than max_datagram_ is dropped; it does not fall back to the
  // stream.
  if (packet.reliable) {
    co_await write_on_stream(input_stream_, track, size);
  } else if (size <= max_datagram_) {
    ports_.datagram(std::span(record_).first(size));
  }
}

Task<void> PlayerSends::clipboard(std::uint8_t kind, std::span<const std::uint8_t> body) {
  const std::uint16_t track = shared_.track_clipboard.load(std::memory_order_relaxed);
  if (track == 0) co_return;
  const std::size_t size = build_record(track, RecordClass::Clipboard, kind, body);
  if (size == 0) co_return;
  co_await write_on_stream(clipboard_stream_, track, size);
}

void PlayerSends::frame_timing(const video::PresentedFrame& frame) {
  // Without a video track the ack still goes out, with track 0, whereas recovery() sends nothing.
  const auto ack = frame_ack(video_track_.value_or(0), frame);
  ports_.datagram(ack);
}

Task<void> PlayerSends::recovery(const video::RecoveryRequest& request) {
  if (!video_track_) co_return;
  // Counted before recovery_body() is asked, so a request it refuses still raises the count.
  shared_.recoveries.fetch_add(1, std::memory_order_relaxed);
  if (stream_trace::enabled()) {
    stream_trace::write(fmt::format("recovery track={} request={}", *video_track_, recovery_text(request)));
  }
  const auto body = recovery_body(*video_track_, request);
  if (!body) co_return;
  co_await ports_.control(recovery_frame_kind, *body);
}

}  // namespace brindlet_player::net
