#include "brindlet_player/net/session_runner.hpp"

#include <array>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "brindlet_media/clock.hpp"
#include "brindlet_msp_quic/quic_streams.hpp"
#include "brindlet_player/net/receive_step.hpp"

namespace brindlet_player::net {

namespace asio = boost::asio;
namespace mq = brindlet_msp_quic;
namespace wire = brindlet_reach::wire;
using namespace std::chrono_literals;

namespace {

// How often a join under way looks at the run's finish flag.
constexpr auto join_finish_poll = 10ms;
// Datagrams read ahead of the loop: what one burst of the host's pacer brings.
constexpr std::size_t datagram_lookahead = 256;
constexpr std::size_t stream_record_capacity = 64;
constexpr std::string_view renew_message = "the model's state stopped arriving: a new link";
// A live host is never this long without a packet: its pictures and sound come
// many times a second, and even a still, silent one answers this side's
// keep-alive (every 2 s). A dead one says nothing, and the link's idle time
// (10 s) ends it only later: the viewer is told at once that the link is
// being looked for, and the link is kept, so a loss burst that passes costs
// nothing more.
constexpr auto host_silence = 2500ms;

template <class T>
Lookahead<T> lookahead(const asio::any_io_executor& ex, std::size_t bound) {
  Lookahead<T> slot;
  slot.bound = bound;
  slot.taken = std::make_shared<mq::Wakeup>(ex);
  return slot;
}

Task<void> sleep_for(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// `Receiver`: the channel's receiving end (a bounded channel's, or the voice ring's).
template <class T, class Receiver>
Task<void> channel_pump(std::shared_ptr<NetInbox> inbox, Lookahead<T>* slot, Receiver* rx, const bool* closed) {
  for (;;) {
    while (slot->items.size() >= slot->bound) co_await slot->taken->wait();
    if (*closed) co_return;
    auto item = co_await rx->recv();
    if (!item) {
      slot->closed = true;
      inbox->ready->notify();
      co_return;
    }
    slot->items.push_back(std::move(*item));
    inbox->ready->notify();
  }
}

Task<void> drain(std::unique_ptr<mq::binding::RecvStream> stream) {
  std::array<std::uint8_t, 16384> buffer{};
  for (;;) {
    auto n = co_await stream->read(std::span(buffer));
    if (!n || *n == 0) co_return;
  }
}

// The join, abandoned when the run is asked to finish while it is under way:
// a quit must not wait for a race that may take seconds. The join's task runs
// on; what it gives later is dropped (its connection closes as it goes).
Task<std::expected<Joined, SessionExit>> join_or_finish(JoinFn join, bool rejoin, VisitSlot visit,
                                                        std::shared_ptr<StatsCounters> shared,
                                                        std::function<void(std::string_view)> error_line) {
  using Result = std::expected<Joined, SessionExit>;
  auto slot = std::make_shared<std::optional<Result>>();
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(
      ex,
      [](JoinFn join, bool rejoin, VisitSlot visit, std::shared_ptr<StatsCounters> shared,
         std::function<void(std::string_view)> error_line,
         std::shared_ptr<std::optional<Result>> slot) -> Task<void> {
        slot->emplace(co_await join_step(std::move(join), rejoin, std::move(visit), *shared, std::move(error_line)));
      }(std::move(join), rejoin, std::move(visit), shared, std::move(error_line), slot),
      [slot](std::exception_ptr failure) {
        if (!failure || slot->has_value()) return;
        try {
          std::rethrow_exception(failure);
        } catch (const std::exception& e) {
          slot->emplace(std::unexpected(SessionExit{SessionExit::Ended{
              NetEnd{"connection_lost", fmt::format("join failed: {}", e.what()), std::nullopt, 7}}}));
        }
      });
  while (!slot->has_value()) {
    if (shared->finish.load(std::memory_order_relaxed)) {
      co_return Result(std::unexpect, SessionExit{SessionExit::Ended{quit_requested_end()}});
    }
    co_await sleep_for(join_finish_poll);
  }
  co_return std::move(**slot);
}

}  // namespace

// --- NetInbox

std::shared_ptr<NetInbox> NetInbox::start(const asio::any_io_executor& executor, NetReceivers receivers) {
  std::shared_ptr<NetInbox> inbox(new NetInbox(std::move(receivers)));
  inbox->ready = std::make_shared<mq::Wakeup>(executor);
  inbox->voice = lookahead<VoicePacket>(executor, 1);
  inbox->input = lookahead<InputPacketOut>(executor, 1);
  inbox->model = lookahead<brindlet_model::ModelRecord>(executor, 1);
  inbox->marks = lookahead<MarksRecord>(executor, 1);
  inbox->frame_timing = lookahead<video::PresentedFrame>(executor, 1);
  inbox->recovery = lookahead<video::RecoveryRequest>(executor, 1);
  inbox->commands = lookahead<NetCommand>(executor, 1);
  auto& r = inbox->receivers_;
  const bool* closed = &inbox->closed_;
  asio::co_spawn(executor, channel_pump(inbox, &inbox->voice, &r.voice, closed), asio::detached);
  asio::co_spawn(executor, channel_pump(inbox, &inbox->input, &r.input, closed), asio::detached);
  asio::co_spawn(executor, channel_pump(inbox, &inbox->model, &r.model, closed), asio::detached);
  asio::co_spawn(executor, channel_pump(inbox, &inbox->marks, &r.marks, closed), asio::detached);
  asio::co_spawn(executor, channel_pump(inbox, &inbox->frame_timing, &r.render_records, closed), asio::detached);
  asio::co_spawn(executor, channel_pump(inbox, &inbox->recovery, &r.video_records, closed), asio::detached);
  asio::co_spawn(executor, channel_pump(inbox, &inbox->commands, &r.net, closed), asio::detached);
  return inbox;
}

void NetInbox::close() {
  if (closed_) return;
  closed_ = true;
  receivers_.video_records.close();
  receivers_.input.close();
  receivers_.render_records.close();
  receivers_.net.close();
  receivers_.model.close();
  receivers_.marks.close();
  receivers_.voice.close();
}

void NetInbox::drain_recovery() {
  recovery.items.clear();
  if (!closed_) {
    while (receivers_.video_records.try_recv()) {
    }
  }
  recovery.taken->notify();
}

std::vector<MarksRecord> NetInbox::take_marks() {
  std::vector<MarksRecord> taken;
  while (marks.ready()) taken.push_back(marks.take());
  if (!closed_) {
    while (auto more = receivers_.marks.try_recv()) taken.push_back(std::move(*more));
  }
  return taken;
}

// --- default handlers

void SessionHandlers::on_video(std::span<const std::uint8_t>, std::uint64_t) {}
void SessionHandlers::on_sound(std::span<const std::uint8_t>, std::uint64_t) {}
void SessionHandlers::on_record(std::span<const std::uint8_t>) {}
Task<void> SessionHandlers::on_control(ControlAction, std::span<const std::uint8_t>, bool) { co_return; }
Task<void> SessionHandlers::on_stream(IncomingStream stream) {
  co_await drain(std::move(stream.stream));
}
Task<void> SessionHandlers::on_voice(VoicePacket) { co_return; }
Task<void> SessionHandlers::on_input(InputPacketOut) { co_return; }
Task<void> SessionHandlers::on_model(brindlet_model::ModelRecord) { co_return; }
Task<void> SessionHandlers::on_marks(std::vector<MarksRecord>) { co_return; }
Task<void> SessionHandlers::on_frame_timing(video::PresentedFrame) { co_return; }
Task<void> SessionHandlers::on_recovery(video::RecoveryRequest) { co_return; }
Task<void> SessionHandlers::on_command(NetCommand) { co_return; }
void SessionHandlers::on_tick(Clock::time_point, std::uint64_t) {}
Task<void> SessionHandlers::on_report() { co_return; }
void SessionHandlers::on_stats() {}

std::string link_error_text(const Joined& joined) {
  if (!joined.winner.hub) return "the carrier ended";
  const auto& info = joined.winner.hub->close_info();
  if (!info) return "the connection closed";
  using Kind = mq::quic::CloseInfo::Kind;
  switch (info->kind) {
    case Kind::Application:
      return fmt::format("connection closed by peer (code {})", info->code);
    case Kind::Idle:
      return "connection timed out";
    case Kind::Reset:
      return "connection reset";
    case Kind::Local:
      return "connection closed by this side";
    case Kind::Transport:
      break;
  }
  return fmt::format("connection failed: transport error {:#x}", info->code);
}

// --- the runner

Task<SessionExit> SessionRunner::run(bool rejoin, VisitSlot visit) {
  auto& shared = *parts_.shared;
  auto& inbox = *parts_.inbox;
  const auto player_us = [this] { return parts_.player_us ? parts_.player_us() : brindlet_media::now_us(); };

  auto joined_or = co_await join_or_finish(parts_.join, rejoin, visit, parts_.shared, parts_.error_line);
  if (!joined_or) co_return std::move(joined_or.error());
  const Joined joined = std::move(*joined_or);

  // Set-up, in order.
  const SessionSetup setup = set_up(joined, rejoin, *visit, shared);
  if (setup.reset_video) {
    (void)parts_.video.try_send(video::VideoMessage{video::VideoMessage::Reset{}});
    inbox.drain_recovery();
  }
  if (!joined.connection) {
    co_return SessionExit{SessionExit::Lost{"the winning path has no link", true}};
  }
  auto ex = co_await asio::this_coro::executor;
  auto [records_tx, records_rx] = mq::BoundedChannel<LoopMessage>::make(ex, stream_record_capacity);
  const auto& link = joined.connection->link();
  const auto& control = joined.connection->control();
  const bool sealed = control->sealed();

  parts_.to_loop(LoopMessage{setup.connected});

  DatagramOut out(link, sealed ? control->sending_seal() : nullptr);
  SessionCore core(shared, Clock::now());
  const ConnectionContext context{joined,    setup,         shared,
                                  out,       records_tx,    parts_.to_loop,
                                  [&core] { return core.clock_rtt_us(); },
                                  [&core](Clock::time_point deadline) { core.arm_recovery(deadline); }};
  std::unique_ptr<SessionHandlers> handlers =
      parts_.handlers ? parts_.handlers(context) : std::make_unique<SessionHandlers>();
  for (const auto& body : setup.track_configs) co_await handlers->on_control(ControlAction::TrackConfig, body, true);

  ReceiveStep::Parts step_parts;
  step_parts.binding = joined.connection;
  step_parts.inbox = parts_.inbox;
  step_parts.stream_records.emplace(std::move(records_rx));
  // A QUIC link's end in the words `EndReason` reads; the carrier's is its own.
  if (link->kind() == mq::binding::Link::Kind::Quic) {
    step_parts.link_error = [&joined] { return link_error_text(joined); };
  }
  step_parts.datagram_lookahead = datagram_lookahead;
  auto step = std::make_unique<ReceiveStep>(ex, std::move(step_parts));

  std::optional<SessionExit> own_exit;  // Renew decides here, not in the core
  bool control_done = false;
  bool silence_told = false;
  Clock::time_point last_tick = Clock::now();
  bool grace_armed = false;
  while (!core.over() && !own_exit) {
    SourceMask off;
    // While a datagram error is held the grace decides and no more datagrams
    // are read; frame timing counts only when the host asked for it.
    off.set(static_cast<std::size_t>(Source::Datagram), core.error_held());
    off.set(static_cast<std::size_t>(Source::ErrorDeadline), !core.error_held());
    off.set(static_cast<std::size_t>(Source::FrameTiming), !setup.frame_acks);
    ReceiveEvent event = co_await step->next(off);

    if (std::holds_alternative<ReceiveEvent::NotReady>(event.what)) {
      co_await asio::post(ex, asio::use_awaitable);
      continue;
    }
    if (std::holds_alternative<ReceiveEvent::NothingLeft>(event.what)) {
      // The tick never ends, so this is a broken session rather than a wait.
      own_exit = SessionExit{SessionExit::Lost{"the session has nothing left to wait for", true}};
      break;
    }
    switch (*event.source()) {
      case Source::Voice:
        co_await handlers->on_voice(std::move(std::get<ReceiveEvent::Voice>(event.what).packet));
        break;
      case Source::Datagram: {
        auto& got = std::get<ReceiveEvent::Datagram>(event.what).datagram;
        if (!got) {
          // The receiver has ended: its error decides unless the control
          // stream decides within the grace.
          core.on_datagram_error(std::move(got.error()), Clock::now());
          break;
        }
        const std::uint64_t now_us = player_us();
        const auto plain = *got;
        switch (core.on_datagram(plain, now_us)) {
          case DatagramRoute::Video: handlers->on_video(plain, now_us); break;
          case DatagramRoute::Sound: handlers->on_sound(plain, now_us); break;
          case DatagramRoute::Record: handlers->on_record(plain); break;
          case DatagramRoute::Dropped:
          case DatagramRoute::Handled: break;
        }
        break;
      }
      case Source::Control: {
        auto& read = std::get<ReceiveEvent::Control>(event.what).read;
        if (!read) {
          control_done = true;
          core.on_control_error(read.error().message(), read.error().kind == wire::Error::Kind::Seal);
        } else if (!*read) {
          control_done = true;
          core.on_control_end();
        } else {
          const auto& frame = **read;
          const auto action = core.on_control(frame.kind, frame.flags, frame.body);
          switch (action) {
            case ControlAction::Close:
            case ControlAction::Ignore:
            case ControlAction::Refuse: break;
            default: co_await handlers->on_control(action, frame.body, false);
          }
        }
        break;
      }
      case Source::ErrorDeadline:
        core.on_error_deadline();
        break;
      case Source::Stream: {
        // A failed acceptance is the link's end, which the datagram source
        // reports; nothing more comes from here.
        auto& got = std::get<ReceiveEvent::Stream>(event.what).stream;
        if (got) asio::co_spawn(ex, handlers->on_stream(std::move(*got)), asio::detached);
        break;
      }
      case Source::StreamRecord:
        parts_.to_loop(std::move(std::get<ReceiveEvent::StreamRecord>(event.what).message));
        break;
      case Source::Input:
        co_await handlers->on_input(std::move(std::get<ReceiveEvent::Input>(event.what).packet));
        break;
      case Source::Model:
        co_await handlers->on_model(std::move(std::get<ReceiveEvent::Model>(event.what).record));
        break;
      case Source::Marks: {
        // This one and every other one already waiting, in order.
        std::vector<MarksRecord> records;
        records.push_back(std::move(std::get<ReceiveEvent::Marks>(event.what).record));
        for (auto& more : inbox.take_marks()) records.push_back(std::move(more));
        co_await handlers->on_marks(std::move(records));
        break;
      }
      case Source::FrameTiming:
        co_await handlers->on_frame_timing(std::get<ReceiveEvent::FrameTiming>(event.what).frame);
        break;
      case Source::Recovery:
        co_await handlers->on_recovery(std::get<ReceiveEvent::Recovery>(event.what).request);
        break;
      case Source::Command: {
        NetCommand command = std::move(std::get<ReceiveEvent::Command>(event.what).command);
        if (std::holds_alternative<NetCommand::Leave>(command.what)) {
          core.leave();
        } else if (std::holds_alternative<NetCommand::Renew>(command.what)) {
          link->close(0, "renew");
          own_exit = SessionExit{SessionExit::Lost{std::string(renew_message), true}};
        } else {
          co_await handlers->on_command(std::move(command));
        }
        break;
      }
      case Source::Tick: {
        const auto now = Clock::now();
        const std::uint64_t now_us = player_us();
        handlers->on_tick(now, now_us);
        core.on_tick(now, now_us);
        // A tick long after the last one means this thread was kept from
        // running: what arrived meanwhile is still to be read, so silence is
        // judged on the next tick.
        const bool on_time = now - last_tick < host_silence / 5;
        last_tick = now;
        if (const auto heard = link->last_heard(); heard && (on_time || now - *heard <= host_silence)) {
          const bool silent = now - *heard > host_silence;
          if (silent != silence_told) {
            silence_told = silent;
            parts_.to_loop(LoopMessage{loop::HostSilence{silent}});
          }
        }
        break;
      }
    }

    // What the step asked for.
    SessionOut step_out = core.take();
    for (const auto& datagram : step_out.datagrams) out.send(datagram);
    for (const auto& frame : step_out.control) {
      if (frame.size() < 4 || control_done) continue;
      (void)co_await wire::write_control(*control, frame[2], frame[3], std::span(frame).subspan(4));
    }
    if (step_out.quic_close) {
      // Leaving: the control stream is finished before the link closes, so
      // the close frame reaches the host ahead of the close.
      co_await link->finish_control(parts_.closing_wait);
      link->close(0, *step_out.quic_close);
    }
    if (step_out.report) co_await handlers->on_report();
    if (step_out.stats) handlers->on_stats();
    if (const auto deadline = core.error_deadline(); deadline && !grace_armed) {
      grace_armed = true;
      step->arm_grace(*deadline);
    }
  }

  // Closing: the readers stop, the carrier is given a short while to report
  // itself closed, then the connection's state goes (and the link with it).
  SessionExit exit = own_exit ? std::move(*own_exit) : *core.take().exit;
  step.reset();
  const auto until = Clock::now() + parts_.closing_wait;
  while (!link->is_closed() && Clock::now() < until) co_await sleep_for(5ms);
  handlers.reset();
  records_tx = {};
  if (!link->is_closed()) link->close(0, "");
  co_return exit;
}

}  // namespace brindlet_player::net
