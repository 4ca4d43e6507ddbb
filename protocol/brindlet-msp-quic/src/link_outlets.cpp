// The session link's audio and records outlets, and the opening of audio and
// records tracks.
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "brindlet_media/clock.hpp"
#include "brindlet_msp_quic/link.hpp"
#include "brindlet_msp_quic/records_stream.hpp"

namespace brindlet_msp_quic::link {

namespace {

// The session's largest datagram after its prefix: the binding's, kept to the
// client's when it announced one.
std::size_t session_datagram(const Attachment& a) {
  // Without a binding this stays 0, as the minimum below cannot raise it. With 1,350 from the
  // binding and 1,200 from the client the result is 1,200.
  std::size_t max_datagram = a.session->binding ? a.session->binding->max_datagram() : 0;
  if (a.join.max_datagram != 0) max_datagram = std::min<std::size_t>(max_datagram, a.join.max_datagram);
  return max_datagram;
}

void fill_track(brindlet_msp::TrackConfig& config, const session::LiveTrack& live) {
  config.track = live.name;
  config.id = live.number;
  config.track_class = live.track_class;
  config.direction = live.direction;
  config.reliability = live.reliability;
  config.priority = live.priority;
  config.schema_version = live.schema_version;
}

// Makes `name` live as records with its sender registered; the tracks lock held.
std::expected<std::shared_ptr<session::RecordsSender>, std::string> live_records(const Attachment& a,
                                                                                std::string_view name) {
  auto& session = *a.session;
  auto live = session::make_live(session.offers, session.live, name, brindlet_msp::TrackClass::records);
  if (!live) return std::unexpected(live.error());
  auto sender = session::records_outlet(a.session, *live, a.executor);
  // Registered under the track's number, so open_records, which goes from name to live entry to
  // number, finds this same sender.
  session.records[live->number] = sender;
  return sender;
}

}  // namespace

// Makes the track live and returns a sink that shares an AudioTrackState with the session. That
// state is made from the number alone; open_audio finds it by number and fills in its config.
// Without an attachment the caller gets peer_gone, and a refused name comes back as Other with its
// text.
std::expected<std::unique_ptr<audio::AudioSink>, sink::SendError> SessionLink::audio_outlet(std::string_view name) {
  std::lock_guard lock(mutex_);
  if (!attachment_) return std::unexpected(sink::SendError::peer_gone());
  const Attachment& a = *attachment_;
  auto live = session::make_live(*a.session, name, brindlet_msp::TrackClass::audio);
  if (!live) return std::unexpected(sink::SendError{sink::SendError::Kind::Other, live.error()});
  auto track = std::make_shared<session::AudioTrackState>(live->number);
  {
    std::lock_guard tracks(a.session->tracks_mutex);
    a.session->audio[live->number] = track;
  }
  return std::make_unique<audio::AudioSink>(a.session, std::move(track), session_datagram(a));
}

// Making the track live and registering its sender happen under one hold of the tracks lock, so no
// other holder of that lock sees the new track without a sender. A second call for a name still
// live fails, since make_live refuses it.
std::expected<std::unique_ptr<sink::RecordsSink>, sink::SendError> SessionLink::records_outlet(std::string_view name) {
  std::lock_guard lock(mutex_);
  if (!attachment_) return std::unexpected(sink::SendError::peer_gone());
  const Attachment& a = *attachment_;
  std::expected<std::shared_ptr<session::RecordsSender>, std::string> sender;
  {
    std::lock_guard tracks(a.session->tracks_mutex);
    sender = live_records(a, name);
  }
  if (!sender) return std::unexpected(sink::SendError{sink::SendError::Kind::Other, sender.error()});
  return std::make_unique<sink::RecordsSink>(a.session, std::move(*sender));
}

// Works whether or not audio_outlet came first: a live track is reused, a missing one is made
// here. The caller must make sure attachment_ is set.
std::expected<void, std::string> SessionLink::open_audio(std::string_view name, const AudioSetup& setup) {
  const Attachment& a = *attachment_;
  auto& session = *a.session;
  brindlet_msp::AudioConfig audio;
  audio.sample_rate = setup.rate;
  audio.channels = setup.channels;
  // A rate of 0 divides by 1 instead. 960 samples at 48,000 Hz give 960,000 / 48,000 = 20 ms; 24
  // samples give 0, which the clamp lifts to 1, and long blocks stop at 255 to fit the byte.
  const std::uint64_t block_ms =
      static_cast<std::uint64_t>(setup.block_samples) * 1000 / std::max<std::uint32_t>(setup.rate, 1);
  audio.block_ms = static_cast<std::uint8_t>(std::clamp<std::uint64_t>(block_ms, 1, 255));
  audio.redundancy = std::min(a.join.audio_redundancy, a.settings.audio_redundancy_limit);
  audio.bitrate_bps = setup.bitrate_bps;
  // Two channels go as one coupled stream; other counts keep AudioConfig's own defaults.
  if (setup.channels == 2) {
    audio.streams = 1;
    audio.coupled_streams = 1;
    audio.mapping = {0, 1};
  }
  brindlet_msp::TrackConfig config;
  {
    std::lock_guard tracks(session.tracks_mutex);
    // Points into session.live, so it is used only under the tracks lock; fill_track copies what
    // the message needs before the lock goes.
    const session::LiveTrack* live = session.live.find(name);
    if (live == nullptr) {
      auto made = session::make_live(session.offers, session.live, name, brindlet_msp::TrackClass::audio);
      if (!made) return std::unexpected(made.error());
      // make_live hands back a copy, so the stored entry is looked up again by number after the
      // state is registered.
      session.audio[made->number] = std::make_shared<session::AudioTrackState>(made->number);
      live = session.live.find(made->number);
    }
    // A name already live under another class has no entry here and is refused.
    auto it = session.audio.find(live->number);
    if (it == session.audio.end()) return std::unexpected(fmt::format("not an audio track: {}", name));
    {
      std::lock_guard guard(it->second->mutex);
      it->second->config = audio;  // from now on the sink sends
    }
    fill_track(config, *live);
  }
  config.audio = std::move(audio);
  // Sent once the locks are released. On failure the track stays live with its config set, so
  // another call for the same name reuses it.
  if (auto sent = a.control->send_track_config(config); !sent) return std::unexpected(sent.error().text());
  return {};
}

// Finds or makes the live track, sets its sender's limits, then announces the same limits to the
// client. Like open_audio, it needs attachment_ to be set.
std::expected<void, std::string> SessionLink::open_records(std::string_view name) {
  const Attachment& a = *attachment_;
  auto& session = *a.session;
  const std::uint32_t max_record = records_max_record(a.settings.records_max_record);
  brindlet_msp::TrackConfig config;
  {
    std::lock_guard tracks(session.tracks_mutex);
    const session::LiveTrack* live = session.live.find(name);
    std::shared_ptr<session::RecordsSender> sender;
    if (live == nullptr) {
      auto made = live_records(a, name);
      if (!made) return std::unexpected(made.error());
      sender = *made;
      live = session.live.find(sender->track);
    } else if (auto it = session.records.find(live->number); it != session.records.end()) {
      sender = it->second;
    } else {
      return std::unexpected(fmt::format("not a records track: {}", name));
    }
    // The limits reach the sender before the config goes out, so what the client is told already
    // holds on this side.
    sender->max_record.store(max_record, std::memory_order_relaxed);
    {
      // The sender's own lock nests inside the tracks lock; code that needs both must keep that
      // order.
      std::lock_guard budget(sender->mutex);
      sink::set_budget(sender->budget, a.settings.records_budget_kbps, max_record, brindlet_media::now_us());
    }
    fill_track(config, *live);
  }
  config.records = brindlet_msp::RecordsConfig{max_record, a.settings.records_budget_kbps};
  if (auto sent = a.control->send_track_config(config); !sent) return std::unexpected(sent.error().text());
  return {};
}

}  // namespace brindlet_msp_quic::link
