/*
 * Holds the latest cursor position and shape and sends them to two lists of subscribers. publish()
 * takes each frame's values and sends only what changed, and add() brings a new subscriber up to
 * date at once. Subscribers whose sends fail leave the lists and wait as losses until take_lost()
 * collects them for their family. One mutex guards all of this, and the methods ending in _locked
 * expect it to be held.
 */
#include <brindlet_media/clock.hpp>

#include <algorithm>

#include "brindlet_pipeline/cursor.hpp"

namespace brindlet_pipeline {

namespace {
// Cursor and shape records go out as record kind 1, the only kind viewers read
// on these tracks.
constexpr std::uint8_t cursor_record_kind = 1;
}  // namespace

CursorState::CursorState(MediaClock clock) : clock_(clock ? clock : &brindlet_media::now_us) {}

// Takes the subscriber out of both lists if session and track match. `s` must not be an entry of
// those lists, since erasing would move it; the callers pass copies.
void CursorState::lose_locked(const Subscriber& s, const OutletError& error) {
  Lost lost{s.track, s.session, error.display()};
  auto same = [&](const Subscriber& e) { return e.session == lost.session && e.track == lost.track; };
  std::erase_if(cursor_subs_, same);
  std::erase_if(shape_subs_, same);
  lost_.push_back(std::move(lost));
}

// Sends the current shape to every shapes subscriber that has not had it whole. A
// failed send, a full queue included, drops that subscriber: a viewer missing a
// piece could never draw the shape.
void CursorState::send_shape_locked(std::uint64_t time_us) {
  if (!shape_) return;
  auto records = shape_records(*shape_);
  std::vector<std::pair<Subscriber*, OutletError>> failed;
  for (auto& s : shape_subs_) {
    // Makes repeated calls cheap: only subscribers with another id, or the 0 of a new one, get the
    // records.
    if (s.last_shape == shape_->id) continue;
    std::optional<OutletError> error;
    for (auto& r : records) {
      if (auto sent = s.sender->send(TrackRecord{r, time_us, cursor_record_kind, 0}); !sent) {
        error = sent.error();
        break;
      }
    }
    if (error) failed.emplace_back(&s, *error);
    else s.last_shape = shape_->id;
  }
  // Copies: dropping a subscriber moves the entries behind it.
  std::vector<std::pair<Subscriber, OutletError>> lost;
  // The copy carries no sender, as only the track and session are needed to find the entry.
  for (auto& [s, e] : failed) lost.push_back({Subscriber{s->track, nullptr, s->session, 0}, e});
  for (auto& [s, e] : lost) lose_locked(s, e);
}

// A full queue loses only this record (the next one carries newer values); any
// other failure drops the subscriber.
void CursorState::send_cursor_locked(std::uint64_t time_us) {
  auto record = cursor_record(last_);
  std::vector<std::pair<Subscriber, OutletError>> lost;
  for (auto& s : cursor_subs_) {
    auto sent = s.sender->send(TrackRecord{record, time_us, cursor_record_kind, 0});
    if (!sent && sent.error().kind != OutletError::Kind::QueueFull)
      lost.push_back({Subscriber{s.track, nullptr, s.session, 0}, sent.error()});
  }
  for (auto& [s, e] : lost) lose_locked(s, e);
}

void CursorState::publish(std::uint32_t w, std::uint32_t h, std::int32_t cursor_x, std::int32_t cursor_y,
                          bool visible, bool outside, const std::optional<brindlet_capture_mac::CursorImage>& image,
                          std::uint64_t time_us) {
  // Avoids dividing by zero below when the frame had no picture.
  w = std::max<std::uint32_t>(w, 1);
  h = std::max<std::uint32_t>(h, 1);
  const auto pw = std::uint16_t(std::min<std::uint32_t>(w, 65535)), ph = std::uint16_t(std::min<std::uint32_t>(h, 65535));
  std::lock_guard lock(mutex_);
  if ((w != last_width_ || h != last_height_) && shape_) {
    shape_->picture_width = pw;
    shape_->picture_height = ph;
    // The shape's id does not cover the picture size, so the ids are reset to force sending the
    // records again with the new size.
    for (auto& s : shape_subs_) s.last_shape = 0;
    send_shape_locked(time_us);
  }
  // An image outside 1..256 pixels a side, or with fewer than four bytes per pixel, is ignored and
  // the previous shape stays. At 256 by 256 the buffer must hold 262144 bytes.
  if (image && image->pixels && image->width >= 1 && image->width <= 256 && image->height >= 1 &&
      image->height <= 256 && image->pixels->size() >= std::size_t(image->width) * image->height * 4) {
    CursorShape next;
    next.width = std::uint16_t(image->width);
    next.height = std::uint16_t(image->height);
    next.hot_x = std::uint16_t(std::clamp(image->hot_x, 0, 256));
    next.hot_y = std::uint16_t(std::clamp(image->hot_y, 0, 256));
    std::span<const std::uint8_t> px(image->pixels->data(), std::size_t(image->width) * image->height * 4);
    next.id = shape_id(next.width, next.height, next.hot_x, next.hot_y, px);
    if (!shape_ || shape_->id != next.id) {
      // Shares the buffer when it has exactly the needed size; otherwise only the used front part
      // is copied.
      next.pixels = image->pixels->size() == px.size()
                        ? image->pixels
                        : std::make_shared<const std::vector<std::uint8_t>>(px.begin(), px.end());
      next.picture_width = pw;
      next.picture_height = ph;
      shape_ = std::move(next);
      send_shape_locked(time_us);
    }
  }
  CursorValues v;
  v.flags = std::uint8_t((visible ? kCursorVisible : 0) | (outside ? kCursorOutside : 0));
  // Set after the shape was sent, so the position record names the shape that is now current, or 0
  // if there is none yet.
  v.shape = shape_ ? shape_->id : 0;
  // Positions are fractions of the picture: 960 in a width of 1920 gives 0.5.
  v.x = float(double(cursor_x) / w);
  v.y = float(double(cursor_y) / h);
  // A cursor at rest sends nothing. A new picture size alone does send a record.
  if (v != last_ || w != last_width_ || h != last_height_) {
    last_ = v;
    last_width_ = w;
    last_height_ = h;
    send_cursor_locked(time_us);
  }
}

// A session has at most one entry per list, so adding again replaces the earlier one. A new shapes
// entry starts at 0 and alone gets the current shape if the others have it, whereas the position
// goes to the whole cursor list again.
void CursorState::add(bool shapes, TrackName track, std::unique_ptr<RecordsSender> sender, SessionId session) {
  std::lock_guard lock(mutex_);
  auto& list = shapes ? shape_subs_ : cursor_subs_;
  std::erase_if(list, [&](const Subscriber& s) { return s.session == session; });
  list.push_back(Subscriber{track, std::move(sender), session, 0});
  if (shapes) send_shape_locked(clock_());
  else send_cursor_locked(clock_());
}

void CursorState::remove(bool shapes, SessionId session) {
  std::lock_guard lock(mutex_);
  std::erase_if(shapes ? shape_subs_ : cursor_subs_, [&](const Subscriber& s) { return s.session == session; });
}

// Losses of other families are put back, so that each family's own poll finds them.
void CursorState::take_lost(std::string_view family, std::vector<FamilyEvent>& events) {
  std::lock_guard lock(mutex_);
  std::vector<Lost> kept;
  for (auto& l : lost_) {
    if (l.track.family() == family)
      events.push_back(family_event::SubscriberLost{l.session, l.track, std::move(l.cause)});
    else kept.push_back(std::move(l));
  }
  lost_ = std::move(kept);
}

std::optional<CursorShape> CursorState::current_shape() const {
  std::lock_guard lock(mutex_);
  return shape_;
}

std::size_t CursorState::subscribers(bool shapes) const {
  std::lock_guard lock(mutex_);
  return (shapes ? shape_subs_ : cursor_subs_).size();
}

}  // namespace brindlet_pipeline
