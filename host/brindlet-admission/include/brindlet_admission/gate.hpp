// The admission gate: one object per host process that admits or refuses every
// join, whatever door it came through, and keeps what it decided (visits, the
// nonces of accepted shell proofs, recent failures per address). It knows
// nothing of sessions or tracks. All access goes through `SharedGate::mutex`;
// the door holds it for the whole of `Gate::admit`, so deciding and recording
// are one step.
//
// It admits the shell's proof (the owner's own shell on this computer), passes
// the service signed, the living view link, and visit tokens it handed out
// earlier; it answers a removed person's visit-status ask with "removed_status"
// and refuses every other kind (cert, ticket, guest, invite, account)
// "not_admitted". No refusal, log line or parameter ever carries a pass, a
// secret, a nonce or a proof.
#pragma once

#include "brindlet_admission/admission.hpp"
#include "brindlet_admission/pass.hpp"
#include "brindlet_admission/peer.hpp"
#include "brindlet_admission/refusal.hpp"
#include "brindlet_admission/removals.hpp"
#include "brindlet_model/host/words.hpp"
#include "brindlet_msp/auth.hpp"

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brindlet_admission {

using Scope = brindlet_model::Scope;
using ReachMode = brindlet_model::ReachMode;

/// Where the gate draws its key and visit credentials from. `fill` never fails
/// softly: a source that cannot fill ends the process.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  virtual void fill(std::span<std::uint8_t> out) = 0;
};

/// The operating system's random source (getentropy, 256 bytes at a time); a
/// failure aborts with "the OS random source".
class OsRandom final : public RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override;
};

/// The gate's record of the living view link. Only the SHA-256 of the
/// secret's text is kept.
struct ViewLink {
  std::string id;
  std::array<std::uint8_t, 32> secret_hash{};
  /// Unix ms from which the link admits nobody.
  std::int64_t expires_at = 0;
  /// How many link visitors it admits at once.
  std::int64_t max_viewers = 0;
  /// The reach when it was made.
  ReachMode reach = ReachMode::Nowhere;
  bool operator==(const ViewLink&) const = default;

  /// Whether a presented id and secret are this link's: the id byte for byte
  /// and the SHA-256 of the secret text against `secret_hash`, both compared
  /// over every byte and combined without an early exit.
  bool matches(std::string_view presented_id, std::string_view presented_secret) const;
};

/// A view link just made: its text and what the model shows of it, with the
/// record the restart memory keeps.
struct MadeLink {
  std::string text;
  ViewLink record;
};

/// The gate's configuration, fixed for the process.
struct GateConfig {
  std::string computer_id;
  std::string link_pin;
  /// The instance identifier of the launch file; the shell must present it.
  std::string instance;
  /// Hex SHA-256 of the host's WebTransport certificate (lower-cased by the gate).
  std::string cert_sha256;
  std::string link_address;
  /// The origin of the host's own page, accepted as a shell origin.
  std::string page_origin;
  std::vector<PassKey> pass_keys;
  std::int64_t link_lifetime_ms = 3'600'000;
  std::int64_t link_max = 4;
  Scope scope = Scope::Off;
  ReachMode reach = ReachMode::Nowhere;
};

/// Limits of the gate's tables.
inline constexpr std::size_t kMaxShellNonces = 4096;
inline constexpr std::size_t kMaxFailureAddresses = 4096;
inline constexpr std::size_t kMaxVisits = 256;
/// Failures from one address within the window that block it.
inline constexpr std::uint32_t kFailureLimit = 10;
inline constexpr std::int64_t kFailureWindowMs = 60'000;
/// Most revocations, rejoin entries and used pass ids the gate keeps.
inline constexpr std::size_t kMaxRevocations = 8192;
inline constexpr std::size_t kMaxRejoin = 8192;
inline constexpr std::size_t kMaxUsedPassIds = 8192;
/// A used pass id is kept this long after its pass's expiry.
inline constexpr std::int64_t kUsedPassKeptMs = 30'000;
/// A pass dated this far ahead of the gate's clock is still taken.
inline constexpr std::int64_t kPassClockSkewMs = 30'000;
/// A revocation is kept this long after its time.
inline constexpr std::int64_t kRevocationKeptMs = 86'400'000;

