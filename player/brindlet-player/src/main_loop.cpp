// The stream run's main loop: the turn, the handling of every message, and
// the end.
#include "brindlet_player/main_loop.hpp"

#include <SDL.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <system_error>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "brindlet_media/clock.hpp"
#include "brindlet_player/events.hpp"
#include "brindlet_player/host_cursor.hpp"
#include "brindlet_player/net/notices.hpp"
#include "overloaded.hpp"
#include "brindlet_player/run_outcome.hpp"
#include "brindlet_player/run_utils.hpp"
#include "brindlet_player/session_key_flags.hpp"
#include "brindlet_player/window_setup.hpp"

namespace brindlet_player {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

/// How often capture is re-evaluated while it waits for the accessibility permission.
constexpr auto capture_recheck = 2s;
/// How long the loop may go on turning after the `--close-after-ms` deadline.
constexpr auto close_after_grace = 4s;
/// How long an off-screen run keeps its ended screen: long enough for one
/// more evidence picture (they are taken at least once a second).
constexpr auto evidence_end_hold = 1200ms;
/// The most seconds behind live the interface shows.
constexpr std::uint64_t behind_live_cap_s = 150;

bool allows_clipboard(const App& app) {
  const auto row = my_session(app.session_view.replica);
  return row && row->clipboard;
}

void show_paste_failed(App& app) {
  if (!app.paste_waiting) return;
  app.paste_waiting = false;
  app.ui->show_notice(UiNotice{UiNotice::Kind::PasteFailed, {}});
}

void quit_command(App& app, std::uint8_t status) {
  if (!app.requested_end) app.requested_end = RunEnd{status, "quit_requested"};
  app.finish_session();
}

void session_ended(App& app, const NetEnd& end, Clock::time_point began) {
  const bool had_connection = app.connection.has_value();
  // 1. The end to keep.
  RunEnd kept{app.leaving ? std::uint8_t{0} : end.status,
              had_connection && app.leaving ? std::string("quit_requested") : end.reason};
  // 2. A join that never came up is reported, unless the person left.
  if (!had_connection && !app.leaving && end.status != 0) {
    app.reports->file(Report{"join_failed", report_word(end.detail ? *end.detail : RunOutcome::word(end.status).value_or("other")),
                             std::string(end.detail ? "door" : "connect"), app.report_path, std::nullopt});
  }
  // 3. The run's own phase.
  SessionPhase phase;
  if (end.detail) {
    phase = {SessionPhase::Kind::Denied, *end.detail};
  } else {
    // The kept reason: a viewer who was leaving sees the left screen, whatever
    // code the host closed with.
    RunOutcome outcome = RunOutcome::decide(end.status, kept.reason, std::nullopt, had_connection);
    // A renewal that never reached the host again: the computer stopped
    // answering, which the viewer's own network cannot be blamed for.
    if (had_connection && !app.leaving && end.host_silent && outcome.text == "lost") outcome.text = "host_gone";
    switch (outcome.kind) {
      case RunOutcome::Kind::Kicked: phase = {SessionPhase::Kind::Removed, {}}; break;
      case RunOutcome::Kind::Unreachable: phase = {SessionPhase::Kind::TimedOut, {}}; break;
      default: phase = {SessionPhase::Kind::Ended, std::move(outcome.text)}; break;
    }
  }
  app.session_view.set_own_phase(std::move(phase));
  // 4.–6.
  app.release_input();
  app.input->flush();
  app.choose_controls();
  app.requested_end = kept;
  session_key::session_over_flag() = true;
  // 7. A session the Player itself finished ends the run now; otherwise the
  // ended screen stays, for `close_after_end` when one is given. An off-screen
  // run has nobody to close its ended screen: without `close_after_end` it
  // ends shortly, with the end's status.
  if (app.shared->finish.load()) {
    if (!app.end) app.end = kept;
  } else if (app.close_after_end) {
    app.leave_at = began + *app.close_after_end;
  } else if (app.evidence) {
    app.leave_at = began + evidence_end_hold;
  }
}

void model_record(App& app, brindlet_model::ModelRecord record) {
  const auto now = Clock::now();
  auto applied = app.session_view.replica.apply_now(std::move(record), now);
  for (const auto& renewal : applied.renewals) {
    write_stderr_line(stall_line(renewal.domain, renewal.again));
    events::emit(Event::Stalled{renewal.domain, renewal.again});
    app.shared->model_stalls.fetch_add(1);
    if (renewal.again) (void)app.net_tx.try_send(NetCommand{NetCommand::Renew{}});
  }
  for (const auto& answer : applied.answers) {
    const auto kind = static_cast<UiActionKind>(answer.action.kind);
    if (kind == UiActionKind::Leave) (void)app.net_tx.try_send(NetCommand{NetCommand::Leave{}});
    if (kind == UiActionKind::Microphone && answer.action.parameter != 0 && answer.error) {
      app.voice->start_microphone(false);
    }
  }
  if (!applied.answers.empty()) app.ui->deliver_answers(applied.answers, now);
  if (applied.clip) {
    app.offered_clip = OfferedClip{applied.clip->id, applied.clip->address};
    app.start_clip_download();
  }
  for (const auto& moment : applied.moments) events::emit(Event::Moment{moment.kind});
  if (applied.session_changed) app.apply_session_view();
  if (applied.session_changed || applied.host_changed) {
    app.ui->show_share_state(ShareState::read(app.session_view.replica));
  }
  app.flush_commands();
}

void host_notice(App& app, const brindlet_msp::Notice& notice) {
  const net::NoticeEffect effect = net::notice_effect(notice);
  if (effect.permissions) {
    app.permissions = *effect.permissions;
    if (effect.release_input || app.controls_off || app.requested_end || !app.connected) app.release_input();
    InputCapture::update(app);
  }
  if (effect.gate_blocked) {
    app.input_gate_closed = *effect.gate_blocked;
    if (effect.flush_input) app.input->flush();
  }
  if (effect.line) write_stderr_line(*effect.line);
}

void clipboard_record(App& app, const loop::Clipboard& record) {
  if (app.connected && app.ui->focused() && allows_clipboard(app)) {
    auto received = app.clipboard->receive(record.kind, record.bytes, app.session_view.computer, Clock::now());
    if (received.notice) app.ui->show_notice(UiNotice{UiNotice::Kind::Clipboard, *received.notice});
    if (received.error) {
      write_stderr_line(fmt::format("clipboard: {}", *received.error));
      show_paste_failed(app);
    }
  }
  if (app.paste_waiting && app.clipboard->idle()) {
    app.paste_waiting = false;
    if (app.capture.captured && app.permissions.keyboard && !app.controls_off && !app.input_gate_closed &&
        !app.ui->capture_blocked()) {
      app.input->queue_paste_chord(app.paste_mods);
    }
  }
}

void control_command(App& app, const ControlCommand& command) {
  std::visit(Overloaded{
                 [&](const ControlCommand::ViewCmd& c) { app.set_view(c.fill); },
                 [&](const ControlCommand::Quit&) { quit_command(app, 0); },
                 [&](const InputCommand& c) { app.input->apply(c); },
                 [&](const PressItem& item) {
                   const auto actions = app.ui->press(item);
                   app.perform(actions);
                 },
                 [&](const WindowCommand& c) {
                   app.apply_window_command(c);
                   app.ui->build_frame();
                 },
                 [&](const auto&) { app.apply_mark_command(command); },
             },
             command.what);
}

void video_configured(App& app, const VideoConfig& config) {
  const bool first = !app.video_config;
  const bool differs = app.video_config && *app.video_config != config;
  app.video_config = config;
  if (first && !app.fullscreen && !app.window_size_given && !app.evidence && app.window != nullptr) {
    const Size size = fit_window_size(config.width, config.height);
    SDL_SetWindowSize(app.window, static_cast<int>(size.width), static_cast<int>(size.height));
    SDL_SetWindowPosition(app.window, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED);
  }
  if (app.connection && (first || differs)) app.emit_connected();
}

void connected(App& app, loop::Connected message) {
  app.connected = true;
  app.permissions = message.welcome.permissions;
  const bool had_connection = app.connection.has_value();
  app.session_view.replica.want_defaults(had_connection);
  const auto kind = app.session_view.own_phase.kind;
  if (kind != SessionPhase::Kind::Denied && kind != SessionPhase::Kind::Ended) {
    app.session_view.own_phase = SessionPhase{SessionPhase::Kind::Playing, {}};
  }
  app.flush_commands();
  app.via = message.via;
  app.connection = std::move(message);
  if (had_connection) app.reannounce_gamepads();
  app.choose_controls();
  app.emit_connected();
}

}  // namespace

