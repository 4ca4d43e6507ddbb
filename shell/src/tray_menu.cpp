// The tray's menu description: what the status item shows in each state.
#include <array>

#include "brindlet_shell/model_commands.hpp"
#include "brindlet_shell/tray.hpp"

namespace brindlet_shell::tray {

namespace {

constexpr std::string_view kDot = " · ";

std::string product() { return std::string(kProduct); }

// Puts the dot between parts only, so one part stands alone and an empty list gives an empty
// string.
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += kDot;
    out += parts[i];
  }
  return out;
}

bool is_own_device(const TrayPerson& p) { return p.came_by == "own_device"; }

// Own devices never count as being in control, whatever their level. For others a missing, empty
// or "watch_only" level means no control, and so does `controls_off`.
bool in_control(const TrayPerson& p) {
  return !is_own_device(p) && p.level && !p.level->empty() && *p.level != "watch_only" && !p.controls_off;
}

// An ask that is missing or not known here falls through to "more", so the heading still makes a
// sentence.
std::string ask_words(const std::optional<std::string>& ask) {
  if (ask == "controller") return "a controller";
  if (ask == "mouse_and_keys") return "mouse and keys";
  if (ask == "point_and_draw") return "point and draw";
  return "more";
}

// Ends the menu in every status. A pending quit replaces the Quit entry with its question and a
// Cancel; questions of other kinds are shown by `answering`.
void append_tail(std::vector<TrayItem>& items, TrayStatus status, const PendingConfirmation* pending,
                 bool login_on) {
  if (status == TrayStatus::answering) items.push_back(TrayItem::item("join", "Join with a link or ID…"));
  items.push_back(TrayItem::separator());
  items.push_back(TrayItem::item("login", "Open at login", true, login_on));
  if (pending && pending->id == "quit") {
    items.push_back(TrayItem::item("quit.confirm", pending->text));
    items.push_back(TrayItem::item("cancel", "Cancel"));
  } else {
    items.push_back(TrayItem::item("quit", "Quit " + product()));
  }
}