class Gate {
 public:
  /// A gate over `config` with a fresh 32-byte key from `random` (the OS source
  /// when none is given) and every table empty.
  explicit Gate(GateConfig config, std::unique_ptr<RandomSource> random = nullptr);

  /// Decides one join; call with the gate's mutex held. `now` is Unix ms.
  /// Refusals "not_admitted" count against the peer's address without its port
  /// (with it for peers on this computer): ten within 60 s make every further
  /// join from it "too_many_failures" {address} until the window ends.
  std::expected<AdmissionResult, GateRefusal> admit(const brindlet_msp::Auth& auth, const PeerFacts& peer,
                                                    std::int64_t now);

  /// Would this credential be let in now? `text` is "visit-status:" + id, "visit:"
  /// + id, a pass, or a view-link reference (link id "." pin). Answers the refusal
  /// code, or none when it would pass. Changes nothing: no visit, pass id or
  /// failure is recorded. Call with the gate's mutex held.
  std::optional<std::string> visit_status(std::string_view text, std::int64_t now) const;

  /// Removes a visit when its session is over; an unknown id changes nothing.
  void forget_visit(const std::string& visit_id);

  /// The key that signs shell proofs; written (as base64url) into the launch
  /// file, which only this computer's user can read.
  const std::array<std::uint8_t, 32>& gate_key() const { return gate_key_; }
  /// The gate's copy of the certificate hash, lower-cased.
  const std::string& cert_sha256() const { return cert_; }
  /// Replaces the copy of the certificate hash (lower-cased): the host names
  /// its WebTransport certificate once that door is open and whenever it changes.
  void set_cert_sha256(std::string_view cert_sha256);
  const GateConfig& config() const { return config_; }
  /// Sets this computer's mark in view links: the first 16 characters of the
  /// lower-case hex SHA-256 of the certificate `fingerprint` names (the native
  /// door's, the one the Player pins), once that door has its certificate.
  void set_link_pin_from(std::string_view fingerprint);

  std::size_t visit_count() const { return visits_.size(); }
  std::size_t shell_nonce_count() const { return shell_nonces_.size(); }

  // --- Hosting scope and link reach (scope.cpp) ---

  /// Who hosting lets in now and where view-link visitors may come from; both
  /// start as the configuration's.
  Scope scope() const { return scope_; }
  ReachMode reach() const { return reach_; }

  /// The living view link; none when there is none.
  const std::optional<ViewLink>& link() const { return link_; }
  /// Replaces the living view link (none forgets it).
  void set_link(std::optional<ViewLink> link);
  /// Whoever keeps the living view link beyond this process: told the link
  /// (none when it went) each time it is made, replaced or forgotten, by
  /// `make_link`, `set_link` or a `set_scope` that drops it. Called under the
  /// gate's mutex, on the caller's thread; it must not call into the gate.
  void on_link_change(std::function<void(const std::optional<ViewLink>&)> observer) {
    link_observer_ = std::move(observer);
  }
  /// The most link visitors the living link admits at once (the
  /// configuration's `link_max` without a link).
  std::int64_t link_max() const { return link_ ? link_->max_viewers : config_.link_max; }
  /// The held admissions made through the living view link (those of an
  /// earlier link, and held-out ones, do not count); 0 without a link.
  std::size_t link_admission_count() const;

  /// The address view links name: the override when one is set, else the
  /// configuration's `link_address`.
  const std::string& link_address() const { return link_address_override_ ? *link_address_override_ : config_.link_address; }
  /// Sets (none clears) the address used instead of `link_address` (the relay's
  /// page address, without "https://").
  void set_link_address_override(std::optional<std::string> address) { link_address_override_ = std::move(address); }

  /// Makes a new view link and makes it the living one: 8 random bytes of id, 24
  /// of secret, expiry `now` + `link_lifetime_ms`, `link_max` viewers, the current
  /// reach. None while the scope is not `everyone`. The text is "http://" for an
  /// IP literal address (IPv4 with an optional port, or bracketed IPv6), else
  /// "https://", then the address, "/v/", id, ".", pin, "#", secret.
  std::optional<MadeLink> make_link(std::int64_t now);

  /// This computer's page at `address` (its host and port, or the relay's
  /// "name/h/slug"): "http://" before an IP literal, else "https://". View
  /// links and clip links are addresses on this page.
  static std::string page_address(std::string_view address);

