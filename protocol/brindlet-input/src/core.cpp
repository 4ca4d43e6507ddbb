/*
 * Holds the clients with their held input and pads, the list of timers, and the rules that let
 * everything go again when a right or a session ends. A client is registered under a key, closed
 * by its id, and then either dropped or kept with zeroed pads until the same key returns or a
 * hand-over timer expires. Timers are a plain list: `run_timers` fires what is due and returns the
 * next deadline for the thread to sleep on. Nothing here takes a lock, so callers must hold the
 * core lock.
 */
#include "brindlet_input/core.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <random>

#include <fmt/format.h>

#include "brindlet_input/log.hpp"

namespace brindlet_input {

namespace {

struct SipKeys {
  std::uint64_t k0, k1;
};

// Drawn once, at first use, and then fixed until the process ends. Hash values therefore differ
// from run to run and must not be stored or compared between processes.
const SipKeys& sip_keys() {
  static const SipKeys keys = [] {
    std::random_device rd;
    auto word = [&] { return (std::uint64_t{rd()} << 32) | rd(); };
    return SipKeys{word(), word()};
  }();
  return keys;
}

// `b` must lie between 1 and 63, as a shift by 64 is undefined.
constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// SipHash-1-3 of `len` bytes under the process's keys.
std::uint64_t siphash13(const unsigned char* in, std::size_t len) {
  const auto [k0, k1] = sip_keys();
  std::uint64_t v0 = 0x736f6d6570736575ULL ^ k0, v1 = 0x646f72616e646f6dULL ^ k1;
  std::uint64_t v2 = 0x6c7967656e657261ULL ^ k0, v3 = 0x7465646279746573ULL ^ k1;
  auto round = [&] {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  };
  // Splits the input into full words and a tail of 0 to 7 bytes: 13 bytes give one word and a tail
  // of 5.
  const std::size_t whole = len - len % 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m = 0;
    // Builds the word with the lowest byte first by shifts, so the result does not depend on the
    // byte order or alignment of the host.
    for (int b = 0; b < 8; ++b) m |= std::uint64_t{in[i + b]} << (8 * b);
    v3 ^= m;
    round();
    v0 ^= m;
  }
  // The top byte holds the length modulo 256. The tail fills at most the seven bytes below it, so
  // the two cannot overlap; for an empty tail the word is the length alone.
  std::uint64_t last = std::uint64_t{len} << 56;
  for (std::size_t i = whole; i < len; ++i) last |= std::uint64_t{in[i]} << (8 * (i - whole));
  v3 ^= last;
  round();
  v0 ^= last;
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

constexpr std::uint16_t chord_codes[3] = {0x10, 0x11, 0x12};  // shift, control, alt

}  // namespace

std::size_t KeyedHash::operator()(std::uint64_t v) const noexcept {
  unsigned char bytes[8];
  for (int b = 0; b < 8; ++b) bytes[b] = static_cast<unsigned char>(v >> (8 * b));
  return static_cast<std::size_t>(siphash13(bytes, 8));
}

std::size_t KeyedHash::operator()(std::string_view s) const noexcept {
  return static_cast<std::size_t>(siphash13(reinterpret_cast<const unsigned char*>(s.data()), s.size()));
}

InputCore::InputCore(InputConfig cfg, std::unique_ptr<Injector> inj, std::unique_ptr<PadDriver> pad_driver,
                     std::unique_ptr<DesktopProbe> desktop)
    : config(std::move(cfg)), injector(std::move(inj)), pads(std::move(pad_driver)), probe(std::move(desktop)) {
  // Fractions of a millisecond are cut off, a negative time becomes 0, and a time too long for 32
  // bits is held at the largest value instead of wrapping to a short one.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(config.owner_gate_time).count();
  owner_gate_ms = static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(ms, 0, std::numeric_limits<std::uint32_t>::max()));
  owner_gate = config.owner_gate;
}

// A failure is logged and goes no further, so a sequence of releases carries on past one that
// could not be posted.
void InputCore::warn(const InputResult& result, std::string_view context) {
  if (!result) log::to(core_target)->debug("{}: {}", context, result.error().fmt());
}

// The pointer leads into `clients` and must not be used after `drop_client` for that id.
Client* InputCore::client(std::uint64_t id) {
  const auto it = clients.find(id);
  return it == clients.end() ? nullptr : &it->second;
}

