// Persons, slots, budgets and the stroke history of the hub.
#include <algorithm>

#include "brindlet_marks/hub.hpp"
#include "brindlet_media/clock.hpp"
#include "brindlet_model/utf8.hpp"

namespace brindlet_marks {

// Holds the hub's rules for budgets, slots, stroke ids and kept strokes, with times in
// microseconds. `persons` leads from a person to its slot and `slots` leads back, so `slot_for`
// changes both together, and the lookups return nothing when a link is missing. Pieces of one
// stroke gather under its id in `history`, which is trimmed by age and by total points.
bool TokenBucket::take(double cost, std::uint64_t now) noexcept {
  // A clock that steps back counts as no time passed, and `last` does not follow it, so no span
  // refills twice.
  const std::uint64_t elapsed = now > last ? now - last : 0;
  last = std::max(last, now);
  // With 5 tokens, rate 10 and capacity 20, 500'000 µs adds 5; a cost of 8 then leaves 2.
  const double available = std::min(tokens + static_cast<double>(elapsed) / 1'000'000.0 * rate, capacity);
  if (available >= cost) {
    tokens = available - cost;
    return true;
  }
  // `last` has already moved, so the refill must be stored even on refusal.
  tokens = available;
  return false;
}

// Multiplies by 31 and adds the code point, wrapping at 32 bits: "ab" gives 97 * 31 + 98 = 3105.
std::uint32_t name_hash(std::string_view name) noexcept {
  std::uint32_t h = 0;
  while (!name.empty()) {
    const auto c = brindlet_model::utf8::decode_one(name);
    // At least one byte is consumed, or bad input would loop forever.
    const std::size_t used = c ? c->length : std::max<std::size_t>(c.error(), 1);
    h = h * 31u + static_cast<std::uint32_t>(c ? c->code_point : U'\uFFFD');
    name.remove_prefix(used);
  }
  return h;
}

// For "  Alice Smith", `at` stops at 2 and `end` at 7, giving "Alice". The result points into the
// argument; blank text gives an empty view.
std::string_view first_word(std::string_view display_name) noexcept {
  using brindlet_model::utf8::decode_one;
  using brindlet_model::utf8::is_space;
  // Bytes that do not decode count as characters that are not white space.
  auto step = [](std::string_view text, bool& space) {
    const auto c = decode_one(text);
    space = c && is_space(c->code_point);
    return c ? c->length : std::max<std::size_t>(c.error(), 1);
  };
  std::size_t at = 0;
  bool space = false;
  while (at < display_name.size()) {
    const std::size_t n = step(display_name.substr(at), space);
    if (!space) break;
    at += n;
  }
  std::size_t end = at;
  while (end < display_name.size()) {
    const std::size_t n = step(display_name.substr(end), space);
    if (space) break;
    end += n;
  }
  return display_name.substr(at, end - at);
}

MarksHub::MarksHub(MarksSettings settings_in, brindlet_pipeline::MediaClock clock)
    : settings(settings_in), clock_(clock ? clock : &brindlet_media::now_us) {}

std::uint64_t MarksHub::now() const { return clock_(); }

void MarksHub::set_observer(std::unique_ptr<MarksObserver> next) {
  observer = std::move(next);
  // A new observer has seen no chips yet.
  observer_known.reset();
}

MarkPeer& MarksHub::peer_entry(SessionId session) { return peers[session]; }

std::uint32_t MarksHub::take_stroke_id() noexcept {
  const std::uint32_t id = next_stroke_id;
  // Wraps to 1, so 0 is not handed out.
  next_stroke_id = next_stroke_id == 0xFFFFFFFFu ? 1 : next_stroke_id + 1;
  return id;
}

MarkPerson& MarksHub::slot_for(std::string_view person, std::string_view name) {
  if (const auto found = persons.find(person); found != persons.end()) return found->second;

  std::optional<std::uint8_t> slot;
  for (unsigned s = 1; s <= 253; ++s) {
    if (!slots.contains(static_cast<std::uint8_t>(s))) {
      slot = static_cast<std::uint8_t>(s);
      break;
    }
  }
  if (!slot && !slots.contains(254)) slot = 254;
  if (!slot) {
    // Every slot is held: take the lowest whose holder no session speaks for now.
    for (const auto& [s, holder] : slots) {
      const bool connected = std::ranges::any_of(peers, [&](const auto& p) { return p.second.person == holder; });
      if (!connected) {
        slot = s;
        break;
      }
    }
    // With every holder connected, 254 is taken from its holder.
    if (!slot) slot = 254;
  }

  if (const auto held = slots.find(*slot); held != slots.end()) {
    // Must precede the overwrite of the slot, which still names the old holder.
    persons.erase(held->second);
    // The slot names someone else from now on: every receiver gets the new chip
    // before the slot's next message, instead of keeping the old name.
    for (auto& [key, peer] : peers) peer.known.reset(*slot);
    observer_known.reset(*slot);
  }
  slots[*slot] = std::string(person);

  MarkPerson fresh;
  fresh.right = person == owner_person ? MarkRight::may_draw : MarkRight::no_point;
  fresh.slot = *slot;
  fresh.colour = name_colour(name);
  return persons.emplace(std::string(person), std::move(fresh)).first->second;
}

// A keep time of 0 or a missing end means no expiry. An end of 1'000'000 with 4000 ms expires at
// 5'000'000.
bool MarksHub::expired(const HistoryStroke& stroke, std::uint64_t now) const noexcept {
  return stroke.keep_ms != 0 && stroke.end && now >= *stroke.end + std::uint64_t{stroke.keep_ms} * 1000;
}

void MarksHub::recount_history() noexcept {
  history_points = 0;
  for (const HistoryStroke& s : history) history_points += s.points;
}

namespace {

// Point steps are milliseconds: start 1'000'000 with steps 10 and 20 ends at 1'030'000.
std::uint64_t piece_end(const StrokePiece& piece) {
  std::uint64_t dt = 0;
  for (const StrokePoint& p : piece.points) dt += p.dt;
  return piece.start + dt * 1000;
}

}  // namespace

void MarksHub::add_stroke(StrokePiece piece) {
  const std::uint64_t count = piece.points.size();
  const auto same = std::ranges::find(history, piece.id, &HistoryStroke::id);
  if (same != history.end()) {
    // The end is computed before the piece is moved away.
    if (piece.last) same->end = piece_end(piece);
    same->points += count;
    same->pieces.push_back(std::move(piece));
  } else {
    HistoryStroke entry;
    if (piece.last) entry.end = piece_end(piece);
    entry.points = count;
    entry.id = piece.id;
    entry.keep_ms = piece.keep_ms;
    entry.slot = piece.slot;
    entry.pieces.push_back(std::move(piece));
    history.push_back(std::move(entry));
  }
  history_points += count;

  const std::uint64_t t = now();
  const auto gone = std::ranges::remove_if(history, [&](const HistoryStroke& s) { return expired(s, t); });
  if (!gone.empty()) {
    history.erase(gone.begin(), gone.end());
    // Removed entries hold unspecified values by now, so their points cannot simply be subtracted.
    recount_history();
  }
  // The last remaining stroke stays, even if it exceeds the limit by itself.
  while (history.size() >= 2 && history_points > history_point_limit) {
    history_points -= history.front().points;
    history.pop_front();
  }
}

std::optional<Chip> MarksHub::chip_for(std::uint8_t slot) const {
  const auto held = slots.find(slot);
  if (held == slots.end()) return std::nullopt;
  const auto person = persons.find(held->second);
  if (person == persons.end()) return std::nullopt;
  return Chip{.person = person->first,
              .label = person->second.label,
              .keep_ms = settings.keep_ms,
              .mine = false,
              .slot = slot,
              .colour = person->second.colour};
}

// A peer may still name a person whose slot was given away; that also yields nothing.
std::optional<PeerPerson> MarksHub::peer_person(SessionId session) const {
  const auto peer = peers.find(session);
  if (peer == peers.end() || !peer->second.person) return std::nullopt;
  const auto person = persons.find(*peer->second.person);
  if (person == persons.end()) return std::nullopt;
  return PeerPerson{person->first, person->second.right};
}

}  // namespace brindlet_marks
