/*
 * Takes what arrives from the pages, the model link and finished background work, and turns it
 * into actions and replies. A page message is checked for its origin, parsed into a Call and given
 * to handle_call, which tries groups of calls in turn and replies under the call's id. Model
 * states and answers change fields of the app and refresh the tray or pill through Steps. The
 * remaining handlers drop finished closings and pass player outcomes back to the page that asked.
 */
#include "brindlet_shell/app/page_messages.hpp"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <set>

#include "brindlet_shell/app/desktop.hpp"
#include "brindlet_shell/app/page_calls.hpp"
#include "brindlet_shell/app/ui_files.hpp"
#include "brindlet_shell/app/web_view.hpp"
#include "brindlet_shell/app/windows.hpp"
#include "brindlet_shell/host.hpp"
#include "brindlet_shell/login.hpp"
#include "brindlet_shell/main.hpp"
#include "brindlet_shell/model_commands.hpp"
#include "brindlet_shell/pill.hpp"
#include "brindlet_shell/player.hpp"

namespace brindlet_shell::app {

namespace {

/// Refuses a key that appears twice in one object, at any depth: the reader
/// would otherwise keep one of them silently.
bool no_duplicate_keys(std::string_view body) {
  // Holds one set of keys for each object open at this point of the parse, innermost last, so a
  // key may recur in a nested or neighbouring object. {"a":{"a":1}} passes, while {"a":1,"a":2} is
  // a duplicate.
  std::vector<std::set<std::string>> seen;
  bool duplicate = false;
  auto check = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (event == E::object_start) {
      seen.emplace_back();
    } else if (event == E::object_end) {
      if (!seen.empty()) seen.pop_back();
    } else if (event == E::key && !seen.empty()) {
      if (!seen.back().insert(parsed.get<std::string>()).second) duplicate = true;
    }
    // The callback only watches: returning false would discard the value from the parsed document.
    return true;
  };
  auto doc = nlohmann::json::parse(body, check, false);
  return !doc.is_discarded() && !duplicate;
}

}  // namespace

// The size is tested first so that an oversized body is never parsed. The id must be an unsigned
// integer, so -1 and "3" are refused, and the name must be a string. Missing args stay null, which
// the member readers treat as an object without members.
std::optional<Call> read_call(std::string_view body) {
  if (body.size() > kMaxMessageBytes) return std::nullopt;
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !no_duplicate_keys(body)) return std::nullopt;
  auto id = doc.find("id");
  auto name = doc.find("name");
  if (id == doc.end() || !id->is_number_unsigned() || name == doc.end() || !name->is_string()) return std::nullopt;
  Call call{id->get<std::uint64_t>(), name->get<std::string>(), nullptr};
  if (auto args = doc.find("args"); args != doc.end()) call.args = *args;
  return call;
}

// Reduces the answer to one word. An error word passes through only if it is one of the two named
// here; others become "other". The address is written to the clipboard before the reach is read,
// so "network" and "copied" both mean the write succeeded, and a failed write gives "other".
std::string link_copy_outcome(const AnswerResult& result, const std::function<bool(const std::string&)>& clipboard) {
  if (const auto* code = std::get_if<std::string>(&result)) {
    return *code == "no_address" || *code == "needs_everyone" ? *code : "other";
  }
  const auto* map = std::get<brindlet_model::Value>(result).if_map();
  if (!map) return "other";
  const auto address = map->find("address");
  const std::string* address_text = address == map->end() ? nullptr : address->second.if_text();
  if (!address_text) return "other";
  if (!clipboard(*address_text)) return "other";
  const auto reach = map->find("reach");
  const std::string* reach_text = reach == map->end() ? nullptr : reach->second.if_text();
  return reach_text && *reach_text == "this_network" ? "network" : "copied";
}

