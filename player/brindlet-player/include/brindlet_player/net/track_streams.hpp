// The session's track streams on the Player's side: opening an outgoing one,
// and the reader task that the session loop starts for every stream the host
// opens.
//
// A reader takes the stream's header and then either
//   - delivers the single video unit of a kind-5 stream on the video track
//     (while the session takes video on streams) into a buffer of the stream
//     pool and on through `UnitQueue::offer`, or
//   - reads a kind-6 records stream record by record once its track is one of
//     the six published record tracks (waiting up to 1000 × 10 ms for the
//     session to name it), and forwards what it understands to the main loop
//     through the session's bounded record channel, waiting for room.
// Every other stream is dropped unread. A stream that ends, fails or breaks a
// limit is dropped without a report; the only line written is the one for a
// records stream that was never named.
//
// Threading: the net thread's runtime; readers meet the session only through
// the record channel, the video queue and the atomics of `StatsCounters`.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "brindlet_msp/reassembly.hpp"
#include "brindlet_msp/record.hpp"
#include "brindlet_msp/welcome.hpp"
#include "brindlet_msp_quic/binding.hpp"
#include "brindlet_player/loop_message.hpp"
#include "brindlet_player/net/connect.hpp"
#include "brindlet_player/net/datagrams.hpp"
#include "brindlet_player/net_channels.hpp"
#include "brindlet_player/stats_counters.hpp"
#include "brindlet_player/video.hpp"
#include "brindlet_reach/track_stream.hpp"

namespace brindlet_player::net {

/// Opens an outgoing track stream for `track` on `link` (waiting while the
/// peer allows no further stream) and writes its header (track, kind 6,
/// flags 0). `seal`: the sending seal slot when the session is sealed now,
/// else null. Failures are text.
Task<std::expected<brindlet_reach::wire::TrackStreamWriter, std::string>> open_track_stream(
    brindlet_msp_quic::binding::Link& link,
    std::shared_ptr<brindlet_reach::wire::SealSlot<brindlet_msp::SealSender>> seal, std::uint16_t track);

/// An accepted incoming stream as a reader of the link's carriage. `seal`: the
/// receiving seal slot when the session is sealed as the stream is accepted.
brindlet_reach::wire::TrackStreamReader incoming_track_stream(
    std::unique_ptr<brindlet_msp_quic::binding::RecvStream> stream, brindlet_msp_quic::binding::Link::Kind kind,
    std::shared_ptr<brindlet_reach::wire::SealSlot<brindlet_msp::SealReceiver>> seal);

/// Whether a session in media mode `mode` takes video units on streams.
bool video_streams_accepted(brindlet_msp::MediaMode mode);


/// The largest record a stream of `cls` may carry: 1 MiB on the model tracks,
/// 64 KiB on the others.
std::size_t record_limit(RecordClass cls);

/// The class of a records stream on `track`: compared with the published
/// numbers of `model.state`, `model.commands`, `marks`, `shapes`, `input` and
/// `clipboard` in that order (0 names nothing). Nothing when none matches.
std::optional<RecordClass> name_records_track(const StatsCounters& published, std::uint16_t track);

/// What a record on a stream of `cls` gives the main loop, or nothing when the
/// record does not qualify (it is skipped): any model record that decodes;
/// marks messages of kinds 1..4 that decode; shapes of kind 1 with the byte
/// after the kind 1; clipboard records with that byte 1; pad feedback (input
/// kind 2) that decodes, and input kind 3 starting with 1.
std::optional<LoopMessage> record_message(RecordClass cls, const brindlet_msp::RecordView& record);

/// What every reader of one session shares.
struct StreamReaderParts {
  std::shared_ptr<brindlet_msp::reassembly::StreamPool> pool;  ///< 6 buffers of 8 MiB
  video::VideoQueueSender units;
  std::shared_ptr<brindlet_msp::reassembly::LostRange> lost;
  /// The published record tracks and the counters `UnitQueue::offer` feeds.
  std::shared_ptr<StatsCounters> stats;
  /// The session's bounded record channel (to the main loop).
  Tx<LoopMessage> records;
  /// Waits between naming attempts; absent: a timer.
  std::function<Task<void>(std::chrono::milliseconds)> sleep;
  /// Writes one line on standard error (without its line feed); absent: stderr.
  std::function<void(std::string_view)> error_line;
  /// `brindlet_media::now_us` unless given.
  std::function<std::uint64_t()> clock;
};

/// The video track as the session knows it when the stream arrives.
struct VideoStreams {
  std::optional<std::uint16_t> track;
  bool accepted = false;
};

inline constexpr int naming_attempts = 1000;
inline constexpr std::chrono::milliseconds naming_pause{10};
inline constexpr std::size_t video_stream_limit = brindlet_msp::reassembly::stream_buffer_bytes;

/// Reads one incoming stream to its end (see the file comment).
Task<void> read_track_stream(brindlet_reach::wire::TrackStreamReader stream, VideoStreams video,
                             std::shared_ptr<const StreamReaderParts> parts);

}  // namespace brindlet_player::net
