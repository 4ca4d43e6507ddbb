/*
 * Connects one session's events to the objects that handle them. Video datagrams go to
 * UnitHandoff, sound and outgoing packets to SessionTraffic, track messages and records to Tracks,
 * and incoming streams to read_track_stream. TrackHandlers owns these objects and supplies the
 * callbacks through which they open streams, subscribe and reach the link. After a configuration
 * or a close it copies the video and voice numbers from the track table to the sending side, and
 * when video units are lost it arms the recovery deadline.
 */
#include "brindlet_player/net/tracks_handlers.hpp"

#include <cstdio>
#include <string>
#include <utility>

#include "brindlet_media/clock.hpp"
#include "brindlet_player/net/net_commands.hpp"
#include "brindlet_player/net/sends.hpp"
#include "brindlet_player/net/session_traffic.hpp"
#include "brindlet_player/net/subscriptions.hpp"
#include "brindlet_player/net/track_streams.hpp"
#include "brindlet_player/net/tracks_handoff.hpp"
#include "brindlet_player/net/tracks_messages.hpp"

namespace brindlet_player::net {

namespace msp = brindlet_msp;
namespace mq = brindlet_msp_quic;
namespace wire = brindlet_reach::wire;

namespace {

// One outgoing records stream of the Player's own (`input`, `clipboard`).
class TrackRecordStream final : public RecordStreamOut {
 public:
  explicit TrackRecordStream(wire::TrackStreamWriter writer) : writer_(std::move(writer)) {}
  // Each record goes out as one unit with an empty prefix, the same shape that read_records_stream
  // reads with a prefix length of 0. The result is false when the write fails.
  Task<bool> write(std::span<const std::uint8_t> record) override {
    const std::span<const std::uint8_t> no_prefix;
    auto written = co_await wire::write_unit(writer_, no_prefix, record);
    co_return written.has_value();
  }

 private:
  wire::TrackStreamWriter writer_;
};

void prefixed_stderr_line(std::string_view line) {
  const std::string out = "brindlet-player: " + std::string(line) + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
}

class TrackHandlers final : public SessionHandlers {
 public:
  TrackHandlers(const ConnectionContext& context, const TrackHandlersParts& parts)
      : context_(context),
        parts_(parts),
        link_(context.joined.connection ? context.joined.connection->link() : nullptr),
        control_(context.joined.connection ? context.joined.connection->control() : nullptr),
        handoff_(parts.video, parts.shared),
        traffic_(context, traffic_parts()),
        tracks_(tracks_ports()) {
    // sleep and error_line are left unset, so records streams wait on a steady_timer and report
    // through stderr_line.
    auto readers = std::make_shared<StreamReaderParts>();
    readers->pool = handoff_.stream_pool();
    readers->units = parts.video;
    readers->lost = handoff_.lost();
    readers->stats = parts.shared;
    readers->records = context.stream_records;
    readers->clock = parts.player_us;
    readers_ = std::move(readers);
  }

  void on_video(std::span<const std::uint8_t> datagram, std::uint64_t player_us) override {
    // A true result means that the reassembler has given up units, so recovery is armed. With no
    // video track known, or a datagram for another track, nothing is pushed and the result is
    // false.
    if (handoff_.on_datagram(datagram, tracks_.session().tracks().video, player_us)) arm_recovery();
  }

  void on_sound(std::span<const std::uint8_t> datagram, std::uint64_t player_us) override {
    // There is no ring until AudioRoute::configure has made one; a null pointer passes that on.
    auto& ring = tracks_.session().audio().packets();
    (void)traffic_.on_sound(datagram, player_us, ring ? &ring : nullptr);
  }

  void on_record(std::span<const std::uint8_t> datagram) override { tracks_.on_record_datagram(datagram); }

  Task<void> on_control(ControlAction action, std::span<const std::uint8_t> body, bool replayed) override {
    switch (action) {
      case ControlAction::TrackConfig:
        co_await tracks_.on_track_config(body, replayed);
        // Must wait until on_track_config has finished, because the table holds the new numbers
        // only then. The close below is treated the same way.
        settle_tracks();
        break;
      case ControlAction::TrackRefused:
        co_await tracks_.on_track_refused(body);
        break;
      case ControlAction::Notice:
        co_await tracks_.on_notice(body);
        break;
      case ControlAction::TrackClosed:
        co_await tracks_.on_track_closed(body);
        settle_tracks();
        break;
      default:
        traffic_.on_control(action, body);
        break;
    }
  }

  Task<void> on_stream(IncomingStream incoming) override {
    // The seal as it stood when the stream was accepted: a stream opened before
    // the session was sealed reads plain.
    auto reader = incoming_track_stream(std::move(incoming.stream), link_->kind(), std::move(incoming.seal));
    // A snapshot taken as the stream comes in. The track may still change while the unit is being
    // read, which is why read_video_stream checks the published number again.
    const VideoStreams video{tracks_.table().video, video_streams_accepted(context_.joined.welcome.media)};
    // The reader holds its own references: it may outlive the session.
    co_await read_track_stream(std::move(reader), video, readers_);
  }

