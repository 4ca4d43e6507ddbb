// The rewind update: the owner's rewind settings kept and applied to the rewind
// buffer at most once per 250 ms (the latest request wins), and the record of the
// app in front, which stops the buffer recording while an app the owner listed
// as never recorded (or one of this product's own) is in front.
#pragma once

#include "brindlet_app_host/executor/context.hpp"

#include <brindlet_model/host/outcome.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace brindlet_app_host::executor {

/// The app in front, as the platform reports it.
struct FrontApp {
  std::string name;
  std::string bundle_id;
  /// Set by the platform for this product's own apps.
  bool own_app = false;
  bool operator==(const FrontApp&) const = default;
};

/// Whether `app` may not be recorded: always for an own app; otherwise when an
/// entry of `list` equals the app's name or its bundle id, both sides normalised
/// (white space trimmed at both ends, every trailing ".exe" then every trailing
/// ".EXE" removed, lower-cased). An entry that normalises to nothing matches
/// nothing.
bool app_in_list(const FrontApp& app, const std::vector<std::string>& list);

/// Runs work later on the host's runtime.
class Timers {
 public:
  virtual ~Timers() = default;
  /// Runs `work` once, after `delay`, on the host's thread; never inline.
  virtual void after(std::chrono::milliseconds delay, std::function<void()> work) = 0;
};

/// What the rewind buffer keeps.
struct RewindConfig {
  /// The video track to keep; none keeps no picture.
  std::optional<std::string> track;
  /// Seconds to keep, at least 1.
  std::uint64_t seconds = 1;
  bool on = false;
  bool recording = false;
  /// Whether sound is sent (the `audio` track is kept only then).
  bool send_sound = true;
  /// The kept track's tier in the other codecs the host sends, kept while watched.
  std::vector<std::string> variants;
  bool operator==(const RewindConfig&) const = default;
};

/// The rewind buffer as the updater reaches it; every call is safe from any
/// thread.
class RewindBuffer {
 public:
  virtual ~RewindBuffer() = default;
  virtual void configure(const RewindConfig& config) = 0;
  /// The blocked state its status reports.
  virtual bool blocked() const = 0;
  /// Sets the blocked flag, answering the earlier value.
  virtual bool swap_blocked(bool blocked) = 0;
  /// The name of the app in front, shown while it may be recorded.
  virtual void set_front_name(std::string name) = 0;
  /// Drops every ring's and queue's newest records whose time is at or after
  /// `time_us` (media clock), zero-filling their bytes, then wakes the readers.
  virtual void cut_since(std::uint64_t time_us) = 0;
};

/// One queue of kept records in time order, under its own mutex, shared with the
/// threads that fill it.
class RecordQueue {
 public:
  using Bytes = std::shared_ptr<std::vector<std::uint8_t>>;
  /// Appends a record stamped `time_us`.
  void push(std::uint64_t time_us, Bytes bytes);
  /// Drops the newest records whose time is at or after `time_us`, overwriting
  /// each one's bytes with zeros before letting go of them; answers how many.
  std::size_t cut_since(std::uint64_t time_us);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::pair<std::uint64_t, Bytes>> records_;
};

/// Who may watch the kept moments, as the track gate reads it.
struct RewindPolicy {
  std::shared_mutex mutex;
  bool on = false;
  brindlet_model::BeforeJoined before_joined = brindlet_model::BeforeJoined::Nobody;
};

/// The track gate's scope byte for who may watch what was kept from before they
/// joined: nobody 0, friends 1, everyone 2. The gate lets a session of the owner's
/// own devices (kind 2) go back without bound, friends and squad members (kinds 0
/// and 3) too when the scope is 1, and everyone when it is 2; every other session
/// no further back than its own arrival.
[[nodiscard]] std::uint8_t past_scope(brindlet_model::BeforeJoined who) noexcept;

/// The parts the rewind update reaches.
struct RewindParts {
  Settings* settings = nullptr;
  ModelPart* model = nullptr;
  PictureTiers* tiers = nullptr;
  TrackOps* tracks = nullptr;
  RewindBuffer* buffer = nullptr;
  RewindPolicy* policy = nullptr;
  Timers* timers = nullptr;
  std::function<std::chrono::steady_clock::time_point()> steady_now;
  /// The media clock (`brindlet_media::now_us`).
  std::function<std::uint64_t()> media_now_us;
  /// Wakes the pump (the app in front changed).
  std::function<void()> wake_pump;
  /// Wakes the rewind status task.
  std::function<void()> wake_status;
  /// The track gate's past rule: keeping on or off and the scope byte.
  std::function<void(bool keeping, std::uint8_t scope)> set_past_rule;
};

/// The rewind update slot and the record of the app in front. Made with
/// `std::make_shared`; a timer that fires after the updater is gone does nothing.
class RewindUpdater : public std::enable_shared_from_this<RewindUpdater> {
 public:
  /// The least time between two applied updates.
  static constexpr std::chrono::milliseconds min_gap{250};
  /// How far back recording is cut when an app that may not be recorded comes to
  /// the front (µs of the media clock).
  static constexpr std::uint64_t cut_us = 300'000;

  explicit RewindUpdater(RewindParts parts) : p_(std::move(parts)) {}

  /// The executor's part of `RewindSettings`: keeps the settings (saved, a failed
  /// save dropped silently), sets the rewind policy, then applies the update at
  /// once when the last one is at least 250 ms old, or else keeps it as the one
  /// pending (dropping an older one) for the single timer that applies it 250 ms
  /// after the last.
  void command(const brindlet_model::outcome::RewindSettings& update);

  /// Applies one update to the buffer: its track (the H.264 tier of exactly the
  /// update's size), seconds (`length_s`, at least 1), `on`, `recording` and
  /// whether sound is sent; then the video and audio families re-read, the app in
  /// front is judged again and the rewind status task is woken.
  void apply(const brindlet_model::outcome::RewindSettings& update);

  /// Records the app in front (none: no app) and judges it against the host
  /// model's never-recorded list. A different app wakes the pump. When recording
  /// becomes blocked, the last 300 ms are cut from the buffer.
  void note_front_app(std::optional<FrontApp> app);

 private:
  void fire();

  RewindParts p_;
  std::mutex slot_mutex_;
  std::optional<brindlet_model::outcome::RewindSettings> pending_;
  std::optional<std::chrono::steady_clock::time_point> last_;
  bool scheduled_ = false;
  std::mutex front_mutex_;
  std::optional<FrontApp> front_;
};

}  // namespace brindlet_app_host::executor

#include <boost/asio/any_io_executor.hpp>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace brindlet_app_host::executor {

/// Timers on an Asio runtime: each `after` starts one steady timer whose handler
/// runs on the runtime's thread. The runtime must outlive the timers it runs.
std::unique_ptr<Timers> asio_timers(boost::asio::io_context& runtime);
/// The same on the runtime `runtime` runs on.
std::unique_ptr<Timers> asio_timers(boost::asio::any_io_executor runtime);

}  // namespace brindlet_app_host::executor
