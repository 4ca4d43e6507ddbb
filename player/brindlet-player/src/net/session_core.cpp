/*
 * Keeps the decisions of one joined session apart from its input and output. Set-up turns the
 * join's result into starting values and resets the shared counters; after that the core is fed
 * datagrams, control messages, errors and ticks, and gathers what is to be sent or reported in one
 * pending output. The caller empties that output with take after each step and does the sending
 * itself. The first exit decided is final, whatever is reported later.
 */
#include "brindlet_player/net/session_core.hpp"

#include <utility>

namespace brindlet_player::net {

SessionSetup set_up(const Joined& joined, bool rejoin, std::optional<VisitToken>& visit, StatsCounters& shared) {
  const auto& welcome = joined.welcome;
  SessionSetup setup;
  // A welcome without a visit leaves the stored token as it was.
  if (welcome.visit) visit = VisitToken{welcome.visit->id, welcome.visit->secret};
  setup.max_datagram = max_datagram(welcome.max_datagram);
  setup.frame_acks = welcome.caps.frame_acks;
  setup.player_role = welcome.role == brindlet_msp::Role::player;
  if (rejoin) {
    // The offset measured on the earlier link no longer counts: readers see the clock as unknown
    // until a pong on the new link yields a best sample.
    shared.clock_known.store(false, std::memory_order_release);
    setup.reset_video = true;
  }
  for (auto* track : {&shared.track_marks, &shared.track_shapes, &shared.track_clipboard, &shared.track_input,
                      &shared.track_model_state, &shared.track_model_commands}) {
    track->store(0, std::memory_order_relaxed);
  }
  setup.connected = loop::Connected{welcome, joined.via};
  // Track configurations that came during the join are kept in arrival order for the caller to
  // apply; early frames of other kinds are not passed on here.
  for (const auto& frame : joined.early_frames) {
    if (frame.kind == static_cast<std::uint8_t>(brindlet_msp::ControlKind::track_config)) {
      setup.track_configs.push_back(frame.body);
    }
  }
  return setup;
}

SessionCore::SessionCore(StatsCounters& shared, Clock::time_point start) : shared_(shared), schedule_(start) {}

DatagramRoute SessionCore::on_datagram(std::span<const std::uint8_t> datagram, std::uint64_t player_us) {
  const auto head = read_unit_head(datagram);
  if (!head) return DatagramRoute::Dropped;
  switch (head->kind) {
    case datagram_kind::video_data:
    case datagram_kind::video_parity:
      return DatagramRoute::Video;
    case datagram_kind::sound:
      return DatagramRoute::Sound;
    case datagram_kind::record:
      return DatagramRoute::Record;
    case datagram_kind::clock_pong: {
      const auto pong = brindlet_msp::ClockPong::parse(datagram);
      if (!pong) return DatagramRoute::Dropped;
      clock_.add_sample(*pong, player_us);
      // The round trip shown is that of the newest sample, while the offset comes from the best
      // one, so the two may stem from different pongs.
      if (const auto newest = clock_.newest(); newest && newest->valid) {
        shared_.rtt_us.store(newest->rtt_us, std::memory_order_relaxed);
      }
      if (const auto& best = clock_.best()) {
        // The offset is stored before the flag, and the flag with release order, so a reader that
        // loads it as true with acquire order also sees the offset.
        shared_.clock_offset_us.store(best->offset_us, std::memory_order_relaxed);
        shared_.clock_known.store(true, std::memory_order_release);
      }
      return DatagramRoute::Handled;
    }
    default:
      return DatagramRoute::Dropped;
  }
}

void SessionCore::on_datagram_error(std::string error, Clock::time_point now) {
  // The first error and its deadline stand; later errors must not push the deadline back.
  if (error_) return;
  error_ = std::move(error);
  deadline_ = now + error_grace;
}

void SessionCore::on_error_deadline() {
  if (error_) end(EndReason::from_connection_error(*error_));
}

ControlAction SessionCore::on_control(std::uint8_t kind, std::uint8_t flags, std::span<const std::uint8_t> body) {
  const auto action = classify_control(kind, flags);
  if (action == ControlAction::Close) end(exit_from_close(body));
  if (action == ControlAction::Refuse) {
    // The close frame is queued along with the exit, so the caller can still send it before its
    // loop ends.
    out_.control.push_back(close_frame(close_unknown_message));
    end({SessionExit::Ended{unknown_control_end(kind)}});
  }
  return action;
}

void SessionCore::on_control_error(std::string_view error, bool seal_failure) {
  // A seal failure ends the session for good, whereas an ordinary error goes through the
  // connection rules and may lead to a rejoin.
  if (seal_failure) {
    end({SessionExit::Ended{NetEnd{"connection_lost", std::string(error), std::nullopt, 8}}});
  } else {
    // A datagram error already held came first and is judged in place of the control stream's own.
    end(EndReason::from_connection_error(error_ ? std::string_view(*error_) : error));
  }
}

void SessionCore::on_control_end() {
  if (error_) {
    on_error_deadline();
    return;
  }
  end({SessionExit::Lost{"the host closed the control stream", true}});
}

void SessionCore::on_tick(Clock::time_point now, std::uint64_t player_us) {
  const auto due = schedule_.step(now);
  if (due.ping) {
    const auto bytes = brindlet_msp::ClockPing{ping_sequence_++, player_us}.bytes();
    out_.datagrams.emplace_back(bytes.begin(), bytes.end());
  }
  // Flags are merged, not overwritten, so a report that is due stays due until the output is
  // taken.
  out_.report = out_.report || due.report;
  out_.stats = out_.stats || due.stats;
  if (shared_.finish.load(std::memory_order_relaxed)) leave();
}

void SessionCore::leave() {
  // Once an exit is decided, a second request to leave, by command or by the finish flag, queues
  // no further close frame.
  if (over()) return;
  out_.control.push_back(close_frame(close_quit));
  out_.quic_close = "quit";
  end({SessionExit::Ended{quit_requested_end()}});
}

void SessionCore::end(SessionExit exit) {
  if (!out_.exit) out_.exit = std::move(exit);
}

std::optional<std::uint64_t> SessionCore::clock_rtt_us() const {
  const auto newest = clock_.newest();
  if (!newest || !newest->valid) return std::nullopt;
  return newest->rtt_us;
}

SessionOut SessionCore::take() {
  SessionOut taken = std::move(out_);
  // A moved-from optional still counts as set, so the output is built anew; otherwise an old close
  // request would be handed out again.
  out_ = SessionOut{};
  out_.exit = taken.exit;  // the exit stays decided
  return taken;
}

}  // namespace brindlet_player::net
