// `Caps`: the capability record of one side of a session. A client sends its own
// in the `caps` field of its `Hello`; the host answers with its own in the `caps`
// field of `Welcome`. From the client's record the join settles what the session
// may use: the track-family versions (`TrackCap::first_too_old`), the codecs,
// media modes and audio.
//
// Plain values. Written as JSON objects with every key in declaration order
// (only `TrackCap::oldest` is left out when absent); read by the strict rules of
// json_record.hpp (object or positional form, defaults for absent optional
// fields, `null` refused everywhere except `oldest`).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "brindlet_msp/json_reader.hpp"

namespace brindlet_msp {

// The ways media may travel to a side.
enum class MediaMode : std::uint8_t {
  datagram = 0,  // "datagram"
  stream = 1,    // "stream"
  tcp = 2,       // "tcp"
};

// One video codec a side can take, with its limits. `codec` and the profile
// names are free text ("h264", "hevc", "av1"; "main", "main10", "high444", ...).
struct CodecCap {
  std::string codec;
  std::vector<std::string> profiles;
  std::uint32_t max_width = 0;   // pixels
  std::uint32_t max_height = 0;  // pixels
  std::uint32_t max_fps = 0;
  bool operator==(const CodecCap&) const = default;
};

// What sound a side can play: the channel counts, and the depth of audio
// redundancy it handles (0: none).
struct AudioCaps {
  std::vector<std::uint8_t> channels;
  std::uint8_t redundancy = 0;
  bool operator==(const AudioCaps&) const = default;
};

// What input a side can send. `gamepad_features` is a set of feature bits carried
// unchanged.
struct InputCaps {
  std::uint8_t gamepad_slots = 0;
  std::uint16_t gamepad_features = 0;
  bool touch = false;
  bool pen = false;
  bool operator==(const InputCaps&) const = default;
};

// Two sides' versions of a track family do not meet.
struct VersionMismatch {
  enum class Kind : std::uint8_t {
    TooOld,      // the client is too old for a family of the host
    HostTooOld,  // the host is too old for a family of the client
  };
  Kind kind = Kind::TooOld;
  std::string family;
  bool operator==(const VersionMismatch&) const = default;
};

// A track family a side knows: the version it speaks and, when given, the oldest
// version of the other side it still accepts (absent and null: any).
struct TrackCap {
  std::string family;
  std::uint8_t version = 0;
  std::optional<std::uint8_t> oldest;

  // The entry a client sends for a family it speaks at its current version 1,
  // with no oldest version ("model", "facts").
  static TrackCap current(std::string family) { return TrackCap{std::move(family), 1, std::nullopt}; }

  // Compares the host's families with the client's, host entries in list order,
  // each with the first client entry of the same family (byte for byte); a
  // family that only one side lists is never compared. For host entry H and
  // client entry C: `TooOld` when H has an `oldest` and C.version is below
  // min(H.version, H.oldest); else `HostTooOld` when C has an `oldest` and
  // H.version is below min(C.version, C.oldest). Nothing when all meet.
  static std::optional<VersionMismatch> first_too_old(std::span<const TrackCap> host,
                                                      std::span<const TrackCap> client);

  bool operator==(const TrackCap&) const = default;
};

struct Caps {
  std::vector<CodecCap> codecs;             // required
  std::vector<MediaMode> media;             // required
  std::uint16_t max_datagram = 1200;        // bytes
  bool fec = false;                         // can repair losses from parity
  bool subframe = false;
  std::uint8_t temporal_layers = 1;         // temporal layers its decoding handles
  AudioCaps audio;                          // required
  bool mic = false;                         // can send its microphone
  InputCaps input;
  bool frame_timing = false;
  bool frame_acks = false;
  bool hdr = false;                         // can show HDR pictures
  std::vector<TrackCap> tracks;             // the families it knows
  std::vector<std::string> ext;             // extension words, carried unchanged

  // What a session with these two sides may use, field by field: the common
  // codecs (`common_codecs`), the host's media modes, channel counts, track
  // families and extension words that the client also lists (host order), the
  // smaller of `max_datagram`, `redundancy`, `temporal_layers` (at least 1) and
  // `gamepad_slots`, the feature bits both set, and each boolean only when both
  // say true (`hdr` besides only when a negotiated profile ends in "10").
  // Negotiated track families carry the smaller version and no `oldest`.
  // Nothing when the client lists codecs, media modes or channel counts and
  // none of that kind is common; an empty client list never fails.
  static std::optional<Caps> negotiate(const Caps& host, const Caps& client);

  // The codecs both sides take, in the host's order: each host codec with the
  // first client codec of the same name; the profiles both list (host order;
  // none when either side lists none; a codec left with none is skipped) and
  // the smaller of each limit.
  static std::vector<CodecCap> common_codecs(std::span<const CodecCap> host,
                                             std::span<const CodecCap> client);

  // The JSON text of the record alone (what `write_json` writes).
  std::string serialize() const;
  static JsonResult<Caps> deserialize(std::string_view text);

  bool operator==(const Caps&) const = default;
};

JsonResult<void> read_json(JsonReader& r, MediaMode& out);
JsonResult<void> read_json(JsonReader& r, CodecCap& out);
JsonResult<void> read_json(JsonReader& r, AudioCaps& out);
JsonResult<void> read_json(JsonReader& r, InputCaps& out);
JsonResult<void> read_json(JsonReader& r, TrackCap& out);
JsonResult<void> read_json(JsonReader& r, Caps& out);

// A `MediaMode` from an already parsed JSON value: the word as a string, or an
// object whose only key is the word and whose value is null.
JsonResult<MediaMode> media_mode_from_value(const nlohmann::json& value);

void write_json(std::string& out, MediaMode v);
void write_json(std::string& out, const CodecCap& v);
void write_json(std::string& out, const AudioCaps& v);
void write_json(std::string& out, const InputCaps& v);
void write_json(std::string& out, const TrackCap& v);
void write_json(std::string& out, const Caps& v);

}  // namespace brindlet_msp
