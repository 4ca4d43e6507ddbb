// The mouse cursor beside the picture. Viewers draw the cursor themselves, from two
// record tracks: `cursor` (where it is: one 16-byte record per change, newest wins)
// and `shapes` (what it looks like: the image cut into pieces, reliably and in
// order). The cursor publisher (cursor_publisher.hpp) feeds both from every capture
// source the video pipelines open; the two families and the publisher share one
// `CursorState`.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <brindlet_capture_mac/capture_source.hpp>

#include "brindlet_pipeline/family.hpp"

namespace brindlet_pipeline {

/// Most pixel bytes one `shapes` record carries (0xC000).
inline constexpr std::size_t kShapePiece = 49152;
/// Bytes of a `cursor` record and of a `shapes` record's header.
inline constexpr std::size_t kCursorRecordSize = 16;
inline constexpr std::size_t kShapeHeaderSize = 20;

/// Cursor record flags.
inline constexpr std::uint8_t kCursorVisible = 0x01;  ///< shown, and its position is known
inline constexpr std::uint8_t kCursorOutside = 0x04;  ///< outside the captured area

/// One cursor image as it is sent.
struct CursorShape {
  std::shared_ptr<const std::vector<std::uint8_t>> pixels;  ///< width × height × 4: blue, green, red, straight alpha
  std::uint32_t id = 0;                                      ///< `shape_id`, never 0
  std::uint16_t width = 0, height = 0;                       ///< 1..256
  std::uint16_t hot_x = 0, hot_y = 0;                        ///< 0..256
  std::uint16_t picture_width = 0, picture_height = 0;       ///< the picture it belongs to, capped at 65535
};

/// The 32-bit FNV-1a hash (basis 0x811C9DC5, prime 16777619) over width, height,
/// hot x and hot y as two little-endian bytes each, then the pixel bytes; 0 and 1
/// both become 1.
std::uint32_t shape_id(std::uint16_t width, std::uint16_t height, std::uint16_t hot_x, std::uint16_t hot_y,
                       std::span<const std::uint8_t> pixels);

/// The `shapes` records of a shape: max(1, ceil(pixel bytes / 49152)) records, each a
/// 20-byte little-endian header (id, width, height, hot x, hot y, picture width,
/// picture height, piece index, piece count) followed by its piece of the pixels.
std::vector<std::vector<std::uint8_t>> shape_records(const CursorShape& shape);

/// The last cursor values sent.
struct CursorValues {
  std::uint32_t shape = 0;
  float x = 0, y = 0;
  std::uint8_t flags = 0;
  friend bool operator==(const CursorValues&, const CursorValues&) = default;
};

/// The 16-byte `cursor` record: flags, three zero bytes, shape id, x, y (f32, the
/// hot spot as a fraction of the picture's width and height), little-endian.
std::array<std::uint8_t, kCursorRecordSize> cursor_record(const CursorValues& v);

/// What the publisher and the two families share: one per host, from program start
/// to its end. Every operation takes its mutex for its whole work, sends included, so
/// the pieces of one shape never interleave with another's. Lock order: the track
/// table's lock, then this one.
class CursorState {
 public:
  /// `clock` stamps records sent by the families' open (the media clock).
  explicit CursorState(MediaClock clock = nullptr);

  /// One session's subscription to `cursor` or `shapes`.
  struct Subscriber {
    TrackName track;
    std::unique_ptr<RecordsSender> sender;
    SessionId session;
    std::uint32_t last_shape = 0;  ///< shapes: the id last sent whole; 0 none yet
  };
  /// A subscriber dropped after a failed send, waiting for its family's poll.
  struct Lost {
    TrackName track;
    SessionId session;
    std::string cause;
  };

  /// A picture was taken: updates the state from the frame's cursor fields and,
  /// when present, a new cursor image, and sends what changed (see the publisher).
  /// `image` is the capture layer's cursor image.
  void publish(std::uint32_t picture_width, std::uint32_t picture_height, std::int32_t cursor_x,
               std::int32_t cursor_y, bool visible, bool outside,
               const std::optional<brindlet_capture_mac::CursorImage>& image, std::uint64_t time_us);

  /// Family operations, under the mutex; `shapes` tells which family's list.
  void add(bool shapes, TrackName track, std::unique_ptr<RecordsSender> sender, SessionId session);
  void remove(bool shapes, SessionId session);
  void take_lost(std::string_view family, std::vector<FamilyEvent>& events);

  /// Snapshots for tests and diagnostics.
  std::optional<CursorShape> current_shape() const;
  std::size_t subscribers(bool shapes) const;

 private:
  void send_shape_locked(std::uint64_t time_us);
  void send_cursor_locked(std::uint64_t time_us);
  void lose_locked(const Subscriber& s, const OutletError& error);

  mutable std::mutex mutex_;
  MediaClock clock_;
  std::vector<Subscriber> cursor_subs_;
  std::vector<Subscriber> shape_subs_;
  std::vector<Lost> lost_;
  std::optional<CursorShape> shape_;
  CursorValues last_;
  std::uint32_t last_width_ = 0, last_height_ = 0;
};

/// The `cursor` family: where the cursor is.
class CursorFamily final : public TrackFamily {
 public:
  explicit CursorFamily(std::shared_ptr<CursorState> state) : state_(std::move(state)) {}
  /// cursor: priority 2, schema_version 1, records, host_to_client, lossy_latest.
  [[nodiscard]] TrackInfo info() const override { return infos::cursor; }
  /// Refuses an outlet of another class ("cursor needs a records outlet",
  /// `bad_outlet`); else replaces the session's earlier entry, sends the last cursor
  /// record to every cursor subscriber (so the new one starts with the current
  /// position) and answers `Records` {1}.
  [[nodiscard]] std::expected<TrackMedia, Refusal> open(const SessionRights& rights, const TrackName& track,
                                                        Outlet outlet) override;
  /// Removes the session's entries.
  void close(SessionId session, const TrackName& track) override;
  /// Reports the subscribers this family lost as `SubscriberLost`.
  void poll(std::vector<FamilyEvent>& events) override;

 private:
  std::shared_ptr<CursorState> state_;
};

/// The `shapes` family: what the cursor looks like.
class ShapesFamily final : public TrackFamily {
 public:
  explicit ShapesFamily(std::shared_ptr<CursorState> state) : state_(std::move(state)) {}
  /// shapes: priority 2, schema_version 1, records, host_to_client, reliable_ordered.
  [[nodiscard]] TrackInfo info() const override { return infos::shapes; }
  /// Refuses an outlet of another class ("shapes needs a records outlet",
  /// `bad_outlet`); else replaces the session's earlier entry, sends the current
  /// shape to it when there is one and answers `Records` {1}.
  [[nodiscard]] std::expected<TrackMedia, Refusal> open(const SessionRights& rights, const TrackName& track,
                                                        Outlet outlet) override;
  void close(SessionId session, const TrackName& track) override;
  void poll(std::vector<FamilyEvent>& events) override;

 private:
  std::shared_ptr<CursorState> state_;
};

}  // namespace brindlet_pipeline