// When the key still has a client, that client keeps its id, pads and geometry while rights and
// sink are replaced. Otherwise a new client is made under an id not used before.
std::uint64_t InputCore::register_client(std::string_view key, std::uint8_t bits, std::shared_ptr<FeedbackSink> sink,
                                         bool keep_for_handover) {
  if (const auto found = client_keys.find(key); found != client_keys.end()) {
    if (Client* c = client(found->second)) {
      // A returning session takes its kept client over; the new generation
      // tells a pending hand-over expiry that the session came back.
      c->attached = true;
      c->held = keep_for_handover;
      c->rights = bits & rights::mask;
      c->sink = std::move(sink);
      c->kbm_failed = false;
      ++c->generation;
      // The kept pads are still bound to the sink of the earlier session, so each is bound to the
      // new one.
      for (std::uint8_t n = 0; n < c->controllers.size(); ++n) {
        const ControllerEntry& e = c->controllers[n];
        if (!e.attached) continue;
        if (auto r = pads->reattach(e.slot, n, c->sink); !r) {
          log::to(core_target)->warn("failed to rebind kept controller [{}]: {}", n, r.error().fmt());
        }
      }
      return c->id;
    }
  }
  const std::uint64_t id = ++next_client;
  Client c(config.kbm_map);
  c.id = id;
  c.key = std::string(key);
  c.sink = std::move(sink);
  c.rights = bits & rights::mask;
  c.held = keep_for_handover;
  c.geometry = geometry.value_or(GeometryRecord{});
  clients.emplace(id, std::move(c));
  // The key may already be there with the id of a client that has been dropped, so the entry must
  // be overwritten, not just inserted.
  client_keys.insert_or_assign(std::string(key), id);
  return id;
}

// Leaves `client_keys` alone. A key left pointing to a dropped id does no harm because users of
// the table look the id up again with `client`.
void InputCore::drop_client(std::uint64_t id) {
  injector->forget_client(id);
  clients.erase(id);
}

// Erasing the key first means that a later session under it starts as a new client. With a session
// still attached only the pads go now; as `held` is cleared, `close_client` drops the rest.
void InputCore::remove_client(std::string_view key) {
  const auto found = client_keys.find(key);
  if (found == client_keys.end()) return;
  const std::uint64_t id = found->second;
  client_keys.erase(found);
  Client* c = client(id);
  if (c == nullptr) return;
  c->held = false;
  release_controllers(*c);
  clear_kbm(*c);
  if (c->attached) return;  // the live handle's close finishes it
  drop_client(id);
}

void InputCore::close_client(std::uint64_t id) {
  Client* c = client(id);
  if (c == nullptr) return;
  // Removes only this client's repeats. `pending_repeat` is then cleared only if its timer was
  // among them, so a repeat armed by another client goes on.
  std::erase_if(timers, [&](const InputTimer& t) {
    return t.kind == InputTimer::KeyRepeat && t.client == id;
  });
  if (pending_repeat &&
      std::none_of(timers.begin(), timers.end(), [&](const InputTimer& t) { return t.seq == *pending_repeat; })) {
    pending_repeat.reset();
  }
  release_buttons(*c);
  release_keys(*c);
  // Pads stay, zeroed, for a session that may come back.
  for (ControllerEntry& e : c->controllers) {
    // Without this the pulse could press guide on a pad that is being kept at rest.
    if (e.pulse_timer) {
      remove_timer(*e.pulse_timer);
      e.pulse_timer.reset();
    }
    if (e.attached) {
      zero_pad(e.slot);
      warn(pads->touchpad(e.slot, TouchpadSample{0, 0.0f, 0.0f, 0.0f, TouchpadSample::reset}), "controller");
    }
  }
  // Unlike the controllers, the keyboard gamepad is not kept; the next mapped key of a returning
  // session creates a new one.
  clear_kbm(*c);
  c->attached = false;
  if (!c->held) drop_client(id);
}

// Returns false when no client is found for the key. The timer carries the present generation: if
// it is armed at 4 and the session returns, the client moves to 5 and the old timer no longer
// matches, so a later hold runs its full time. The caller has to wake the timer thread.
bool InputCore::hold_for_handover(std::string_view key, Instant due) {
  const auto found = client_keys.find(key);
  if (found == client_keys.end()) return false;
  Client* c = client(found->second);
  if (c == nullptr) return false;
  c->held = true;
  InputTimer t;
  t.kind = InputTimer::HandoverExpiry;
  t.client = c->id;
  t.aux = c->generation;
  t.due = due;
  add_timer(t);
  return true;
}

