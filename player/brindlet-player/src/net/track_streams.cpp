/*
 * Reads the streams that carry one track each and passes their contents to other parts of the
 * player. read_track_stream reads the header and picks a path by its kind: a video stream yields
 * one unit, placed in a pooled buffer and offered to the video queue, while a records stream is
 * read record by record and sent on as loop messages. A records stream has to be given a class
 * first, from the track numbers published in StatsCounters, since that class decides both the size
 * limit and the decoding.
 */
#include "brindlet_player/net/track_streams.hpp"

#include <array>
#include <cstdio>
#include <utility>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "brindlet_marks/wire.hpp"
#include "brindlet_media/clock.hpp"
#include "brindlet_msp/input_record.hpp"
#include "brindlet_msp/wire.hpp"

namespace brindlet_player::net {

namespace asio = boost::asio;
namespace mq = brindlet_msp_quic;
namespace wire = brindlet_reach::wire;
namespace reassembly = brindlet_msp::reassembly;

namespace {

constexpr std::uint8_t video_stream_kind = 5;
constexpr std::uint8_t records_stream_kind = 6;
constexpr std::size_t video_prefix = 4;
constexpr std::size_t model_record_limit = 1048576;
constexpr std::size_t other_record_limit = 65536;

// A wait that fails or is cancelled ends quietly: redirect_error puts the error in ec instead of
// throwing.
Task<void> timer_sleep(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

void stderr_line(std::string_view line) {
  const std::string out = std::string(line) + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
}

// Kinds other than 1 to 3 come out as Refusal; record_message has already turned away record kinds
// outside 1 to 4.
HostMarks::Kind host_marks_kind(const brindlet_marks::MarkMessage& m) {
  switch (m.kind()) {
    case 1: return HostMarks::Kind::Stroke;
    case 2: return HostMarks::Kind::Clear;
    case 3: return HostMarks::Kind::Chip;
    default: return HostMarks::Kind::Refusal;
  }
}

std::vector<std::uint8_t> copy_of(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

// One video unit: into a pooled buffer and on to the video thread. A stream
// that finds every buffer held is dropped unread, uncounted.
Task<void> read_video_stream(wire::TrackStreamReader& stream, const StreamReaderParts& parts) {
  const auto now = [&parts] { return parts.clock ? parts.clock() : brindlet_media::now_us(); };
  const std::uint64_t arrival = now();
  auto lease = parts.pool->take();
  if (!lease) co_return;
  auto* buffer = lease->get_mut();
  if (buffer == nullptr) co_return;
  std::array<std::uint8_t, video_prefix> prefix{};
  // The first 4 bytes land in prefix and give the unit number; the rest goes straight into the
  // pooled buffer, and the returned count becomes the unit's length.
  auto read = co_await wire::read_unit_into(stream, video_prefix, video_stream_limit, prefix,
                                            std::span(buffer->bytes.get(), reassembly::stream_buffer_bytes));
  if (!read || !*read) co_return;  // the lease goes back with this frame
  // The session may have moved to another video track while this unit was
  // on its way: the move's reset has passed, so the video thread would take
  // an old-track unit for the new track's and decode a picture of the old size.
  if (parts.stats->track_video.load(std::memory_order_acquire) != stream.track()) co_return;
  reassembly::StreamUnit unit;
  unit.unit = brindlet_msp::load_u32(prefix.data());
  unit.length = **read;
  unit.began_us = arrival;
  unit.complete_us = now();
  unit.lease = std::move(*lease);
  video::UnitQueue::offer(parts.units, *parts.lost, reassembly::VideoUnit{std::move(unit)}, *parts.stats);
}

Task<void> read_records_stream(wire::TrackStreamReader& stream, const StreamReaderParts& parts) {
  std::optional<RecordClass> cls;
  // The stream can arrive before the configuration that publishes its track's number, so the
  // lookup is repeated after a pause, up to naming_attempts times. No record is read until the
  // class is known.
  for (int attempt = 0; attempt < naming_attempts && !cls; ++attempt) {
    cls = name_records_track(*parts.stats, stream.track());
    if (cls) break;
    if (parts.sleep) {
      co_await parts.sleep(naming_pause);
    } else {
      co_await timer_sleep(naming_pause);
    }
  }
  if (!cls) {
    const auto line =
        fmt::format("brindlet-player: records stream of track {} not named within 10 s: dropped", stream.track());
    if (parts.error_line) {
      parts.error_line(line);
    } else {
      stderr_line(line);
    }
    co_return;
  }
  const std::size_t limit = record_limit(*cls);
  // The buffer is reused for each record, so nothing that record_message passes on may point into
  // it.
  std::vector<std::uint8_t> unit;
  for (;;) {
    auto read = co_await wire::read_unit(stream, 0, limit, {}, unit);
    if (!read || *read == wire::UnitRead::End) co_return;
    auto record = brindlet_msp::Record::decode(unit);
    // A record that does not decode, or that names another track than the stream's header, is
    // skipped and reading goes on; a read failure, the end of the stream or a send that is not
    // accepted ends it.
    if (!record || record->track != stream.track()) continue;
    auto message = record_message(*cls, *record);
    if (!message) continue;
    const auto sent = co_await parts.records.send(std::move(*message));
    if (sent != mq::TrySend::Sent) co_return;
  }
}

}  // namespace

// A null stream from the link becomes an error text with the track number; otherwise the result of
// start, error included, is passed on unchanged.
Task<std::expected<wire::TrackStreamWriter, std::string>> open_track_stream(
    mq::binding::Link& link, std::shared_ptr<wire::SealSlot<brindlet_msp::SealSender>> seal, std::uint16_t track) {
  auto stream = co_await link.open_uni();
  if (!stream) {
    co_return std::expected<wire::TrackStreamWriter, std::string>(std::unexpect,
                                                                  "could not open a stream for track " +
                                                                      std::to_string(track));
  }
  co_return co_await wire::TrackStreamWriter::start(std::move(stream), track, std::move(seal));
}

wire::TrackStreamReader incoming_track_stream(std::unique_ptr<mq::binding::RecvStream> stream,
                                              mq::binding::Link::Kind kind,
                                              std::shared_ptr<wire::SealSlot<brindlet_msp::SealReceiver>> seal) {
  const auto carriage =
      kind == mq::binding::Link::Kind::Carrier ? wire::StreamCarriage::Carrier : wire::StreamCarriage::Quic;
  return wire::TrackStreamReader(std::move(stream), carriage, std::move(seal));
}

bool video_streams_accepted(brindlet_msp::MediaMode mode) { return mode != brindlet_msp::MediaMode::datagram; }

// Model records may take up to 1 MiB (1048576 bytes), the other classes 64 KiB (65536 bytes).
std::size_t record_limit(RecordClass cls) {
  return cls == RecordClass::Model ? model_record_limit : other_record_limit;
}

// Compares the number with the cells that TrackNumbers::publish fills; the acquire loads pair with
// its release stores. Zero stands for no track, as forget_clipboard stores it, so without the
// early return track 0 would match an emptied cell and get that cell's class.
std::optional<RecordClass> name_records_track(const StatsCounters& published, std::uint16_t track) {
  if (track == 0) return std::nullopt;
  const std::pair<const std::atomic<std::uint16_t>*, RecordClass> order[] = {
      {&published.track_model_state, RecordClass::Model},  {&published.track_model_commands, RecordClass::Model},
      {&published.track_marks, RecordClass::Marks},        {&published.track_shapes, RecordClass::Shapes},
      {&published.track_input, RecordClass::Input},        {&published.track_clipboard, RecordClass::Clipboard},
  };
  for (const auto& [cell, cls] : order) {
    if (cell->load(std::memory_order_acquire) == track) return cls;
  }
  return std::nullopt;
}

// Gives nothing when the kind, schema or body does not fit the class, which callers treat as a
// record to skip. Bodies are copied because record only holds a span over the caller's bytes, and
// the message outlives them.
std::optional<LoopMessage> record_message(RecordClass cls, const brindlet_msp::RecordView& record) {
  switch (cls) {
    case RecordClass::Model: {
      auto decoded = brindlet_model::ModelRecord::decode(record.kind, record.body);
      if (!decoded) return std::nullopt;
      return LoopMessage{loop::ModelRecordMsg{std::move(*decoded)}};
    }
    case RecordClass::Marks: {
      if (record.kind < 1 || record.kind > 4) return std::nullopt;
      auto decoded = brindlet_marks::MarkMessage::decode(record.kind, record.body);
      if (!decoded) return std::nullopt;
      HostMarks marks;
      marks.kind = host_marks_kind(*decoded);
      if (const auto* refused = std::get_if<brindlet_marks::Refused>(&decoded->value)) {
        marks.refusal_reason = refused->code;
      }
      marks.body = copy_of(record.body);
      return LoopMessage{loop::Marks{std::move(marks)}};
    }
    case RecordClass::Shapes:
      if (record.kind != 1 || record.schema != 1) return std::nullopt;
      return LoopMessage{loop::CursorShape{copy_of(record.body)}};
    case RecordClass::Clipboard:
      if (record.schema != 1) return std::nullopt;
      return LoopMessage{loop::Clipboard{record.kind, copy_of(record.body)}};
    case RecordClass::Input:
      if (record.kind == 2) {
        auto feedback = brindlet_msp::PadFeedback::parse(record.body);
        if (!feedback) return std::nullopt;
        return LoopMessage{loop::Haptics{*feedback}};
      }
      // The empty check must come before the first byte is read. A body starting with 1 gives
      // OwnWindowInput; one starting with 0, or an empty one, gives nothing.
      if (record.kind == 3 && !record.body.empty() && record.body[0] == 1) {
        return LoopMessage{loop::OwnWindowInput{}};
      }
      return std::nullopt;
  }
  return std::nullopt;
}

// stream and parts are taken by value, so they live in the coroutine frame for as long as the
// reading lasts.
Task<void> read_track_stream(wire::TrackStreamReader stream, VideoStreams video,
                             std::shared_ptr<const StreamReaderParts> parts) {
  auto header = co_await stream.read_header();
  if (!header) co_return;
  // A video stream must match the track number passed in with it: a stream of kind 5 for track 4
  // while video.track is 7 ends here with its unit unread.
  const bool video_stream =
      stream.kind() == video_stream_kind && video.accepted && video.track && *video.track == stream.track();
  if (video_stream) {
    co_await read_video_stream(stream, *parts);
  } else if (stream.kind() == records_stream_kind) {
    co_await read_records_stream(stream, *parts);
  }
}

}  // namespace brindlet_player::net