std::string stall_line(std::string_view domain, bool renew_link) {
  return fmt::format("the model's {} state stopped arriving; {}", domain,
                     renew_link ? "renewing the link" : "asked for it again");
}

void handle(App& app, LoopMessage message) {
  std::visit(
      Overloaded{
          [&](loop::Connected& m) { connected(app, std::move(m)); },
          [&](loop::VideoConfigured& m) { video_configured(app, m.config); },
          [&](loop::SoundConfigured& m) {
            app.sound->stop();
            if (auto started = app.sound->start_track(m); !started) emit_error("audio", started.error());
          },
          [&](loop::Reconnecting&) {
            app.connected = false;
            app.release_input();
            app.input->flush();
            const auto now = Clock::now();
            if (const auto storm = app.storm.note(now)) {
              ReconnectStorm::file_report(*storm, app.first_clock_ms, *app.reports);
            }
            const auto answers = app.session_view.replica.link_lost();
            if (!answers.empty()) app.ui->deliver_answers(answers, now);
            events::emit(Event::Connecting{app.host, "msp"});
            // The picture stops here: the viewer sees the link being made
            // again over it until the next connection or the end.
            app.session_view.set_own_phase(SessionPhase{SessionPhase::Kind::Connecting, {}});
            app.choose_controls();
          },
          [&](loop::RemovalMsg& m) {
            app.session_view.removal = m.status;
            app.choose_controls();
          },
          [&](loop::HostSilence& m) {
            // Over the frozen picture: the link is looked for while the host
            // says nothing, and the picture is back when it speaks again.
            if (!app.connected) return;
            const auto kind = app.session_view.own_phase.kind;
            if (m.silent) {
              write_stderr_line("nothing heard from the host for a while; waiting for it");
              app.session_view.set_own_phase(SessionPhase{SessionPhase::Kind::Connecting, {}});
            } else if (kind == SessionPhase::Kind::Connecting) {
              app.session_view.own_phase = SessionPhase{SessionPhase::Kind::Playing, {}};
            } else {
              return;
            }
            app.choose_controls();
          },
          [&](loop::HostNotice& m) { host_notice(app, m.notice); },
          [&](loop::Haptics& m) { app.play_feedback(m.feedback); },
          [&](loop::OwnWindowInput&) {
            events::emit(Event::Moment{"input.own_window"});
            app.ui->show_notice(UiNotice{UiNotice::Kind::OwnWindowInput, {}});
          },
          [&](loop::ModelRecordMsg& m) { model_record(app, std::move(m.record)); },
          [&](loop::ModelRenewed& m) {
            events::emit(Event::ModelRenewed{m.commands});
            const auto answers = app.session_view.replica.renewed(m.commands);
            if (!answers.empty()) app.ui->deliver_answers(answers, Clock::now());
            app.flush_commands();
          },
          [&](loop::Marks& m) {
            if (m.message.kind == HostMarks::Kind::Refusal) {
              app.ui->show_notice(UiNotice{UiNotice::Kind::MarksRefused, m.message.refusal_reason});
            }
            app.marks->receive(m.message);
          },
          [&](loop::RemotePointer& m) {
            update_pointers(app.pointers, m.record, app.ui->draw_stamp());
            app.ui->mark_dirty();
          },
          [&](loop::Cursor& m) {
            // Flags: bit 0 the cursor is shown, bit 1 it is clipped to the picture.
            if (app.evidence) {
              events::emit(Event::Cursor{m.shape, m.x, m.y, (m.flags & 0x1) != 0, (m.flags & 0x2) != 0});
            }
            app.shared->host_cursor_x = m.x;
            app.shared->host_cursor_y = m.y;
            {
              // The pointer locks while the host's pointer rule holds (inside the picture, not
              // off-screen, and hidden or confined). Shape 0 with bit 0 clear is the host knowing
              // no cursor at all (a source that reports none, at 0, 0): nothing is hidden then,
              // and the pointer stays free.
              const bool no_cursor = m.shape == 0 && (m.flags & 0x1) == 0;
              app.set_host_confined(!no_cursor && host_pointer_shown(m));
            }
            app.ui->set_host_cursor(m.flags, m.shape, m.x, m.y);
          },
          [&](loop::CursorShape& m) { app.ui->cursor_shape(m.body); },
          [&](loop::Clipboard& m) { clipboard_record(app, m); },
          [&](loop::ClipboardTrackOpen&) { app.clipboard->track_opened(); },
          [&](loop::Shift& m) {
            app.behind_live = m.start_us.has_value();
            anchor_shift(*app.shared, m.start_us, brindlet_media::now_us());
            if (!m.start_us) app.ui->set_behind_live_seconds(0);
            if (m.refused) app.ui->show_notice(UiNotice{UiNotice::Kind::VideoRefused, *m.refused});
            events::emit(Event::Shift{m.start_us.has_value(), m.start_us, m.refused});
            app.request_redraw();
          },
          [&](loop::Ended& m) {
            const auto began = Clock::now();
            app.connected = false;
            app.release_input();
            if (m.end.message && m.end.status != 0) emit_error(m.end.reason, *m.end.message);
            auto answers = app.session_view.replica.link_lost();
            // A leave the host carried out closes the link before its answer
            // can come: that is the leave done, not a lost connection.
            if (app.leaving) {
              std::erase_if(answers, [](const brindlet_model::WatchedAnswer& a) {
                return static_cast<UiActionKind>(a.action.kind) == UiActionKind::Leave;
              });
            }
            if (!answers.empty()) app.ui->deliver_answers(answers, began);
            session_ended(app, m.end, began);
          },
          [&](loop::Control& m) { control_command(app, m.command); },
          [&](loop::Quit& m) { quit_command(app, m.decoder_failed ? std::uint8_t{7} : std::uint8_t{0}); },
      },
      message.kind);
}

