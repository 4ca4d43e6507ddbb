/*
 * Connects a host's video output to one joined session. Once attach() has supplied the session,
 * video_outlet() makes the track live and builds its sender, over unit streams or a paced datagram
 * queue depending on the media mode. open_track() then needs that live track: it fills in picture,
 * bitrate and controller settings and sends the track's config to the client. The calls share the
 * attachment under mutex_, and the session's own maps have separate locks taken inside it.
 */
#include "brindlet_msp_quic/link.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "brindlet_msp_quic/log.hpp"

namespace brindlet_msp_quic::link {

namespace {

using brindlet_msp::TrackClass;

// An unknown codec gives nullopt, which try_open_track() uses to refuse the track before any state
// changes.
std::optional<std::string> codec_word(std::uint8_t codec) {
  switch (codec) {
    case 1: return "h264";
    case 2: return "hevc";
    case 3: return "av1";
  }
  return std::nullopt;
}

// Values above 65535 are clamped, because a plain cast would wrap: 65536 would become 0.
std::uint16_t saturate16(std::uint32_t v) { return static_cast<std::uint16_t>(std::min<std::uint32_t>(v, 65535)); }

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    // High nibble first, so 0x1f becomes "1f".
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

}  // namespace

// Names the profile for a codec, chroma and depth. Nullopt means there is no name for the
// combination: a depth code above 1, ten-bit H.264 or an unknown codec.
std::optional<std::string> profile_of(std::uint8_t codec, bool yuv444, std::uint8_t depth_code) {
  if (depth_code > 1) return std::nullopt;
  const bool ten = depth_code == 1;
  switch (codec) {
    case 1:
      if (ten) return std::nullopt;
      return yuv444 ? "high444" : "high";
    case 2:
      if (yuv444) return ten ? "main444_10" : "main444";
      return ten ? "main10" : "main";
    case 3:
      if (yuv444) return ten ? "high444_10" : "high444";
      return ten ? "main10" : "main";
  }
  return std::nullopt;
}

// Integer division rounds down, so 60000/1001 gives 59. A zero denominator counts as 1 and the
// result is at least 1, which lets callers divide by it.
std::uint32_t fps_of(std::uint32_t rate_num, std::uint32_t rate_den) {
  return std::max<std::uint32_t>(1, rate_num / std::max<std::uint32_t>(rate_den, 1));
}

// Picks the target bitrate and the floor below it. The floor is a twentieth of the target but at
// least 1000 kbps, and not above the target. A setup of 50000 gives a floor of 2500; a cap of
// 10000 lowers the pair to 10000 and 1000. A cap above the setup value changes nothing.
Bitrate bitrate_of(std::uint32_t setup_kbps, std::optional<std::uint32_t> cap_kbps) {
  std::uint32_t b = setup_kbps;
  std::uint32_t floor = std::min(b, std::max<std::uint32_t>(1000, b / 20));
  if (cap_kbps && *cap_kbps < b) {
    b = *cap_kbps;
    floor = std::min(b, std::max<std::uint32_t>(1000, b / 20));
  }
  // A zero setup or cap still ends as 1 and 1, so neither value is zero and the floor stays at or
  // below the bitrate.
  b = std::max<std::uint32_t>(b, 1);
  floor = floor == 0 ? 1 : std::min(floor, b);
  return {b, floor};
}

std::uint32_t records_max_record(std::uint32_t setting) { return std::clamp<std::uint32_t>(setting, 16, 16'777'216); }

// Builds the video part of the track config. Bitrate and FEC are passed in because the caller has
// already limited them by the join's terms, while setup holds the values asked for.
brindlet_msp::VideoConfig video_config_of(const VideoSetup& setup, std::uint32_t bitrate_kbps,
                                          std::uint8_t fec_percent) {
  brindlet_msp::VideoConfig c;
  c.width = setup.width;
  c.height = setup.height;
  c.fps = fps_of(setup.rate_num, setup.rate_den);
  c.codec = codec_word(setup.codec).value_or("");
  c.bitrate_kbps = bitrate_kbps;
  c.hdr = setup.hdr;
  c.temporal_layers = setup.temporal_layers;
  c.slices = setup.slices;
  c.fec_percent = fec_percent;
  c.view = setup.view;
  c.region = setup.region;
  c.codec_config_hex = to_hex(setup.codec_config);
  c.shared = setup.shared;
  c.profile = profile_of(setup.codec, setup.yuv444, setup.depth_code);
  c.chroma = setup.yuv444 ? brindlet_msp::VideoChroma::yuv444 : brindlet_msp::VideoChroma::yuv420;
  // A depth code above 1 is reported as 16 bits, and profile_of() gives no profile for it.
  c.bit_depth = setup.depth_code == 0 ? 8 : setup.depth_code == 1 ? 10 : 16;
  c.color = setup.color;
  c.hdr_metadata = setup.hdr_metadata;
  return c;
}

void SessionLink::attach(Attachment attachment) {
  std::lock_guard lock(mutex_);
  attachment_ = std::move(attachment);
}

// Makes the named track live and returns the sender for its frames. mutex_ is held throughout, so
// the attachment can't be replaced halfway. Without an attachment the peer counts as gone.
std::expected<std::unique_ptr<sink::VideoSender>, sink::SendError> SessionLink::video_outlet(std::string_view name) {
  std::lock_guard lock(mutex_);
  if (!attachment_) return std::unexpected(sink::SendError::peer_gone());
  const Attachment& a = *attachment_;
  auto& session = *a.session;
  const bool stream_mode = a.join.media == brindlet_msp::MediaMode::stream;

  // Packets never outgrow what the client announced: the smaller of the
  // binding's datagrams and the Welcome's max_datagram.
  std::size_t max_datagram = session.binding ? session.binding->max_datagram() : 0;
  // Zero in the join means no limit was announced, so it must not take part in the minimum. With a
  // binding of 1400 and an announced 1200, the result is 1200.
  if (a.join.max_datagram != 0) max_datagram = std::min<std::size_t>(max_datagram, a.join.max_datagram);
  const auto datagram = static_cast<std::uint16_t>(std::min<std::size_t>(max_datagram, 65535));
  // Only datagram mode needs room for a header and at least one payload byte. The check comes
  // before the track goes live, so refusing here leaves nothing to undo.
  if (!stream_mode && !sink::payload_limit(datagram, session.sealed)) {
    return std::unexpected(sink::SendError{
        sink::SendError::Kind::Other,
        fmt::format("video needs datagrams of at least {} bytes, the session has {}",
                    (session.sealed ? sink::sealed_overhead : sink::plain_header) + 1, max_datagram)});
  }

  auto live = session::make_live(session, name, TrackClass::video);
  if (!live) return std::unexpected(sink::SendError{sink::SendError::Kind::Other, live.error()});

  auto track = std::make_shared<session::VideoTrackState>(std::string(name), live->number);
  std::uint8_t layers = a.default_temporal_layers;
  {
    // A layer count in the client's subscription for this track replaces the attachment's default.
    std::lock_guard subs(session.subscriptions_mutex);
    if (auto it = session.subscriptions.find(std::string(name));
        it != session.subscriptions.end() && it->second.video && it->second.video->temporal_layers)
      layers = *it->second.video->temporal_layers;
  }
  // Zero layers would leave nothing to send, so the count is at least 1.
  track->max_temporal_layer.store(std::max<std::uint8_t>(layers, 1));

  sink::SinkParts parts;
  parts.session = a.session;
  parts.track = track;
  parts.max_datagram = datagram;
  if (session.binding) parts.prefix = session.binding->datagram_prefix();
  if (session.sealed && session.binding && session.binding->control())
    parts.seal = session.binding->control()->sending_seal();
  parts.fec = a.join.fec;

  // In stream mode the units go through a channel and no pacer is started, so parts.queue and
  // parts.pacer stay unset.
  if (stream_mode) {
    auto channel = std::make_shared<sink::UnitChannel>(a.executor);
    track->stream_sender = channel;
    if (a.start_unit_streams) a.start_unit_streams(track, channel);
  } else {
    // The queue is shared: the pacer is given it here and the sink gets it through parts below.
    auto queue = std::make_shared<pacer::PacerQueue>();
    auto path = pacer::binding_path(session.binding, a.executor, track);
    auto thread = pacer::start(a.session_number, track, std::move(path), queue);
    if (!thread) {
      std::lock_guard tracks(session.tracks_mutex);
      // The track was made live above, so it has to be taken out again when the pacer can't start;
      // otherwise the name would stay live without a sender.
      session.live.remove(live->number);
      return std::unexpected(sink::SendError{sink::SendError::Kind::Other, thread.error()});
    }
    parts.queue = std::move(queue);
    parts.pacer = std::move(*thread);
  }
  {
    std::lock_guard tracks(session.tracks_mutex);
    // try_open_track() finds the track by this number, so the outlet has to be made before the
    // track is opened.
    session.video[live->number] = track;
  }
  std::unique_ptr<sink::VideoSender> sender = std::make_unique<sink::VideoSink>(std::move(parts));
  if (a.wrap_video) return a.wrap_video(std::move(sender));
  return sender;
}

// The caller gets no result, so a failure shows only in the log.
void SessionLink::open_track(std::string_view name, const TrackSetup& setup) {
  if (auto opened = try_open_track(name, setup); !opened)
    log::to(log_target)->warn("track {}: config not sent: {}", name, opened.error());
}

// Configures a track and sends its config. Without an attachment it succeeds and does nothing. For
// video the local state is set first and the config sent last, so a failed send leaves the track
// configured on this side.
std::expected<void, std::string> SessionLink::try_open_track(std::string_view name, const TrackSetup& setup) {
  std::lock_guard lock(mutex_);
  if (!attachment_) return {};
  const Attachment& a = *attachment_;
  auto& session = *a.session;
  const auto* video = std::get_if<VideoSetup>(&setup);
  // Audio and records are handed on with mutex_ still held, so those functions must not lock it
  // again.
  if (const auto* audio = std::get_if<AudioSetup>(&setup)) return open_audio(name, *audio);
  if (video == nullptr) return open_records(name);

  const auto word = codec_word(video->codec);
  if (!word) return std::unexpected(fmt::format("unknown codec {}", video->codec));
  const std::uint32_t fps = fps_of(video->rate_num, video->rate_den);
  const Bitrate rate = bitrate_of(video->bitrate_kbps, a.join.bitrate_cap_kbps);
  // FEC is zero unless the join agreed to it, whatever the settings say, and is capped at 100
  // percent.
  const std::uint8_t fec = a.join.fec ? std::min<std::uint8_t>(a.settings.video_fec_percent, 100) : 0;

  std::shared_ptr<session::VideoTrackState> track;
  brindlet_msp::TrackConfig config;
  {
    // What is needed from the session's maps is copied out in this block, so tracks_mutex is
    // released before the track's own mutex is taken.
    std::lock_guard tracks(session.tracks_mutex);
    const auto* live = session.live.find(name);
    if (live == nullptr) return std::unexpected(fmt::format("video track not open: {}", name));
    auto it = session.video.find(live->number);
    if (it == session.video.end()) return std::unexpected(fmt::format("not a video track: {}", name));
    track = it->second;
    config.track = live->name;
    config.id = live->number;
    config.track_class = live->track_class;
    config.direction = live->direction;
    config.reliability = live->reliability;
    config.priority = live->priority;
    config.schema_version = live->schema_version;
  }
  config.video = video_config_of(*video, rate.bitrate, fec);

  {
    std::lock_guard guard(track->mutex);
    auto& p = track->picture;
    p.fps = static_cast<double>(fps);
    // Cleared first so that a track opened again without a region doesn't keep the old one.
    p.region.reset();
    if (video->region) p.region = session::PictureConfig::Region{video->region->x, video->region->y,
                                                                 video->region->width, video->region->height};
    p.width = saturate16(video->width);
    p.height = saturate16(video->height);
    p.hdr = video->hdr;
    p.codec = video->codec;
  }
  // Raised after the picture is written, so a reader that sees the new version and then takes the
  // lock gets the new values.
  track->picture_version.fetch_add(1, std::memory_order_acq_rel);
  // fps_of() gives at least 1, so the division is defined; 60 fps gives 16,666,666 ns.
  track->frame_interval_ns.store(1'000'000'000ull / fps, std::memory_order_relaxed);

  // A starting decision, so that the track has a bitrate and FEC share to work with before its new
  // controller exists.
  session::Decision decision;
  decision.gain = 3.0;
  decision.bitrate_kbps = rate.bitrate;
  decision.fec_percent = fec;
  decision.flags = a.settings.pacing == 2 ? 1 : 0;
  track->decision.publish(decision);

  // A track opened again replaces its share rather than adding a second one.
  const auto share = brindlet_netctl::SharedSendRate::share_of(rate.bitrate, fec);
  // exchange() stores the new share and returns the old one in a single step. Zero means the track
  // had none, so there is nothing to remove from the session's total.
  const auto previous = track->rate_share.exchange(share, std::memory_order_acq_rel);
  if (session.rate) {
    if (previous != 0) session.rate->remove(previous);
    session.rate->add(share);
  }

  brindlet_netctl::RateSettings settings;
  settings.frame_interval = std::chrono::duration_cast<brindlet_netctl::Duration>(
      std::chrono::duration<double>(1.0 / static_cast<double>(fps)));
  settings.ceiling_kbps = rate.bitrate;
  settings.floor_kbps = rate.floor;
  settings.adapt_bitrate = a.settings.controller_flag == 0;
  settings.fec_enabled = a.join.fec;
  settings.pacing = a.settings.pacing;
  settings.fec_percent = fec;
  {
    std::lock_guard guard(track->mutex);
    // Opening a track again replaces the controller, so rate control starts over with the new
    // ceiling and floor. The config is stored under the same lock, which keeps the two in step.
    track->controller = std::make_unique<brindlet_netctl::RateController>(settings);
    track->config = config;
  }
  if (!a.control) return std::unexpected(std::string("no control sender"));
  if (auto sent = a.control->send_track_config(config); !sent) return std::unexpected(sent.error().text());
  return {};
}

// Sends the client its permissions, taken from bits 2 to 5 of flags: 0x0C grants gamepad and mouse
// only. It does nothing without a control sender, and a failed send is ignored.
void SessionLink::notice(std::uint32_t value, std::uint32_t flags) {
  std::lock_guard lock(mutex_);
  if (!attachment_ || !attachment_->control) return;
  brindlet_msp::NoticePermissions body;
  body.permissions.gamepad = (flags & (1u << 2)) != 0;
  body.permissions.mouse = (flags & (1u << 3)) != 0;
  body.permissions.keyboard = (flags & (1u << 4)) != 0;
  body.permissions.keyboard_as_controller = (flags & (1u << 5)) != 0;
  // Casting a number past the last role would give an invalid one, so the role is left unset for
  // those and only the permissions are sent.
  if (value <= static_cast<std::uint32_t>(brindlet_msp::Role::viewer)) body.role = static_cast<brindlet_msp::Role>(value);
  (void)attachment_->control->send_notice(brindlet_msp::Notice{body});
}

// Copies the bytes, so the caller's buffer may go away afterwards. A later call replaces the whole
// blob.
void SessionLink::set_blob(std::span<const std::uint8_t> bytes, std::uint64_t a, std::uint64_t b) {
  std::lock_guard lock(mutex_);
  blob_ = Blob{{bytes.begin(), bytes.end()}, a, b};
}

// Returns a copy made under the lock, so the caller can use it while another thread sets a new
// one.
std::optional<SessionLink::Blob> SessionLink::blob() const {
  std::lock_guard lock(mutex_);
  return blob_;
}

void SessionLink::set_flag(std::uint8_t value) {
  std::lock_guard lock(mutex_);
  // The flag cell has its own mutex, taken after mutex_; code that needs both has to keep this
  // order to avoid a deadlock.
  std::lock_guard cell(flag_->mutex);
  flag_->value = value;
}

}  // namespace brindlet_msp_quic::link
