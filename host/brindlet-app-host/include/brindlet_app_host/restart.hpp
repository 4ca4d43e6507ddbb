// The restart record restart.json: what a host that replaces itself (a restart,
// or the end after a panic) hands to its successor — the hosting scope and the
// view link in use — with three clock readings that let the successor check the
// record is fresh, from this boot and written without a sleep in between.
//
// The record never holds the view link's secret: it keeps the link's secret
// hash (enough for the gate to go on admitting the link) and the link's text
// without its secret. The secret itself crosses the restart in the host's vault
// (the item `link_secret_item`), so that the owner can copy the same link again
// afterwards. A record written by an earlier build may still hold the whole
// link text; it is read as it is, and the next record is written without it.
#pragma once

#include "brindlet_model/host/words.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace brindlet_app_host::vault {
class Vault;
}  // namespace brindlet_app_host::vault

namespace brindlet_app_host::restart {

/// The vault item that keeps the view link's secret from the writing of a
/// record until the next host takes the record.
inline constexpr std::string_view link_secret_item = "restart-link-secret";

/// Who can connect to the host (the model's hosting scope).
using Scope = brindlet_model::Scope;
/// How far a view link reaches (the model's reach).
using ReachMode = brindlet_model::ReachMode;

std::string_view scope_word(Scope scope);
std::optional<Scope> scope_from_word(std::string_view word);
std::string_view reach_word(ReachMode reach);
std::optional<ReachMode> reach_from_word(std::string_view word);

/// Three clock readings in milliseconds: the boot time (wall clock minus the
/// time since boot), the wall clock, and the awake clock (monotonic, stops while
/// the system sleeps).
struct Clocks {
  std::int64_t boot_ms = 0;
  std::int64_t wall_ms = 0;
  std::int64_t awake_ms = 0;
  bool operator==(const Clocks&) const = default;
};

/// Reads the wall clock, the boot time and the awake clock; nothing when one
/// fails (a wall clock before 1970 counts as a failure).
std::optional<Clocks> clocks_now();

/// The view link that a restart keeps.
struct KeptLink {
  std::string id;
  std::array<std::uint8_t, 32> secret_hash{};
  std::int64_t expires_at = 0;
  std::int64_t max_viewers = 0;
  ReachMode reach = ReachMode::Nowhere;
  /// The link's text with its secret ("<page>/v/<id>.<pin>#<secret>"); empty
  /// when the secret did not survive a restart (the link still admits, but
  /// cannot be shown again).
  std::string address;
  bool operator==(const KeptLink&) const = default;
};

/// A link text split at its secret: the text before the "#" and the secret
/// after it; the whole text and an empty secret when it holds no "#".
struct SplitAddress {
  std::string_view open;
  std::string_view secret;
};
SplitAddress split_address(std::string_view address);

/// The live part of the running host a record carries; kept current by the
/// program under `mutex`.
struct RestartState {
  std::mutex mutex;
  std::optional<Scope> scope;
  std::optional<KeptLink> link;
};

/// What a record is written from.
struct RestartSource {
  std::filesystem::path folder;
  std::string instance;
  std::shared_ptr<RestartState> state;
  /// Where the view link's secret crosses the restart; without a vault it does
  /// not, and the next host admits the link by its hash alone.
  std::shared_ptr<vault::Vault> vault;
};

/// The bytes of restart.json for these values (keys in their fixed order, no
/// blanks). The link's `address` is written without its secret.
std::string render_record(Scope scope, std::string_view instance, const Clocks& clocks,
                          const std::optional<KeptLink>& link);

/// Writes the record when there is something to write (the state is free, has a
/// scope, and the clocks read), logging the outcome with the target
/// "brindlet_app_host::restart". The link's secret goes to the source's vault
/// first (a failure is logged as a warning and the record is written all the
/// same). Only tries the state's lock, never waits, so a panic on a thread that
/// holds it cannot hang here.
void write_record(const RestartSource& source);

/// Why a record that was read is not honoured.
struct Rejection {
  enum class Kind { unreadable, no_clocks, other_boot, from_the_future, too_old, slept };
  Kind kind;
  std::int64_t wall_age_ms = 0;   // too_old and slept only
  std::int64_t awake_age_ms = 0;  // too_old and slept only

  /// The case's name; "TooOld { wall_age_ms: W, awake_age_ms: A }" for too_old,
  /// and the same form for slept.
  std::string text() const;
  bool operator==(const Rejection&) const = default;
};

/// An honoured record.
struct Honoured {
  Scope scope;
  std::string instance;
  std::optional<KeptLink> link;
  bool operator==(const Honoured&) const = default;
};

/// No record, an honoured one, or the reason it was refused.
using TakeOutcome = std::variant<std::monostate, Honoured, Rejection>;

/// Reads restart.json in `folder`, removes it (whatever follows), and checks it
/// against the reader's clocks in this order: parse, format/v, clocks present,
/// same boot (within 2000 ms), not from the future, younger than 60,000 ms, ages
/// within 5000 ms of each other, scope word, link.
///
/// An honoured link's `address` is made whole again with the secret kept in
/// `vault`, when that secret is the link's (its hash matches); an address the
/// record holds whole (an earlier build's) is taken as it is; otherwise the
/// address is empty. The vault's item is removed whenever a record was there:
/// like the record, it is used at most once.
TakeOutcome take_record(const std::filesystem::path& folder, const std::optional<Clocks>& now,
                        const vault::Vault* vault = nullptr);

/// 64 hexadecimal digits (either case) as 32 bytes; nothing otherwise.
std::optional<std::array<std::uint8_t, 32>> decode_secret_hash(std::string_view text);
/// The 32 bytes as 64 lower-case hexadecimal digits.
std::string encode_secret_hash(const std::array<std::uint8_t, 32>& hash);

/// Stores the running host's source in the process-wide slot; only the first
/// call counts.
void register_source(RestartSource source);

/// The registered source, or null. Safe from any thread.
const RestartSource* registered_source();

}  // namespace brindlet_app_host::restart
