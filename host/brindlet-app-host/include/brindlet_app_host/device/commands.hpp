// The commands a participant sends about this device: its watching choices
// (`watching.set`), the three ways first run gets onto an account
// (`device.make_account`, `device.recover`, `device.enter_code`), taking back a
// code that waits to be let in (`device.stop_linking`) and leaving the account
// (`account.sign_out`).
//
// Each command runs as a task of its own on the host's runtime. The device
// state's lock is held only while fields are copied or replaced; service
// requests, vault calls and file writes happen outside it. Recovery codes,
// device codes and typed names never reach a log line: recovery codes go only
// into the caller's answer.
#pragma once

#include "brindlet_app_host/device/device_state.hpp"

#include <brindlet_model/record.hpp>
#include <brindlet_model/value.hpp>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindlet_app_host::device {

/// One device command: its name and its arguments (a map, or null for none).
struct DeviceCommand {
  std::string name;
  brindlet_model::Value arguments{};
};

/// What the task does once the answer is queued.
enum class AfterStep {
  None,
  Restart,  ///< the device state's restart request
  SignOut,  ///< `sign_out` without a reason
};

/// A command's answer or its error.
using CommandResult = std::expected<brindlet_model::Value, brindlet_model::CommandError>;

/// What `handle_command` gives: the result and the step after the answer.
struct Handled {
  CommandResult result;
  AfterStep after = AfterStep::None;
};

/// Starts the watch on a link request that waits to be let in (the program runs
/// `watch_link_request` for the id in its task set).
using StartLinkWatch = std::function<void(std::string id)>;

/// Carries out one command: `watching.set` first (it needs no service); then
/// `no_server` when the device has no sign-in context, before any argument is
/// read; then `account.sign_out`, `device.recover`, `device.make_account`,
/// `device.stop_linking`, `device.enter_code`; any other name is
/// `unknown_command` {name}. Arguments that are not a map (null counts as an
/// empty map), or a field of another type, are `bad_args` without params.
boost::asio::awaitable<Handled> handle_command(std::shared_ptr<DeviceState> device, DeviceCommand command,
                                               StartLinkWatch start_watch);

/// Queues a command's answer to the participant who sent it.
using AnswerCommand = std::function<void(CommandResult)>;

/// One command's task: `handle_command` to its end, the answer queued through
/// `answer`, then the after-step. The answer always goes out before a restart or
/// a sign-out begins.
boost::asio::awaitable<void> command_task(std::shared_ptr<DeviceState> device, DeviceCommand command,
                                          AnswerCommand answer, StartLinkWatch start_watch);

/// The names `handle_command` serves.
bool is_device_command(std::string_view name);

/// An account and a device code as typed or pasted.
struct DeviceCode {
  std::string account;  ///< six ASCII digits
  std::string code;     ///< never empty
  bool operator==(const DeviceCode&) const = default;
};

/// A device code from what the user typed: a link whose query has both
/// `account` and `code` gives those; otherwise the first word is the account
/// (every leading "#" and every blank in it removed) and the other words joined
/// without blanks are the code. Nothing unless the account is six ASCII digits
/// and the code is not empty.
std::optional<DeviceCode> parse_device_code(std::string_view text);

/// The value of `key` in a link: the text is cut at every "?", "&" and "#"; the
/// first segment whose part before its first "=" equals `key` (ASCII letters in
/// either case) gives the part after that "=", without white space at its ends.
/// Nothing is percent-decoded.
std::optional<std::string> query_value(std::string_view text, std::string_view key);

/// `recovery_codes_left` of a recovery answer: a JSON integer from -2^63 to
/// 2^63-1; anything else (missing, fractional, larger) is 0.
std::int64_t recovery_codes_left(const nlohmann::json& body);

/// The `link_request` of a 202 answer to a device code.
struct LinkRequestAnswer {
  std::string id;                  ///< empty when not a text
  std::vector<std::string> words;  ///< its text items
  std::int64_t expires_at_ms = 0;  ///< `expires_at` seconds × 1000 (saturated); 0 unless an integer
  bool operator==(const LinkRequestAnswer&) const = default;
};
LinkRequestAnswer read_link_request(const nlohmann::json& body);

}  // namespace brindlet_app_host::device