  /// The text of a view link for this gate's scheme and `address`.
  static std::string link_text(std::string_view address, std::string_view id, std::string_view pin,
                               std::string_view secret);

  /// Whether `scope` lets in the holder of `admission`: the shell always; with
  /// `off` nobody else ("not_hosting"); with `only_me` only the owner's devices,
  /// a device still in its waiting period being refused "device_too_new" with
  /// `until` (the end of that period); with `everyone` all. None when it may stay.
  static std::optional<GateRefusal> check_hosting(Scope scope, const Admission& admission);

  /// `check_hosting` for an admission kept since it was made: an own device
  /// whose waiting period has ended at or before `now` is ready by then, so a
  /// returning device is not refused "device_too_new" with a time long past.
  static std::optional<GateRefusal> check_kept_hosting(Scope scope, const Admission& admission, std::int64_t now);

  /// Whether a kept record may be let in again now: the hosting test (not for
  /// the shell), its expiry, then by kind: a shell record never
  /// ("not_our_shell"); a pass record's revocations and squad share; a link
  /// record's living link ("not_admitted"), reach for `relayed`/`where`
  /// ("out_of_reach") and room ("link_full"). None when it may.
  std::optional<GateRefusal> recheck(const VisitRecord& record, bool relayed, AddressClass where,
                                     std::int64_t now) const;

  /// Whether the reach lets a peer in: anywhere all; this_network a peer on this
  /// computer or the local network that did not come by relay; nowhere only a
  /// peer on this computer that did not come by relay.
  static bool reach_allows(ReachMode reach, bool relayed, AddressClass where);

  /// Stores the scope and takes out every held admission it no longer lets in,
  /// answering their visit ids in id order; a device whose waiting period ended
  /// at or before `now` counts as ready. A scope other than `everyone` forgets
  /// the view link. `off` also forgets every held-out admission and every rejoin
  /// entry except those that still keep a person out at `now` (not invited back,
  /// kept out until later than `now`), so that switching hosting off and on again
  /// does not let a person the owner just removed straight back in. Ends no
  /// session: the caller ends those joined under the returned ids.
  std::vector<std::string> set_scope(Scope scope, std::int64_t now);

  /// Stores the reach and takes out every view-link admission whose peer it no
  /// longer allows (`this_network`: a public peer; `nowhere`: any peer but this
  /// computer), answering their visit ids in id order. Other admissions stay.
  std::vector<std::string> set_reach(ReachMode reach);

  /// Takes out every admission made through a view link, answering their visit
  /// ids in id order (the view link was taken away).
  std::vector<std::string> take_link_visits();

  /// Keeps an admission decided outside `admit` (a door's own decision, a visit
  /// restored after a restart) under `visit_id`, replacing one held there.
  void hold_visit(std::string visit_id, VisitRecord record);
  /// The held admissions by visit id.
  const std::map<std::string, VisitRecord>& visits() const { return visits_; }

  /// The record under `id` in `map` (`visits()` or `held_out()`) whose secret
  /// hash is the SHA-256 of `secret`, compared over all 32 bytes; none otherwise.
  static const VisitRecord* find_visit(const std::map<std::string, VisitRecord>& map, std::string_view id,
                                       std::string_view secret);

  // --- Removals (removals.cpp) ---

  /// Removes a person: with `person_id`'s key (the id without a leading "f:" or
  /// "q:"), when the gate holds admissions of that person, writes the rejoin
  /// entry {kept out until now + 120000, invite back until now + 600000, the
  /// smallest level of those admissions, not invited} and moves the admissions
  /// to the held-out ones, first forgetting the held-out admissions that can no
  /// longer come back (no entry, or its invite-back time over). Answers the
  /// moved visit ids in id order (empty, and no entry, when the gate holds no
  /// admission of the person).
  std::vector<std::string> remove_person(std::string_view person_id, std::int64_t now);

  /// Marks the person's rejoin entry invited back when its invite-back time is
  /// later than `now`; true when it did. Nothing else changes.
  bool invite_back(std::string_view person_id, std::int64_t now);

  /// Sets the level of every held admission of the person (by person key).
  void set_person_level(std::string_view person_id, Level level);