// Counts the people once, then derives the sentence parts, the icon and the entries from those
// counts. The parts serve twice, as the menu's heading and as the tooltip.
TrayModel answering(const TrayState& s, const PendingConfirmation* pending, bool login_on,
                    const std::optional<std::string>& link_copy) {
  const std::string scope = s.scope.value_or("off");
  std::size_t own = 0;
  // These point into `s.people`, which must not change while they are used.
  std::vector<const TrayPerson*> askers, controlling;
  // The three tests are independent: an own device that asks for something is counted both in
  // `own` and among the askers.
  for (const auto& p : s.people) {
    if (is_own_device(p)) ++own;
    if (p.ask) askers.push_back(&p);
    if (in_control(p)) controlling.push_back(&p);
  }
  const std::size_t n = s.people.size();
  // Built even for nobody, but the branches below use it only when `n` is above zero, so "0 people
  // connected" is never shown.
  const std::string count_part = n == 1 ? "1 person connected" : std::to_string(n) + " people connected";

  std::vector<std::string> parts;
  if (scope == "off") {
    parts.emplace_back("Nobody can connect");
  } else if (scope == "only_me") {
    parts.emplace_back("Only me");
    if (own == 0) {
      parts.emplace_back("Only your own devices can connect");
    } else if (own == 1) {
      parts.emplace_back("1 of your devices is connected");
    } else {
      parts.push_back(std::to_string(own) + " of your devices are connected");
    }
  } else if (scope == "everyone") {
    parts.emplace_back("Everyone");
    // A squad with a name comes before the plain count. With three people it gives "Sharing in",
    // the name, then "3 people connected"; with nobody the count is left out.
    if (s.because_kind == "squad" && s.because_name && !s.because_name->empty()) {
      parts.push_back("Sharing in " + *s.because_name);
      if (n > 0) parts.push_back(count_part);
    } else if (n == 0) {
      parts.emplace_back("Friends and people with your link can connect");
    } else {
      parts.push_back(count_part);
    }
  }
  // One part at most comes from this chain, and asking goes before control: two askers and one
  // person in control give only "2 ask for more".
  if (askers.size() == 1) {
    parts.push_back(askers.front()->name + " asks for " + ask_words(askers.front()->ask));
  } else if (askers.size() > 1) {
    parts.push_back(std::to_string(askers.size()) + " ask for more");
  } else if (controlling.size() == 1) {
    parts.push_back(controlling.front()->name + " has control");
  } else if (controlling.size() > 1) {
    parts.push_back(std::to_string(controlling.size()) + " in control");
  }
  if (scope != "off") {
    // Pausing hides the Rewind words, and with the scope "off" neither is shown.
    if (s.paused) {
      parts.emplace_back("Paused");
    } else if (s.rewind_on) {
      parts.emplace_back("Rewind is on");
    }
  }

  TrayModel m;
  // The order decides: "off" wins even when somebody asks, and a request or a pause wins over
  // `live`. "everyone" is `live` with nobody connected, while "only_me" needs at least one person
  // for that and is `idle` otherwise.
  if (scope == "off") {
    m.icon = TrayIcon::paused;
  } else if (!askers.empty() || s.paused) {
    m.icon = TrayIcon::waiting;
  } else if (n > 0 || scope == "everyone") {
    m.icon = TrayIcon::live;
  } else {
    m.icon = TrayIcon::idle;
  }

  auto& items = m.items;
  items.push_back(TrayItem::heading(joined(parts)));
  items.push_back(TrayItem::item("open", "Open " + product()));
  items.push_back(TrayItem::separator());
  items.push_back(TrayItem::heading("Who can connect"));
  // The words must stay equal to the scopes the host reports and to the "scope." identifiers `act`
  // tests for; the labels are free to change.
  constexpr std::array<std::pair<std::string_view, std::string_view>, 3> scopes{
      {{"off", "Off"}, {"only_me", "Only me"}, {"everyone", "Everyone"}}};
  for (const auto& [word, label] : scopes) {
    const std::string id = "scope." + std::string(word);
    // The question takes the place of the chosen row only. The other rows can still be chosen, and
    // `act` then drops this question.
    if (pending && pending->id == id) {
      items.push_back(TrayItem::item(id + ".confirm", pending->text));
    } else {
      // Without `may_set` the rows are greyed out but still show which scope is in force.
      items.push_back(TrayItem::item(id, std::string(label), s.may_set, scope == word));
    }
  }
  // Added after the loop, so Cancel stands below all three rows wherever the question is.
  if (pending && pending->id.starts_with("scope.")) items.push_back(TrayItem::item("cancel", "Cancel"));
  if (n > 0 && s.may_step_down) {
    if (pending && pending->id == "stop") {
      items.push_back(TrayItem::item("stop.confirm", pending->text));
      items.push_back(TrayItem::item("cancel", "Cancel"));
    } else {
      items.push_back(TrayItem::item("stop", "Stop"));
    }
  }
  items.push_back(TrayItem::separator());
  if (scope != "off" && n > 0) items.push_back(TrayItem::item("line", "Show who is connected"));
  if (scope == "everyone" && s.may_copy) {
    // The entry can be chosen only while `link_copy` is empty; otherwise it is disabled and its
    // label comes from the value.
    items.push_back(TrayItem::item("copy", app::link_copy_label(link_copy), !link_copy.has_value()));
  }
  if (s.rewind_on) {
    // With nothing held yet, both entries are visible but disabled. The rights decide whether they
    // appear, `held_s` whether they can be chosen.
    if (s.may_clip) items.push_back(TrayItem::item("clip", "Clip the last 30 seconds", s.held_s > 0));
    if (s.may_clear) items.push_back(TrayItem::item("forget", "Clear what Rewind kept", s.held_s > 0));
  }
  append_tail(items, TrayStatus::answering, pending, login_on);

  std::vector<std::string> tip{product()};
  tip.insert(tip.end(), parts.begin(), parts.end());
  m.tooltip = joined(tip);
  return m;
}

}  // namespace