void InputCore::set_rights(std::uint64_t id, std::uint8_t bits) {
  bits &= rights::mask;
  Client* c = client(id);
  if (c == nullptr || c->rights == bits) return;
  const std::uint8_t old = c->rights;
  log::to(core_target)->info("input permissions changed from {:#x} to {:#x}", old, bits);
  c->rights = bits;
  auto lost = [&](std::uint8_t right) { return (old & right) && !(bits & right); };
  // The gamepad right takes precedence over typing. Going from keyboard alone to keyboard plus kbm
  // thus counts as the end of typing and releases the typed keys, although no right was lost.
  auto typing = [](std::uint8_t r) { return (r & rights::keyboard) && !(r & rights::kbm); };
  if (typing(old) && !typing(bits)) {
    release_keys(*c);
  } else if (lost(rights::kbm)) {
    clear_kbm(*c);
  }
  if (lost(rights::pointer)) release_pointer(*c);
  if (lost(rights::controllers)) release_controllers(*c);
}

// Clients with the priority right are left out. Sorting makes the order independent of the map's.
std::vector<std::uint64_t> InputCore::client_ids() const {
  std::vector<std::uint64_t> ids;
  for (const auto& [id, c] : clients) {
    if (!c.has(rights::priority)) ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

void InputCore::release_keys(Client& c) {
  // Takes the list out of the client and leaves it empty, so a second call posts nothing.
  auto keys = std::exchange(c.keys, {});
  std::sort(keys.begin(), keys.end());
  for (const auto& [id, extended_pressed] : keys) {
    const auto held = held_keys.find(id);
    // A key that is already up is passed over, so it does not get a second release.
    if (held == held_keys.end() || !held->second.down) continue;
    held->second.down = false;
    // The id holds the key code above its low byte and the flags in it: 0x4102 is key 0x41 with
    // flags 0x02. Alias and extended mark must match those of the press for the release to fit it.
    const KeyStroke up{config.modifier_aliases(static_cast<std::uint16_t>(id >> 8)), static_cast<std::uint8_t>(id & 0xFF),
                       false, held->second.extended};
    warn(injector->key(up), "key");
  }
}

void InputCore::release_all() {
  // A left release still waiting for its timer would never come now.
  bool left_pending = false;
  for (auto& [id, c] : clients) {
    if (c.deferred_release.state != DeferredRelease::State::Pending) continue;
    remove_timer(c.deferred_release.timer);
    c.deferred_release.state = DeferredRelease::State::Done;
    left_pending = true;
  }
  // Posted once, however many clients were waiting. If left is marked down, the loop below posts
  // the release instead.
  if (left_pending && !buttons_down[0]) warn(injector->mouse_button(PointerButton::Left, false), "button");
  for (std::uint8_t b = 0; b < buttons_down.size(); ++b) {
    if (!buttons_down[b]) continue;
    warn(injector->mouse_button(static_cast<PointerButton>(b), false), "button");
    buttons_down[b] = false;
  }
  // The ids are collected and sorted first, so keys go up in a fixed order.
  std::vector<std::uint32_t> down;
  for (const auto& [id, held] : held_keys) {
    if (held.down) down.push_back(id);
  }
  std::sort(down.begin(), down.end());
  for (const std::uint32_t id : down) {
    HeldKey& held = held_keys.at(id);
    held.down = false;
    const KeyStroke up{config.modifier_aliases(static_cast<std::uint16_t>(id >> 8)), static_cast<std::uint8_t>(id & 0xFF),
                       false, held.extended};
    warn(injector->key(up), "key");
  }
  std::vector<std::string> keys;
  // The releases are done, so the per-client records are emptied; a later `close_client` then
  // finds nothing to post again.
  for (auto& [id, c] : clients) {
    c.keys.clear();
    c.buttons = 0;
  }
  // The keys are copied because `remove_client` erases from `client_keys`, which would break a
  // loop over it. Clients with a live session remain until they are closed.
  for (const auto& [key, id] : client_keys) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  for (const auto& key : keys) remove_client(key);
}

void InputCore::release_buttons(Client& c) {
  // A left release still waiting for its timer is posted now: its mark is
  // already cleared, so nothing else would ever let the button go.
  if (c.deferred_release.state == DeferredRelease::State::Pending) {
    remove_timer(c.deferred_release.timer);
    c.deferred_release.state = DeferredRelease::State::Done;
    if (!buttons_down[0]) warn(injector->mouse_button(PointerButton::Left, false), "button");
  }
  for (std::uint8_t b = 0; b < buttons_down.size(); ++b) {
    // Releases only what this client pressed and what is still down; buttons held by other clients
    // are left alone.
    if ((c.buttons & Client::button_bit(b)) && buttons_down[b]) {
      warn(injector->mouse_button(static_cast<PointerButton>(b), false), "button");
      buttons_down[b] = false;
    }
  }
  c.buttons = 0;
}

// Touches are cancelled, not lifted. For the pen, held buttons go up first, bit by bit, and the
// cancel comes last, because after it the pen counts as inactive.
void InputCore::release_pointer(Client& c) {
  release_buttons(c);
  for (const std::int32_t id : c.touches) {
    warn(injector->touch(c.id, ContactAction{ContactAction::Cancel{id}}), "touch");
  }
  c.touches.clear();
  if (c.pen.active) {
    for (std::uint8_t b = 0; b < 8; ++b) {
      if (c.pen.buttons & (1u << b)) {
        warn(injector->pen(c.id, PenEvent{PenEvent::Button{static_cast<PenButton>(b), false}}), "pen");
      }
    }
    c.pen.buttons = 0;
    // The cancel repeats the last known position and viewport, so the pen does not jump as it
    // leaves.
    PenToolState cancel;
    cancel.tool = PenTool::Unchanged;
    cancel.x = c.pen.x;
    cancel.y = c.pen.y;
    cancel.pressure = -1.0f;
    cancel.transition = PenTransition::Cancel;
    cancel.viewport = c.pen.viewport;
    warn(injector->pen(c.id, PenEvent{PenEvent::Tool{cancel}}), "pen");
    c.pen.active = false;
  }
}

void InputCore::zero_pad(std::uint8_t slot) { warn(pads->update(slot, PadState{}), "controller"); }

// Each pad is zeroed before it is released, and its slot is then open to other clients. Resetting
// the entry also forgets a pulse in progress, which must not carry over to the next pad.
void InputCore::release_controllers(Client& c) {
  for (ControllerEntry& e : c.controllers) {
    if (e.pulse_timer) remove_timer(*e.pulse_timer);
    if (e.attached) {
      zero_pad(e.slot);
      pads->release(e.slot);
      if (e.slot < slots.size()) slots[e.slot] = false;
    }
    e = ControllerEntry{};
  }
}

// Held keys are forgotten even when there is no pad, so that a pad made later does not start with
// old presses.
void InputCore::clear_kbm(Client& c) {
  c.kbm.clear();
  if (!c.kbm_attached) return;
  zero_pad(c.kbm_slot);
  pads->release(c.kbm_slot);
  if (c.kbm_slot < slots.size()) slots[c.kbm_slot] = false;
  c.kbm_attached = false;
}

// With a gate of 500 ms and owner input at 1000, input is blocked at 1499 and allowed at 1500.
// Owner input stamped later than `now` also blocks.
bool InputCore::owner_gate_blocks(const Client& c, Instant now) const {
  if (!owner_gate || c.has(rights::priority) || !owner_input_at) return false;
  if (*owner_input_at > now) return true;
  return now - *owner_input_at < std::chrono::milliseconds(owner_gate_ms);
}

// Without a shared window the stored rectangle is used as it is. With one, the rectangle follows
// the window as it moves; if the probe cannot tell, the stored one serves.
std::optional<Rect> InputCore::confine_rect(const Client&) {
  if (!confined || !confinement) return std::nullopt;
  if (shared_window == 0) return confinement;
  const WindowFrame f = probe->window_frame(shared_window);
  switch (f.state) {
    case WindowFrame::State::Unknown: return confinement;
    case WindowFrame::State::Gone: return std::nullopt;
    case WindowFrame::State::Known: break;
  }
  // A window that has changed size no longer fits the stored rectangle, so none is returned.
  if (f.frame.width != confinement->width || f.frame.height != confinement->height) return std::nullopt;
  // The probe answers in global points; the rectangle is kept relative to the
  // desktop's origin.
  const std::int64_t ex = geometry ? geometry->env_x : 0, ey = geometry ? geometry->env_y : 0;
  // Subtracts in 64 bits so that the difference cannot overflow: a window at x 2000 on a desktop
  // whose origin is 1920 gives 80.
  return Rect{static_cast<std::int32_t>(std::int64_t{f.frame.x} - ex), static_cast<std::int32_t>(std::int64_t{f.frame.y} - ey),
              f.frame.width, f.frame.height};
}

// Decides whether keys may go to whatever has the focus. Confined clients without the priority
// right are refused if there is no rectangle; a shared window must have kept its size and be in
// front.
bool InputCore::focus_allows(const Client& c) {
  if (c.has(rights::priority) || !confined) return true;
  if (!confinement) return false;
  if (shared_window != 0) {
    const WindowFrame f = probe->window_frame(shared_window);
    if (f.state == WindowFrame::State::Gone) return false;
    if (f.state == WindowFrame::State::Known &&
        (f.frame.width != confinement->width || f.frame.height != confinement->height)) {
      return false;
    }
    return probe->window_in_front(shared_window);
  }
  const FrontWindow front = probe->front_window_frame();
  switch (front.state) {
    case FrontWindow::State::None: return true;
    case FrontWindow::State::Unavailable: return false;
    case FrontWindow::State::Known:
      // The middle of the front window decides, so one that overlaps the edge still counts if its
      // centre is inside. A window at x 100 and 800 wide is tested at 500.
      return confinement->contains(std::int64_t{front.frame.x} + front.frame.width / 2,
                                   std::int64_t{front.frame.y} + front.frame.height / 2);
  }
  return false;
}

// The number returned is the timer's handle for `remove_timer` and also settles ties between equal
// deadlines. This does not wake the timer thread.
std::uint64_t InputCore::add_timer(InputTimer t) {
  t.seq = ++timer_counter;
  timers.push_back(t);
  return t.seq;
}

// An unknown or already fired number gives false. `pending_repeat` is cleared in either case, so
// it cannot keep naming a timer that is gone.
bool InputCore::remove_timer(std::uint64_t seq) {
  const auto it = std::find_if(timers.begin(), timers.end(), [&](const InputTimer& t) { return t.seq == seq; });
  if (pending_repeat == seq) pending_repeat.reset();
  if (it == timers.end()) return false;
  timers.erase(it);
  return true;
}

// There is one pending repeat for all clients, so a new key takes over from the old one. A delay
// of zero or less turns repeating off, but the earlier repeat is still cancelled. `phase` carries
// the key's flags here.
void InputCore::arm_repeat(const Client& c, std::uint16_t vk, std::uint8_t flags, std::uint8_t mods, Instant now) {
  if (pending_repeat) remove_timer(*pending_repeat);
  if (config.repeat_delay <= InputConfig::Duration::zero()) return;
  InputTimer t;
  t.kind = InputTimer::KeyRepeat;
  t.phase = flags;
  t.mods = mods;
  t.key = vk;
  t.client = c.id;
  t.due = now + config.repeat_delay;
  pending_repeat = add_timer(t);
}

bool InputCore::arm_nudge(Instant now) {
  if (std::any_of(timers.begin(), timers.end(), [](const InputTimer& t) { return t.kind == InputTimer::Nudge; })) {
    return false;
  }
  InputTimer t;
  t.kind = InputTimer::Nudge;
  t.due = now + nudge_delay;
  add_timer(t);
  return true;
}

std::optional<Instant> InputCore::run_timers(Instant now) {
  // Timers added while this pass fires wait for the next pass, so that a
  // timer re-arming itself with no delay cannot hold the lock for ever.
  const std::uint64_t last = timer_counter;
  // Picks the earliest deadline, then the lowest number, and searches again after each firing,
  // because `fire` may add or remove timers and so invalidate iterators.
  for (;;) {
    auto best = timers.end();
    for (auto it = timers.begin(); it != timers.end(); ++it) {
      if (it->due > now || it->seq > last) continue;
      if (best == timers.end() || it->due < best->due || (it->due == best->due && it->seq < best->seq)) best = it;
    }
    if (best == timers.end()) break;
    // Copied and erased before firing: the callee may grow the list, and a timer that wants to run
    // again adds itself anew.
    const InputTimer t = *best;
    timers.erase(best);
    fire(t, now);
  }
  // Counts timers added during this pass as well, so the result may already lie at or before
  // `now`. Nothing is returned when the list is empty.
  std::optional<Instant> next;
  for (const InputTimer& t : timers) {
    if (!next || t.due < *next) next = t.due;
  }
  return next;
}

void InputCore::fire(const InputTimer& t, Instant now) {
  switch (t.kind) {
    case InputTimer::KeyRepeat:
      repeat_key(t, now);
      return;
    case InputTimer::DeferredRelease: {
      Client* c = client(t.client);
      // A client that was closed has had its release posted by `release_buttons`. If left is down
      // again, a release now would cut the new press short.
      if (c == nullptr || buttons_down[0]) return;
      warn(injector->mouse_button(PointerButton::Left, false), "button");
      c->deferred_release.state = DeferredRelease::State::Done;
      return;
    }
    case InputTimer::GuidePulse:
      pulse_guide(t, now);
      return;
    case InputTimer::HandoverExpiry: {
      Client* c = client(t.client);
      // Goes ahead only if the client is still kept, has no session, and has not been taken over
      // since the timer was armed.
      if (c == nullptr || !c->held || c->attached || c->generation != t.aux) return;
      log::to(core_target)->info("releasing the controllers of a session that did not come back");
      // `remove_client` destroys the client that owns this string, so it gets a copy.
      const std::string key = c->key;
      remove_client(key);
      return;
    }
    case InputTimer::Nudge:
      warn(injector->mouse_move(std::nullopt, 1, 1), "nudge");
      warn(injector->mouse_move(std::nullopt, -1, -1), "nudge");
      return;
    default:
      return;
  }
}

void InputCore::repeat_key(const InputTimer& t, Instant now) {
  // The timer has left the list, so its handle goes first. Each return below ends the repeat for
  // good, since only the last line arms another.
  pending_repeat.reset();
  Client* c = client(t.client);
  if (c == nullptr) return;
  const auto held = held_keys.find(key_id(t.key, t.phase));
  if (held == held_keys.end() || !held->second.down) return;
  if (!c->has(rights::priority) && probe->owner_busy()) return;
  if (owner_gate_blocks(*c, now)) return;
  if (!focus_allows(*c)) return;
  // Bit b of `mods` selects entry b of the chord codes: 0b101 presses shift and alt around the
  // key. They go up again afterwards, so the repeat leaves no modifier down.
  for (int b = 0; b < 3; ++b) {
    if (t.mods & (1u << b)) warn(injector->key(KeyStroke{chord_codes[b], t.phase, true, false}), "key");
  }
  warn(injector->key(KeyStroke{config.modifier_aliases(t.key), t.phase, true, held->second.extended}), "key");
  for (int b = 0; b < 3; ++b) {
    if (t.mods & (1u << b)) warn(injector->key(KeyStroke{chord_codes[b], t.phase, false, false}), "key");
  }
  InputTimer next = t;
  // Counted from now, not from the missed deadline, so a late thread causes no burst: due at 100,
  // fired at 130 with an interval of 30, the next is at 160.
  next.due = now + config.repeat_interval;
  pending_repeat = add_timer(next);
}

// Runs twice per pulse. Phase 0 lifts back and then presses guide in separate updates, so the pad
// does not show both at once, and sets `pulse` so that `pad_input` hides the back button still
// held. Phase 1 lifts guide. `aux` is the controller's index and is checked before use.
void InputCore::pulse_guide(const InputTimer& t, Instant now) {
  static constexpr std::uint32_t back = 0x20, guide = 0x400;
  Client* c = client(t.client);
  if (c == nullptr || t.aux >= c->controllers.size()) return;
  ControllerEntry& e = c->controllers[t.aux];
  if (!e.attached) {
    e.pulse_timer.reset();
    return;
  }
  if (t.phase == 0) {
    e.pulse = true;
    e.state.buttons &= ~back;
    warn(pads->update(e.slot, e.state), "controller");
    e.state.buttons |= guide;
    warn(pads->update(e.slot, e.state), "controller");
    // The second timer replaces the first as `pulse_timer`, so unplugging the controller or
    // closing the session still cancels it.
    InputTimer off = t;
    off.phase = 1;
    off.due = now + guide_pulse_length;
    e.pulse_timer = add_timer(off);
  } else {
    e.state.buttons &= ~guide;
    e.pulse_timer.reset();
    warn(pads->update(e.slot, e.state), "controller");
  }
}

}  // namespace brindlet_input