namespace {

using Answer = std::expected<nlohmann::json, std::string>;

Answer fail(const char* word) { return std::unexpected(std::string(word)); }

/// The answer to `window.capture`: this desktop cannot keep a window out of
/// captures, so only "shown" is carried out as asked.
Answer window_capture(ShellApp& app, const std::string& label, const std::string& mode) {
  const auto asked = pill::capture_mode_from(mode);
  if (!asked) return fail("bad_args");
  auto answered = pill::window_capture(app, label, *asked);
  if (!answered) return fail("no_window");
  return std::move(*answered);
}

/// The calls only the pill's page may make.
std::optional<Answer> indicator_call(ShellApp& app, Steps& steps, const std::string& label, const Call& call) {
  // The label is that of the window whose page made the call. From another page, show and layout
  // are answered with bad_args, drag and sign with unknown_call.
  const bool from_pill = label == "indicator";
  if (call.name == "indicator.show") {
    const auto on = bool_member(call.args, "on");
    if (!from_pill || !on) return fail("bad_args");
    pill::show(app, *on);
    return nlohmann::json(nullptr);
  }
  if (call.name == "indicator.layout") {
    if (!from_pill || !indicator_layout_ok(call.args)) return fail("bad_args");
    // Reading the optionals and narrowing them depends on indicator_layout_ok just above, which
    // found both members present and no larger than 1200 and 800.
    pill::layout(app, static_cast<std::uint32_t>(*small_integer(member(call.args, "width"))),
                 static_cast<std::uint32_t>(*small_integer(member(call.args, "height"))));
    return nlohmann::json(nullptr);
  }
  if (call.name == "indicator.drag") {
    if (!from_pill) return fail("unknown_call");
    pill::drag(app, steps);
    return nlohmann::json(nullptr);
  }
  if (call.name == "indicator.sign") {
    if (!from_pill) return fail("unknown_call");
    if (auto report = pill::sign_report(app)) return std::move(*report);
    return fail("no_pill");
  }
  // None lets handle_call go on to the later groups; an answer, even a refusal, ends the search.
  return std::nullopt;
}

/// The desktop actions: none when `call` is not one of them.
std::optional<Answer> desktop_call(const Call& call) {
  if (call.name == "open") {
    auto url = text_member(call.args, "url");
    if (!url) return fail("bad_args");
    if (auto refused = open_url(*url)) return std::unexpected(std::move(*refused));
    return nlohmann::json(nullptr);
  }
  if (call.name == "clipboard.write") {
    auto text = text_member(call.args, "text");
    if (!text) return fail("bad_args");
    if (!clipboard_write(*text)) return fail("clipboard");
    return nlohmann::json(nullptr);
  }
  if (call.name == "folder.choose") {
    auto chosen = choose_folder(text_member(call.args, "current"), text_member(call.args, "title"));
    // No chosen folder is a normal outcome and is answered with null, not with an error.
    if (!chosen) return nlohmann::json(nullptr);
    return nlohmann::json(path_value(*chosen));
  }
  if (call.name == "file.save") {
    auto request = read_save_request(call.args);
    if (!request) return fail("bad_args");
    auto saved = save_file(request->name, request->content);
    // A save ends in one of three ways: a path, an error word, or neither, which is answered with
    // null.
    if (auto* path = std::get_if<std::filesystem::path>(&saved)) return nlohmann::json(path_value(*path));
    if (auto* word = std::get_if<std::string>(&saved)) return std::unexpected(*word);
    return nlohmann::json(nullptr);
  }
  if (call.name == "file.reveal") {
    auto path = text_member(call.args, "path");
    if (!path) return fail("bad_args");
    if (auto missing = reveal_file(*path)) return std::unexpected(std::move(*missing));
    return nlohmann::json(nullptr);
  }
  return std::nullopt;
}

}  // namespace

// Tries the groups in a fixed order and stops at the first that takes the call. The host and login
// handlers get the id as text, and a true return ends the handling here, leaving the reply to
// them; player.launch is handed over in the same way. The other branches reply through answer, and
// a name that nothing takes gets unknown_call.
void handle_call(ShellApp& app, Steps& steps, const std::string& label, const Call& call) {
  const std::string id = std::to_string(call.id);
  const auto answer = [&](const Answer& a) { steps.reply(app, label, id, a); };
  const nlohmann::json done = nullptr;
  if (host::page_call(app, steps, call.name, label, id)) return;
  if (login::page_call(app, steps, call.name, call.args, label, id)) return;
  if (call.name == "player.launch") return player::page_call(app, steps, label, id, call.args);
  if (call.name == "log") {
    // Arguments over the size limit are left out of the log, but the page gets the same answer.
    if (loggable(call.args)) {
      main::log({{"event", "page"}, {"surface", label}, {"ms", main::ms_since_start()}, {"data", call.args}});
    }
    answer(done);
  } else if (call.name == "app.quit") {
    // Answered first: the loop ends after this event, remembering the main window's frame.
    answer(done);
    main::log({{"event", "quit_asked"}, {"by", "page"}});
    app.exit_status = 0;
  } else if (auto desktop = desktop_call(call)) {
    answer(*desktop);
  } else if (call.name == "squad.open") {
    const auto squad = text_member(call.args, "id").value_or("");
    answer(open_squad_window(app, squad) ? Answer(done) : fail("bad_args"));
  } else if (call.name == "main.show") {
    // A missing or malformed place is no error: main_place gives none, and the main window is
    // shown without one.
    steps.show_main(app, main_place(call.args));
    answer(done);
  } else if (call.name == "window.close") {
    // Answered before the close, because the reply goes to the page inside the window that is
    // about to go.
    answer(done);
    close_window(app, label);
  } else if (call.name == "window.capture") {
    const auto mode = text_member(call.args, "mode");
    if (!mode || (*mode != "shown" && *mode != "blank" && *mode != "excluded")) {
      answer(fail("bad_args"));
    } else {
      answer(window_capture(app, label, *mode));
    }
  } else if (auto indicator = indicator_call(app, steps, label, call)) {
    answer(*indicator);
  } else if (call.name.starts_with("frame.")) {
    answer(frame_call(app, label, call.name, call.args));
  } else {
    answer(fail("unknown_call"));
  }
}