  /// True when a rejoin entry keeps the joiner of `person_key` ("f:…", "q:…",
  /// "d:…", "l:…") out at `now`: found under the key without "f:"/"q:", not
  /// invited back, and `now` earlier than its kept-out time.
  bool held_back(std::string_view person_key, std::int64_t now) const;

  /// The rejoin entries by person key and the held-out admissions by visit id.
  const std::map<std::string, RemovalRecord, std::less<>>& rejoin() const { return rejoin_; }
  const std::map<std::string, VisitRecord>& held_out() const { return held_out_; }

  // --- Facts from the server's social domain (social.cpp) ---

  /// The keys passes are checked with, replaced whole.
  void set_pass_keys(std::vector<PassKey> keys) { config_.pass_keys = std::move(keys); }
  const std::vector<PassKey>& pass_keys() const { return config_.pass_keys; }
  /// The public key named `name` in `keys` (the first such), or none.
  static const std::array<std::uint8_t, 32>* pass_key(std::span<const PassKey> keys, std::string_view name) {
    return brindlet_admission::pass_key(keys, name);
  }

  /// The owner's level for each friend, set one at a time.
  void set_level(const std::string& person_id, Level level) { levels_[person_id] = level; }
  /// Replaces every friend's level: a friend left out falls back to watch only.
  void set_levels(const std::map<std::string, Level>& levels) { levels_ = {levels.begin(), levels.end()}; }
  const std::map<std::string, Level, std::less<>>& levels() const { return levels_; }
  /// The level the owner gave this friend; watch only when none.
  Level level_of(std::string_view person_id) const;

  /// The owner's id while this computer is shared in one of the owner's squads:
  /// a squad pass's share must equal it.
  const std::optional<std::string>& squad_share() const { return squad_share_; }
  /// Sets the squad share and takes out the squad admissions it no longer lets
  /// in, answering their visit ids in id order.
  std::vector<std::string> set_squad_share(std::optional<std::string> share);

  /// Revokes "p:" + person id or "d:" + device id at `stamp`: passes issued at or
  /// before it no longer admit. The key keeps the larger of its stamp and
  /// `stamp`. A new key at the cap first pushes out the key with the smallest
  /// stamp (the first in key order among equal ones); a key already held pushes
  /// out nothing. An entry is dropped 24 h after its stamp.
  void revoke(const std::string& key, std::uint64_t stamp);
  /// The time of the revocation held for a key, or none.
  std::optional<std::uint64_t> revoked_at(std::string_view key) const;
  std::size_t revocation_count() const { return revocations_.size(); }
  /// Whether "d:" + `device_id` was revoked at or after `iat`.
  bool device_revoked(std::int64_t iat, std::string_view device_id) const;

  /// The used pass ids with their pass's expiry; each admits once.
  const std::map<std::string, std::int64_t, std::less<>>& used_pass_ids() const { return used_pass_ids_; }

  /// Takes out every held admission that `who` admitted (a person revocation:
  /// admissions of that person, the person's own devices included; a device
  /// revocation: admissions of that device) unless its pass was issued after
  /// `stamp`; an admission without an issue stamp goes too. Answers their visit
  /// ids in id order.
  std::vector<std::string> drop_revoked(bool device, std::string_view who, std::uint64_t stamp);

  /// The account this computer is on (none: on no account).
  const std::optional<std::string>& account() const { return account_; }
  /// Sets the account and takes out every held admission made under another
  /// account (all made under any account when `account` is none); those made
  /// under none stay. Answers their visit ids in id order.
  std::vector<std::string> set_account(std::optional<std::string> account);

