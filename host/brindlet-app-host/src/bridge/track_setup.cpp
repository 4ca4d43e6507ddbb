// The plain mappings between the pipeline's records and the doors' (no state).
#include "brindlet_app_host/bridge/door_link.hpp"

#include <algorithm>
#include <type_traits>
#include <variant>

namespace brindlet_app_host::bridge {

namespace bp = brindlet_pipeline;
namespace link = brindlet_msp_quic::link;
namespace sink = brindlet_msp_quic::sink;

// FEC is on only when both the welcome and the hello carry it. The datagram limit comes from the
// welcome alone, audio redundancy from the hello alone, and the bitrate cap from the host's
// settings.
link::JoinMedia join_media(const brindlet_msp_quic::session::SessionHandle& handle, const DoorLinkSettings& settings) {
  link::JoinMedia join;
  join.media = handle.welcome.media;
  join.fec = handle.welcome.caps.fec && handle.hello.caps.fec;
  join.max_datagram = handle.welcome.max_datagram;
  join.bitrate_cap_kbps = settings.bitrate_cap_kbps;
  join.audio_redundancy = handle.hello.caps.audio.redundancy;
  return join;
}

namespace {

std::array<std::uint16_t, 2> point(const bp::Chromaticity& c) { return {c.x, c.y}; }

link::VideoSetup video_setup(const bp::VideoMedia& v) {
  link::VideoSetup s;
  // The enumerator's number goes to the doors as it is, with no table between, so renumbering the
  // pipeline's codecs would change what they receive. The bit depth below works the same way.
  s.codec = static_cast<std::uint8_t>(v.format.codec);
  s.yuv444 = v.format.chroma == bp::Chroma::Yuv444;
  s.depth_code = static_cast<std::uint8_t>(v.format.bit_depth);
  s.rate_num = v.fps.num;
  s.rate_den = v.fps.den;
  s.width = v.size.width;
  s.height = v.size.height;
  s.bitrate_kbps = v.bitrate_kbps;
  if (v.codec_config) s.codec_config = *v.codec_config;
  s.hdr = v.format.hdr.has_value();
  s.color.primaries = v.format.color.primaries;
  s.color.transfer = v.format.color.transfer;
  s.color.matrix = v.format.color.matrix;
  // Whatever is not Full goes out as limited.
  s.color.range =
      v.format.color.range == bp::Range::Full ? brindlet_msp::ColorRange::full : brindlet_msp::ColorRange::limited;
  // An HDR format sets the metadata even when it has neither mastering nor content light values;
  // both parts then stay unset inside it.
  if (v.format.hdr) {
    brindlet_msp::HdrMetadataJson meta;
    if (const auto& m = v.format.hdr->mastering) {
      meta.mastering = brindlet_msp::Mastering{point(m->red),   point(m->green),   point(m->blue),
                                               point(m->white), m->max_luminance, m->min_luminance};
    }
    if (const auto& c = v.format.hdr->content_light) meta.content_light = brindlet_msp::LightLevel{c->max_cll, c->max_fall};
    s.hdr_metadata = meta;
  }
  return s;
}

}  // namespace

// Whatever is neither video nor audio becomes a records setup, so a new kind of media needs its
// own branch here.
link::TrackSetup track_setup(const bp::TrackMedia& media) {
  return std::visit(
      [](const auto& m) -> link::TrackSetup {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, bp::VideoMedia>) {
          return video_setup(m);
        } else if constexpr (std::is_same_v<T, bp::AudioMedia>) {
          return link::AudioSetup{m.format.sample_rate, m.format.channels, m.format.block_frames, m.bitrate_bps};
        } else {
          return link::RecordsSetup{};
        }
      },
      media.value);
}

// The error's text survives only for Unsupported and Other; the first two kinds say enough by
// themselves. Other leaves the switch for the final return, which also catches a value outside the
// enumerators.
bp::OutletError outlet_error(const sink::SendError& error) {
  switch (error.kind) {
    case sink::SendError::Kind::PeerGone:
      return bp::OutletError::peer_gone();
    case sink::SendError::Kind::QueueFull:
      return bp::OutletError::queue_full();
    case sink::SendError::Kind::Unsupported:
      return bp::OutletError::unsupported(error.text);
    case sink::SendError::Kind::Other:
      break;
  }
  return bp::OutletError::other(error.text);
}

// An item without a unit gives a piece with no bytes but its times and number filled in. Otherwise
// the bytes are a view, capped at the buffer's size, that is valid only while the item's unit
// lives.
sink::FramePiece frame_piece(const bp::RingItem& item) {
  sink::FramePiece piece;
  if (item.unit) {
    const bp::UnitBuffer& buffer = item.unit.get();
    piece.bytes = std::span<const std::uint8_t>(buffer.data(), std::min<std::size_t>(item.length, buffer.size()));
  }
  piece.captured_us = item.capture_us;
  // The ring item has no separate hand-over time here, so the capture time fills both fields.
  piece.handed_us = item.capture_us;
  piece.encoded_us = item.publish_us;
  piece.frame = item.frame;
  piece.keyframe = item.key != 0;
  return piece;
}

}  // namespace brindlet_app_host::bridge
