// `DoorConfig`: a door's immutable description of the host, shared read-only
// (reference-counted) by the door, the join handshake and the sessions.
//
// Every door (native, WebTransport, relay legs) answers joining clients with the
// same name, version, capabilities and default track offers; only its limits
// and address differ.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "brindlet_msp/caps.hpp"
#include "brindlet_msp/track_config.hpp"
#include "brindlet_msp_quic/identity.hpp"

namespace brindlet_msp_quic {

/// Video codecs the host's encoder may offer.
enum class CodecId : std::uint8_t { h264 = 1, hevc = 2, av1 = 3 };

/// One profile variant of a codec: (ten-bit, full-colour).
struct ProfileVariant {
  bool ten_bit = false;
  bool full_colour = false;
  bool operator==(const ProfileVariant&) const = default;
};

/// One codec of the encoder facts with its profile variants; the first variant
/// is always (no, no).
struct CodecFacts {
  CodecId codec = CodecId::h264;
  std::vector<ProfileVariant> variants;
};

/// What the program knows of its encoder: codecs in preference order.
struct EncoderFacts {
  std::vector<CodecFacts> codecs;
};

/// The limits every session of a door runs under.
struct DoorLimits {
  std::optional<std::uint32_t> input_limit;      ///< input events per second
  std::optional<std::uint32_t> subscribe_limit;  ///< subscriptions per second
  std::optional<std::chrono::milliseconds> keyframe_interval;
  std::optional<std::chrono::milliseconds> range_interval;
  std::uint32_t stream_allowance = 0;  ///< streams per second

  /// The native door's and the relay legs' limits: none, stream allowance 0.
  static DoorLimits none() { return {}; }
  /// The WebTransport door's: 1000 inputs/s, 10 subscriptions/s, keyframes every
  /// 500 ms, ranges every 50 ms, 250 streams/s.
  static DoorLimits webtransport() {
    return {1000, 10, std::chrono::milliseconds(500), std::chrono::milliseconds(50), 250};
  }
  bool operator==(const DoorLimits&) const = default;
};

/// The program's way of building the default track offers from the encoder facts
/// and the input, marks and voice switches (its `VideoTiers::video_tracks`).
using VideoTracksFn =
    std::function<std::vector<brindlet_msp::TrackOffer>(const EncoderFacts&, bool input, bool marks, bool voice)>;

/// What the program passes to build a door's configuration (borrowed for the call).
struct DoorInputs {
  boost::asio::ip::address bind_address;
  const Identity* identity = nullptr;  ///< never null
  std::string host_name;
  EncoderFacts encoder;
  bool input = false;  ///< input injection is available
  bool marks = false;  ///< the marks overlay is available
  bool voice = false;  ///< voice playback is available
  VideoTracksFn video_tracks;  ///< empty: no default track offers
};

/// A door's description of the host.
struct DoorConfig {
  Identity identity;
  std::string host_name;
  std::string host_version;  ///< "0.3.8"
  brindlet_msp::Caps caps;
  std::vector<brindlet_msp::TrackOffer> tracks;
  DoorLimits limits;
  boost::asio::ip::address address;  ///< the bind address
  std::uint16_t port = 0;            ///< the door's port (0 for relay legs)
  std::uint16_t max_datagram = 1200;
};

namespace server {

/// The host version every door announces.
inline constexpr std::string_view host_version = "0.3.8";

/// The profile name of `variant` for `codec` ("high", "high444", "main10", ...);
/// empty for a pair the codec does not name (h264 has no ten-bit profiles).
std::string_view profile_name(CodecId codec, ProfileVariant variant);

/// Builds a door's configuration. Never fails.
std::shared_ptr<const DoorConfig> door_config(const DoorInputs& inputs, std::uint16_t port, const DoorLimits& limits);

}  // namespace server
}  // namespace brindlet_msp_quic
