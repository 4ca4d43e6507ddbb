// The update task: the updater settings, the object the task shares with the
// host program and the command executor, the schedule of checks, one check from
// the signed envelope to the staged package, and the first update state after a
// start.
//
// The task runs on one thread of the host's asynchronous runtime for the whole
// run. Every wait goes through a `Clock`, so that tests run the schedule and
// the download retries in no time.
#pragma once

#include <utility>  // before Asio: Boost 1.74's awaitable.hpp uses std::exchange

#include "brindlet_update/download.hpp"
#include "brindlet_update/files.hpp"
#include "brindlet_update/http.hpp"
#include "brindlet_update/manifest.hpp"
#include "brindlet_update/version.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace brindlet_update {

using Duration = std::chrono::nanoseconds;

/// The updater settings, made once at start.
struct UpdaterConfig {
  std::string manifest_address;   ///< "{base}/{channel}/manifest.json"
  std::vector<TrustedKey> keys;   ///< never empty
  std::filesystem::path bundle;   ///< the install folder holding the program (empty when there is none)
  /// Why this program cannot be updated in place ("no_write": it runs from
  /// no install folder, or from one it may not replace); none when it can.
  /// Such a host shows the failure instead of checking.
  std::optional<std::string> cannot_update;
  std::filesystem::path update_folder;  ///< the data folder's "updates"
  std::filesystem::path data_folder;
  std::vector<Duration> retry_delays;  ///< 10 s, 60 s, 300 s
  Duration first_delay{};              ///< 600 s plus a random part below 600 s
  Duration check_interval{};           ///< 18,000 s; each wait adds a random part below 7,200 s
  Version running_version;
  std::string platform;  ///< the key of this build's entry in a manifest's packages
  std::string channel;   ///< "release" or "preview"
};

/// What `updater_config` takes from the build and the running program; the
/// defaults of `BuildFacts::of_this_build` in the program.
struct BuildFacts {
  std::string key_text;      ///< the trusted-key text (`trusted_key_text`)
  std::string channel;       ///< `build_channel`
  std::string version_text;  ///< `program_version`
  std::string platform;      ///< `platform_word`
  std::string default_base;  ///< the service address followed by "/updates"
  std::optional<std::filesystem::path> bundle;  ///< the program's install folder, if any

  /// This build's words, the key text of `trusted_key_text` (a key file that
  /// cannot be read is logged as a warning and gives no key) and `bundle`.
  static BuildFacts of_this_build(std::optional<std::filesystem::path> bundle);
};

/// The service address an update address is made from when nothing overrides
/// it (a build setting).
std::string_view default_update_base();

/// The updater settings for the host's data folder and the address override
/// (the host option, else the environment variable; none when neither is
/// given). None means the host has no updater: an empty address (after trimming
/// white space), no trusted key for the build's channel, or a version text
/// that does not parse. A program outside an install folder, or in one whose
/// folder or parent this process may not write, gets settings that say
/// "no_write" in `cannot_update`.
std::optional<UpdaterConfig> updater_config(const std::filesystem::path& data_folder,
                                            const std::optional<std::string>& address, const BuildFacts& build);

/// `base` plus a uniformly random part below `spread_s` seconds, drawn from
/// the operating system's random source (8 bytes of `getentropy`).
Duration jittered(Duration base, double spread_s);

/// What the model shows as `computer.update`.
namespace state {
struct Idle {
  friend bool operator==(const Idle&, const Idle&) = default;
};
struct Checking {
  friend bool operator==(const Checking&, const Checking&) = default;
};
struct Available {
  std::string version;
  std::string notes;
  friend bool operator==(const Available&, const Available&) = default;
};
struct Downloading {
  std::string version;
  std::string notes;
  std::uint64_t done = 0;
  std::uint64_t size = 0;
  friend bool operator==(const Downloading&, const Downloading&) = default;
};
struct Ready {
  std::string version;
  std::string notes;
  /// The owner's choice of when to install; this task always leaves it unset.
  std::optional<std::string> when;
  bool others_need_it = false;
  friend bool operator==(const Ready&, const Ready&) = default;
};
struct Installing {
  friend bool operator==(const Installing&, const Installing&) = default;
};
struct Failed {
  /// "no_connection", "bad_signature", "bad_package", "no_space", "failed", or
  /// an applier's word from last.json.
  std::string code;
  std::optional<std::string> version;
  friend bool operator==(const Failed&, const Failed&) = default;
};
}  // namespace state

