/*
 * Runs the drawing loop of the marks overlay. Hub messages, pointers, settings, input and source
 * changes are put in a locked inbox from outside, and each put raises the wake signal. A pass
 * takes the inbox, updates the view and the pen, asks where the source lies, then paints, hides or
 * leaves the panel, and returns how long to sleep. What the host user drew goes to the hub at the
 * end, after the loop's lock is released. The wiring at the bottom connects hub, window and state
 * before the first pass.
 */
#include "brindlet_app_host/overlay/loop.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <type_traits>
#include <variant>

#include "brindlet_app_host/log.hpp"
#include "brindlet_media/clock.hpp"

namespace brindlet_app_host::overlay {

namespace bm = brindlet_marks;
using std::chrono::microseconds;

namespace {

constexpr const char* kTarget = "marks";

// A position in picture units as the pointer carries it: clamped to the picture,
// rounded (halves away from zero), at most 65535; NaN counts as 0.
std::uint16_t pointer_unit(float v) noexcept {
  // NaN is caught first because std::clamp would pass it through, and converting NaN to an integer
  // is undefined. For 0.5 the product is 32767.5, which rounds to 32768.
  const float c = std::isnan(v) ? 0.0F : std::clamp(v, 0.0F, 1.0F);
  return static_cast<std::uint16_t>(std::min(std::round(static_cast<double>(c) * 65535.0), 65535.0));
}

// No duration means sleeping until woken, so an empty value takes the cap itself rather than
// staying unlimited.
std::optional<microseconds> at_most(std::optional<microseconds> d, microseconds cap) {
  return d ? std::min(*d, cap) : cap;
}

// How many of a stroke's points show at t: all of a stroke drawn here, the due
// ones of another person's (their times only grow).
std::uint64_t visible_points(const bm::ViewStroke& stroke, std::uint64_t t) noexcept {
  if (stroke.local) return stroke.points.size();
  const auto due = std::partition_point(stroke.points.begin(), stroke.points.end(),
                                        [t](const bm::ViewPoint& p) { return p.time <= t; });
  return static_cast<std::uint64_t>(due - stroke.points.begin());
}

}  // namespace

// ---------------------------------------------------------------------------
// The wake signal

void OverlayWake::raise() {
  {
    // The flag is set under the mutex so that a raise between the waiter's check and its sleep is
    // not lost. Several raises before the next wait merge into one wake-up.
    std::lock_guard lock(mutex_);
    pending_ = true;
  }
  cv_.notify_one();
}

// Returns at once if a raise came while the loop was busy in a pass. The flag is cleared after a
// timeout too; a later raise sets it again for the next wait.
void OverlayWake::wait(std::optional<microseconds> timeout) {
  std::unique_lock lock(mutex_);
  if (timeout) {
    cv_.wait_for(lock, *timeout, [this] { return pending_; });
  } else {
    cv_.wait(lock, [this] { return pending_; });
  }
  pending_ = false;
}

// ---------------------------------------------------------------------------
// The inbox and the hub's observer

struct OverlayState::Mail {
  std::mutex mutex;
  OverlayInbox inbox;
  std::shared_ptr<OverlayWake> wake;
  OverlayClock clock;

  // Changes the inbox under its lock, then wakes (the inbox lock is never held
  // while another is taken).
  template <class F>
  void put(F&& f) {
    {
      // Only the short change to the inbox runs under this lock, so a sender does not wait for a
      // pass that is painting.
      std::lock_guard lock(mutex);
      std::forward<F>(f)(inbox);
    }
    wake->raise();
  }
};

/// The overlay as the hub's observer: everything goes to the inbox. It holds the
/// inbox, not the state, so the hub and the overlay do not keep each other alive.
class OverlayObserver final : public bm::MarksObserver {
 public:
  explicit OverlayObserver(std::shared_ptr<OverlayState::Mail> mail) : mail_(std::move(mail)) {}
  void message(const bm::MarkMessage& message) override {
    mail_->put([&](OverlayInbox& in) { in.messages.push_back(message); });
  }
  void pointer(std::uint64_t time, std::uint16_t x, std::uint16_t y, std::uint8_t slot, std::uint8_t gone,
               std::uint8_t drawing) override {
    const PointerUpdate update{time, x, y, slot, gone != 0, drawing};
    mail_->put([&](OverlayInbox& in) { in.pointers.push_back(update); });
  }
  void settings(const bm::MarksSettings& settings) override {
    // Settings are a single slot: a newer value replaces one not yet taken, while messages and
    // pointers queue up in order.
    mail_->put([&](OverlayInbox& in) { in.settings = settings; });
  }