void start_loop(App& app, const StreamArgs& args) {
  if (args.fullscreen) app.set_fullscreen(true);
  // The join is out: its waiting screen shows from the first frame.
  app.choose_controls();
  app.ui->build_frame();
  if (args.close_after_ms) app.close_after = deadline_after_ms(*args.close_after_ms);
}

void turn(App& app, LoopReceiver& messages) {
  // 1. How long to wait.
  const std::array<std::optional<Clock::time_point>, 5> deadlines{
      app.ui->next_deadline(), app.leave_at, app.close_after_fired ? std::nullopt : app.close_after,
      app.marks->next_deadline(), std::min(app.input->control_when(), ControlDeadline::when(app.capture),
                                           [](const auto& a, const auto& b) { return a && (!b || *a < *b); })};
  const auto wait = loop_wait(Clock::now(), deadlines);
  const int wait_ms = std::max(1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()));

  // 2. Window events (the other threads' wake-ups among them).
  SDL_Event event;
  if (sdl_wait_blocks()) {
    if (SDL_WaitEventTimeout(&event, wait_ms) != 0) {
      app.on_window_event(event);
      while (SDL_PollEvent(&event) != 0) app.on_window_event(event);
    }
  } else {
    // SDL would poll every millisecond: the other threads' wake-ups end this
    // wait, and SDL's own events (a signal's quit) wait for the deadline, at
    // most the loop's longest wait.
    bool got = SDL_PollEvent(&event) != 0;
    if (!got) {
      wait_main_loop(std::chrono::milliseconds(wait_ms));
      got = SDL_PollEvent(&event) != 0;
    }
    if (got) {
      app.on_window_event(event);
      while (SDL_PollEvent(&event) != 0) app.on_window_event(event);
    }
  }
  const auto now = Clock::now();

  // 3. Clipboard.
  if (auto error = app.clipboard->tick(app.connected && !app.requested_end, allows_clipboard(app), app.ui->focused(),
                                       app.net_tx, now)) {
    write_stderr_line(fmt::format("clipboard: {}", *error));
    show_paste_failed(app);
  }
  // 4. Control given back at its deadline.
  if (app.input->control_due(now) || ControlDeadline::is_due(app.capture, now)) app.release_input();
  // A paste held back while the local clipboard went to the host.
  if (app.paste_waiting && app.clipboard->idle() && app.capture.captured && app.focused && app.permissions.keyboard &&
      !app.input_gate_closed && !app.controls_off && !app.marks->drawing()) {
    app.paste_waiting = false;
    app.input->queue_paste_chord(app.paste_mods);
  }
  // 5. Capture waiting for the accessibility permission.
  if (app.input->waits_for_permission() &&
      (!app.capture_checked_at || now - *app.capture_checked_at >= capture_recheck)) {
    app.capture_checked_at = now;
    InputCapture::update(app);
  }
  // 6. `--close-after-ms`.
  if (app.close_after) {
    if (!app.close_after_fired) {
      if (now >= *app.close_after) {
        app.close_after_fired = true;
        app.finish_session();
      }
    } else if (now >= *app.close_after + close_after_grace && !app.end) {
      app.end = app.requested_end.value_or(RunEnd::quit());
    }
  }
  // 7.–8. The session-key listener's flags.
  if (session_key::raise_flag().exchange(false) && !app.test_window && !app.evidence && app.window != nullptr) {
    SDL_ShowWindow(app.window);
    SDL_RaiseWindow(app.window);
  }
  if (session_key::taken_over_flag().exchange(false)) {
    write_stderr_line("a new launch took this ended session; closing");
    app.finish_session();
  }
  // 9.
  app.ui->check_mic_silence();
  app.check_mic_silence(brindlet_media::now_us());
  // 10. Every message waiting, in arrival order.
  while (auto message = messages.try_recv()) handle(app, std::move(*message));
  // 11.
  if (app.leave_at && Clock::now() >= *app.leave_at) app.finish_session();
  // 12.
  if (!app.input_gate_closed && !app.controls_off) app.input->send_pending(brindlet_media::now_us(), app.input_tx);
  // 13. How far behind live, and what the picture shows.
  if (app.behind_live && app.shared->clock_known.load()) {
    const std::uint64_t local = brindlet_media::now_us();
    const std::int64_t live_signed = static_cast<std::int64_t>(local) + app.shared->clock_offset_us.load();
    const std::uint64_t live = live_signed > 0 ? static_cast<std::uint64_t>(live_signed) : 0;
    const std::uint64_t shown = host_now_us(*app.shared, local);
    const std::uint64_t lag_s = (live > shown ? live - shown : 0) / 1'000'000;
    app.ui->set_behind_live_seconds(static_cast<std::uint32_t>(std::min(lag_s, behind_live_cap_s)));
  }
  app.ui->set_shown(app.shared->shown_hdr.load(), app.shared->shown_444.load());
  // 14.
  app.ui->build_frame();
  app.marks->send_strokes();
  if (!app.first_clock_ms) {
    if (host_now_us(*app.shared, brindlet_media::now_us()) != 0) {
      const auto since_start = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - app.started);
      app.first_clock_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(since_start.count(), 0));
    }
  }
  // 15.
  if (app.connection && !app.requested_end && !app.evidence) app.cover->turn();
}