 private:
  using Outcome = std::expected<AdmissionResult, GateRefusal>;
  Outcome decide(const brindlet_msp::Auth& auth, const PeerFacts& peer, std::int64_t now);
  Outcome admit_shell(const brindlet_msp::AuthShell& shell, const PeerFacts& peer, std::int64_t now);
  Outcome admit_pass(const brindlet_msp::AuthPass& pass, const PeerFacts& peer, std::int64_t now);
  Outcome admit_link(const brindlet_msp::AuthLink& link, const PeerFacts& peer, std::int64_t now);
  Outcome admit_visit(const brindlet_msp::AuthVisit& visit, const PeerFacts& peer, std::int64_t now);
  Outcome visit_status_ask(const brindlet_msp::AuthVisitStatus& ask, const PeerFacts& peer, std::int64_t now) const;
  // The checks a pass meets beyond its own parse, against the gate's state and
  // the clock, with the person key and admission they lead to. The certificate
  // pin is tested only with a peer.
  struct PassVerdict {
    std::string person_key;
    Admission admission;
  };
  std::expected<PassVerdict, GateRefusal> check_pass(const Claims& claims, const PeerFacts* peer,
                                                     std::int64_t now) const;
  // Opens a visit (the checks in order: the held and held-out admissions
  // together, the rejoin level cap, the used pass ids, the held ones alone);
  // "full" at a limit, storing nothing.
  Outcome open_visit(Admission admission, std::string person_key, const PeerFacts& peer, const Claims* pass,
                     std::int64_t now);
  // Forgets the held-out admissions without a rejoin entry or whose
  // invite-back time is over at `now`.
  void forget_lost_held_out(std::int64_t now);
  void prune(std::int64_t now);
  void count_failure(const std::string& address, std::int64_t now);
  // The rejoin entry for a person key ("f:"/"q:" dropped), or none.
  const RemovalRecord* rejoin_entry(std::string_view person_key) const;
  bool person_revoked(const Claims& claims) const;

  struct Failures {
    std::uint32_t count = 0;
    std::int64_t first_at = 0;
  };

  GateConfig config_;
  std::string cert_;
  std::unique_ptr<RandomSource> random_;
  std::array<std::uint8_t, 32> gate_key_{};
  // The nonces of accepted shell proofs, and the same in the order they came,
  // so that the oldest gives way at the cap.
  std::set<std::string> shell_nonces_;
  std::deque<std::string> shell_nonce_order_;
  std::map<std::string, VisitRecord> visits_;
  std::map<std::string, Failures> failures_;

  Scope scope_ = Scope::Off;
  ReachMode reach_ = ReachMode::Nowhere;
  std::optional<ViewLink> link_;
  std::function<void(const std::optional<ViewLink>&)> link_observer_;
  void link_changed() {
    if (link_observer_) link_observer_(link_);
  }
  std::optional<std::string> link_address_override_;
  std::optional<std::string> squad_share_;
  std::map<std::string, RemovalRecord, std::less<>> rejoin_;
  std::map<std::string, VisitRecord> held_out_;
  // The earliest moment at which a held-out admission can be forgotten: the
  // soonest invite-back end among them, or at once after a rejoin entry went.
  // It spares a look at every held-out admission on each removal.
  std::int64_t held_out_forget_at_ = std::numeric_limits<std::int64_t>::max();
  std::map<std::string, Level, std::less<>> levels_;
  // The used pass ids, and the same ordered by (expiry, id) for pruning.
  std::map<std::string, std::int64_t, std::less<>> used_pass_ids_;
  std::set<std::pair<std::int64_t, std::string>> used_pass_by_exp_;
  // The revocation stamps by key, and the same entries ordered by (stamp, key)
  // so that pruning and the entry to push out at the cap are found without a scan.
  std::map<std::string, std::uint64_t, std::less<>> revocations_;
  std::set<std::pair<std::uint64_t, std::string>> revocations_by_stamp_;
  std::optional<std::string> account_;
};

/// The one gate of the process behind its mutex, shared by the doors, the
/// launch-file writer and the program.
struct SharedGate {
  explicit SharedGate(GateConfig config, std::unique_ptr<RandomSource> random = nullptr)
      : gate(std::move(config), std::move(random)) {}
  std::mutex mutex;
  Gate gate;
};

/// The visit-status check the host hands to the parts that ask it (the relay
/// legs' ask check among them): the shared gate behind one operation that takes
/// the gate's lock and reads the wall clock itself.
class VisitStatusCheck {
 public:
  explicit VisitStatusCheck(std::shared_ptr<SharedGate> gate) : gate_(std::move(gate)) {}
  /// `Gate::visit_status` at the current time (Unix ms; 0 before the epoch).
  std::optional<std::string> visit_status(std::string_view text) const;

 private:
  std::shared_ptr<SharedGate> gate_;
};

}  // namespace brindlet_admission