 private:
  std::shared_ptr<OverlayState::Mail> mail_;
};

// An empty clock falls back to the media clock in microseconds. The mailbox gets the same wake
// object the loop waits on; with another one, mail would lie unread until a timeout.
OverlayState::OverlayState(std::shared_ptr<platform::MarksOverlay> window,
                           std::shared_ptr<bm::SharedMarksHub> hub, std::uint32_t picture_w,
                           std::uint32_t picture_h, bm::MarksSettings settings, OverlayEvidence evidence,
                           OverlayClock clock)
    : window_(std::move(window)),
      hub_(std::move(hub)),
      mail_(std::make_shared<Mail>()),
      clock_(clock ? std::move(clock) : OverlayClock([] { return brindlet_media::now_us(); })) {
  mail_->wake = wake_;
  mail_->clock = clock_;
  loop_.picture_w = static_cast<float>(picture_w);
  loop_.picture_h = static_cast<float>(picture_h);
  loop_.settings = settings;
  loop_.view.own_only = settings.show_others == 0;
  loop_.evidence = std::move(evidence);
}

void OverlayState::on_message(const bm::MarkMessage& message) {
  mail_->put([&](OverlayInbox& in) { in.messages.push_back(message); });
}

void OverlayState::on_pointer(const PointerUpdate& pointer) {
  mail_->put([&](OverlayInbox& in) { in.pointers.push_back(pointer); });
}

void OverlayState::on_settings(const bm::MarksSettings& settings) {
  mail_->put([&](OverlayInbox& in) { in.settings = settings; });
}

void OverlayState::on_input(const MarksPointerEvent& event) {
  // The time is read on arrival, not in the pass, so the points of a stroke keep their own spacing
  // even when one pass handles many of them.
  const std::uint64_t received = clock_();
  mail_->put([&](OverlayInbox& in) { in.inputs.emplace_back(event, received); });
}

void OverlayState::set_source(std::optional<platform::SourceInfo> source, std::uint32_t width,
                              std::uint32_t height) {
  // Of several source changes between two passes only the last is seen. The source itself may be
  // empty, which leaves the overlay without an area.
  mail_->put([&](OverlayInbox& in) { in.source = OverlaySource{std::move(source), width, height}; });
}

OverlayCounts OverlayState::counts() const {
  // A pass holds this mutex nearly to its end, so the caller may wait for a running paint.
  std::lock_guard lock(loop_mutex_);
  return counts_;
}

// ---------------------------------------------------------------------------
// One pass

void OverlayState::take_inbox() {
  // The lists are swapped with the loop's emptied ones, so their buffers go back
  // and forth instead of being made anew.
  OverlayInbox& taken = loop_.taken;
  // The loop's lists must be empty here, because the swap makes them the new inbox; the end of
  // each pass clears them. Entries left behind would be handled a second time.
  std::lock_guard lock(mail_->mutex);
  OverlayInbox& in = mail_->inbox;
  std::swap(in.messages, taken.messages);
  std::swap(in.pointers, taken.pointers);
  std::swap(in.inputs, taken.inputs);
  taken.source = std::exchange(in.source, std::nullopt);
  taken.settings = std::exchange(in.settings, std::nullopt);
}

// Needs a painted canvas, since its rect is dereferenced; the pass checks that before calling. r
// is the event's arrival time.
void OverlayState::owner_input(const MarksPointerEvent& event, std::uint64_t r) {
  OverlayLoop& L = loop_;
  bm::Pen& pen = L.pen;
  const OverlayRect& rect = *L.canvas.rect();
  const float scale = L.area ? L.area->scale : 1.0F;
  // From panel units to picture units, where 0 to 1 spans the picture. With scale 2 and rect (0,
  // -62.5, 2000, 1125), the point (500, 250) gives 1000/2000 and 562.5/1125, so 0.5 and 0.5. The
  // divisor is at least 1, which avoids dividing by zero.
  auto units = [&](double x, double y) {
    return std::pair{(static_cast<float>(x) * scale - rect.x) / std::max(rect.w, 1.0F),
                     (static_cast<float>(y) * scale - rect.y) / std::max(rect.h, 1.0F)};
  };
  // Only notes the newest place; the pass sends it later, so many moves in one pass make one
  // message. Zeroing gone_count cancels "gone" messages still due, as the pointer is back.
  auto place_pointer = [&](float mx, float my) {
    pen.pointer_time = r;
    pen.pointer_x = pointer_unit(mx);
    pen.pointer_y = pointer_unit(my);
    pen.moved = true;
    pen.gone_count = 0;
  };
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, MarksPointerEvent::Move>) {
          const auto [mx, my] = units(e.x, e.y);
          place_pointer(mx, my);
          if (!pen.open) {
            // A press outside the panel opened nothing here: the pointer only hovers.
            pen.pointer_state = 0;
          } else {
            pen.pointer_state = 1;
            pen.add_point(e.pressure.has_value(), r, L.view, false, mx, my, e.pressure.value_or(0.0F));
          }
        } else if constexpr (std::is_same_v<E, MarksPointerEvent::Down>) {
          const auto [mx, my] = units(e.x, e.y);
          pen.begin(r, L.view, e.pressure.has_value(), mx, my, e.pressure.value_or(0.0F));
          place_pointer(mx, my);
          pen.pointer_state = 1;
        } else if constexpr (std::is_same_v<E, MarksPointerEvent::Up>) {
          pen.lift(r, L.view);
        } else if constexpr (std::is_same_v<E, MarksPointerEvent::Exit>) {
          pen.lift(r, L.view);
          // Only the first exit starts the three "gone" messages; a repeated exit must not start
          // them over.
          if (pen.pointer_state != 2) {
            pen.pointer_state = 2;
            pen.gone_count = 3;
          }
        } else {
          // The strokes vanish from the view right away, and the flag carries the clear to the hub
          // at the end of the same pass.
          L.view.remove_own();
          L.clear_mine = true;
        }
      },
      event.value);
}

