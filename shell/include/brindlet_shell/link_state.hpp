// The bridge between the tray on the main thread and the model link on the thread
// "model-link": the link's input items, the tray's requests turned into model
// commands, and the tray's compact view of the host domain, rebuilt from the link's
// replica after every record and posted to the main thread only when it changed.
//
// Threading: `LinkState` belongs to the link task and is lent to one session at a
// time; nothing here locks. Results reach the main thread only through the poster,
// which never blocks. People's names travel only inside the posted `TrayState`; nothing
// here writes a log line.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "brindlet_model/replica.hpp"
#include "brindlet_model/value.hpp"
#include "brindlet_shell/app/events.hpp"
#include "brindlet_shell/app/tray_state.hpp"

namespace brindlet_shell::door {
struct Door;
}

namespace brindlet_shell::link {

/// The tray's view of the host domain, as the main thread keeps it.
using TrayState = app::TrayState;
/// One row of the host's `people` in that view.
using TrayPerson = app::TrayPerson;

/// One thing the tray asks of its host's model.
struct TrayRequest {
  /// The command's name, for example "hosting.set".
  std::string name;
  /// The command's arguments, a map.
  brindlet_model::Value args = brindlet_model::Value(brindlet_model::Map{});
  /// The `host_rev` the tray showed when the user confirmed, so that the host refuses
  /// the command if the domain changed in between; none for most requests.
  std::optional<std::uint64_t> if_rev;
  /// The value the command is expected to put at a dotted path of the `host` domain,
  /// shown by the tray until the host has answered.
  std::optional<std::pair<std::string, brindlet_model::Value>> expect;
  /// Chosen by the tray, handed back with the answer.
  std::uint8_t tag = 0;
};

/// The answer to one tray request: the answer's value, or its error code ("lost" when
/// the link ended before the host answered). The error's parameters are not passed on.
struct TrayAnswer {
  std::uint8_t tag = 0;
  app::AnswerResult outcome;

  friend bool operator==(const TrayAnswer&, const TrayAnswer&) = default;
};

/// The tray's tags, one per kind of request it makes; the main thread tells the
/// answers apart by them.
namespace tray_tag {
inline constexpr std::uint8_t scope = 0;      ///< "hosting.set" chosen in the menu
inline constexpr std::uint8_t step_down = 1;  ///< "hosting.step_down"
inline constexpr std::uint8_t link_copy = 2;  ///< "link.copy"
inline constexpr std::uint8_t clip = 3;       ///< "clip.make"
inline constexpr std::uint8_t forget = 4;     ///< "rewind.clear"
inline constexpr std::uint8_t quit = 5;       ///< the "hosting.set" a quit sends first
}  // namespace tray_tag

/// The main loop's answer kind for a tray tag (`command_kind`), empty for a tag the
/// tray does not make; and back.
[[nodiscard]] std::string_view kind_of_tag(std::uint8_t tag) noexcept;
[[nodiscard]] std::optional<std::uint8_t> tag_of_kind(std::string_view kind) noexcept;

/// One item of the link's input channel.
struct LinkInput {
  /// The host's launch file changed and reads as this door.
  struct Door {
    std::shared_ptr<const door::Door> door;
  };
  /// The launch file is absent or not usable.
  struct NoDoor {};
  std::variant<Door, NoDoor, TrayRequest> value;
};

/// What the link posts to the main thread.
using TrayPost = std::variant<TrayAnswer, TrayState>;
/// Posts one result to the main thread without blocking; false when its loop is gone
/// (the result is then lost, which nobody needs to act on).
using Poster = std::function<bool(TrayPost)>;

/// A poster onto the main loop's proxy: a `TrayState` as `ModelState`, a `TrayAnswer`
/// as `ModelAnswer` with the kind of its tag.
[[nodiscard]] Poster proxy_poster(app::EventProxy proxy);

/// The link task's state, kept for the task's whole life.
struct LinkState {
  using Clock = std::chrono::steady_clock;

  /// The domain the tray shows and the paths the link opens of it, in this order.
  static constexpr std::string_view kHostDomain = "host";
  static constexpr std::string_view kWantedPaths[] = {"hosting", "people", "share", "clips", "rewind"};

  /// `start` is the link task's start: the replica clock counts from it.
  explicit LinkState(Poster poster, Clock::time_point start = Clock::now());

  /// Turns one tray request into a model command in the outbox: the next command
  /// id (never reused), the domain whose header lists the command (none before any
  /// Domains record, or when no header lists it: the command is sent anyway), an
  /// override of `host` at the `expect` path shown until the answer, and the tag kept
  /// for the answer. Then `publish_tray` with no events, so that the override shows
  /// at once. An `expect` path that is no dotted path makes no override.
  void send_tray_request(TrayRequest request);

  /// Posts a `TrayAnswer` for every `Answered` event of a tray request (others and
  /// unknown ids are dropped), then derives the `TrayState` from the replica and
  /// posts it unless it equals the last one posted. A failed post is ignored; the
  /// state is kept as posted either way.
  void publish_tray(std::vector<brindlet_model::ReplicaEvent> events);

  /// The tray's view of the replica now: the `host` copy with the overrides of `host`
  /// written where their path exists, read field by field; every field at its
  /// default without a copy; the may flags from the stored Domains record.
  [[nodiscard]] TrayState derive() const;

  /// The last `TrayState` posted, none before the first.
  std::optional<TrayState> last_posted;
  Poster poster;
  brindlet_model::Replica replica;
  /// The tag of every tray request not yet answered, by command id.
  std::unordered_map<std::uint64_t, std::uint8_t> tray_tags;
  /// True while a session runs.
  bool linked = false;
};

}  // namespace brindlet_shell::link