// `icon_path` builds the picture's file name from this word, as in "brindlet-tray-live.png", so a
// changed word needs a renamed file. `model_json` reports it too.
std::string_view icon_word(TrayIcon icon) {
  switch (icon) {
    case TrayIcon::paused: return "paused";
    case TrayIcon::idle: return "idle";
    case TrayIcon::live: return "live";
    case TrayIcon::waiting: return "waiting";
  }
  // Reached only by a value outside the enumeration.
  return "paused";
}

// Only `answering` uses `state` and `link_copy`. In the other statuses the menu is short, and a
// pending confirmation shows only if it is the one for quitting.
TrayModel describe(const std::optional<TrayState>& state, TrayStatus status, const PendingConfirmation* pending,
                   bool login_on, const std::optional<std::string>& link_copy) {
  if (status == TrayStatus::answering) return answering(state.value_or(TrayState{}), pending, login_on, link_copy);

  TrayModel m;
  m.icon = TrayIcon::paused;
  std::string heading;
  switch (status) {
    case TrayStatus::absent:
      heading = product() + " is not running on " + std::string(kComputer) + ".";
      m.tooltip = heading;
      break;
    case TrayStatus::starting:
      heading = "Starting";
      m.tooltip = product() + std::string(kDot) + heading;
      break;
    case TrayStatus::waiting:
      heading = "Checking " + product() + ".";
      m.tooltip = product() + std::string(kDot) + heading;
      break;
    case TrayStatus::silent:
    // `answering` has returned above and is listed only so that the switch covers each status.
    case TrayStatus::answering:
      heading = product() + " isn't responding.";
      m.tooltip = heading;
      break;
  }
  m.items.push_back(TrayItem::heading(heading));
  // `starting` and `waiting` offer neither entry, so the user is given nothing to press while the
  // host may still come up.
  if (status == TrayStatus::absent) m.items.push_back(TrayItem::item("start", "Start " + product()));
  if (status == TrayStatus::silent) m.items.push_back(TrayItem::item("restart", "Restart " + product()));
  m.items.push_back(TrayItem::item("open", "Open " + product()));
  m.items.push_back(TrayItem::separator());
  append_tail(m.items, status, pending, login_on);
  return m;
}

nlohmann::json model_json(const TrayModel& model) {
  nlohmann::json items = nlohmann::json::array();
  for (const auto& item : model.items) {
    switch (item.kind) {
      case TrayItem::Kind::separator: items.push_back({{"separator", true}}); break;
      case TrayItem::Kind::heading: items.push_back({{"heading", item.label}}); break;
      case TrayItem::Kind::item: {
        nlohmann::json entry{{"id", item.id}, {"label", item.label}, {"enabled", item.enabled}};
        // Written for check items only: a missing "checked" means the entry has no check mark,
        // false that it has one which is off.
        if (item.checked) entry["checked"] = *item.checked;
        items.push_back(std::move(entry));
        break;
      }
    }
  }
  return {{"icon", icon_word(model.icon)}, {"tooltip", model.tooltip}, {"items", std::move(items)}};
}

// With an own device and one friend connected, "off" loses both, "only_me" loses the friend, and
// "everyone" or an unknown target loses nobody.
std::vector<TrayPerson> who_is_lost(std::string_view target, const std::vector<TrayPerson>& people) {
  std::vector<TrayPerson> lost;
  if (target == "off") return people;
  if (target == "only_me") {
    for (const auto& p : people) {
      if (!is_own_device(p)) lost.push_back(p);
    }
  }
  return lost;
}

// An empty list would read "0 people"; the callers that put this in a question first make sure
// somebody is listed.
std::string who_words(const std::vector<TrayPerson>& rows) {
  if (rows.size() == 1) return rows.front().name;
  return std::to_string(rows.size()) + " people";
}

}  // namespace brindlet_shell::tray