void OverlayState::ask_area(std::uint64_t t) {
  OverlayLoop& L = loop_;
  std::optional<OverlayArea> area;
  // With evidence on, the area file comes first, then the window's answer, then the whole picture
  // at scale 1, so an area is certain. Otherwise the window's answer stands, even when it is none.
  if (L.evidence.on()) {
    area = read_area_file(L.evidence.folder);
    if (!area) area = window_->source_area(L.source);
    if (!area) area = OverlayArea{0.0F, 0.0F, L.picture_w, L.picture_h, 1.0F};
  } else {
    area = window_->source_area(L.source);
  }
  ++counts_.area_asks;
  if (area != L.area) L.changed = true;
  L.area = area;
  // A failed ask counts as asked too, so a source that cannot be found is not looked up again
  // before the interval has passed.
  L.area_asked = true;
  L.area_asked_at = t;
}

void OverlayState::paint(std::uint64_t t) {
  // The caller must have checked that there is an area.
  OverlayLoop& L = loop_;
  const OverlayArea& area = *L.area;
  const bool drawing = L.settings.drawing == 1;
  const bm::Pixmap& pixmap = L.canvas.paint(area, L.picture_w, L.picture_h, L.view, t);
  ++counts_.paints;
  // The painter writes Cairo's B, G, R, A bytes; the panel takes R, G, B, A.
  L.panel_pixels.resize(pixmap.pixels.size());
  // Bytes 0 and 2 of each pixel change places: 10, 20, 30, 255 becomes 30, 20, 10, 255.
  for (std::size_t i = 0; i + 3 < pixmap.pixels.size(); i += 4) {
    L.panel_pixels[i] = pixmap.pixels[i + 2];
    L.panel_pixels[i + 1] = pixmap.pixels[i + 1];
    L.panel_pixels[i + 2] = pixmap.pixels[i];
    L.panel_pixels[i + 3] = pixmap.pixels[i + 3];
  }
  const platform::OverlayPlace place{area.x, area.y, area.w, area.h};
  if (auto shown = window_->show(place, L.panel_pixels, pixmap.width, pixmap.height, drawing)) {
    L.shown = true;
  } else {
    // Nothing shown stays nothing shown: the next pass with content paints again.
    log::warn(kTarget, "overlay: " + shown.error());
  }
  if (L.evidence.on()) {
    // The text is only set aside here, replacing an older one not yet written. The pass writes it
    // further down, which keeps file writes to their interval.
    L.evidence.pending = shown_snapshot(area, drawing, *L.canvas.rect(), L.picture_w, L.picture_h);
  }
  L.changed = false;
}

