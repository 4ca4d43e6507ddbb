#include "brindlet_player/net/session_traffic.hpp"

#include "brindlet_media/clock.hpp"

namespace brindlet_player::net {

namespace {

SendPorts ports_of(const ConnectionContext& context, const TrafficParts& parts) {
  SendPorts ports;
  ports.datagram = [&out = context.datagrams](std::span<const std::uint8_t> d) { out.send(d); };
  ports.control = [connection = context.joined.connection](std::uint8_t kind,
                                                           std::span<const std::uint8_t> body) -> Task<void> {
    if (!connection || !connection->control()) co_return;
    (void)co_await brindlet_reach::wire::write_control(*connection->control(), kind, 0, body);
  };
  ports.open_stream = parts.open_stream;
  ports.player_us = parts.player_us;
  return ports;
}

std::uint64_t clock_now(const TrafficParts& parts) {
  return parts.player_us ? parts.player_us() : brindlet_media::now_us();
}

}  // namespace

SessionTraffic::SessionTraffic(const ConnectionContext& context, TrafficParts parts)
    : context_(context),
      parts_(std::move(parts)),
      sends_(context.shared, ports_of(context, parts_), context.setup.max_datagram),
      stats_(context.shared, clock_now(parts_), context.joined.via,
             context.joined.connection && context.joined.connection->control() &&
                 context.joined.connection->control()->sealed()) {}

std::uint64_t SessionTraffic::now_us() const { return clock_now(parts_); }

unsigned SessionTraffic::on_sound(std::span<const std::uint8_t> datagram, std::uint64_t player_us,
                                  audio::PacketRing::Producer* ring) {
  return sound_.take(datagram, player_us, ring, context_.shared);
}

void SessionTraffic::on_control(ControlAction action, std::span<const std::uint8_t> body) {
  if (action == ControlAction::SendingStatus) stats_.on_sending_status(body);
  if (action == ControlAction::HostTiming) stats_.on_host_timing(body);
}

Task<void> SessionTraffic::on_command(const NetCommand& command) {
  if (const auto* record = std::get_if<NetCommand::ClipboardRecord>(&command.what)) {
    co_await sends_.clipboard(record->kind, record->body);
  }
}

void SessionTraffic::report(const ReceptionCounters& counters) {
  std::optional<std::chrono::nanoseconds> quic;
  if (context_.joined.connection && context_.joined.connection->link()) {
    quic = context_.joined.connection->link()->round_trip();
  }
  const auto clock = context_.clock_rtt_us ? context_.clock_rtt_us() : std::nullopt;
  const auto r = stats_.report(sends_.video_track().value_or(0), counters, report_round_trip_us(quic, clock), now_us());
  context_.datagrams.send(r.bytes_le());
}

void SessionTraffic::emit_stats() {
  auto s = stats_.stats(now_us());
  if (!s) return;
  const Event event{std::move(*s)};
  if (parts_.emit) {
    parts_.emit(event);
  } else {
    events::emit(event);
  }
}

}  // namespace brindlet_player::net
