// The parts of the Player's `Hello`: what the stream run builds once, before it
// dials, and what every join attempt changes on its copy.
//
// The template holds the client's fixed identity texts, the authorisation that
// the ticket gives, the capabilities (from the decoders this computer has, the
// display's HDR ability and the sound device's channels), the display and the
// ten subscriptions the Player asks for from the start. Everything here is a
// pure function of its inputs: reading the display and the sound device is the
// window layer's (window_setup.hpp).
//
// No secret is ever written anywhere but into the `Hello` itself: the ticket's
// text becomes the `token` of the authorisation and nothing else.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brindlet_msp/auth.hpp"
#include "brindlet_msp/caps.hpp"
#include "brindlet_msp/hello.hpp"
#include "brindlet_msp/subscribe.hpp"
#include "brindlet_player/stream_args.hpp"
#include "brindlet_player_decode/probe.hpp"

namespace brindlet_player {

/// One codec this computer decodes, as the decoder probe reports it: the codec
/// word ("h264", "hevc", "av1"), its decodable profile words in the probe's
/// order, and whether it decodes 10-bit pictures. The probe lists decodable
/// codecs only, in the order h264, hevc, av1.
using DecodableCodec = brindlet_player_decode::DecodableCodec;

/// The run's view of `--ticket` once start-up has classified it (a trimmed,
/// non-empty text that is a server pass or a link's token). `text` is a secret.
struct Ticket {
  enum class Kind : std::uint8_t { pass, link };
  Kind kind = Kind::pass;
  std::string text;
  /// A link's middle part, its pin (16 lower-case hex digits); empty for a pass.
  std::string_view link_pin() const {
    return kind == Kind::link && text.size() == 61 ? std::string_view(text).substr(12, 16) : std::string_view{};
  }
  bool operator==(const Ticket&) const = default;
};

/// The texts `ClientInfo` carries besides `--name`. The version is the
/// protocol-facing client version, not the program's own ("0.4.3").
inline constexpr std::string_view client_app = "brindlet-player";
inline constexpr std::string_view client_version = "0.3.8";
inline constexpr std::string_view client_platform = "linux";

/// `ClientInfo` {name, "brindlet-player", "0.3.8", "linux"}, no `kind`.
brindlet_msp::ClientInfo client_info(std::string name);

/// The Hello's authorisation: `pass` or `link` with the ticket's text as its
/// token; `cert` without a ticket.
brindlet_msp::Auth auth_from_ticket(const std::optional<Ticket>& ticket);

namespace caps {

/// The limits every offered codec carries.
inline constexpr std::uint32_t max_width = 4096;
inline constexpr std::uint32_t max_height = 2304;
inline constexpr std::uint32_t max_fps = 240;

/// The Player's capabilities before `--codec` narrows them: one codec entry per
/// decodable codec in the given order with the fixed limits; media "datagram"
/// then "stream"; max datagram 1200; FEC on; no subframes; 3 temporal layers;
/// `channels` with redundancy 2; no microphone; 4 gamepad slots with features
/// 255, no touch, no pen; frame timing and frame acks on; `hdr` only when
/// `hdr10_possible` and some codec decodes 10-bit pictures (`--hdr` plays no
/// part); the families video, audio, input, model, clipboard, facts, marks,
/// pointers, cursor, shapes at version 1 and voice at 0, none with `oldest`;
/// no extensions.
brindlet_msp::Caps build(std::span<const DecodableCodec> decoders, bool hdr10_possible,
                         std::vector<std::uint8_t> channels);

/// Applies `--codec`: `auto` keeps every entry; another choice keeps the
/// entries of that codec and of "h264", in place and in order.
void keep_codec(brindlet_msp::Caps& caps, Codec choice);

}  // namespace caps

/// The primary display's current mode as the window system reports it.
struct DisplayMode {
  std::uint32_t width = 0;   ///< points
  std::uint32_t height = 0;  ///< points
  float refresh_hz = 0;
  float pixel_density = 1;
};

/// The mode start-up assumes when the display's cannot be read.
inline constexpr DisplayMode fallback_display_mode{1920, 1080, 60.0F, 1.0F};

/// `DisplayInfo`: the mode's size in pixels (points × density, truncated toward
/// zero; the fallback mode when `mode` is none), its refresh rate and `hdr`.
brindlet_msp::DisplayInfo display_info(const std::optional<DisplayMode>& mode, bool hdr10_possible);

namespace video_params {

/// The picture subscription's parameters from the stream options: the codec
/// word (none for `auto`); `--resolution` as width and height, else `--tier`
/// as the height alone; `--fps` unless it is 0 (the display's own rate);
/// `--bitrate` in kbit/s; the view of `--view`; `--data-saver`; `hdr` from
/// `--hdr`; no temporal layers and no region.
brindlet_msp::VideoParams from_options(const StreamArgs& args);

}  // namespace video_params

/// The run's first subscriptions: "video.main" with `params`, then "audio" and
/// "input" without parameters.
std::vector<brindlet_msp::Subscribe> initial_subscriptions(const brindlet_msp::VideoParams& params);

/// The record tracks the Hello also asks for, after the first subscriptions.
inline constexpr std::string_view record_tracks[] = {"model.state", "model.commands", "facts", "marks",
                                                     "pointers",    "cursor",         "shapes"};

/// What the stream run gathers for its `Hello` template.
struct HelloInputs {
  const StreamArgs& args;                   ///< `--name`, `--codec` and the picture options
  const std::optional<Ticket>& ticket;      ///< as start-up classified it
  std::span<const DecodableCodec> decoders;  ///< the decoder probe's codec list
  bool hdr10_possible = false;              ///< the display and the window surface can show HDR10
  std::vector<std::uint8_t> channels;       ///< `output_channel_layouts`
  std::optional<DisplayMode> display;       ///< none when the mode could not be read
};

/// The template every join attempt copies: version 2, the client texts, the
/// authorisation from the ticket, the capabilities narrowed by `--codec`, the
/// display, the ten subscriptions; no `app`, no `identity`.
brindlet_msp::Hello hello_template(const HelloInputs& inputs);

/// What one join attempt changes on its copy of the template.
struct AttemptChanges {
  /// A visit the host handed out earlier: it replaces the authorisation, as
  /// `visit`, or as `visit_status` when the attempt only asks how the visit stands.
  std::optional<brindlet_msp::AuthVisit> visit;
  bool visit_status = false;
  /// The attempt runs over the WebSocket carrier: media becomes just "tcp".
  bool over_websocket = false;
  /// The identity proof of a relay path; none on a door.
  std::optional<brindlet_msp::IdentityProof> identity;
};

/// The attempt's `Hello`: a copy of `tmpl` with `changes` applied.
brindlet_msp::Hello hello_for_attempt(const brindlet_msp::Hello& tmpl, const AttemptChanges& changes);

}  // namespace brindlet_player