void OverlayState::hide() {
  OverlayLoop& L = loop_;
  // Passes ask to hide again and again while there is nothing to show; only the first after a
  // successful show reaches the window and the file.
  if (!L.shown) return;
  window_->hide();
  L.shown = false;
  // This also drops a waiting "shown" text, which would otherwise overwrite the hidden one in a
  // later pass.
  write_hidden_snapshot(L.evidence, L.settings.drawing == 1);
}

// One pass. The result is the longest sleep before the next; none means that only a wake ends it.
// Passes must not overlap, since work_ is still used after the lock is released.
std::optional<microseconds> OverlayState::step() {
  // One time serves for the whole pass, so visibility, expiry and sleep agree with each other.
  const std::uint64_t t = clock_();
  std::unique_lock lock(loop_mutex_);
  OverlayLoop& L = loop_;
  bm::MarksView& view = L.view;
  bm::Pen& pen = L.pen;
  ++counts_.passes;
  view.now = t;

  // 1–2. What arrived.
  take_inbox();
  OverlayInbox& in = L.taken;
  if (!in.empty()) L.changed = true;

  // 3. A new source is placed anew, in this pass.
  if (in.source) {
    L.source = std::move(in.source->source);
    L.picture_w = static_cast<float>(in.source->width);
    L.picture_h = static_cast<float>(in.source->height);
    // Forgetting both the area and the ask makes the lookup below run now instead of after its
    // interval. If the new source is empty, the area stays none and the panel is hidden.
    L.area.reset();
    L.area_asked = false;
  }

  // 4. Settings; the end of drawing ends the host user's stroke and pointer.
  if (in.settings) {
    L.settings = *in.settings;
    view.own_only = L.settings.show_others == 0;
    if (L.settings.drawing == 0) {
      pen.lift(t, view);
      if (pen.pointer_state != 2) {
        pen.pointer_state = 2;
        pen.gone_count = 3;
      }
    }
  }

  // 5. Messages, in order.
  for (bm::MarkMessage& message : in.messages) {
    std::visit(
        [&](auto& m) {
          using M = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<M, bm::Stroke>) {
            view.add(m, false);
          } else if constexpr (std::is_same_v<M, bm::Clear>) {
            // A clear is only queued here; it takes effect once its time has come, which may be in
            // a later pass.
            view.clears.push_back(bm::ViewClear{m.time, m.slot, m.all});
          } else if constexpr (std::is_same_v<M, bm::Chip>) {
            view.set_chip(std::move(m));
          } else {
            view.remove_own(m.id);
            // The view keeps the latest refusals only.
            if (view.refusals.size() >= bm::refused_memory) view.refusals.erase(view.refusals.begin());
            view.refusals.push_back(bm::ViewRefusal{std::move(m.code), m.id});
          }
        },
        message.value);
  }

  // 6. Other persons' pointers.
  for (const PointerUpdate& p : in.pointers) {
    // The slot leaves both the loop's map and the view's, which are kept in step.
    if (p.gone) {
      L.pointers.erase(p.slot);
      view.pointers.erase(p.slot);
      continue;
    }
    const float x = static_cast<float>(p.x) / 65535.0F;
    const float y = static_cast<float>(p.y) / 65535.0F;
    auto [it, made] = L.pointers.try_emplace(p.slot, OverlayPointer{t, t, p.time, x, y, p.slot, p.drawing});
    OverlayPointer& e = it->second;
    if (!made) {
      // An update older than the one held came late: it changes nothing.
      if (p.time != 0 && p.time < e.sender_time) continue;
      // The threshold is about 6.6 of the 65535 steps: a shift of 6 from the last update counts as
      // resting, 7 as moving. last_seen is renewed either way, so a resting pointer that is still
      // reported stays.
      if (std::fabs(x - e.x) > 0.0001F || std::fabs(y - e.y) > 0.0001F) e.last_moved = t;
      e.last_seen = t;
      e.sender_time = p.time;
      e.x = x;
      e.y = y;
      e.drawing = p.drawing;
    }
    view.pointers.insert_or_assign(p.slot, bm::ViewPointer{e.last_seen, e.last_moved, e.x, e.y});
  }

  // 7. The host user's input, while drawing over a painted picture.
  if (L.settings.drawing == 1 && L.canvas.rect()) {
    // Settings were applied above, so input that arrives together with the end of drawing is
    // dropped. Input before the first paint is dropped as well, as there is no rect to map it
    // through.
    for (const auto& [event, received] : in.inputs) owner_input(event, received);
  }

  // 8–9. The pen's budget, then what it has to send.
  pen.refill(t);
  work_.pieces = pen.flush();

  // 10. The host user's pointer.
  work_.pointer.reset();
  // A "gone" message takes the place of a position and is sent once in each of up to three passes.
  // Otherwise a position goes out after a move, or again after the resend interval, unless the
  // pointer has left.
  if (pen.gone_count > 0) {
    --pen.gone_count;
    work_.pointer = bm::PointerMessage{.slot = 0, .flags = 1, .x = 0, .y = 0, .time = 0};
  } else if (pen.pointer_state != 2 &&
             (pen.moved || t - std::min(t, pen.pointer_sent_at) >= overlay_pointer_resend_us)) {
    work_.pointer = bm::PointerMessage{.slot = 0,
                                       .flags = static_cast<std::uint8_t>(pen.pointer_state == 1 ? 2 : 0),
                                       .x = pen.pointer_x,
                                       .y = pen.pointer_y,
                                       .time = pen.pointer_time};
    pen.moved = false;
    pen.pointer_sent_at = t;
  }
  work_.clear = std::exchange(L.clear_mine, false);

  // 11–12. Due clears; faded strokes and silent pointers go.
  view.apply_due_clears(t);
  view.expire(t);
  for (auto it = L.pointers.begin(); it != L.pointers.end();) {
    // The subtraction is unsigned: the min makes a time ahead of t count as no time passed instead
    // of wrapping to a huge age.
    if (t - std::min(t, it->second.last_seen) >= overlay_pointer_life_us) {
      view.pointers.erase(it->first);
      it = L.pointers.erase(it);
    } else {
      ++it;
    }
  }

  // 13. Where the source lies, asked at most every 250 ms.
  if (L.source && (!L.area_asked || t - std::min(t, L.area_asked_at) >= overlay_area_interval_us)) ask_area(t);

  // 14. What is visible now.
  std::uint64_t points = 0;
  bool stroke_shows = false;
  for (const bm::ViewStroke& stroke : view.strokes) {
    // Strokes that are filtered out, fully faded or without a due point count neither as content
    // nor in the totals.
    if (view.own_only && !stroke.local) continue;
    if (bm::marks_view::stroke_alpha(stroke, t) <= 0.0F) continue;
    const std::uint64_t n = visible_points(stroke, t);
    if (n == 0) continue;
    stroke_shows = true;
    points += n;
  }
  const bm::MarksView::ChipCounts chips = view.chip_counts(t);
  const std::uint64_t listed = chips.chips;
  // These totals reveal changes that no message announces. With points due at 1000 and 2000, a
  // pass at 1500 counts one and a pass at 2500 counts two, so the panel is painted again.
  const std::array<std::uint64_t, 3> visible{points, listed, chips.labelled};
  if (visible != L.visible) {
    L.visible = visible;
    L.changed = true;
  }
  const bool drawing = L.settings.drawing == 1;
  const bool content = stroke_shows || listed != 0 || drawing;

  // 15. Strokes being drawn out or fading.
  const bool animating = view.animating(t);

  // 16–18. Decide, and how long to sleep.
  std::optional<microseconds> d;
  enum class Act { none, paint, hide } act = Act::none;
  // While drawing, a pass comes each frame to follow the pen, but pixels are made only when
  // something differs.
  if (L.area && drawing) {
    d = overlay_frame;
    if (animating || L.changed || !L.shown) act = Act::paint;
  } else if (L.area && animating) {
    d = overlay_frame;
    act = content ? Act::paint : Act::hide;
  } else if (!L.area && (animating || drawing)) {
    // Without an area there is nowhere to paint, yet the passes go on so that a returning area is
    // picked up soon.
    d = overlay_frame;
    act = Act::hide;
  } else {
    // Nothing moves now, so the sleep lasts until the earliest moment that can change the picture.
    // Moments not after t are ignored.
    std::optional<std::uint64_t> next;
    auto consider = [&](std::uint64_t at) {
      if (at > t && (!next || at < *next)) next = at;
    };
    for (const bm::ViewStroke& stroke : view.strokes) {
      if (!stroke.local) {
        const auto later = std::partition_point(stroke.points.begin(), stroke.points.end(),
                                                [t](const bm::ViewPoint& p) { return p.time <= t; });
        if (later != stroke.points.end()) consider(later->time);
      }
      if (stroke.keep_ms != 0 && !stroke.points.empty()) {
        // keep_ms is turned into microseconds: a fade_end of 10,000,000 with keep_ms 5000 ends at
        // 15,000,000, and the wake is set 400 ms earlier, at 14,600,000. An end too small for the
        // subtraction gives 0, which is then ignored. With keep_ms 0 the stroke sets no such wake.
        const std::uint64_t end = bm::marks_view::fade_end(stroke) + std::uint64_t{stroke.keep_ms} * 1000;
        consider(end > 400'000 ? end - 400'000 : 0);
      }
    }
    for (const bm::ViewClear& clear : view.clears) consider(clear.time);
    for (const auto& [slot, pointer] : L.pointers) {
      consider(pointer.last_seen + overlay_pointer_life_us);
      consider(pointer.last_moved + overlay_pointer_life_us);
    }
    // The sleep is at least one frame, even if the next moment is a few microseconds away. With no
    // next moment, d stays empty.
    if (next) d = std::max(microseconds(*next - t), overlay_frame);
    if (!L.area || !content) {
      act = Act::hide;
    } else if (L.changed || !L.shown) {
      act = Act::paint;
    }
  }
  if (act == Act::paint) {
    paint(t);
  } else if (act == Act::hide) {
    hide();
  }

  // 19. Evidence, and the caps on the sleep.
  const bm::Pixmap* pixmap = L.canvas.pixmap() ? &*L.canvas.pixmap() : nullptr;
  // True means a text is held back by the write interval. The cap brings a pass soon enough to
  // write it even if nothing else happens.
  if (write_pending_snapshot(L.evidence, pixmap, t)) d = at_most(d, overlay_snapshot_cap);
  // A moving source window sends no wake, so a shown panel needs regular passes to ask for its
  // area again.
  if (L.shown) d = at_most(d, overlay_shown_cap);

  in.messages.clear();
  in.pointers.clear();
  in.inputs.clear();
  in.source.reset();
  in.settings.reset();
  // Publishing may wait for the hub's lock, and readers of the counts should not wait along with
  // it.
  lock.unlock();

  // 20. The host user's marks reach the hub, outside the loop's lock.
  if (!work_.pieces.empty() || work_.pointer || work_.clear) to_hub(work_, t);
  return d;
}

