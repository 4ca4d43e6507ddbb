/*
 * Builds the hello message from the command's options, the ticket, the decoders and the display.
 * hello_template gathers the parts that stay the same between connection attempts, and
 * hello_for_attempt copies that template and changes only what one attempt needs. The capabilities
 * are built from the full decoder list first and then narrowed to the chosen codec. Options left
 * unset leave the corresponding video parameter at its default.
 */
#include "brindlet_player/hello_parts.hpp"

#include <algorithm>
#include <utility>

namespace brindlet_player {

namespace msp = brindlet_msp;

msp::ClientInfo client_info(std::string name) {
  return msp::ClientInfo{std::move(name), std::string(client_app), std::string(client_version),
                         std::string(client_platform), std::nullopt};
}

// Without a ticket the certificate form is used; a ticket that is not a pass is sent as a link.
msp::Auth auth_from_ticket(const std::optional<Ticket>& ticket) {
  if (!ticket) return msp::Auth{msp::AuthCert{}};
  if (ticket->kind == Ticket::Kind::pass) return msp::Auth{msp::AuthPass{ticket->text}};
  return msp::Auth{msp::AuthLink{ticket->text}};
}

namespace caps {

msp::Caps build(std::span<const DecodableCodec> decoders, bool hdr10_possible, std::vector<std::uint8_t> channels) {
  msp::Caps c;
  for (const auto& d : decoders) c.codecs.push_back(msp::CodecCap{d.codec, d.profiles, max_width, max_height, max_fps});
  c.media = {msp::MediaMode::datagram, msp::MediaMode::stream};
  c.max_datagram = 1200;
  c.fec = true;
  c.subframe = false;
  c.temporal_layers = 3;
  c.audio = msp::AudioCaps{std::move(channels), 2};
  c.mic = false;
  c.input = msp::InputCaps{4, 255, false, false};
  c.frame_timing = true;
  c.frame_acks = true;
  // Needs both a capable display and at least one ten-bit decoder; an empty decoder list gives
  // false.
  c.hdr = hdr10_possible && std::ranges::any_of(decoders, &DecodableCodec::ten_bit);
  for (std::string_view family : {"video", "audio", "input", "model", "clipboard", "facts", "marks", "pointers",
                                  "cursor", "shapes"})
    c.tracks.push_back(msp::TrackCap::current(std::string(family)));
  // The voice family is offered at version 0: the Player sends voice but does
  // not yet speak the family's first version.
  c.tracks.push_back(msp::TrackCap{"voice", 0, std::nullopt});
  return c;
}

void keep_codec(msp::Caps& c, Codec choice) {
  if (choice == Codec::auto_) return;
  const std::string_view chosen = word(choice);
  // h264 survives whatever the choice, so the list still has a common codec to fall back on if it
  // was there before. The automatic choice removes nothing.
  std::erase_if(c.codecs, [&](const msp::CodecCap& cap) { return cap.codec != chosen && cap.codec != "h264"; });
}

}  // namespace caps

msp::DisplayInfo display_info(const std::optional<DisplayMode>& mode, bool hdr10_possible) {
  const DisplayMode m = mode.value_or(fallback_display_mode);
  // Truncation toward zero, as the window system's pixel counts are whole.
  auto pixels = [&](std::uint32_t points) {
    // For example, 1281 points at density 1.25 are 1601.25, sent as 1601.
    const double v = static_cast<double>(points) * static_cast<double>(m.pixel_density);
    // Written as a negation so that NaN ends here too, along with zero and negative products.
    if (!(v > 0)) return std::uint32_t{0};
    // Converting a double beyond the 32-bit range is undefined behaviour, so large values are
    // clamped before the cast.
    if (v >= 4294967295.0) return std::uint32_t{4294967295U};
    return static_cast<std::uint32_t>(v);
  };
  return msp::DisplayInfo{pixels(m.width), pixels(m.height), m.refresh_hz, hdr10_possible};
}

namespace video_params {

msp::VideoParams from_options(const StreamArgs& args) {
  msp::VideoParams p;
  if (args.codec != Codec::auto_) p.codec = std::string(word(args.codec));
  // An exact resolution wins over a tier. A tier sets the height alone and leaves the width at its
  // default.
  if (args.resolution) {
    p.width = args.resolution->width;
    p.height = args.resolution->height;
  } else if (args.tier) {
    p.height = *args.tier;
  }
  // A rate of 0 counts as not given, whereas a bitrate of 0 is passed on as it stands.
  if (args.fps && *args.fps != 0) p.fps = *args.fps;
  if (args.bitrate) p.bitrate_kbps = *args.bitrate;
  p.view = args.view == View::fill ? msp::View::fill : msp::View::fit;
  p.data_saver = args.data_saver;
  p.hdr = args.hdr;
  return p;
}

}  // namespace video_params

std::vector<msp::Subscribe> initial_subscriptions(const msp::VideoParams& params) {
  std::vector<msp::Subscribe> list;
  list.push_back(msp::Subscribe::video_main(params));
  list.push_back(msp::Subscribe::track_named("audio"));
  list.push_back(msp::Subscribe::track_named("input"));
  return list;
}

msp::Hello hello_template(const HelloInputs& in) {
  msp::Hello h;
  h.v = msp::Hello::version;
  h.client = client_info(in.args.name);
  h.auth = auth_from_ticket(in.ticket);
  h.caps = caps::build(in.decoders, in.hdr10_possible, in.channels);
  caps::keep_codec(h.caps, in.args.codec);
  h.display = display_info(in.display, in.hdr10_possible);
  h.app = std::nullopt;
  h.subscribe = initial_subscriptions(video_params::from_options(in.args));
  // The record tracks follow the video, audio and input subscriptions in the same list.
  for (std::string_view track : record_tracks) h.subscribe.push_back(msp::Subscribe::track_named(std::string(track)));
  h.identity = std::nullopt;
  return h;
}

// Works on a copy, so a retry starts from the unchanged template and nothing from an earlier
// attempt lingers.
msp::Hello hello_for_attempt(const msp::Hello& tmpl, const AttemptChanges& changes) {
  msp::Hello h = tmpl;
  // A visit replaces the ticket's authentication. When only its status is asked for, just the id
  // and secret go out; otherwise the whole visit does.
  if (changes.visit) {
    if (changes.visit_status)
      h.auth = msp::Auth{msp::AuthVisitStatus{changes.visit->id, changes.visit->secret}};
    else
      h.auth = msp::Auth{*changes.visit};
  }
  // Replaces the list instead of adding to it, so datagram and stream are no longer offered on
  // this attempt.
  if (changes.over_websocket) h.caps.media = {msp::MediaMode::tcp};
  h.identity = changes.identity;
  return h;
}

}  // namespace brindlet_player
