// This computer seen as a device: a viewer (its watching choices, the codecs its
// Player decoded) and its sign-in (the account it is on, why an earlier sign-in
// ended, the name first run suggests, a device code waiting to be let in, when
// this computer may join the account). The host keeps one `DeviceState` for the
// whole run, shared by the program, its tasks and the device commands, and
// publishes it as the model's `device` domain.
//
// Locks: the state's own mutex guards its changing fields and is held only while
// they are copied or replaced, never across file, vault or network work, and
// never together with the model's lock (publishing takes one, then the other).
#pragma once

#include "brindlet_app_host/account/account_file.hpp"
#include "brindlet_app_host/device/watching.hpp"
#include "brindlet_app_host/tasks/watch.hpp"

#include <brindlet_model/value.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindlet_app_host {
class HostModelService;
namespace signin {
class SignInContext;
}
}  // namespace brindlet_app_host

namespace brindlet_app_host::device {

/// A device code entered here that waits to be let in by another device of the
/// account.
struct Linking {
  std::string account;             ///< the account (#ID digits) the code belongs to
  std::vector<std::string> words;  ///< the words this device shows
  std::string state;               ///< waiting, denied or expired
  std::int64_t expires_at = 0;     ///< Unix ms
  bool operator==(const Linking&) const = default;
};

/// What the device state keeps under its lock.
struct DeviceFields {
  /// Signed in, but not yet one of the account's computers: from when (Unix ms)
  /// the service lets this computer be added.
  std::optional<std::int64_t> joins_at;
  /// The account (#ID digits) this device is on.
  std::optional<std::string> account;
  /// Why the last sign-in on this computer ended, and the account it lost.
  std::optional<std::string> lost;
  std::optional<std::string> lost_account;
  /// What first run proposes as the name of a new account.
  std::optional<std::string> suggested_name;
  std::optional<Linking> linking;
  Watching watching;
  /// The codecs the Player decoded when it last started.
  std::vector<std::string> can_show;
  /// The pending link request's id; never published.
  std::optional<std::string> link_request;
};

/// The program's restart request: calling it asks the running program to restart.
using RestartRequest = std::function<void()>;

class DeviceState {
 public:
  /// The guarded fields while the lock is held; the lock goes with this value.
  class Locked {
   public:
    DeviceFields* operator->() { return fields_; }
    DeviceFields& operator*() { return *fields_; }

   private:
    friend class DeviceState;
    Locked(std::mutex& mutex, DeviceFields& fields) : lock_(mutex), fields_(&fields) {}
    std::unique_lock<std::mutex> lock_;
    DeviceFields* fields_;
  };

  /// The state the program keeps from its start, in order: the suggested name
  /// from the login name (`USER`, else `USERNAME`); the account of `account`
  /// when given; the sign-in context's device name set to `computer_name`;
  /// `watching.json` read from `folder` (a file that does not parse logs the
  /// warning "watching.json could not be read ({}): the defaults", target
  /// `device`); the Player's codec list (`read_decoders`); then published.
  /// `signin` and `model` may be null: without a context there is no sign-in in
  /// the value, without a model nothing is published.
  static std::shared_ptr<DeviceState> load(std::shared_ptr<signin::SignInContext> signin,
                                           const std::optional<account::AccountFile>& account,
                                           std::shared_ptr<HostModelService> model, std::filesystem::path folder,
                                           std::string computer_name, RestartRequest restart);

  DeviceState(const DeviceState&) = delete;
  DeviceState& operator=(const DeviceState&) = delete;

  /// The host's data folder (`watching.json`, `signed-out.json`, `account.json`).
  const std::filesystem::path& folder() const { return folder_; }
  /// This computer's name: the device name of sign-ins and of enrolment.
  const std::string& computer_name() const { return computer_name_; }
  const std::shared_ptr<HostModelService>& model() const { return model_; }
  /// The sign-in context, when the program has one.
  const std::shared_ptr<signin::SignInContext>& signin() const { return signin_; }
  /// Asks the running program to restart.
  void restart() const {
    if (restart_) restart_();
  }

  /// Takes the mutex over the guarded fields; hold it only to copy or replace them.
  Locked lock() { return Locked(mutex_, fields_); }

  /// Rebuilds the `device` value (`device_value`) under the state's lock, then
  /// under the model's lock replaces the model's `device` domain with it and
  /// flushes; an unchanged value raises no revision.
  void publish();

  /// Stores when this computer may join the account and publishes, only when it
  /// changed (a presence change or another time).
  void set_joins_at(std::optional<std::int64_t> at);

