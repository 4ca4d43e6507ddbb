// The tray's refresh and its menu's actions.
#include "brindlet_shell/tray.hpp"

#include "brindlet_shell/login.hpp"
#include "brindlet_shell/main.hpp"
#include "brindlet_shell/model_commands.hpp"
#include "tray_native.hpp"

namespace brindlet_shell::tray {

namespace {

/// A host that has been running this long without its model reaching the
/// shell is restarted, once per shell run; the tray calls it silent from then.
constexpr std::int64_t kUnansweredSeconds = 8;
// Used by `begin_quit` only when it first sends a command to the host: the quit time is then moved
// this far ahead, so the command has time to leave. Other quits get no delay.
constexpr auto kQuitWait = std::chrono::seconds(2);

// Rounds down, so 7.9 seconds count as 7 and a limit of 8 is reached only after eight full
// seconds.
std::int64_t whole_seconds(app::Clock::duration d) { return std::chrono::floor<std::chrono::seconds>(d).count(); }

// A state that is kept but no longer linked does not count as an answer, so the unanswered time
// runs in that case too.
bool answered(const app::ShellApp& app) { return app.tray_state && app.tray_state->linked; }

// The reference points into `app.tray_state` when there is one, so it holds only as long as that
// state stays in place.
const TrayState& state_or_empty(const app::ShellApp& app) {
  static const TrayState empty;
  return app.tray_state ? *app.tray_state : empty;
}

// A missing scope reads as "off", so `quit` then asks nothing and `stop` aims at "off".
std::string scope_of(const TrayState& s) { return s.scope.value_or("off"); }

/// The sentence of a confirmation for the scope `target`.
std::string losing_sentence(std::string_view target, const std::vector<TrayPerson>& lost) {
  // Two wordings are enough: `who_is_lost` names nobody for "everyone", so that target never comes
  // to a question. With "only_me" and two people lost the sentence is "Go back to Only me · 2
  // people will be disconnected".
  const std::string head = target == "off" ? "Turn hosting off" : "Go back to Only me";
  return head + " · " + who_words(lost) + " will be disconnected";
}

/// Takes the pending confirmation away; none when there was none.
std::optional<PendingConfirmation> take_confirmation(app::ShellApp& app) {
  if (!app.confirmation) return std::nullopt;
  PendingConfirmation taken = *app.confirmation;
  app.confirmation.reset();
  return taken;
}

}  // namespace

// The host's own state is looked at first, so a linked state left over from an earlier host cannot
// show as answering once the host is absent or starting.
TrayStatus status_of(const app::ShellApp& app, app::Instant now) {
  switch (app.host_state) {
    case app::HostState::absent: return TrayStatus::absent;
    case app::HostState::starting: return TrayStatus::starting;
    case app::HostState::running: break;
  }
  if (answered(app)) return TrayStatus::answering;
  // `refresh` keeps this mark and updates it before calling here. Running for 5 seconds without an
  // answer gives `waiting`, for 8 seconds `silent`.
  if (app.unanswered_since && whole_seconds(now - *app.unanswered_since) >= kUnansweredSeconds) {
    return TrayStatus::silent;
  }
  return TrayStatus::waiting;
}

void create(app::ShellApp& app) {
  if (app.offscreen) return;
  app.tray = make_status_item(app.ui_folder, app.loop_proxy);
  // Whatever an earlier refresh kept was never shown on this status item.
  app.tray_model.reset();
}

void refresh(app::ShellApp& app, app::Steps& steps, app::Instant now) {
  // An answer or a host that is not running clears the mark, so the silence is counted anew each
  // time, from the first refresh that sees a running host without an answer.
  if (answered(app) || app.host_state != app::HostState::running) {
    app.unanswered_since.reset();
  } else if (!app.unanswered_since) {
    app.unanswered_since = now;
  }
  if (app.unanswered_since && !app.restart_pid && !app.auto_restarted &&
      whole_seconds(now - *app.unanswered_since) >= kUnansweredSeconds) {
    // The mark stays for the whole run: a host that stops answering again is
    // only shown as silent, with a restart offered in the menu.
    app.auto_restarted = true;
    main::log({{"event", "host_auto_restart_unresponsive"}});
    // The mark is set before this call, so a refresh that happens during the restart cannot start
    // a second one. This pass ends without a new model, and the tray keeps what it showed.
    host::restart(app, steps);
    return;
  }
  TrayModel model = describe(app.tray_state, status_of(app, now), app.confirmation.get(), app.login_item,
                             app.link_copy);
  // `apply` builds a whole new menu and destroys the old one, so an equal model must not reach it.
  if (app.tray_model && *app.tray_model == model) return;
  if (app.tray) {
    apply(*app.tray, model, app.ui_folder);
  } else {
    // Without a status item, as in an offscreen run, the model goes to the log instead, with the
    // milliseconds since the shell started.
    const double ms = std::chrono::duration<double, std::milli>(now - app.started_at).count();
    main::log({{"event", "tray_set"}, {"ms", ms}, {"tray", model_json(model)}});
  }
  app.tray_model = std::make_shared<TrayModel>(std::move(model));
}

// Keeps the question and redraws, so that the menu shows it. The `rev` kept is the host's revision
// at the time of asking; `act` sends it along when the stop or scope question is confirmed. It is
// empty when there was no state.
void confirm(app::ShellApp& app, app::Steps& steps, std::string id, std::string text, std::string target) {
  std::optional<std::uint64_t> rev;
  if (app.tray_state) rev = app.tray_state->host_rev;
  app.confirmation = std::make_shared<PendingConfirmation>(
      PendingConfirmation{std::move(id), std::move(text), std::move(target), rev});
  refresh(app, steps);
}

void act(app::ShellApp& app, app::Steps& steps, std::string_view id) {
  namespace kind = app::command_kind;
  // Choosing something else, such as "login", drops an open question. "cancel" and the confirm
  // entries are left out because they deal with the question themselves below.
  if (id != "cancel" && !id.ends_with(".confirm")) app.confirmation.reset();
  const TrayState& s = state_or_empty(app);
  const std::string scope = scope_of(s);

  if (id == "open") {
    steps.show_main(app, std::nullopt);
  } else if (id == "join") {
    steps.show_main(app, std::string("join"));
  } else if (id == "line") {
    steps.show_main(app, std::string("pc.people"));
  } else if (id == "copy") {
    app::send_model_command(app, kind::link_copy, "link.copy", {}, std::nullopt);
  } else if (id == "clip") {
    app::send_model_command(app, kind::clip, "clip.make", {}, std::nullopt);
  } else if (id == "forget") {
    app::send_model_command(app, kind::forget, "rewind.clear", {}, std::nullopt);
  } else if (id == "start") {
    if (app.host_state != app::HostState::running) {
      host::start(app);
      // Comes after the start, so the word sent to the pages is the state the start left behind.
      host::tell_pages(app, steps, {{"state", host::word(app.host_state)}});
    }
  } else if (id == "restart") {
    host::restart(app, steps);
  } else if (id == "login") {
    // A failed change shows as the state read back from disk.
    (void)login::set(!app.login_item);
    app.login_item = login::is_on();
  } else if (id == "cancel") {
    app.confirmation.reset();
  } else if (id == "stop") {
    // Stop goes one step down: "everyone" becomes "only_me", anything else "off". If only own
    // devices are connected under "everyone", nobody is lost and the command goes out without a
    // question.
    const std::string target = scope == "everyone" ? "only_me" : "off";
    const auto lost = who_is_lost(target, s.people);
    if (!lost.empty()) {
      confirm(app, steps, "stop", losing_sentence(target, lost), target);
    } else {
      app::send_model_command(app, kind::step_down, "hosting.step_down", target, std::nullopt);
    }
  } else if (id == "scope.off" || id == "scope.only_me" || id == "scope.everyone") {
    const std::string target(id.substr(std::string_view("scope.").size()));
    const auto lost = who_is_lost(target, s.people);
    // Choosing the scope already in force asks nothing, even with people connected.
    if (scope == target || lost.empty()) {
      app::send_model_command(app, kind::scope, "hosting.set", target, std::nullopt);
    } else {
      confirm(app, steps, std::string(id), losing_sentence(target, lost), target);
    }
  } else if (id == "stop.confirm") {
    // The target and revision come from the question as it was asked. Taking it also removes it,
    // so choosing the entry twice sends one command.
    if (auto taken = take_confirmation(app)) {
      app::send_model_command(app, kind::step_down, "hosting.step_down", taken->target, taken->rev);
    }
  } else if (id == "scope.off.confirm" || id == "scope.only_me.confirm" || id == "scope.everyone.confirm") {
    if (auto taken = take_confirmation(app)) {
      app::send_model_command(app, kind::scope, "hosting.set", taken->target, taken->rev);
    }
  } else if (id == "quit") {
    // Own devices count here as well, since quitting cuts off everybody who is connected.
    if (s.linked && scope != "off" && !s.people.empty()) {
      confirm(app, steps, "quit", "Quit " + std::string(kProduct) + " · " + who_words(s.people) + " will be disconnected",
              "off");
    } else {
      app::begin_quit(app);
    }
  } else if (id == "quit.confirm") {
    app.confirmation.reset();
    app::begin_quit(app);
  }
  // Reached for unknown identifiers too. After `confirm`, which has already refreshed, this
  // usually finds an equal model and does nothing.
  refresh(app, steps);
}

// "tray_item" performs the item and then reports the model; "tray" only reports it. Another `op`
// gives none. A request without a string `item` acts on an empty identifier, which matches no
// action but still drops an open question.
std::optional<nlohmann::json> journey_op(app::ShellApp& app, app::Steps& steps, std::string_view op,
                                         const nlohmann::json& request) {
  if (op == "tray_item") {
    std::string item;
    if (request.is_object()) {
      if (auto it = request.find("item"); it != request.end() && it->is_string()) item = it->get<std::string>();
    }
    act(app, steps, item);
  } else if (op != "tray") {
    return std::nullopt;
  }
  nlohmann::json value = nullptr;
  // The value stays null until a refresh has kept a model.
  if (app.tray_model) value = model_json(*app.tray_model);
  return nlohmann::json{{"ok", true}, {"value", std::move(value)}};
}

void TraySteps::make_tray(app::ShellApp& app) {
  tray_tried_ = true;
  create(app);
}

void TraySteps::refresh_tray(app::ShellApp& app) {
  // On a screen, refreshes wait until `make_tray` has been called, even if it made no status item.
  // Offscreen runs need no such call.
  if (!app.offscreen && !tray_tried_) return;
  refresh(app, *this);
}

void TraySteps::handle(app::ShellApp& app, app::ShellEvent& event) {
  if (auto* chosen = std::get_if<app::TrayMenu>(&event)) {
    act(app, *this, chosen->item);
  } else {
    SupervisingSteps::handle(app, event);
  }
}

}  // namespace brindlet_shell::tray

namespace brindlet_shell::app {

void begin_quit(ShellApp& app, Instant now) {
  // Without `may_set` the command is not tried, and the quit is then immediate.
  const bool ask_first = app.tray_state && app.tray_state->linked && app.tray_state->scope == "everyone" &&
                         app.tray_state->may_set;
  if (ask_first) {
    // The host must not stay open to everyone once its shell is gone.
    send_model_command(app, command_kind::quit, "hosting.set", "only_me", std::nullopt);
    app.quit_at = now + tray::kQuitWait;
  } else {
    app.quit_at = now;
  }
}

}  // namespace brindlet_shell::app
