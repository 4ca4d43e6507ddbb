// The session link: what a session gives the host's track pipeline so that
// track families can send to it. Through it a family makes an outlet's sender
// for one of the session's offered tracks, and, once its pipeline knows the
// track's real parameters (codec, size, rate, sound format), opens the track:
// the link publishes the parameters to the sink, sets the track's pacing
// decision and rate controller, adds the track's share to the connection's
// send rate and sends the track's `TrackConfig` to the viewer.
//
// One link per session, shared by reference counting; every operation takes
// the link's mutex first. The program makes the link when it admits a session
// and attaches the session's state once the session is set up; until then
// outlets cannot be made ("peer gone") and tracks cannot be opened (nothing
// happens).
//
// Operations, in the order of the interface: `video_outlet`, `audio_outlet`,
// `records_outlet`, `open_track`, `notice`, `set_blob`, `set_flag`. The audio
// and records outlets come with their sinks.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "brindlet_msp/caps.hpp"
#include "brindlet_msp/track_config.hpp"
#include "brindlet_msp_quic/control_sender.hpp"
#include "brindlet_msp_quic/audio_sink.hpp"
#include "brindlet_msp_quic/pacer.hpp"
#include "brindlet_msp_quic/records_sink.hpp"
#include "brindlet_msp_quic/session.hpp"
#include "brindlet_msp_quic/sink.hpp"

namespace brindlet_msp_quic::link {

/// The host's settings used when tracks open.
struct LinkSettings {
  std::uint8_t video_fec_percent = 0;
  std::uint8_t audio_redundancy_limit = 0;
  /// 2: always smooth pacing; anything else lets the controller decide.
  std::uint8_t pacing = 0;
  /// Handed to the rate controller inverted (set: the bitrate stays fixed).
  std::uint8_t controller_flag = 0;
  std::uint32_t records_max_record = 65'536;
  std::uint32_t records_budget_kbps = 0;
};

/// What the join settled that the outlets need.
struct JoinMedia {
  brindlet_msp::MediaMode media = brindlet_msp::MediaMode::datagram;
  /// Both sides do forward error correction.
  bool fec = false;
  /// The `Welcome`'s `max_datagram` (the client's caps and 1200 already in it).
  std::uint16_t max_datagram = 0;
  /// The client's bitrate cap, when it set one.
  std::optional<std::uint32_t> bitrate_cap_kbps;
  /// The client's audio redundancy.
  std::uint8_t audio_redundancy = 0;
};

inline constexpr std::string_view log_target = "brindlet_msp_quic::link";

/// The session's state as the link needs it, attached by the program.
struct Attachment {
  std::shared_ptr<session::SessionShared> session;
  /// The session's control sender (for `TrackConfig`s and notices).
  std::shared_ptr<session::ControlSender> control;
  /// The session's runtime (the pacer's datagrams are sent there).
  boost::asio::any_io_executor executor;
  std::uint16_t session_number = 0;
  std::uint8_t default_temporal_layers = 1;
  LinkSettings settings;
  JoinMedia join;
  /// When present, every new video sender is handed through it and what it
  /// returns is used instead.
  std::function<std::unique_ptr<sink::VideoSender>(std::unique_ptr<sink::VideoSender>)> wrap_video;
  /// Stream mode: starts the session's unit-stream task for a video track
  /// that hands its frames through `channel`.
  std::function<void(std::shared_ptr<session::VideoTrackState>, std::shared_ptr<sink::UnitChannel>)>
      start_unit_streams;
};

/// A video track's parameters as its pipeline knows them.
struct VideoSetup {
  std::uint8_t codec = 2;  ///< 1 H.264, 2 HEVC, 3 AV1
  bool yuv444 = false;
  std::uint8_t depth_code = 0;  ///< 0 8 bits, 1 10 bits, 2 16 bits
  std::uint32_t rate_num = 60;
  std::uint32_t rate_den = 1;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bitrate_kbps = 0;
  std::vector<std::uint8_t> codec_config;
  std::uint8_t temporal_layers = 1;
  std::uint8_t slices = 1;
  std::optional<brindlet_msp::Region> region;
  bool shared = false;
  bool hdr = false;
  brindlet_msp::View view = brindlet_msp::View::fit;
  brindlet_msp::Color color;
  std::optional<brindlet_msp::HdrMetadataJson> hdr_metadata;
};
/// An audio track's parameters.
struct AudioSetup {
  std::uint32_t rate = 48'000;
  std::uint8_t channels = 2;
  std::uint32_t block_samples = 960;
  std::uint32_t bitrate_bps = 0;
};
/// A records track has no parameters of its own: the link's settings apply.
struct RecordsSetup {};
using TrackSetup = std::variant<VideoSetup, AudioSetup, RecordsSetup>;

/// The profile name for a codec (1..3), chroma and depth code; nothing for a
/// combination no profile covers.
std::optional<std::string> profile_of(std::uint8_t codec, bool yuv444, std::uint8_t depth_code);
/// max(1, whole part of num / max(den, 1)).
std::uint32_t fps_of(std::uint32_t rate_num, std::uint32_t rate_den);
/// The bitrate and its floor (kbps) for a setup's bitrate and the client's cap.
struct Bitrate {
  std::uint32_t bitrate = 0;
  std::uint32_t floor = 0;
  bool operator==(const Bitrate&) const = default;
};
Bitrate bitrate_of(std::uint32_t setup_kbps, std::optional<std::uint32_t> cap_kbps);
/// A records track's max_record: the setting kept within 16 .. 16,777,216.
std::uint32_t records_max_record(std::uint32_t setting);
/// The `VideoConfig` the viewer gets for a setup (bitrate and FEC settled).
brindlet_msp::VideoConfig video_config_of(const VideoSetup& setup, std::uint32_t bitrate_kbps,
                                          std::uint8_t fec_percent);

/// A session's link (see the file comment).
class SessionLink {
 public:
  SessionLink() = default;
  SessionLink(const SessionLink&) = delete;
  SessionLink& operator=(const SessionLink&) = delete;