void OverlayState::to_hub(HubWork& work, std::uint64_t t) {
  hub_->with([&](bm::MarksHub& hub) {
    // The host user's marks are in the overlay's view already: the observer is
    // taken out while they are published, so they do not come back to it.
    auto publish_alone = [&](auto&& publish) {
      // Moved aside for a single publish and put back right after, within the same hub lock, so
      // messages from other persons still reach the overlay.
      std::unique_ptr<bm::MarksObserver> observer = std::move(hub.observer);
      publish();
      hub.observer = std::move(observer);
    };
    for (bm::Stroke& piece : work.pieces) {
      const std::uint8_t slot = hub.slot_for(bm::owner_person, bm::owner_person).slot;
      piece.start = bm::viewer_time(piece.start, t);
      piece.keep_ms = hub.settings.keep_ms;
      piece.slot = slot;
      // Counting and storing must come before the publish below, which moves the piece away.
      hub.counters.points_forwarded += piece.points.size();
      hub.add_stroke(piece);
      publish_alone([&] { hub.publish(bm::MarkMessage(std::move(piece)), false, bm::SessionId{}); });
    }
    if (work.pointer) {
      (void)hub.slot_for(bm::owner_person, bm::owner_person);
      hub.relay_pointer(false, bm::SessionId{}, *work.pointer, t);
    }
    if (work.clear) {
      (void)hub.slot_for(bm::owner_person, bm::owner_person);
      // The time passed is at least 1, so a clock reading of 0 does not reach the hub as a time of
      // 0.
      publish_alone([&] { hub.clear(bm::owner_person, false, std::max<std::uint64_t>(t, 1), false, bm::SessionId{}); });
    }
  });
  work.pieces.clear();
  work.pointer.reset();
  work.clear = false;
}

