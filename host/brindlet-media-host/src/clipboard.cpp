/*
 * Carries clipboard items both ways between the host's store and the subscribed viewers. A
 * viewer's chunks are assembled, written to the store and answered with an Applied record; a
 * change in the store is read once and sent to the viewers in front, one chunk per poll. `open`
 * brings up the store and the wake thread, and both go when no allowed subscriber is left. The
 * wake thread touches no clipboard state: it only calls the waker, every 250 ms or, while the
 * shared busy flag is set, every 10 ms. Nothing moves for a viewer without the right or not in
 * front.
 */
#include "brindlet_media_host/clipboard.hpp"

#include <brindlet_pipeline/thread_name.hpp>

#include <pthread.h>

#include <fmt/format.h>

#include "brindlet_input/log.hpp"
#include "brindlet_media/clock.hpp"
#include "brindlet_media/pasteboard.hpp"

namespace brindlet_media_host::clipboard {

namespace bp = brindlet_pipeline;
namespace mc = brindlet_media::clipboard;
using namespace std::chrono_literals;

namespace {

// Used twice: as the least time between two looks at the store, and as the wake thread's pause
// when nothing is in flight.
constexpr auto check_interval = 250ms;
constexpr auto busy_tick = 10ms;

bool has_right(const bp::SessionRights& rights) { return (rights.permissions & bp::permission::clipboard) != 0; }

bp::Refusal refusal(std::string_view code, std::string message) { return bp::Refusal{code, std::move(message), {}}; }

// What was in flight with this viewer goes: its partial item, its outgoing item and
// an applied record not yet sent.
void drop_in_flight(ClipSubscriber& sub) {
  sub.assembler.reset();
  sub.outgoing.reset();
  sub.applied_pending = false;
}

// A clock reading of 0 is sent as 1, so no record carries a stamp of 0.
std::uint64_t stamp() {
  const std::uint64_t now = brindlet_media::now_us();
  return now != 0 ? now : 1;
}

}  // namespace

// The thread holds a plain pointer to the object, which stays valid because the destructor joins
// it. A thread that can't be started comes back as the error text, not as an exception.
std::expected<std::unique_ptr<ClipWake>, std::string> ClipWake::start(std::shared_ptr<std::atomic<bool>> busy,
                                                                      std::function<void()> waker) {
  std::unique_ptr<ClipWake> wake(new ClipWake());
  ClipWake* w = wake.get();
  try {
    w->thread_ = std::thread([w, busy = std::move(busy), waker = std::move(waker)] {
      brindlet_pipeline::name_this_thread("clipboard wake");
      std::unique_lock lock(w->mutex_);
      for (;;) {
        // The flag is read once per round, so when it is set during a 250 ms pause, the short tick
        // begins only after that pause ends.
        const auto wait = busy->load(std::memory_order_acquire) ? busy_tick : check_interval;
        if (w->cv_.wait_for(lock, wait, [w] { return w->stop_; })) return;
        // The waker runs without the lock, so the destructor can set `stop_` meanwhile; its join
        // still waits for the waker to return. The waker must therefore not destroy this object on
        // this thread, which would be joining itself.
        lock.unlock();
        if (waker) waker();
        lock.lock();
      }
    });
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
  return wake;
}

// `stop_` is set under the mutex so that the thread can't miss the notification between testing it
// and going to sleep.
ClipWake::~ClipWake() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

// A given `open` wins over `test_store`. Only the way to open a store is chosen here; the store
// itself waits for the first track.
ClipboardFamily::ClipboardFamily(bool test_store, std::function<void()> waker, StoreOpener open,
                                 std::function<Clock::time_point()> now)
    : open_store_(std::move(open)), waker_(std::move(waker)), now_(std::move(now)) {
  if (!open_store_) {
    if (test_store) {
      open_store_ = [] { return std::expected<std::unique_ptr<mc::ClipboardStore>, std::string>(mc::open_store()); };
    } else {
      open_store_ = []() -> std::expected<std::unique_ptr<mc::ClipboardStore>, std::string> {
        auto store = mc::PasteboardStore::start();
        if (!store) return std::unexpected(store.error());
        return std::unique_ptr<mc::ClipboardStore>(std::move(*store));
      };
    }
  }
  if (!now_) now_ = [] { return Clock::now(); };
  next_check_ = now_();  // the first poll checks at once
}

ClipboardFamily::~ClipboardFamily() = default;

// The right, the variant and the outlet are checked before the store is touched, so a track
// refused for one of them doesn't start it. Later subscribers share the store already open.
std::expected<bp::TrackMedia, bp::Refusal> ClipboardFamily::open(const bp::SessionRights& rights,
                                                                const bp::TrackName& track, bp::Outlet outlet) {
  if (!has_right(rights)) return std::unexpected(refusal("clipboard_denied", "Clipboard is off for this person."));
  if (track.variant()) return std::unexpected(refusal("unknown_track", "Clipboard has no variants."));
  auto sender = outlet.take_records();
  if (!sender) return std::unexpected(refusal("direction", "Clipboard needs a record outlet."));
  if (!store_) {
    auto store = open_store_();
    if (!store) return std::unexpected(refusal("clipboard_unavailable", store.error()));
    store_ = std::move(*store);
    wake_.reset();  // one from an earlier store that may still run
    auto wake = ClipWake::start(busy_, waker_);
    if (!wake) return std::unexpected(refusal("clipboard_unavailable", wake.error()));
    wake_ = std::move(*wake);
  }
  // A subscriber already there for the session is replaced with all its state.
  subscribers_.insert_or_assign(rights.session.value, ClipSubscriber(track, std::move(sender)));
  return bp::TrackMedia{bp::RecordsMedia{1}};
}

// The subscriber is erased first; otherwise its own entry would keep the store open.
void ClipboardFamily::close(bp::SessionId session, const bp::TrackName&) {
  subscribers_.erase(session.value);
  release_store();
}

// Losing the right also clears `in_front`, so a viewer who gets it back must report being in front
// again before items flow.
void ClipboardFamily::rights_changed(const bp::SessionRights& rights, const bp::TrackName&) {
  auto it = subscribers_.find(rights.session.value);
  if (it != subscribers_.end()) {
    ClipSubscriber& sub = it->second;
    sub.allowed = has_right(rights);
    if (!sub.allowed) {
      sub.in_front = false;
      drop_in_flight(sub);
    }
  }
  release_store();
}

// One allowed subscriber is enough to keep the store, in front or not; with no subscribers at all
// it is released.
void ClipboardFamily::release_store() {
  for (const auto& [id, sub] : subscribers_) {
    if (sub.allowed) return;
  }
  // The store goes first (the pasteboard worker stops), then the wake thread.
  store_.reset();
  wake_.reset();
}

// The body is the item's id in 8 bytes, lowest first: 0x0102 is sent as 02 01 and six zeros.
std::expected<void, bp::OutletError> ClipboardFamily::send_applied(ClipSubscriber& sub) {
  std::uint8_t body[8];
  for (int k = 0; k < 8; ++k) body[k] = static_cast<std::uint8_t>(sub.applied_id >> (8 * k));
  return sub.outlet->send(bp::TrackRecord{body, stamp(), static_cast<std::uint8_t>(mc::ClipRecordKind::Applied), 0});
}

std::expected<void, bp::Refusal> ClipboardFamily::accept_records(bp::SessionId session, const bp::TrackName&,
                                                                 const bp::TrackRecord& record) {
  // The table hands records without the session's rights: the subscriber's allowed
  // flag, set at open and at every change of rights, stands for them.
  auto it = subscribers_.find(session.value);
  if (it == subscribers_.end()) return std::unexpected(refusal("not_subscribed", "Clipboard is not subscribed."));
  ClipSubscriber& sub = it->second;
  if (!sub.allowed) return std::unexpected(refusal("clipboard_denied", "Clipboard is off for this person."));
  switch (static_cast<mc::ClipRecordKind>(record.kind)) {
    case mc::ClipRecordKind::Eligibility: {
      // Exactly one byte, 0 or 1; a rejected record leaves the viewer's state as it was.
      if (record.body.size() != 1 || record.body[0] > 1) {
        return std::unexpected(refusal("malformed", "Clipboard eligibility must be a boolean."));
      }
      sub.in_front = record.body[0] == 1;
      if (!sub.in_front) drop_in_flight(sub);
      return {};
    }
    case mc::ClipRecordKind::Chunk: {
      if (!sub.in_front) return std::unexpected(refusal("clipboard_inactive", "The stream is not in front."));
      // Three results: an error rejects the record, an empty success means more chunks are needed,
      // and a filled one is the complete item.
      auto out = sub.assembler.accept(record.body, now_());
      if (!out) {
        return std::unexpected(
            refusal("clipboard_record", fmt::format("Clipboard record rejected: {}", mc::reject_name(out.error()))));
      }
      if (!*out) return {};
      const std::uint64_t id = mc::read_chunk_header(record.body)->id;
      if (!store_) return std::unexpected(refusal("clipboard_unavailable", "Clipboard is unavailable."));
      if (auto written = store_->write(std::move(**out)); !written) {
        return std::unexpected(refusal("clipboard_write", written.error()));
      }
      // Kept in the subscriber because `poll` may have to send the confirmation later.
      sub.applied_id = id;
      auto sent = send_applied(sub);
      if (!sent) {
        // The item is already in the store, so a full queue isn't reported as a refusal; the
        // confirmation waits and the busy flag brings the next poll sooner.
        if (sent.error().kind == bp::OutletError::Kind::QueueFull) {
          sub.applied_pending = true;  // poll sends it
          busy_->store(true, std::memory_order_release);
          return {};
        }
        return std::unexpected(refusal("clipboard_send", sent.error().display()));
      }
      return {};
    }
    // Any other kind, Applied included, is accepted and ignored.
    default: return {};
  }
}

// First looks at the store if the interval has passed, then gives each viewer at most one Applied
// record and one chunk. An item of three chunks thus takes at least three polls, and a long item
// for one viewer doesn't hold up the others.
void ClipboardFamily::poll(std::vector<bp::FamilyEvent>&) {
  const Clock::time_point now = now_();
  if (now >= next_check_) {
    // Set before looking, so a store that fails is also left alone for the full interval.
    next_check_ = now + check_interval;
    if (store_) {
      auto changed = store_->changed();
      if (!changed) {
        brindlet_input::log::to(log_target)->debug("clipboard unavailable error={}", changed.error());
      } else if (*changed) {
        // What is still being sent is out of date once the store changes, so it is dropped even if
        // the read below fails or gives no item.
        for (auto& [id, sub] : subscribers_) sub.outgoing.reset();
        auto item = store_->read();
        if (!item) {
          brindlet_input::log::to(log_target)->debug("clipboard unavailable error={}", item.error());
        } else if (*item) {
          // The next item starts no sooner than 250 ms after this one's first chunk:
          // a slow read would otherwise bring the two closer than a receiver's
          // assembler takes, and it would refuse the second.
          next_check_ = now_() + check_interval;
          // Stops at the largest value instead of wrapping round to ids used before.
          if (item_counter_ != UINT64_MAX) ++item_counter_;
          // One item shared by every receiver; each chunk copies only its own bytes.
          auto shared = std::make_shared<const mc::ClipItem>(std::move(**item));
          for (auto& [id, sub] : subscribers_) {
            // Only viewers in front at this moment get the item; one who comes to the front later
            // waits for the next change.
            if (sub.allowed && sub.in_front) sub.outgoing = mc::ClipOutgoing{shared, item_counter_, 0};
          }
        }
      }
    }
  }

  bool full = false;
  for (auto& [id, sub] : subscribers_) {
    if (!sub.allowed || !sub.in_front) continue;
    if (sub.applied_pending) {
      auto sent = send_applied(sub);
      // With the queue full the confirmation stays pending and the chunk isn't tried. Any other
      // failure gives the confirmation up, since the flag is cleared below.
      if (!sent && sent.error().kind == bp::OutletError::Kind::QueueFull) {
        full = true;
        continue;
      }
      sub.applied_pending = false;
    }
    if (sub.outgoing) {
      mc::ClipChunk chunk = sub.outgoing->next_chunk();
      auto sent = sub.outlet->send(
          bp::TrackRecord{chunk.body, stamp(), static_cast<std::uint8_t>(mc::ClipRecordKind::Chunk), 0});
      if (sent) {
        if (chunk.last) {
          sub.outgoing.reset();
        } else {
          // The offset moves only after a successful send, so a chunk that met a full queue is
          // made again from the same place at the next poll.
          sub.outgoing->offset = chunk.end;
        }
      } else if (sent.error().kind == bp::OutletError::Kind::QueueFull) {
        full = true;
      } else {
        brindlet_input::log::to(log_target)->debug("clipboard track stopped error={}", sent.error().display());
        // Only this item is given up; the subscriber stays and gets the next change.
        sub.outgoing.reset();
      }
    }
  }

  bool busy = false;
  for (const auto& [id, sub] : subscribers_) busy = busy || sub.outgoing || sub.applied_pending;
  if (wake_) busy_->store(busy, std::memory_order_release);
  // With work left and no queue full, another poll is asked for at once. If even one queue was
  // full, the retry is left to the 10 ms tick, which avoids spinning until there is room.
  if (busy && !full && waker_) waker_();
}

}  // namespace brindlet_media_host::clipboard
