// A client asks the host for tracks with `Subscribe` (in its `Hello`, or as a
// control frame of kind 3), gives one up with `Unsubscribe` (kind 5) and steers a
// running track with `TrackControl` (kind 9).
//
// Every nullable member is held as `std::optional` and reads `null` as absent.
// Writers leave absent members out (never `null`); an `AudioParams` without a
// channel count and a `RecordsParams` without `max_record` are written as `{}`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "brindlet_msp/json_reader.hpp"
#include "brindlet_msp/video_config.hpp"

namespace brindlet_msp {

// What to do with a running track.
enum class TrackAction : std::uint8_t {
  pause = 0,     // "pause": stop sending, keep the subscription
  resume = 1,    // "resume": send again
  keyframe = 2,  // "keyframe": ask for a key frame
};

// What the client asks of a video track; an absent member leaves the choice to
// the host.
struct VideoParams {
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::uint32_t> fps;
  std::optional<std::string> codec;
  std::optional<std::uint32_t> bitrate_kbps;
  std::optional<std::uint8_t> temporal_layers;
  std::optional<View> view;
  std::optional<Region> region;
  bool data_saver = false;  // not nullable
  bool hdr = false;         // not nullable
  bool operator==(const VideoParams&) const = default;
};

// What the client asks of a sound track.
struct AudioParams {
  std::optional<std::uint8_t> channels;
  bool operator==(const AudioParams&) const = default;
};

// What the client asks of a records track: the largest record it wants, in bytes.
struct RecordsParams {
  std::optional<std::uint32_t> max_record;
  bool operator==(const RecordsParams&) const = default;
};

struct Subscribe {
  std::string track;  // required, a track name (the track table checks it)
  std::optional<VideoParams> video;
  std::optional<AudioParams> audio;
  std::optional<RecordsParams> records;
  // A moment on the host's microsecond clock: asks for the track from that
  // moment of the past. Absent: from now. Read as a signed 64-bit number: a
  // negative moment reads as 0 (the clock's start), one above
  // 9,223,372,036,854,775,807 is refused.
  std::optional<std::uint64_t> at_us;

  // The track `name` from now, without parameters.
  static Subscribe track_named(std::string name);
  // The track `name` from the host time `at_us` (microseconds), without parameters.
  static Subscribe track_at(std::string name, std::uint64_t at_us);
  // The picture, "video.main", with `params`.
  static Subscribe video_main(VideoParams params);

  static JsonResult<Subscribe> deserialize(std::string_view text);
  std::string serialize() const;
  bool operator==(const Subscribe&) const = default;
};

struct Unsubscribe {
  std::string track;  // required

  static JsonResult<Unsubscribe> deserialize(std::string_view text);
  std::string serialize() const;
  bool operator==(const Unsubscribe&) const = default;
};

struct TrackControl {
  std::optional<std::string> track;  // absent: the session as a whole
  TrackAction action = TrackAction::pause;  // required

  static JsonResult<TrackControl> deserialize(std::string_view text);
  std::string serialize() const;
  bool operator==(const TrackControl&) const = default;
};

JsonResult<void> read_json(JsonReader& r, TrackAction& out);
JsonResult<void> read_json(JsonReader& r, VideoParams& out);
JsonResult<void> read_json(JsonReader& r, AudioParams& out);
JsonResult<void> read_json(JsonReader& r, RecordsParams& out);
JsonResult<void> read_json(JsonReader& r, Subscribe& out);
JsonResult<void> read_json(JsonReader& r, Unsubscribe& out);
JsonResult<void> read_json(JsonReader& r, TrackControl& out);
// Reads a signed 64-bit integer (no fraction or exponent).
JsonResult<std::int64_t> read_i64(JsonReader& r);

void write_json(std::string& out, TrackAction v);
void write_json(std::string& out, const VideoParams& v);
void write_json(std::string& out, const AudioParams& v);
void write_json(std::string& out, const RecordsParams& v);
void write_json(std::string& out, const Subscribe& v);
void write_json(std::string& out, const Unsubscribe& v);
void write_json(std::string& out, const TrackControl& v);

}  // namespace brindlet_msp
