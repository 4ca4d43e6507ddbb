#include "brindlet_shell/app/page_messages.hpp"

#include <gtk/gtk.h>

#include <set>

#include "brindlet_shell/app/ui_files.hpp"
#include "brindlet_shell/host.hpp"
#include "brindlet_shell/main.hpp"
#include "brindlet_shell/model_commands.hpp"
#include "brindlet_shell/player.hpp"

namespace brindlet_shell::app {

namespace {

/// Refuses a key that appears twice in one object, at any depth: the reader
/// would otherwise keep one of them silently.
bool no_duplicate_keys(std::string_view body) {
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
    return true;
  };
  auto doc = nlohmann::json::parse(body, check, false);
  return !doc.is_discarded() && !duplicate;
}

}  // namespace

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

void handle_call(ShellApp& app, Steps& steps, const std::string& label, const Call& call) {
  const std::string id = std::to_string(call.id);
  if (host::page_call(app, steps, call.name, label, id)) return;
  if (call.name == "player.launch") return player::page_call(app, steps, label, id, call.args);
  steps.reply(app, label, id, std::unexpected(std::string("unknown_call")));
}

void on_ui_call(ShellApp& app, Steps& steps, const UiCall& message) {
  if (!is_page_origin(message.url)) {
    main::log({{"event", "refused_message"}, {"surface", message.label}});
    return;
  }
  const auto call = read_call(message.body);
  if (call && call->name == "painted") {
    main::log({{"event", "first_paint"}, {"surface", message.label}, {"ms", main::ms_since_start()}});
    if (message.label == "main" && app.pill_wait) {
      app.pill_wait.reset();
      steps.refresh_pill(app);
    }
    steps.reply(app, message.label, std::to_string(call->id), nlohmann::json(nullptr));
    return;
  }
  if (app.alive.insert(message.label).second) {
    main::log({{"event", "page_alive"}, {"surface", message.label}, {"ms", main::ms_since_start()}});
  }
  if (call) handle_call(app, steps, message.label, *call);
}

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
    app.link_copy = link_copy_outcome(answer.result, clipboard);
    steps.refresh_tray(app);
  } else if (answer.kind == command_kind::quit) {
    if (app.quit_at) app.quit_at = Clock::now();
  } else {
    steps.refresh_tray(app);
  }
}

void on_closing_done(ShellApp& app, const ClosingDone& done) {
  for (auto it = app.closing.begin(); it != app.closing.end(); ++it) {
    if (it->id == done.id) {
      app.closing.erase(it);
      return;
    }
  }
}

void on_player_outcome(ShellApp& app, Steps& steps, const PlayerOutcome& outcome) {
  if (outcome.outcome.word == "failed") {
    steps.reply(app, outcome.label, outcome.call_id, std::unexpected(std::string("player_start")));
  } else {
    steps.reply(app, outcome.label, outcome.call_id, nlohmann::json{{"player", outcome.outcome.word}});
  }
}

bool clipboard_write(const std::string& text) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return false;
  GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
  if (!clipboard) return false;
  gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
  return true;
}

}  // namespace brindlet_shell::app