using UpdateState = std::variant<state::Idle, state::Checking, state::Available, state::Downloading,
                                 state::Ready, state::Installing, state::Failed>;

/// `Ready` from a staged record, its `when` not chosen.
state::Ready ready_of(const Staged& staged);

/// A wake signal that keeps one request: raised from any thread; a raise while
/// nobody listens is kept (one at most) until it is taken.
class CheckRequest {
 public:
  /// Keeps the request and tells the listener, if one is set.
  void raise();
  /// Takes a kept request: true once per kept request.
  bool take();
  /// The listener called by `raise` (on the raising thread); empty to stop.
  void listen(std::function<void()> listener);

 private:
  std::mutex mutex_;
  bool pending_ = false;
  std::function<void()> listener_;
};

/// Every wait of the task.
class Clock {
 public:
  virtual ~Clock() = default;
  /// Waits `length`. With a `request`, a raised (or already kept) request ends
  /// the wait at once and is taken: the answer is then true. Without one, a
  /// request stays kept for later.
  virtual boost::asio::awaitable<bool> wait(Duration length, CheckRequest* request) = 0;
};

/// Waits on timers of the runtime the task runs on; with `stop`, a raised
/// signal ends every wait at once (as if its time had passed).
std::shared_ptr<Clock> steady_clock(std::shared_ptr<StopSignal> stop = nullptr);

/// The object the update task shares with the host program and the command
/// executor.
class Updater {
 public:
  /// `program_wake` is raised after every change of the state; `clock` makes
  /// every wait (`steady_clock` when null).
  Updater(UpdaterConfig settings, http::Options http, std::function<void()> program_wake,
          std::shared_ptr<Clock> clock = nullptr);

  const UpdaterConfig& settings() const { return settings_; }
  const http::Options& http() const { return http_; }
  Clock& clock() const { return *clock_; }
  /// Raised for `computer.update_check`. An updater whose settings have
  /// `cannot_update` answers each request at once by showing its failure
  /// again (the model shows a check under way until the updater says more).
  CheckRequest& check_request() { return check_request_; }

  /// Ends the task for good, from any thread: the wait under way ends at
  /// once, so does a request in flight (its name lookup included), and `run`
  /// returns without another check or state change. The host calls it when its
  /// run ends, so that nothing of the updater keeps the runtime open.
  void stop();
  bool stopped() const;

  /// Replaces the state, then raises the program's wake.
  void set_state(UpdateState state);
  /// The state; none until it is first set.
  std::optional<UpdateState> state() const;

 private:
  UpdaterConfig settings_;
  http::Options http_;
  std::function<void()> program_wake_;
  std::shared_ptr<StopSignal> stop_;
  std::shared_ptr<Clock> clock_;
  CheckRequest check_request_;
  mutable std::mutex state_mutex_;
  std::optional<UpdateState> state_;
};

/// The largest envelope read; a longer answer is no manifest.
inline constexpr std::size_t max_envelope_bytes = 65536;

/// One check, from the envelope to the staged package; `asked` when the owner
/// requested it. Never fails: its results are the update state and log lines.
boost::asio::awaitable<void> check_once(Updater& updater, bool asked);

/// The task body: the first wait, then a check and a wait of 5 to 7 hours, for
/// ever; nothing at all for settings with `cannot_update`. A request ends a
/// wait between checks at once and makes the check an
/// asked one.
boost::asio::awaitable<void> run(std::shared_ptr<Updater> updater);

/// The first update state after a start: `fallback` without updater settings;
/// `Failed` with the `cannot_update` word and no version for a program that
/// cannot be updated; otherwise from last.json (consumed unless it says
/// "trying") and the staged
/// package, removing a staged package that is not newer than this build or is
/// the skipped version.
UpdateState state_at_start(const std::optional<UpdaterConfig>& settings, UpdateState fallback);

}  // namespace brindlet_update
