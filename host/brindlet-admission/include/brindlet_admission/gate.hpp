// The admission gate: one object per host process that admits or refuses every
// join, whatever door it came through, and keeps what it decided (visits, the
// nonces of accepted shell proofs, recent failures per address). It knows
// nothing of sessions or tracks. All access goes through `SharedGate::mutex`;
// the door holds it for the whole of `Gate::admit`, so deciding and recording
// are one step.
//
// This gate admits the shell's proof (the owner's own shell on this computer)
// and the shell's visit tokens; passes, view links and visit-status asks find
// nothing known (no pass keys, no link, no removed visits) and are refused
// "not_admitted", as are the kinds the gate never admits (cert, ticket, guest,
// invite, account).
#pragma once

#include "brindlet_admission/admission.hpp"
#include "brindlet_admission/peer.hpp"
#include "brindlet_admission/refusal.hpp"
#include "brindlet_admission/removals.hpp"
#include "brindlet_model/host/words.hpp"
#include "brindlet_msp/auth.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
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

/// A server key that signs passes.
struct PassKey {
  std::string name;
  std::array<std::uint8_t, 32> key{};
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
/// Most held-out keys and removal records the gate keeps.
inline constexpr std::size_t kMaxHeldOut = 8192;
inline constexpr std::size_t kMaxRemovals = 8192;

class Gate {
 public:
  /// A gate over `config` with a fresh 32-byte key from `random` (the OS source
  /// when none is given) and every table empty.
  explicit Gate(GateConfig config, std::unique_ptr<RandomSource> random = nullptr);

  /// Decides one join; call with the gate's mutex held. `now` is Unix ms.
  /// Refusals "not_admitted" count against `peer.address`: ten within 60 s make
  /// every further join from it "too_many_failures" until the window ends.
  std::expected<AdmissionResult, GateRefusal> admit(const brindlet_msp::Auth& auth, const PeerFacts& peer,
                                                    std::int64_t now);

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

  std::size_t visit_count() const { return visits_.size(); }
  std::size_t shell_nonce_count() const { return shell_nonces_.size(); }

  // --- Hosting scope and link reach (scope.cpp) ---

  /// Who hosting lets in now and where view-link visitors may come from; both
  /// start as the configuration's.
  Scope scope() const { return scope_; }
  ReachMode reach() const { return reach_; }

  /// The gate's copy of the view link it admits by; none when there is no link.
  const std::optional<std::string>& link() const { return link_; }
  /// Replaces the copy of the view link (none forgets it). Its expiry and
  /// maximum stay as they were (at first 0, a link already over, and the
  /// configuration's `link_max`).
  void set_link(std::optional<std::string> link) { link_ = std::move(link); }

  /// Replaces the copy of the view link with the link `id`, which admits nobody
  /// from `expires_at` (wall-clock ms) on and at most `max` link visitors at once.
  void set_view_link(std::string id, std::int64_t expires_at, std::int64_t max);
  /// When the view link copy stops admitting (wall-clock ms).
  std::int64_t link_expires_at() const { return link_expires_at_; }
  /// The most link visitors the view link copy admits at once.
  std::int64_t link_max() const { return link_max_.value_or(config_.link_max); }
  /// The held admissions made through the current view link copy (those of an
  /// earlier link, and removed ones, do not count); 0 without a link.
  std::size_t link_admission_count() const;

  /// Whether `scope` lets in the holder of `admission`: the shell always; with
  /// `off` nobody else ("not_hosting"); with `only_me` only the owner's devices,
  /// a device still in its waiting period being refused "device_too_new" with
  /// `until` (the end of that period); with `everyone` all. None when it may stay.
  static std::optional<GateRefusal> check_hosting(Scope scope, const Admission& admission);

  /// Stores the scope and takes out every held admission it no longer lets in,
  /// answering their visit ids in id order; a device whose waiting period ended
  /// at or before `now` counts as ready. A scope other than `everyone` forgets
  /// the link copy. `off` also forgets every removed admission and every removal
  /// record except those that still keep a person out at `now` (not invited back,
  /// kicked until later than `now`), so that switching hosting off and on again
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

  // --- Removals (removals.cpp) ---

