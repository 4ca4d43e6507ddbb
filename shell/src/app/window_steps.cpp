/*
 * Connects the loop's Steps to the real windows, pill and pages. Most methods only pass the call
 * on to the function that does the work, while handle() sends each event to its handler by type
 * and leaves the rest to TraySteps.
 */
#include "brindlet_shell/app/window_steps.hpp"

#include <charconv>

#include "brindlet_shell/app/main_window.hpp"
#include "brindlet_shell/app/page_messages.hpp"
#include "brindlet_shell/app/web_view.hpp"
#include "brindlet_shell/app/windows.hpp"
#include "brindlet_shell/journey.hpp"
#include "brindlet_shell/journey_ops.hpp"
#include "brindlet_shell/pill.hpp"

namespace brindlet_shell::app {

void WindowSteps::open_journey_door(ShellApp& app) {
  const auto& journey = journey::current();
  // Needs both a current journey and a loop to post to; otherwise start-up goes on without the
  // door.
  if (journey && app.loop_proxy) journey::open_door(*journey, *app.loop_proxy);
}

// The app:: is needed: the bare name would find this member, which would call itself without end.
void WindowSteps::show_main(ShellApp& app, const std::optional<std::string>& place) { app::show_main(app, place); }

void WindowSteps::remember_main_frame(ShellApp& app) {
  // A journey run leaves the user's remembered frames alone.
  if (!app.offscreen) remember_frame(app, "main");
}

void WindowSteps::refresh_pill(ShellApp& app) { pill::sync(app); }

void WindowSteps::send_page_event(ShellApp& app, const std::string& label, const std::string& name,
                                  const nlohmann::json& body) {
  send_event(app, label, name, body);
}

// The page's call id arrives as text but is answered as a number, so the whole text must parse:
// "12" gives 12, while "12x", an empty id or one beyond 64 bits gets no reply.
void WindowSteps::reply(ShellApp& app, const std::string& label, const std::string& call_id,
                        const std::expected<nlohmann::json, std::string>& answer) {
  std::uint64_t id = 0;
  const auto [end, ec] = std::from_chars(call_id.data(), call_id.data() + call_id.size(), id);
  if (ec != std::errc() || end != call_id.data() + call_id.size()) return;
  if (answer) {
    reply_ok(app, label, id, *answer);
  } else {
    reply_error(app, label, id, answer.error());
  }
}

void WindowSteps::handle(ShellApp& app, ShellEvent& event) {
  if (auto* message = std::get_if<UiCall>(&event)) {
    on_ui_call(app, *this, *message);
  } else if (auto* state = std::get_if<ModelState>(&event)) {
    // Hands over the revision of the confirmation now held, or nothing when there is none.
    on_model_state(app, *this, *state, [](const ShellApp& a) -> std::optional<std::uint64_t> {
      return a.confirmation ? a.confirmation->rev : std::nullopt;
    });
  } else if (auto* answer = std::get_if<ModelAnswer>(&event)) {
    on_model_answer(app, *this, *answer, clipboard_write);
  } else if (auto* done = std::get_if<ClosingDone>(&event)) {
    on_closing_done(app, *done);
  } else if (auto* outcome = std::get_if<PlayerOutcome>(&event)) {
    on_player_outcome(app, *this, *outcome);
  } else if (auto* op = std::get_if<JourneyOp>(&event)) {
    journey::handle_op(app, *this, *op);
  } else {
    TraySteps::handle(app, event);
  }
}

}  // namespace brindlet_shell::app