  Task<void> on_voice(VoicePacket packet) override {
    traffic_.sends().voice(packet);
    co_return;
  }
  Task<void> on_input(InputPacketOut packet) override { co_await traffic_.sends().input(packet); }
  Task<void> on_model(brindlet_model::ModelRecord record) override { co_await tracks_.push_model(std::move(record)); }
  Task<void> on_marks(std::vector<MarksRecord> records) override { co_await tracks_.push_marks(std::move(records)); }
  Task<void> on_frame_timing(video::PresentedFrame frame) override {
    traffic_.sends().frame_timing(frame);
    co_return;
  }
  Task<void> on_recovery(video::RecoveryRequest request) override { co_await traffic_.sends().recovery(request); }

  Task<void> on_command(NetCommand command) override {
    // This must come before carry_out, to which command is moved at the end. For commands other
    // than Unsubscribe, off is null and the name is not looked at.
    if (const auto* off = std::get_if<NetCommand::Unsubscribe>(&command.what); off && off->track == "clipboard") {
      traffic_.sends().forget_clipboard_stream();
    }
    // ports is a local of this coroutine, so it stays valid while carry_out is suspended.
    const CommandPorts ports{
        tracks_,
        [this](std::uint8_t kind, std::string body) -> Task<void> {
          // Without a control stream the message is dropped. body is taken by value, which keeps
          // the bytes behind the span alive until the write completes.
          if (!control_) co_return;
          const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
          (void)co_await wire::write_control(*control_, kind, 0, bytes);
        },
        [this](std::uint8_t kind, std::span<const std::uint8_t> body) -> Task<void> {
          co_await traffic_.sends().clipboard(kind, body);
        },
        [this]() { return host_now_us(*parts_.shared, now_us()); }};
    co_await carry_out(std::move(command), ports);
  }

  void on_tick(Clock::time_point, std::uint64_t player_us) override {
    if (handoff_.tick(player_us)) arm_recovery();
  }

  Task<void> on_report() override {
    traffic_.report(reception_counters(handoff_.reassembler().counters()));
    co_return;
  }

  void on_stats() override { traffic_.emit_stats(); }

 private:
  std::uint64_t now_us() const { return parts_.player_us ? parts_.player_us() : brindlet_media::now_us(); }

  void arm_recovery() {
    if (context_.arm_recovery) {
      // The deadline is counted from this call, so each new loss asks for a fresh one.
      context_.arm_recovery(Clock::now() + std::chrono::microseconds(UnitHandoff::recovery_deadline_us));
    }
  }

  // The sends follow the track table.
  void settle_tracks() {
    // An empty value is passed on as well, so a closed track is withdrawn from the sends in the
    // same way as a new number is given to them.
    traffic_.sends().set_video_track(tracks_.table().video);
    traffic_.sends().set_voice_track(tracks_.table().voice);
  }

  // Evaluated at each opening rather than once: null while the control stream is not sealed, its
  // sending seal afterwards.
  std::shared_ptr<wire::SealSlot<msp::SealSender>> sending_seal() const {
    return control_ && control_->sealed() ? control_->sending_seal() : nullptr;
  }

  TrafficParts traffic_parts() {
    TrafficParts p;
    p.emit = parts_.emit;
    p.player_us = parts_.player_us;
    // Runs later than the constructor, on demand. A null result covers both a missing link and a
    // stream that would not open.
    p.open_stream = [this](std::uint16_t track) -> Task<std::unique_ptr<RecordStreamOut>> {
      if (!link_) co_return nullptr;
      auto opened = co_await open_track_stream(*link_, sending_seal(), track);
      if (!opened) co_return nullptr;
      co_return std::make_unique<TrackRecordStream>(std::move(*opened));
    };
    return p;
  }

  // TrackSession and Tracks call error_line without testing it, so an unset one is replaced by
  // prefixed_stderr_line. trace stays empty, which sends the configuration line to stream_trace.
  TracksPorts tracks_ports() {
    TracksPorts p{TrackConfigPorts{context_.shared, parts_.video, handoff_.reassembler(), *handoff_.lost(),
                                   context_.to_loop,
                                   parts_.error_line ? parts_.error_line : std::function<void(std::string_view)>(
                                                                               prefixed_stderr_line),
                                   {}},
                  {},
                  {},
                  parts_.player_us};
    p.subscribe = [this](msp::Subscribe message) -> Task<void> {
      if (control_) co_await send_subscribe(*control_, std::move(message));
    };
    p.records = [this]() -> std::optional<RecordSession> {
      // Without a link there is no record session, and Tracks then leaves its waiting records
      // queued.
      if (!link_) return std::nullopt;
      return RecordSession{*link_, sending_seal(), context_.datagrams, {}};
    };
    return p;
  }

  // Members are initialised in the order declared here: traffic_parts() reads parts_, and
  // tracks_ports() reads context_, parts_ and handoff_, so these must stay ahead of traffic_ and
  // tracks_. The context is held by reference and must outlive the handlers.
  const ConnectionContext& context_;
  TrackHandlersParts parts_;
  std::shared_ptr<mq::binding::Link> link_;
  std::shared_ptr<wire::Framed> control_;
  UnitHandoff handoff_;
  SessionTraffic traffic_;
  Tracks tracks_;
  std::shared_ptr<const StreamReaderParts> readers_;
};

}  // namespace

// The factory keeps its own copy of the parts and can be called for several connections; each
// TrackHandlers copies them again, so the queue and counters behind them are shared.
HandlersFactory track_handlers(TrackHandlersParts parts) {
  return [parts = std::move(parts)](const ConnectionContext& context) -> std::unique_ptr<SessionHandlers> {
    return std::make_unique<TrackHandlers>(context, parts);
  };
}

}  // namespace brindlet_player::net