  /// Changes whenever the service changed this device (its version grows); an
  /// enrolment waiting for its next attempt tries at once then.
  const std::shared_ptr<tasks::Watch<std::uint64_t>>& changes() const { return changes_; }
  /// The service changed this device: raises `changes`. Any thread.
  void service_changed();

 private:
  DeviceState(std::filesystem::path folder, std::string computer_name, std::shared_ptr<HostModelService> model,
              RestartRequest restart, std::shared_ptr<signin::SignInContext> signin);

  const std::filesystem::path folder_;
  const std::string computer_name_;
  const std::shared_ptr<HostModelService> model_;
  const RestartRequest restart_;
  const std::shared_ptr<signin::SignInContext> signin_;
  std::mutex mutex_;
  DeviceFields fields_;
  const std::shared_ptr<tasks::Watch<std::uint64_t>> changes_ = std::make_shared<tasks::Watch<std::uint64_t>>(0);
};

/// The `device` domain's value: `watching` (nine keys; `bandwidth_kbps` left out
/// for Auto), `can_show` {`codecs`}, `player_installed`, and, with a sign-in
/// context, `sign_in` holding each of `account`, `lost`, `lost_account`,
/// `suggested_name`, `linking` (all four of its keys) and `joins_at` that is
/// present (an empty map when none is).
brindlet_model::Value device_value(const DeviceFields& fields, bool with_sign_in, bool player_installed);

/// Whether the Player program is present: with `player_bin` (the value of
/// `BRINDLET_PLAYER_BIN`, whatever it holds) whether that path names a regular
/// file, links followed; without it, whether `brindlet-player` beside `program`
/// (the running host's path) is one. Any failure to look gives false.
bool player_installed(const std::optional<std::string>& player_bin, const std::optional<std::filesystem::path>& program);
/// `player_installed` for this process: `BRINDLET_PLAYER_BIN` and /proc/self/exe.
bool player_installed_here();

/// Reads `signed-out.json` from the device's folder and deletes it, then takes
/// its `why` as `lost` and its `account` as `lost_account` (each only when it is
/// a text) and publishes. A file that cannot be read changes nothing; one that
/// is not JSON is deleted and records nothing.
void read_signed_out(DeviceState& device);

/// What a `signed-out.json` text records: none when it is not JSON; otherwise
/// `why` and `account` when the text is an object and they are texts.
struct SignedOut {
  std::optional<std::string> lost;
  std::optional<std::string> lost_account;
  bool operator==(const SignedOut&) const = default;
};
std::optional<SignedOut> signed_out_from_text(std::string_view text);

/// The content of `signed-out.json`, written when a sign-out gives a reason.
struct SignedOutFile {
  std::optional<std::string> account;  ///< null when the device had none
  std::string why;
};
/// The file's text: compact, `account` then `why`, no line feed.
std::string signed_out_text(const SignedOutFile& file);

/// The codecs the Player decoded when it last started, from `decoders.json` in
/// the `player` folder beside `folder` (in `folder` itself when it has no
/// parent): the `codecs` array's items that are "h264", "hevc" or "av1", in
/// order, duplicates kept. Empty when the file cannot be read, is not a JSON
/// object or has no `codecs` array.
std::vector<std::string> read_decoders(const std::filesystem::path& folder);
std::vector<std::string> decoders_from_text(std::string_view text);

/// Reads the Player's codec list into the device and publishes when it differs
/// from `can_show` in length or in any item; answers whether it did.
bool check_decoders(DeviceState& device);

/// How the decoder watch waits: sleeps the given time and answers false when the
/// watch must end (the program's task set was stopped).
using WatchSleep = std::function<boost::asio::awaitable<bool>(std::chrono::milliseconds)>;
/// The wait between two readings of the Player's codec list.
inline constexpr std::chrono::milliseconds decoders_interval{5000};
/// Rereads the Player's codec list every `decoders_interval`, the first time
/// after one wait (`check_decoders`), until `sleep` answers false.
boost::asio::awaitable<void> watch_decoders(std::shared_ptr<DeviceState> device, WatchSleep sleep);

/// `text` with its first character replaced by its full upper-case mapping
/// (which may be several characters: "ß" gives "SS"), the rest unchanged. Text
/// that does not begin with a valid character is given back unchanged.
std::string capitalize_first(std::string_view text);

/// Reads an environment variable: its bytes, or none when unset.
using EnvLookup = std::function<std::optional<std::string>(const char*)>;
/// What first run suggests as the account's name: the login name (`USER`; when
/// it is unset or not valid UTF-8, `USERNAME` under the same test) with its first
/// character upper-cased; none when no name is found or the one found is empty.
std::optional<std::string> suggested_name(const EnvLookup& env);

}  // namespace brindlet_app_host::device