  /// Removes a person: with `person_id`'s key (the id without a leading "f:" or
  /// "q:"), when the gate holds admissions of that person, writes the removal
  /// record {kicked until now + 120000, invite back until now + 600000, the
  /// smallest level of those admissions, not invited} and moves the admissions
  /// to the removed ones, first forgetting the removed admissions that can no
  /// longer come back (no record, or its invite-back time over). Answers the
  /// moved visit ids in id order (empty, and no record, when the gate holds no
  /// admission of the person).
  std::vector<std::string> remove_person(std::string_view person_id, std::int64_t now);

  /// Marks the person's removal record invited back when its invite-back time is
  /// later than `now`; true when it did. Nothing else changes.
  bool invite_back(std::string_view person_id, std::int64_t now);

  /// Sets the level of every held admission of the person (by person key).
  void set_person_level(std::string_view person_id, Level level);

  /// True when a removal record keeps the joiner of `person_key` ("f:…", "q:…",
  /// "d:…", "l:…") out at `now`: found under the key without "f:"/"q:", not
  /// invited back, and `now` earlier than its kicked-until time.
  bool held_back(std::string_view person_key, std::int64_t now) const;

  /// The removal records by person key and the removed admissions by visit id.
  const std::map<std::string, RemovalRecord, std::less<>>& removals() const { return removals_; }
  const std::map<std::string, VisitRecord>& removed_visits() const { return removed_; }

  // --- Facts from the server's social domain (social.cpp) ---

  /// The keys passes are checked with, replaced whole.
  void set_pass_keys(std::vector<PassKey> keys) { config_.pass_keys = std::move(keys); }
  const std::vector<PassKey>& pass_keys() const { return config_.pass_keys; }

  /// The one-byte values by text key, set one at a time.
  void set_value(const std::string& key, std::uint8_t value) { values_[key] = value; }
  const std::map<std::string, std::uint8_t, std::less<>>& values() const { return values_; }

  /// Holds out the passes of "p:" + person id or "d:" + device key issued at or
  /// before `stamp`: the key keeps the larger of its stamp and `stamp`. A new key
  /// at the cap first pushes out the key with the smallest stamp (the first in
  /// key order among equal ones); a key already held pushes out nothing.
  void hold_out(const std::string& key, std::uint64_t stamp);
  /// The stamp held for a key, or none.
  std::optional<std::uint64_t> held_out_stamp(std::string_view key) const;
  std::size_t held_out_count() const { return held_out_.size(); }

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
  std::expected<AdmissionResult, GateRefusal> admit_shell(const brindlet_msp::AuthShell& shell, const PeerFacts& peer,
                                                          std::int64_t now);
  std::expected<AdmissionResult, GateRefusal> admit_visit(const brindlet_msp::AuthVisit& visit, const PeerFacts& peer,
                                                          std::int64_t now);
  // Opens a visit; "full" when the held and the removed admissions together
  // reach kMaxVisits, after forgetting the removed ones that can no longer
  // come back.
  std::expected<AdmissionResult, GateRefusal> open_visit(Admission admission, std::string person_key,
                                                         const PeerFacts& peer, std::int64_t now);
  // Forgets the removed admissions without a removal record or whose
  // invite-back time is over at `now`.
  void forget_lost_removed(std::int64_t now);
  void count_failure(const std::string& address, std::int64_t now);

  struct Failures {
    std::uint32_t count = 0;
    std::int64_t first_at = 0;
  };

  GateConfig config_;
  std::string cert_;
  std::unique_ptr<RandomSource> random_;
  std::array<std::uint8_t, 32> gate_key_{};
  std::set<std::string> shell_nonces_;
  std::map<std::string, VisitRecord> visits_;
  std::map<std::string, Failures> failures_;

  Scope scope_ = Scope::Off;
  ReachMode reach_ = ReachMode::Nowhere;
  std::optional<std::string> link_;
  std::int64_t link_expires_at_ = 0;
  std::optional<std::int64_t> link_max_;
  std::map<std::string, RemovalRecord, std::less<>> removals_;
  std::map<std::string, VisitRecord> removed_;
  std::map<std::string, std::uint8_t, std::less<>> values_;
  // The held-out stamps by key, and the same entries ordered by (stamp, key) so
  // that the entry to push out at the cap is found without a scan.
  std::map<std::string, std::uint64_t, std::less<>> held_out_;
  std::set<std::pair<std::uint64_t, std::string>> held_out_by_stamp_;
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

}  // namespace brindlet_admission