// The origin test comes before any parsing, so a message from elsewhere is logged by surface,
// without its content, and gets no reply. A painted call is settled before the alive bookkeeping
// and so does not mark its page alive. A body that read_call refuses still does, but it gets no
// reply, as there is no id to reply under.
void on_ui_call(ShellApp& app, Steps& steps, const UiCall& message) {
  if (!is_page_origin(message.url)) {
    main::log({{"event", "refused_message"}, {"surface", message.label}});
    return;
  }
  const auto call = read_call(message.body);
  if (call && call->name == "painted") {
    main::log({{"event", "first_paint"}, {"surface", message.label}, {"ms", main::ms_since_start()}});
    // The main page's first paint ends the pill's wait. The reset makes a later paint skip this
    // refresh.
    if (message.label == "main" && app.pill_wait) {
      app.pill_wait.reset();
      steps.refresh_pill(app);
    }
    steps.reply(app, message.label, std::to_string(call->id), nlohmann::json(nullptr));
    return;
  }
  // insert reports true only when the label was not yet in the set, so page_alive is not logged
  // again while it stays there.
  if (app.alive.insert(message.label).second) {
    main::log({{"event", "page_alive"}, {"surface", message.label}, {"ms", main::ms_since_start()}});
  }
  if (call) handle_call(app, steps, message.label, *call);
}

// The comparison needs the old tray_state, so that is overwritten only afterwards. On a change, a
// confirmation is kept only if the revision it was taken at equals the new host_rev: taken at 7,
// it survives a state at 7 and is dropped by one at 8. The link copy outcome is dropped on each
// change. Tray and pill are refreshed even when nothing changed.
void on_model_state(ShellApp& app, Steps& steps, const ModelState& state, const ConfirmationRev& confirmation_rev) {
  const bool changed = !app.tray_state || state.state.differs_from(*app.tray_state);
  if (changed) {
    if (app.confirmation) {
      const auto taken_at = confirmation_rev ? confirmation_rev(app) : std::nullopt;
      if (taken_at != state.state.host_rev) app.confirmation.reset();
    }
    app.link_copy.reset();
  }
  app.tray_state = state.state;
  steps.refresh_tray(app);
  steps.refresh_pill(app);
}

void on_model_answer(ShellApp& app, Steps& steps, const ModelAnswer& answer,
                     const std::function<bool(const std::string&)>& clipboard) {
  if (answer.kind == command_kind::link_copy) {
    // Stored before the refresh, so that the tray is redrawn with the outcome.
    app.link_copy = link_copy_outcome(answer.result, clipboard);
    steps.refresh_tray(app);
  } else if (answer.kind == command_kind::quit) {
    // Brings an already set quit_at forward to now; an answer that comes when none is set does not
    // start a quit.
    if (app.quit_at) app.quit_at = Clock::now();
  } else {
    steps.refresh_tray(app);
  }
}

// Erasing invalidates the iterator, hence the immediate return. An id that is not in the list
// changes nothing.
void on_closing_done(ShellApp& app, const ClosingDone& done) {
  for (auto it = app.closing.begin(); it != app.closing.end(); ++it) {
    if (it->id == done.id) {
      app.closing.erase(it);
      return;
    }
  }
}

// Only the word "failed" rejects the page's call, with player_start as its error. Any other word
// counts as success and is returned under "player".
void on_player_outcome(ShellApp& app, Steps& steps, const PlayerOutcome& outcome) {
  if (outcome.outcome.word == "failed") {
    steps.reply(app, outcome.label, outcome.call_id, std::unexpected(std::string("player_start")));
  } else {
    steps.reply(app, outcome.label, outcome.call_id, nlohmann::json{{"player", outcome.outcome.word}});
  }
}

}  // namespace brindlet_shell::app
