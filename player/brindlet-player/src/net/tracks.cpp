/*
 * Keeps what the session knows about its tracks and acts on each track configuration.
 * TrackSession::on_track_config parses the message, enters the number in SessionTracks, publishes
 * it through TrackNumbers for readers on other threads, and lets AudioRoute build a packet ring
 * when the sound layout is new. What the main loop must know leaves as NetEvent values, what the
 * video thread must know as VideoMessage values. The order of these steps matters, and a replayed
 * configuration takes a slightly different path from a live one.
 */
#include "brindlet_player/net/tracks.hpp"

#include <atomic>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "brindlet_player/net/session_rules.hpp"

namespace brindlet_player::net {

namespace msp = brindlet_msp;

namespace control {

msp::JsonResult<msp::TrackConfig> read_track_config(std::span<const std::uint8_t> body) {
  return msp::TrackConfig::deserialize(
      std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

}  // namespace control

// Enters the number under the role given by class and name; a later configuration for the same
// role overwrites it. A records name not listed here changes nothing in the table, yet may still
// be published: "shapes" is known to TrackNumbers::publish only.
std::optional<NetEvent> SessionTracks::note_config(const msp::TrackConfig& config) {
  const std::uint16_t number = config.id;
  switch (config.track_class) {
    case msp::TrackClass::video:
      video = number;
      video_name = config.track;
      // Without video parameters the number and name are still kept, but no VideoConfigured goes
      // out.
      if (!config.video) return std::nullopt;
      return NetEvent{loop::VideoConfigured{
          VideoConfig{config.video->width, config.video->height, config.video->fps, config.video->codec}}};
    case msp::TrackClass::audio:
      if (config.track == "voice") {
        voice = number;
      } else {
        audio = number;
        audio_name = config.track;
      }
      return std::nullopt;
    case msp::TrackClass::records:
      break;
  }
  const std::string_view name = config.track;
  if (name == "input") {
    input = number;
    input_limit = config.records ? config.records->max_record : default_input_limit;
  } else if (name == "facts") {
    facts = number;
  } else if (name == "marks") {
    marks = number;
  } else if (name == "pointers") {
    pointers = number;
  } else if (name == "model.state") {
    model_state = number;
  } else if (name == "model.commands") {
    model_commands = number;
  } else if (name == "cursor") {
    cursor = number;
    // A position parked under this number before the configuration came is taken out of the map
    // and delivered now, so it cannot be delivered twice.
    if (auto parked = parked_cursors.extract(number)) return NetEvent{parked.mapped()};
  } else if (name == "clipboard") {
    clipboard = number;
    return NetEvent{loop::ClipboardTrackOpen{}};
  }
  return std::nullopt;
}

// Keeps the newest position for each number. Once max_parked numbers are held, a number already
// present is still updated, but a new one is turned away with false, which bounds the memory that
// unknown numbers can take.
bool SessionTracks::park_cursor(std::uint16_t number, const loop::Cursor& state) {
  auto at = parked_cursors.find(number);
  if (at != parked_cursors.end()) {
    at->second = state;
    return true;
  }
  if (parked_cursors.size() >= max_parked) return false;
  parked_cursors.emplace(number, state);
  return true;
}

SessionTracks::Cleared SessionTracks::clear_number(std::uint16_t number) {
  Cleared cleared;
  // These comparisons must come before the loop, which empties the entries they look at. With
  // model_state at 9, clear_number(9) reports model_state as cleared and leaves it empty.
  cleared.input = input == number;
  cleared.model_state = model_state == number;
  cleared.model_commands = model_commands == number;
  cleared.marks = marks == number;
  for (auto* role : {&video, &audio, &voice, &input, &facts, &marks, &pointers, &cursor, &model_state,
                     &model_commands}) {
    if (*role == number) role->reset();
  }
  return cleared;
}

// Writes at most one cell, chosen by exact name; a track with another name is left unpublished.
// The release store pairs with the acquire load in name_records_track.
void TrackNumbers::publish(StatsCounters& shared, const msp::TrackConfig& config) {
  struct Cell {
    std::string_view name;
    std::atomic<std::uint16_t> StatsCounters::* cell;
  };
  static constexpr Cell cells[] = {
      {"model.state", &StatsCounters::track_model_state},
      {"model.commands", &StatsCounters::track_model_commands},
      {"marks", &StatsCounters::track_marks},
      {"shapes", &StatsCounters::track_shapes},
      {"clipboard", &StatsCounters::track_clipboard},
      {"input", &StatsCounters::track_input},
  };
  for (const auto& c : cells) {
    if (config.track == c.name) {
      (shared.*c.cell).store(config.id, std::memory_order_release);
      return;
    }
  }
}

std::optional<NetEvent> AudioRoute::configure(const msp::TrackConfig& config) {
  if (!config.audio) return std::nullopt;
  const auto layout = audio::opus_layout(*config.audio);
  if (!layout) return std::nullopt;
  // A repeated configuration with the same layout keeps the ring, so the consumer handed out
  // earlier stays connected to producer_. A changed layout replaces the producer and sends out a
  // new consumer.
  if (producer_ && layout_ == *layout) return std::nullopt;
  auto ring = audio::PacketRing::create(audio::kPacketRingRecords);
  producer_ = std::move(ring.producer);
  layout_ = *layout;
  loop::SoundConfigured configured;
  configured.config = SoundConfig{config.audio->sample_rate, config.audio->channels};
  configured.audio = *config.audio;
  configured.packets = std::make_shared<audio::PacketRing::Consumer>(std::move(ring.consumer));
  return NetEvent{std::move(configured)};
}

video::VideoMessage::Colour ColourMessage::from_video_config(const msp::VideoConfig& config) {
  namespace decode = brindlet_player_decode;
  video::VideoMessage::Colour message;
  message.track_color = decode::TrackColor{static_cast<std::uint8_t>(config.color.range), config.color.primaries,
                                           config.color.transfer, config.color.matrix};
  // Metadata counts only when the configuration is also marked hdr. Mastering and content light
  // are independent: either may be absent while the other is passed on.
  if (config.hdr && config.hdr_metadata) {
    decode::HdrMetadata hdr;
    if (const auto& m = config.hdr_metadata->mastering) {
      const auto point = [](const std::array<std::uint16_t, 2>& xy) { return decode::Chromaticity{xy[0], xy[1]}; };
      hdr.mastering = decode::MasteringDisplay{point(m->red),   point(m->green),  point(m->blue),
                                               point(m->white), m->max_luminance, m->min_luminance};
    }
    if (const auto& light = config.hdr_metadata->content_light) {
      hdr.content_light = decode::LightLevel{light->max_cll, light->max_fall};
    }
    message.track_hdr = hdr;
  }
  return message;
}

// The returned flags tell the caller which waiting records, model or marks, may now have a track
// to go out on. A replayed configuration returns none.
RecordSenders TrackSession::on_track_config(std::span<const std::uint8_t> body, const TrackConfigPorts& ports,
                                            bool replayed) {
  // 1. Read; what does not read leaves no trace.
  auto read = control::read_track_config(body);
  if (!read) return {};
  // 2. The current configuration.
  current_ = std::move(*read);
  const msp::TrackConfig& config = *current_;

  // 3. The video part: trace, frame rate, colour.
  if (config.video) {
    const auto& v = *config.video;
    const std::string line =
        fmt::format("config track={} id={} size={}x{} codec={}", config.track, config.id, v.width, v.height, v.codec);
    if (ports.trace) {
      ports.trace(line);
    } else {
      stream_trace::write(line);
    }
    ports.shared.stream_fps.store(v.fps, std::memory_order_relaxed);
    (void)ports.video.send(video::VideoMessage{ColourMessage::from_video_config(v)});
  }

  // 4.-6. The table, and a reset when the video track's number changed.
  const std::optional<std::uint16_t> video_before = tracks_.video;
  if (auto event = tracks_.note_config(config)) ports.to_loop(std::move(*event));
  // Published before the reset, so that a stream reader finishing a unit of the old track sees the
  // new number and drops the unit.
  ports.shared.track_video.store(tracks_.video.value_or(0), std::memory_order_release);
  if (!replayed && video_before && tracks_.video != video_before) {
    ports.reassembler.reset();
    (void)ports.lost.forward([](const msp::reassembly::Span&) { return true; });
    (void)ports.video.send(video::VideoMessage{video::VideoMessage::Reset{}});
  }

  // 7. The sound route, a "voice" track never getting a ring; 8. the numbers
  // other threads send on (at set-up the numbers come first).
  const auto sound = [&] {
    if (config.track == "voice") return;
    if (auto event = audio_.configure(config)) ports.to_loop(std::move(*event));
  };
  if (!replayed) sound();
  TrackNumbers::publish(ports.shared, config);
  if (replayed) {
    sound();
    return {};
  }

  // 9.-10. Model tracks back after the host closed them; the record senders.
  RecordSenders senders;
  const bool state = config.track == "model.state";
  const bool commands = config.track == "model.commands";
  if (state || commands) {
    bool& closed = state ? model_state_closed_ : model_commands_closed_;
    // The flag is lowered here, so one closing yields one ModelRenewed however often the
    // configuration is repeated.
    if (closed) {
      closed = false;
      ports.error_line(fmt::format("{} is back on track {}", config.track, config.id));
      ports.to_loop(NetEvent{loop::ModelRenewed{commands}});
    }
    senders.model = true;
  }
  if (config.track == "marks" || config.track == "pointers") senders.marks = true;
  return senders;
}

// The closed flags go up only when the caller is asking for the track again; on_track_config later
// uses them to tell a returning model track from a first one.
SessionTracks::Cleared TrackSession::on_track_closed(const msp::TrackClosed& closed, bool asked_again) {
  const auto cleared = tracks_.clear_number(closed.id);
  if (asked_again && closed.track == "model.state") model_state_closed_ = true;
  if (asked_again && closed.track == "model.commands") model_commands_closed_ = true;
  return cleared;
}

}  // namespace brindlet_player::net
