// How a session's tracks are described to the peer: the `TrackOffer`s of
// `Welcome`, `TrackConfig` (control frame kind 4) when a track opens or a video
// track's settings change, `TrackClosed` (kind 16) and `TrackRefused` (kind 6),
// and the small records other messages embed (`PermissionsJson`, `VisitToken`).
//
// Writers emit compact JSON with keys in declaration order; optional parts are
// left out when absent, never written as null. The `ControlSender` writers frame
// and queue these messages (control_sender.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "brindlet_msp/json_reader.hpp"
#include "brindlet_msp/video_config.hpp"

namespace brindlet_msp {

enum class TrackClass : std::uint8_t { video = 0, audio = 1, records = 2 };
enum class Direction : std::uint8_t { host_to_client = 0, client_to_host = 1, both = 2 };
enum class Reliability : std::uint8_t { lossy_latest = 0, lossy_fec = 1, reliable_ordered = 2 };
// The `transport` word of the relay's attach answer: "quic" or "tcp".
enum class RelayTransport : std::uint8_t { quic = 0, tcp = 1 };

// One track family on offer (an entry of `Welcome`'s `tracks`). The writer
// always writes all six keys.
struct TrackOffer {
  std::string name;
  TrackClass track_class = TrackClass::video;  // key "class"
  Direction direction = Direction::host_to_client;
  Reliability reliability = Reliability::lossy_latest;
  std::uint8_t priority = 0;
  std::uint8_t schema_version = 0;  // also the schema byte of the family's record headers
  bool operator==(const TrackOffer&) const = default;
};

// An audio track's settings. `mapping` is written only when not empty.
struct AudioConfig {
  std::uint32_t sample_rate = 0;
  std::uint8_t channels = 0;
  std::uint8_t block_ms = 0;
  std::uint8_t redundancy = 0;
  std::uint32_t bitrate_bps = 0;
  std::uint8_t streams = 0;          // Opus multistream layout
  std::uint8_t coupled_streams = 0;  // Opus multistream layout
  std::vector<std::uint8_t> mapping; // one entry per output channel
  bool operator==(const AudioConfig&) const = default;
};

// A records track's settings: the largest record (header plus body) and the
// track's send budget.
struct RecordsConfig {
  std::uint32_t max_record = 0;
  std::uint32_t budget_kbps = 0;
  bool operator==(const RecordsConfig&) const = default;
};

// A sealing description for a track.
struct SealConfig {
  std::string alg;
  std::uint32_t key_id = 0;
  bool operator==(const SealConfig&) const = default;
};

// The configuration of one track the host opened for the session.
struct TrackConfig {
  std::string track;  // the track's name as opened (family, or family.variant)
  std::uint16_t id = 0;  // the session track id of its units and records
  TrackClass track_class = TrackClass::video;  // key "class"
  Direction direction = Direction::host_to_client;
  Reliability reliability = Reliability::lossy_latest;
  std::uint8_t priority = 0;
  std::uint8_t schema_version = 0;
  // The settings object of the track's class (the writer does not check the match).
  std::optional<VideoConfig> video;
  std::optional<AudioConfig> audio;
  std::optional<RecordsConfig> records;
  std::optional<SealConfig> seal;

  static JsonResult<TrackConfig> deserialize(std::string_view text);
  std::string serialize() const;
  bool operator==(const TrackConfig&) const = default;
};

struct TrackClosed {
  std::string track;
  std::uint16_t id = 0;
  std::string reason;  // a short word chosen by the caller, such as "limit"

  static JsonResult<TrackClosed> deserialize(std::string_view text);
  std::string serialize() const;
  bool operator==(const TrackClosed&) const = default;
};

struct TrackRefused {
  std::string track;
  std::uint16_t status = 0;  // such as 404 with the word "no_such_track"
  std::string error;         // snake_case reason word
  std::string message;       // a sentence for people

  static JsonResult<TrackRefused> deserialize(std::string_view text);
  std::string serialize() const;
  bool operator==(const TrackRefused&) const = default;
};

// What the viewer may drive. Writers write all four keys.
struct PermissionsJson {
  bool gamepad = false;
  bool keyboard = false;
  bool mouse = false;
  bool keyboard_as_controller = false;  // optional on reading
  bool operator==(const PermissionsJson&) const = default;
};

// A visit the client may use to return. `secret` is a secret: never log it.
struct VisitToken {
  std::string id;
  std::string secret;
  bool operator==(const VisitToken&) const = default;
};

std::string_view track_class_word(TrackClass v);
std::string_view direction_word(Direction v);
std::string_view reliability_word(Reliability v);
std::string_view relay_transport_word(RelayTransport v);

JsonResult<void> read_json(JsonReader& r, TrackClass& out);
JsonResult<void> read_json(JsonReader& r, Direction& out);
JsonResult<void> read_json(JsonReader& r, Reliability& out);
JsonResult<void> read_json(JsonReader& r, RelayTransport& out);
JsonResult<void> read_json(JsonReader& r, TrackOffer& out);
JsonResult<void> read_json(JsonReader& r, AudioConfig& out);
JsonResult<void> read_json(JsonReader& r, RecordsConfig& out);
JsonResult<void> read_json(JsonReader& r, SealConfig& out);
JsonResult<void> read_json(JsonReader& r, TrackConfig& out);
JsonResult<void> read_json(JsonReader& r, TrackClosed& out);
JsonResult<void> read_json(JsonReader& r, TrackRefused& out);
JsonResult<void> read_json(JsonReader& r, PermissionsJson& out);
JsonResult<void> read_json(JsonReader& r, VisitToken& out);

void write_json(std::string& out, TrackClass v);
void write_json(std::string& out, Direction v);
void write_json(std::string& out, Reliability v);
void write_json(std::string& out, RelayTransport v);
void write_json(std::string& out, const TrackOffer& v);
void write_json(std::string& out, const AudioConfig& v);
void write_json(std::string& out, const RecordsConfig& v);
void write_json(std::string& out, const SealConfig& v);
void write_json(std::string& out, const TrackConfig& v);
void write_json(std::string& out, const TrackClosed& v);
void write_json(std::string& out, const TrackRefused& v);
void write_json(std::string& out, const PermissionsJson& v);
void write_json(std::string& out, const VisitToken& v);

}  // namespace brindlet_msp