// ---------------------------------------------------------------------------
// Start and thread

std::shared_ptr<OverlayState> start(std::shared_ptr<platform::MarksOverlay> window,
                                    std::shared_ptr<bm::SharedMarksHub> hub, std::uint32_t picture_w,
                                    std::uint32_t picture_h, OverlayClock clock) {
  // This takes the hub's lock on its own; settings changed before the observer is in place are
  // caught below, where the current ones are sent to it again.
  const bm::MarksSettings settings = hub->with([](bm::MarksHub& h) { return h.settings; });
  auto state = std::make_shared<OverlayState>(window, hub, picture_w, picture_h, settings,
                                              OverlayEvidence::from_environment(), std::move(clock));
  hub->with([&](bm::MarksHub& h) {
    h.set_observer(std::make_unique<OverlayObserver>(state->mail_));
    h.observer->settings(h.settings);
    const std::uint8_t slot = h.slot_for(bm::owner_person, bm::owner_person).slot;
    // The host user's own chip is sent only if the observer does not have it yet, and the bit then
    // records that it does.
    if (!h.observer_known.test(slot)) {
      if (auto chip = h.chip_for(slot)) {
        chip->mine = true;
        h.observer->message(*chip);
        h.observer_known.set(slot);
      }
    }
  });
  // The state holds the window and the window holds this function, so a strong pointer here would
  // keep both alive forever. Once the state is gone, events are dropped.
  window->set_input(std::make_shared<const std::function<void(const MarksPointerEvent&)>>(
      [weak = std::weak_ptr<OverlayState>(state)](const MarksPointerEvent& event) {
        if (auto alive = weak.lock()) alive->on_input(event);
      }));
  return state;
}

}  // namespace brindlet_app_host::overlay