std::uint8_t end_run(App& app) {
  // 1. The H key needs no second explanation.
  if (app.ui->explained_h() && !app.identity_dir.empty()) {
    const auto marker = app.identity_dir / "told-h";
    std::error_code ec;
    if (!std::filesystem::exists(marker, ec) && !ec) std::ofstream(marker).close();
  }
  const RunEnd end = app.end.value_or(RunEnd::quit());
  // 2.–5.
  teardown_watchdog::spawn(end.status);
  app.shared->finish = true;
  (void)app.net_tx.try_send(NetCommand{NetCommand::Leave{}});
  if (app.road.mailbox) app.road.mailbox->notify();
  // 6. The threads, in order; 7. the latency log's parked pictures are
  //    written once the threads that record them have ended.
  if (app.net_thread.joinable()) app.net_thread.join();
  app.video_tx = {};
  video::finish_road(app.road, *app.shared);
  app.sound->stop();
  app.voice->stop();
  app.gamepads.close_all();
  // The desktop's keys and the watched let-go key are given back before the window goes.
  app.system_keys->take_keys(app.window, false);
  app.system_keys->watch_toggle(app.window, std::nullopt);
  if (app.window != nullptr) {
    SDL_DestroyWindow(app.window);
    app.window = nullptr;
  }
  SDL_Quit();
  // 8.
  events::emit(Event::Ended{end.reason});
  // 9.
  app.net_tx = {};
  app.input_tx = {};
  app.model_tx = {};
  app.voice_tx = {};
  return end.status;
}

std::uint8_t run_main_loop(App& app, LoopReceiver& messages, const StreamArgs& args) {
  start_loop(app, args);
  while (!app.end) turn(app, messages);
  return end_run(app);
}

}  // namespace brindlet_player
