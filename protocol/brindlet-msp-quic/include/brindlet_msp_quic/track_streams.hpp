// The records a client sends the host on one-way streams it opens: one stream
// per records track, opening with a 4-byte `UnitHeader` of kind 6 that names
// the track, then length-prefixed `Record`s (sealed units on a sealed
// session).
//
// `stream_acceptor` takes every one-way stream the client opens and starts a
// `track_stream_reader` for it. The reader checks the stream's header against
// the session's live tracks, cuts records out of the stream within the track's
// size limit, opens them when the session is sealed and hands each to
// `deliver_record`, which the datagram reader also uses for records that come
// as datagrams.
//
// What a reader does with a stream it will not read on:
//   - header unreadable or the stream ends within it: dropped;
//   - header kind not 6, or no live records track the client may send on:
//     stopped with code 1;
//   - a record refused (length, kind, seal, truncation): stopped with code 2,
//     the track closed towards the client with reason "limit" and an
//     `Unsubscribe` event for it;
//   - more unread bytes than twice the stream's limit plus 8, or than the
//     session's cap below: dropped.
// A dropped stream is stopped with code 0, so the client stops sending on it;
// nothing else is said.
//
// Memory: a stream holds at most 2 × limit + 8 unread bytes, and the buffers
// of all the incoming streams of one session together at most
// `max_stream_bytes_held` (16 MiB), whatever their tracks' limits.
//
// Threading: the tasks run on the session's runtime; `deliver_record` may be
// called from any thread and takes the session's locks one at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brindlet_msp/record.hpp"
#include "brindlet_msp_quic/binding.hpp"
#include "brindlet_msp_quic/session.hpp"

namespace brindlet_msp_quic::session {

/// Buffer room the incoming track streams of one session may hold together.
inline constexpr std::size_t max_stream_bytes_held = 16 * 1024 * 1024;

/// Stop codes of an incoming track stream.
inline constexpr std::uint64_t stop_dropped = 0;
inline constexpr std::uint64_t stop_not_a_track_stream = 1;
inline constexpr std::uint64_t stop_record_refused = 2;

/// Accepts the client's one-way streams until the link closes, starting a
/// `track_stream_reader` for each (not awaited).
boost::asio::awaitable<void> stream_acceptor(std::shared_ptr<SessionShared> shared);

/// Reads one incoming stream until it ends, fails or is refused (see the file
/// comment).
boost::asio::awaitable<void> track_stream_reader(std::shared_ptr<SessionShared> shared,
                                                 std::unique_ptr<binding::RecvStream> stream);

/// Checks `record` (header fields and body) against its live track and, for an
/// input batch, against the session's input budget, then queues a `Record`
/// event. Dropped silently: an unknown track, one that is not a records track
/// or on which the client may not send, a record longer than the track's
/// max_record, an input batch over the budget. `from_stream`: the record came
/// on a stream (input batches may then use the stream allowance).
///
/// An input batch is a record of kind 1 on the track "input" or "input.*"
/// whose body holds at least 14 bytes and starts with 1: its second byte is
/// the event count and the u32 at bytes 2..5 the client's time stamp, which
/// goes into the session's `InputTimeRing`.
void deliver_record(SessionShared& shared, const brindlet_msp::RecordView& record, bool from_stream);

/// How one incoming stream's bytes are cut into records, after its header was
/// checked. Keeps the stream's unread bytes and counts them in the session's
/// `stream_bytes_held`. Used by `track_stream_reader`; on its own by fuzzing.
class TrackStreamCutter {
 public:
  enum class Verdict : std::uint8_t {
    Continue,  ///< go on reading
    Drop,      ///< too many unread bytes: drop the stream
    Refuse,    ///< a record was refused: stop the stream with code 2
  };

  /// `header`: the stream's 4 opening bytes; `limit`: its largest record
  /// (see `stream_limit`).
  TrackStreamCutter(std::shared_ptr<SessionShared> shared, std::span<const std::uint8_t, 4> header,
                    std::uint32_t limit);
  ~TrackStreamCutter();
  TrackStreamCutter(const TrackStreamCutter&) = delete;
  TrackStreamCutter& operator=(const TrackStreamCutter&) = delete;

  /// Takes the next bytes read from the stream and delivers every record they
  /// complete, in stream order. `Drop` when the unread bytes would pass twice
  /// the limit plus 8, or the buffers the session's cap; nothing is cut then.
  Verdict take(std::span<const std::uint8_t> bytes);

  /// Unread bytes held.
  std::size_t held() const { return buffer_.size() - consumed_; }

 private:
  Verdict cut();
  bool hold(std::size_t room);

  std::shared_ptr<SessionShared> shared_;
  std::array<std::uint8_t, 4> header_;
  std::uint16_t track_;
  std::uint32_t limit_;
  std::vector<std::uint8_t> buffer_;
  std::size_t consumed_ = 0;
  std::size_t counted_ = 0;  // room counted in the session's `stream_bytes_held`
  std::vector<std::uint8_t> opened_;
};

/// The largest record a stream of a track with `max_record` takes: max_record,
/// plus the seal's 24 bytes on a sealed session, kept within 16 .. 16,777,216.
std::uint32_t stream_limit(std::uint32_t max_record, bool sealed);

}  // namespace brindlet_msp_quic::session
