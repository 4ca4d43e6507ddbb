// What the page server asks the program while it answers web requests: whether
// a view link can be used right now (the link status), the bytes of a shared
// clip, and where problem reports go. The run loop builds the three callables
// once per run with `page_answers` and hands them to the page server (its
// `PageState::arrival`, `clip_by_link` and `reports_address`); each call takes
// its locks afresh, one at a time.
#pragma once

#include "brindlet_app_host/page/server.hpp"
#include "brindlet_app_host/tasks/timing.hpp"

#include <brindlet_admission/peer.hpp>
#include <brindlet_model/host/words.hpp>
#include <brindlet_model/value.hpp>

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace brindlet_app_host::tasks {

using brindlet_admission::AddressClass;

/// Where an address lies: loopback (an IPv4-mapped loopback too) is this computer;
/// the private, link-local, shared (100.64/10) and unique-local ranges are the local
/// network; anything else, or a text that is not an address, is elsewhere.
AddressClass address_class_of(std::string_view address);

/// The link status word.
enum class LinkState : std::uint8_t { open, full, out_of_reach, not_hosting, ended };
/// "open", "full", "out_of_reach", "not_hosting", "ended".
std::string_view link_state_word(LinkState state);

/// What the link status reads of the admission gate, copied under its mutex.
struct GateLinkView {
  std::string computer_id;
  brindlet_model::Scope scope = brindlet_model::Scope::Off;
  struct ViewLink {
    std::string id;
    std::int64_t expires_at = 0;  ///< wall-clock ms
    std::int64_t max = 0;         ///< most viewers at once
    brindlet_model::ReachMode reach = brindlet_model::ReachMode::Anywhere;
  };
  std::optional<ViewLink> link;
  /// The admissions the gate made through the view link.
  std::int64_t link_admissions = 0;
};

/// The decision on one link text.
struct LinkDecision {
  LinkState state = LinkState::ended;
  /// The link's maximum, for "open" and "full" only.
  std::optional<std::int64_t> max;
  /// The text names the current, unexpired view link of this computer while it hosts
  /// everyone: only then are the computer's and the owner's names shown.
  bool names_link = false;
};

/// Decides a link text ("{link id}.{computer id}") asked from `from` at `now_ms`, by
/// the first rule that applies: no "." or another computer id → ended; not hosting
/// everyone → not_hosting; no view link, another link id or expired → ended; reach
/// this_network asked from elsewhere, or nowhere asked from anywhere but this
/// computer → out_of_reach; admissions below the maximum → open, else full. A
/// malformed text is "ended", never an error.
LinkDecision decide_link(std::string_view link_text, AddressClass from, std::int64_t now_ms,
                         const GateLinkView& gate);

/// The link status answer {computer, owner, status, max}: the names only when the
/// decision names the link (null otherwise), `owner` null without an account name,
/// `max` null unless open or full.
struct LinkStatus {
  std::optional<std::string> computer;
  std::optional<std::string> owner;
  LinkState status = LinkState::ended;
  std::optional<std::int64_t> max;

  brindlet_model::Value to_value() const;
  nlohmann::json to_json() const;
};

/// What the three callables read of the program. Each method takes its own lock and
/// releases it before returning.
class PageSources {
 public:
  virtual ~PageSources() = default;
  /// Under the model service's mutex: the computer's name (then a flush).
  virtual std::string computer_name() = 0;
  /// Under the gate's mutex: what the link status reads of the gate.
  virtual GateLinkView gate_view() = 0;
  /// Under the account name cell's mutex: the signed-in account's name, or none.
  virtual std::optional<std::string> account_name() = 0;
};

/// The rewind buffer's clip store as the clip lookup reads it.
class ClipStore {
 public:
  virtual ~ClipStore() = default;
  /// The store's mutex; the lookup holds it while it looks up and opens.
  virtual std::mutex& mutex() = 0;
  /// The clip's expiry (wall-clock ms), or none when there is no such clip.
  virtual std::optional<std::int64_t> expiry(std::string_view id) = 0;
  /// The clip's bytes (held in memory, else its saved file); null when they cannot
  /// be read.
  virtual page::ClipBytes open(std::string_view id) = 0;
};

/// The link status of a link text asked from `address`.
LinkStatus link_status(PageSources& sources, std::string_view link_text, std::string_view address,
                       std::int64_t now_ms);

/// The clip with that id: null when there is none, when its expiry is at or before
/// `now_ms`, or when it cannot be opened.
page::ClipBytes clip_lookup(ClipStore& store, std::string_view id, std::int64_t now_ms);

/// "{service}/api/v2/reports"; none without a service address or while problem
/// reports are off for `reports_folder` (its "off" marker exists).
std::optional<std::string> reports_address(const std::optional<std::string>& service,
                                           const std::filesystem::path& reports_folder);

/// The three callables for the page server's state, over shared sources.
struct PageAnswers {
  std::function<nlohmann::json(std::string_view link, const page::PeerAddress& peer)> arrival;
  std::function<page::ClipBytes(std::string_view id)> clip_by_link;
  std::function<std::optional<std::string>()> reports_address;
};
PageAnswers page_answers(std::shared_ptr<PageSources> sources, std::shared_ptr<ClipStore> clips,
                         std::optional<std::string> service, std::filesystem::path reports_folder,
                         WallClock wall_clock = wall_ms_now);

}  // namespace brindlet_app_host::tasks