  /// Attaches the session's state, replacing any earlier attachment.
  void attach(Attachment attachment);

  /// 1. Makes the offered track `name` live as video, its `VideoTrackState`,
  /// its pacer (datagram mode) and its `VideoSink`. Errors: "peer gone"
  /// without an attachment; the make-live texts; "video needs datagrams of at
  /// least {} bytes, the session has {}" when the session's datagrams cannot
  /// hold a packet header and a payload byte; a pacer thread that cannot start.
  std::expected<std::unique_ptr<sink::VideoSender>, sink::SendError> video_outlet(std::string_view name);

  /// 2. Makes the offered track `name` live as audio, its `AudioTrackState`
  /// (registered by track number) and its `AudioSink`. Errors: "peer gone"
  /// without an attachment; the make-live texts.
  std::expected<std::unique_ptr<audio::AudioSink>, sink::SendError> audio_outlet(std::string_view name);

  /// 3. Makes the offered track `name` live as records, its records sender
  /// (registered by track number; reliable host-to-client tracks get their
  /// records stream) and its `RecordsSink`. Errors as `audio_outlet`.
  std::expected<std::unique_ptr<sink::RecordsSink>, sink::SendError> records_outlet(std::string_view name);

  /// 4. Opens the track: publishes its parameters and sends its
  /// `TrackConfig`. Failures are logged as "track {}: config not sent: {}";
  /// nothing happens without an attachment.
  void open_track(std::string_view name, const TrackSetup& setup);
  /// The same, giving the failure text (empty: sent) instead of logging it.
  std::expected<void, std::string> try_open_track(std::string_view name, const TrackSetup& setup);

  /// 5. Queues a permissions `Notice`: bits 2..5 of `flags` are gamepad,
  /// mouse, keyboard and keyboard_as_controller; `value` is the role's number.
  void notice(std::uint32_t value, std::uint32_t flags);

  /// 6. Keeps a copy of `bytes` and the two values, replacing earlier ones.
  void set_blob(std::span<const std::uint8_t> bytes, std::uint64_t a, std::uint64_t b);
  struct Blob {
    std::vector<std::uint8_t> bytes;
    std::uint64_t a = 0, b = 0;
  };
  std::optional<Blob> blob() const;

  /// 7. Sets the shared flag byte (255 until set), under its own mutex.
  void set_flag(std::uint8_t value);
  /// The shared flag object, also held by the program.
  struct FlagCell {
    mutable std::mutex mutex;
    std::uint8_t value = 255;
  };
  std::shared_ptr<FlagCell> flag_cell() const { return flag_; }

 private:
  // Track opening for the audio and records classes (the link's mutex held).
  std::expected<void, std::string> open_audio(std::string_view name, const AudioSetup& setup);
  std::expected<void, std::string> open_records(std::string_view name);

  mutable std::mutex mutex_;
  std::optional<Attachment> attachment_;
  std::optional<Blob> blob_;
  std::shared_ptr<FlagCell> flag_ = std::make_shared<FlagCell>();
};

}  // namespace brindlet_msp_quic::link
