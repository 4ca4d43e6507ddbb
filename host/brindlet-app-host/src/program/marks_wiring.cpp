/*
 * Connects the program and rewind to the marks hub. `ProgramMarks` and `RewindMarks` hold no marks
 * of their own: each method does its work inside one `with` call on the shared hub. A lookup and
 * the change that depends on it therefore stay together in the same call.
 */
#include "brindlet_app_host/program/marks_wiring.hpp"

namespace brindlet_app_host {

namespace bmk = brindlet_marks;

// `Fade::Never` is written as a keep time of 0, and the two flags become bytes of 0 or 1.
brindlet_marks::MarksSettings marks_settings(brindlet_model::Fade fade, bool show, bool drawing) {
  std::uint16_t keep_ms = 0;
  switch (fade) {
    case brindlet_model::Fade::Seconds2: keep_ms = 2000; break;
    case brindlet_model::Fade::Seconds4: keep_ms = 4000; break;
    case brindlet_model::Fade::Seconds8: keep_ms = 8000; break;
    case brindlet_model::Fade::Never: keep_ms = 0; break;
  }
  return bmk::MarksSettings{keep_ms, static_cast<std::uint8_t>(show ? 1 : 0), static_cast<std::uint8_t>(drawing ? 1 : 0)};
}

void ProgramMarks::set_waker(std::function<void()> ring) {
  hub_->with([&](bmk::MarksHub& hub) { hub.waker = std::move(ring); });
}

// Returns the mode the person had before, or nothing for someone the hub did not know. The old
// right has to be read first, since it is overwritten below.
std::optional<session::MarksMode> ProgramMarks::set_person(const session::MarksEntry& entry) {
  return hub_->with([&](bmk::MarksHub& hub) -> std::optional<session::MarksMode> {
    std::optional<session::MarksMode> before;
    if (const auto known = hub.persons.find(entry.key); known != hub.persons.end()) {
      before = static_cast<session::MarksMode>(known->second.right);
    }
    hub.set_person(entry.key, entry.face, entry.name);
    bmk::MarkPerson& person = hub.slot_for(entry.key, entry.face);
    // Colours wrap into 0 to 4, so 7 becomes 2.
    person.colour = static_cast<std::uint8_t>(entry.colour % 5);
    person.right = static_cast<bmk::MarkRight>(entry.mode);
    return before;
  });
}

void ProgramMarks::end_person_strokes(std::string_view key, std::uint64_t time_us) {
  hub_->with([&](bmk::MarksHub& hub) { hub.end_open_strokes(key, time_us); });
}

// The peer is tied to its person before the sync, and sending comes last.
void ProgramMarks::sync_peer(brindlet_pipeline::SessionId session, std::string_view key) {
  hub_->with([&](bmk::MarksHub& hub) {
    bmk::MarkPeer& peer = hub.peer_entry(session);
    peer.person = std::string(key);
    hub.sync_peer(session, false);
    hub.send_to(session);
  });
}

void ProgramMarks::remove_peer(brindlet_pipeline::SessionId session, std::uint64_t time_us) {
  hub_->with([&](bmk::MarksHub& hub) { hub.remove_peer(session, time_us); });
}

std::optional<executor::MarksDisplay> ProgramMarks::display() {
  return hub_->with([](bmk::MarksHub& hub) {
    return executor::MarksDisplay{hub.settings.keep_ms, hub.settings.show_others != 0, hub.settings.drawing};
  });
}

void ProgramMarks::set_display(const executor::MarksDisplay& display) {
  // A fade too long for 16 bits is held at 65535; a bare cast would turn 70000 into 4464.
  const bmk::MarksSettings next{static_cast<std::uint16_t>(std::min<std::uint32_t>(display.fade_ms, 0xFFFF)),
                                static_cast<std::uint8_t>(display.shown ? 1 : 0), display.marks_switch};
  hub_->with([&](bmk::MarksHub& hub) { (void)hub.write_settings(next); });
}

void ProgramMarks::resync_peers() {
  hub_->with([](bmk::MarksHub& hub) { hub.resend_own_chips(); });
}

void ProgramMarks::clear_owner(std::uint64_t time_us) {
  hub_->with([&](bmk::MarksHub& hub) {
    // The host's own user clears for everyone, with or without a slot of its own.
    (void)hub.slot_for(bmk::owner_person, bmk::owner_person);
    // A time of 0 is raised to 1 before it reaches the hub.
    hub.clear(bmk::owner_person, true, std::max<std::uint64_t>(time_us, 1), false, brindlet_pipeline::SessionId{0});
  });
}

// Changes only a person the hub already knows and returns the earlier mode. An unknown id gives
// nothing and creates no entry, unlike `set_person`, which asks for a slot.
std::optional<std::uint8_t> ProgramMarks::set_mode(std::string_view person_id, std::uint8_t mode) {
  return hub_->with([&](bmk::MarksHub& hub) -> std::optional<std::uint8_t> {
    const auto person = hub.persons.find(person_id);
    if (person == hub.persons.end()) return std::nullopt;
    const auto before = static_cast<std::uint8_t>(person->second.right);
    // Modes above 2 count as 2, so the cast stays within 0 to 2.
    person->second.right = static_cast<bmk::MarkRight>(std::min<std::uint8_t>(mode, 2));
    return before;
  });
}

void ProgramMarks::end_strokes(std::string_view person_id, std::uint64_t time_us) {
  hub_->with([&](bmk::MarksHub& hub) { hub.end_open_strokes(person_id, time_us); });
}

void RewindMarks::set_person(std::string_view person_key, std::string_view face, std::string_view display_name) {
  hub_->with([&](bmk::MarksHub& hub) { hub.set_person(person_key, face, display_name); });
}

// The result always holds a value here, because the hub's answer is wrapped as it is.
std::optional<std::uint8_t> RewindMarks::slot_for(std::string_view person_key, std::string_view face) {
  return hub_->with([&](bmk::MarksHub& hub) { return std::optional(hub.slot_for(person_key, face).slot); });
}

// Rewind names a slot, not a person, so the holder is looked up first; a slot nobody holds is
// ignored. The first argument is not used.
void RewindMarks::clear_person(std::uint64_t, std::uint8_t slot, std::uint64_t time_us) {
  hub_->with([&](bmk::MarksHub& hub) {
    const auto holder = hub.slots.find(slot);
    if (holder == hub.slots.end()) return;
    // Copied out of the slot table, so the key stays valid whatever the clear does to that table.
    const std::string person = holder->second;
    // Passes false where `clear_owner` passes true, so this is not the clear for everyone.
    hub.clear(person, false, std::max<std::uint64_t>(time_us, 1), false, brindlet_pipeline::SessionId{0});
  });
}

void RewindMarks::send_all() {
  hub_->with([](bmk::MarksHub& hub) { hub.send_all(); });
}

void RewindMarks::replay_rewind(std::uint64_t session, std::uint64_t from_us, std::uint64_t now_us) {
  hub_->with([&](bmk::MarksHub& hub) { hub.replay_rewind(brindlet_pipeline::SessionId{session}, from_us, now_us); });
}

void RewindMarks::back_to_live() {
  hub_->with([](bmk::MarksHub& hub) { hub.back_to_live(); });
}

}  // namespace brindlet_app_host
