// Following my session row: the App's controls brought in line with it, and
// the microphone watched for silence once per turn.
#include <string>
#include <utility>

#include "brindlet_model/enums.hpp"
#include "brindlet_player/app.hpp"
#include "brindlet_player/events.hpp"
#include "brindlet_player/overlay.hpp"
#include "brindlet_player/run_utils.hpp"
#include "brindlet_player/session_key_flags.hpp"
#include "brindlet_player/ui/screens.hpp"

namespace brindlet_player {

namespace {

namespace bm = brindlet_model;

/// A microphone that delivered nothing for this many whole seconds is off.
constexpr std::uint64_t silent_after_s = 2;

std::string phase_text(const SessionPhase& phase) {
  switch (phase.kind) {
    case SessionPhase::Kind::Denied: return "denied:" + phase.code;
    case SessionPhase::Kind::Ended: return "ended:" + phase.code;
    default: return std::string(word(phase.kind));
  }
}

}  // namespace

MicStatus mic_status(const std::optional<SessionView>& view, bool wanted, bool started) {
  if (!view || !view->microphone || !wanted) return {};
  const bm::Microphone& mic = *view->microphone;
  if (mic.problem) return MicStatus{false, *mic.problem};
  if (!started) return MicStatus{false, "starting"};
  if (mic.on && mic.heard) return MicStatus{true, std::nullopt};
  return MicStatus{false, "waiting"};
}

Event::Error App::error_event(std::string_view code, std::string_view message) {
  return Event::Error{std::string(code), std::string(message)};
}

void App::apply_session_view() {
  const SessionView view = refresh_session_view(session_view);
  const bool playing = view.phase.kind == SessionPhase::Kind::Playing;

  if (!view.clipboard) paste_waiting = false;
  if (marks->drawing() && !view.point_and_draw) marks->set_drawing(false);

  // The microphone follows the row; the `--mic` wish is used once, so a host
  // that turns it off later has the last word.
  const bool sending = voice->sending().has_value();
  const auto stop_microphone = [this] {
    voice->stop();
    mic_wanted = false;
  };
  if (view.microphone) {
    if (!view.microphone->on && sending) {
      stop_microphone();
    } else if (!view.microphone->on && mic_wish && playing) {
      mic_wish = false;
      mic_wanted = true;
      mic_why.reset();
      ui->mark_dirty();
      voice->start_microphone(true);
    }
  } else if (sending) {
    stop_microphone();
  } else if (mic_wish && playing && view.came_by != bm::CameBy::OwnDevice &&
             overlay::my_session(session_view.replica).has_value()) {
    // The host takes a voice only from the owner's own devices, and gives
    // anyone else no microphone at all: the `--mic` wish is refused, and the
    // viewer (or the program that started this Player) is told why.
    mic_wish = false;
    mic_why = "own_devices_only";
    write_stderr_line("--mic: the microphone is only for the owner's own devices; nothing is sent");
    mic_reported = Event::Microphone{false, mic_why};
    events::emit(mic_reported);
  }

  controls_off = playing && view.controls_off;
  if (view.phase.is_final()) session_key::session_over_flag() = true;

  std::optional<std::string> ask;
  if (view.ask) ask = std::string(bm::enum_word(*view.ask));
  events::emit(Event::Session{phase_text(view.phase), std::string(bm::enum_word(view.level)), controls_off, std::move(ask)});
  ui->show_session(view);
  tell_screen(view);

  const bool may_capture = (permissions.mouse || permissions.keyboard) && !controls_off;
  if (capture.captured && !may_capture) release_input();
  input->update_capture(*this);
  // The microphone's own command, when it started, goes out with this turn.
  flush_commands();
}

void App::tell_screen(const SessionView& view) {
  if (!evidence) return;
  Event::Screen screen{phase_text(view.phase), {}, std::nullopt};
  if (const auto waiting = ui::WaitingContent::for_phase(view.target, view.phase.kind)) {
    screen.title = waiting->title;
    screen.line = waiting->line;
  } else if (view.phase.is_final()) {
    const auto card = ui::EndedContent::for_reason(view.target, ui::EndedContent::reason(SessionView::phase_word(view.phase)));
    screen.title = card.title;
    screen.line = card.subtitle;
  }
  if (screen_told == screen) return;
  screen_told = screen;
  events::emit(std::move(screen));
}

void App::check_mic_silence(std::uint64_t now_us) {
  const std::optional<Voice::Sending> sending = voice->sending();
  if (sending && !sending->heard) {
    const std::uint64_t elapsed_s = (now_us > sending->started_us ? now_us - sending->started_us : 0) / 1'000'000;
    if (elapsed_s >= silent_after_s) {
      write_stderr_line("the microphone gave only silence for 2s: off");
      (void)overlay::command_for(session_view.replica, UiAction::of(UiActionKind::Microphone, false));
      voice->stop();
      mic_wanted = false;
      mic_why = "silent";
      ui->mark_dirty();
      mic_reported = Event::Microphone{false, std::string("silent")};
      events::emit(mic_reported);
      flush_commands();
      return;
    }
  }
  const bool heard = sending && sending->heard;
  if (heard != mic_heard) {
    mic_heard = heard;
    ui->mark_dirty();
  }

  const MicStatus status = mic_status(overlay::my_session(session_view.replica), mic_wanted, sending.has_value());
  Event::Microphone line{status.heard, status.text ? status.text : mic_why};
  if (line.on == mic_reported.on && line.why == mic_reported.why) return;
  mic_reported = line;
  events::emit(std::move(line));
}

}  // namespace brindlet_player
