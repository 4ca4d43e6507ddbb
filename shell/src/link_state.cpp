/*
 * Turns the replica of the host's state into what the tray shows, and the tray's requests into
 * commands for the host. A request gets an id, is queued in the replica's outbox and leaves its
 * tag under that id; the host's answer comes back as an event with the id, which publish_tray
 * trades for the tag. Each publish posts the answers first and then a freshly derived state, if it
 * differs from the last one. Nothing is sent from here: the session must flush the outbox after a
 * request.
 */
#include "brindlet_shell/link_state.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "brindlet_shell/model_commands.hpp"

namespace brindlet_shell::link {

namespace bm = brindlet_model;

namespace {

// The position is the tag: index 1 is step_down, so kind_of_tag(1) and tag_of_kind(step_down) undo
// each other. Reordering changes the meaning of tags already handed out.
constexpr std::array<std::string_view, 6> kKinds = {
    app::command_kind::scope, app::command_kind::step_down, app::command_kind::link_copy,
    app::command_kind::clip,  app::command_kind::forget,    app::command_kind::quit,
};

// Null when nothing lies at the path; the callers check for it before looking at the type.
const bm::Value* at(const bm::Value& root, std::initializer_list<std::string> path) {
  return root.at_path(std::vector<std::string>(path));
}

std::optional<std::string> text_at(const bm::Value& root, std::initializer_list<std::string> path) {
  const bm::Value* v = at(root, path);
  const std::string* text = v != nullptr ? v->if_text() : nullptr;
  if (text == nullptr) return std::nullopt;
  return *text;
}

std::optional<std::string> text_in(const bm::Map& map, std::string_view key) {
  auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  const std::string* text = it->second.if_text();
  if (text == nullptr) return std::nullopt;
  return *text;
}

// Keeps the order of the rows. A row whose value is not a map still gives a person with its id and
// the defaults, while a host without a people list gives an empty result.
std::vector<TrayPerson> people_of(const bm::Value& host) {
  std::vector<TrayPerson> people;
  const bm::Value* value = at(host, {"people"});
  const bm::Rows* rows = value != nullptr ? value->if_rows() : nullptr;
  if (rows == nullptr) return people;
  people.reserve(rows->size());
  for (const bm::Row& row : *rows) {
    TrayPerson person;
    person.id = row.id;
    if (const bm::Map* fields = row.value.if_map()) {
      person.name = text_in(*fields, "name").value_or("");
      person.came_by = text_in(*fields, "came_by").value_or("");
      person.level = text_in(*fields, "level");
      person.ask = text_in(*fields, "ask");
      auto off = fields->find("controls_off");
      if (off != fields->end()) {
        if (const bool* b = off->second.if_bool()) person.controls_off = *b;
      }
    }
    people.push_back(std::move(person));
  }
  return people;
}

bool lists_command(const std::optional<bm::ModelRecord::Domains>& domains, std::string_view name) {
  if (!domains) return false;
  return std::ranges::any_of(domains->domains,
                             [&](const bm::DomainHeader& h) { return std::ranges::find(h.commands, name) != h.commands.end(); });
}

}  // namespace

// A tag of 6 or more gives an empty name instead of reading past the table.
std::string_view kind_of_tag(std::uint8_t tag) noexcept { return tag < kKinds.size() ? kKinds[tag] : std::string_view{}; }

std::optional<std::uint8_t> tag_of_kind(std::string_view kind) noexcept {
  auto it = std::ranges::find(kKinds, kind);
  if (it == kKinds.end()) return std::nullopt;
  return static_cast<std::uint8_t>(it - kKinds.begin());
}

// Wraps the event proxy as a Poster: an answer's tag becomes its kind name again, and whatever is
// not an answer must be a TrayState.
Poster proxy_poster(app::EventProxy proxy) {
  return [proxy = std::move(proxy)](TrayPost post) {
    if (auto* answer = std::get_if<TrayAnswer>(&post)) {
      return proxy.post(app::ModelAnswer{std::string(kind_of_tag(answer->tag)), std::move(answer->outcome)});
    }
    return proxy.post(app::ModelState{std::move(std::get<TrayState>(post))});
  };
}

LinkState::LinkState(Poster poster_in, Clock::time_point start) : poster(std::move(poster_in)) {
  replica.start = start;
  replica.open_paths.insert_or_assign(std::string(kHostDomain),
                                      std::vector<std::string>(std::begin(kWantedPaths), std::end(kWantedPaths)));
}

void LinkState::send_tray_request(TrayRequest request) {
  std::optional<bm::PendingOverride> override_made;
  if (request.expect) {
    // An expectation whose path does not parse is dropped, and the command still goes out without
    // an override.
    if (auto path = bm::Path::parse(request.expect->first)) {
      override_made = bm::PendingOverride{std::nullopt, std::string(kHostDomain), std::move(*path),
                                          std::move(request.expect->second), 0};
    }
  }
  const std::uint64_t id = replica.next_command_id++;

  // The first domain that lists the command is taken; without a Domains record or a match it stays
  // empty and the command is queued all the same.
  std::optional<std::string> domain;
  if (replica.domains_header) {
    for (const bm::DomainHeader& h : replica.domains_header->domains) {
      if (std::ranges::find(h.commands, request.name) != h.commands.end()) {
        domain = h.name;
        break;
      }
    }
  }
  if (override_made) {
    override_made->command_id = id;
    replica.pending_overrides.push_back(std::move(*override_made));
  }
  // Must come before the next line, which moves the name away. has_value is still true after the
  // override was moved out above, since moving from an optional's content does not empty it.
  replica.awaiting_answers.insert_or_assign(id, bm::AwaitedAnswer{override_made.has_value(), std::move(domain), request.name});
  replica.outbox.push_back(bm::ModelRecord::Command{id, std::move(request.name), std::move(request.args), request.if_rev});
  tray_tags.insert_or_assign(id, request.tag);
  // Shows the expected value in the tray at once, ahead of the host's answer.
  publish_tray({});
}

// Builds the state from nothing each time, so no old value lingers. The may_ flags need only the
// Domains record; without a copy of the host domain everything after them, `linked` included,
// keeps its default.
TrayState LinkState::derive() const {
  TrayState s;
  const auto& header = replica.domains_header;
  s.may_set = lists_command(header, "hosting.set");
  s.may_step_down = lists_command(header, "hosting.step_down");
  s.may_copy = lists_command(header, "link.copy");
  s.may_clip = lists_command(header, "clip.make");
  s.may_clear = lists_command(header, "rewind.clear");

  auto held = replica.domains.find(kHostDomain);
  if (held == replica.domains.end()) return s;
  s.host_rev = held->second.rev;
  s.linked = linked;
  // The copy with the tray's own expected values written in.
  const std::optional<bm::Value> host = replica.domain(kHostDomain);
  if (!host) return s;

  s.people = people_of(*host);
  s.scope = text_at(*host, {"hosting", "scope"});
  if (const bm::Value* because = at(*host, {"hosting", "because"}); because != nullptr && because->is_map()) {
    s.because_kind = text_in(because->as_map(), "kind").value_or("");
    s.because_name = text_in(because->as_map(), "name");
  }
  const std::optional<std::string> share_kind = text_at(*host, {"share", "state", "kind"});
  // A missing kind compares unequal to both texts, so it reads as not paused.
  s.paused = share_kind == "paused" || share_kind == "failed";
  const bm::Value* rewind_on = at(*host, {"rewind", "on"});
  const bm::Value* clips_recording = at(*host, {"clips", "recording"});
  // Only a true rewind.on settles it; false or missing lets clips.recording decide, so false with
  // recording true gives true.
  if (rewind_on != nullptr && rewind_on->if_bool() != nullptr && *rewind_on->if_bool()) {
    s.rewind_on = true;
  } else if (clips_recording != nullptr && clips_recording->if_bool() != nullptr) {
    s.rewind_on = *clips_recording->if_bool();
  }
  if (const bm::Value* held_s = at(*host, {"clips", "held_s"}); held_s != nullptr && held_s->if_int() != nullptr) {
    s.held_s = *held_s->if_int();
  }
  s.sign_mode = text_at(*host, {"share", "sign", "mode"});
  return s;
}

void LinkState::publish_tray(std::vector<bm::ReplicaEvent> events) {
  for (bm::ReplicaEvent& event : events) {
    auto* answered = std::get_if<bm::ReplicaEvent::Answered>(&event.value);
    if (answered == nullptr) continue;
    auto tag = tray_tags.find(answered->id);
    // An answer without a stored tag has nobody waiting in the tray; erasing the tag on use means
    // an id is answered once.
    if (tag == tray_tags.end()) continue;
    TrayAnswer answer{tag->second, {}};
    tray_tags.erase(tag);
    if (answered->result.has_value()) {
      answer.outcome = std::move(*answered->result);
    } else {
      answer.outcome = std::move(answered->result.error().code);
    }
    if (poster) (void)poster(std::move(answer));
  }

  TrayState state = derive();
  // Many records change nothing the tray shows; comparing with the last state keeps those from
  // being posted.
  if (last_posted && *last_posted == state) return;
  last_posted = state;
  if (poster) (void)poster(std::move(state));
}

}  // namespace brindlet_shell::link
