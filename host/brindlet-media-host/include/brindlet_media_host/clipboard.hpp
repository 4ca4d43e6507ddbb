// The host's `clipboard` track family: shares what the person at the host copies with
// every viewer that may use the clipboard and whose window is in front, and puts the
// viewers' items on the host's clipboard, through a `ClipboardStore`. The store is
// opened with the first subscription and released when no subscriber holds the
// clipboard right any more; while it is open, the thread "clipboard wake" wakes the
// track table at least every 250 ms (every 10 ms while something waits to be sent).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "brindlet_media/clipboard.hpp"
#include "brindlet_pipeline/family.hpp"

namespace brindlet_media_host::clipboard {

/// Log target of the family's debug events ("clipboard unavailable", "clipboard
/// track stopped"); no event carries clipboard content.
inline constexpr std::string_view log_target = "brindlet_media_host::clipboard";

/// One subscribed session.
struct ClipSubscriber {
  ClipSubscriber(brindlet_pipeline::TrackName track, std::unique_ptr<brindlet_pipeline::RecordsSender> outlet)
      : track(std::move(track)), outlet(std::move(outlet)) {}

  brindlet_pipeline::TrackName track;
  std::unique_ptr<brindlet_pipeline::RecordsSender> outlet;
  bool allowed = true;
  bool in_front = false;
  brindlet_media::clipboard::ClipAssembler assembler;
  std::optional<brindlet_media::clipboard::ClipOutgoing> outgoing;
  bool applied_pending = false;
  std::uint64_t applied_id = 0;
};

/// The wake thread: wakes `waker` every 250 ms, every 10 ms while `busy` is set,
/// until it is stopped (by `stop` or by its destruction, which joins it).
class ClipWake {
 public:
  /// Starts the thread "clipboard wake"; the system's text when it cannot start.
  static std::expected<std::unique_ptr<ClipWake>, std::string> start(std::shared_ptr<std::atomic<bool>> busy,
                                                                    std::function<void()> waker);
  ~ClipWake();

 private:
  ClipWake() = default;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

/// The family. Its operations run one at a time under the track table's lock; the
/// store's calls are synchronous.
class ClipboardFamily final : public brindlet_pipeline::TrackFamily {
 public:
  using Clock = std::chrono::steady_clock;
  /// Opens the store: by default the test store (`open_store`) when `test_store`,
  /// else the X11 pasteboard store.
  using StoreOpener = std::function<
      std::expected<std::unique_ptr<brindlet_media::clipboard::ClipboardStore>, std::string>()>;

  /// `waker` makes the track table poll its families soon (any thread, never
  /// blocks). `open` and `now` replace the store opener and the clock in tests.
  ClipboardFamily(bool test_store, std::function<void()> waker, StoreOpener open = {},
                  std::function<Clock::time_point()> now = {});
  ~ClipboardFamily() override;

  brindlet_pipeline::TrackInfo info() const override { return brindlet_pipeline::infos::clipboard; }
  /// Refusals: `clipboard_denied`, `unknown_track`, `direction`,
  /// `clipboard_unavailable` (the store's or the system's text).
  std::expected<brindlet_pipeline::TrackMedia, brindlet_pipeline::Refusal> open(
      const brindlet_pipeline::SessionRights& rights, const brindlet_pipeline::TrackName& track,
      brindlet_pipeline::Outlet outlet) override;
  void close(brindlet_pipeline::SessionId session, const brindlet_pipeline::TrackName& track) override;
  void rights_changed(const brindlet_pipeline::SessionRights& rights, const brindlet_pipeline::TrackName& track) override;
  /// Eligibility and chunk records; refusals: `not_subscribed`, `clipboard_denied`,
  /// `malformed`, `clipboard_inactive`, `clipboard_record`, `clipboard_unavailable`,
  /// `clipboard_write`, `clipboard_send`.
  std::expected<void, brindlet_pipeline::Refusal> accept_records(brindlet_pipeline::SessionId session,
                                                                 const brindlet_pipeline::TrackName& track,
                                                                 const brindlet_pipeline::TrackRecord& record) override;
  /// Checks the store (at most every 250 ms) and sends at most one record per
  /// subscriber.
  void poll(std::vector<brindlet_pipeline::FamilyEvent>& events) override;

  /// For tests: whether a store and a wake thread are open.
  bool store_open() const noexcept { return store_ != nullptr; }
  bool wake_running() const noexcept { return wake_ != nullptr; }

 private:
  void release_store();
  std::expected<void, brindlet_pipeline::OutletError> send_applied(ClipSubscriber& sub);

  StoreOpener open_store_;
  std::function<void()> waker_;
  std::function<Clock::time_point()> now_;
  std::map<std::uint64_t, ClipSubscriber> subscribers_;
  std::unique_ptr<brindlet_media::clipboard::ClipboardStore> store_;
  std::uint64_t item_counter_ = 0;
  Clock::time_point next_check_;
  std::shared_ptr<std::atomic<bool>> busy_ = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<ClipWake> wake_;
};

}  // namespace brindlet_media_host::clipboard
