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
#include "brindlet_model/host/words.hpp"
#include "brindlet_msp/auth.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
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
  const GateConfig& config() const { return config_; }

  std::size_t visit_count() const { return visits_.size(); }
  std::size_t shell_nonce_count() const { return shell_nonces_.size(); }

 private:
  std::expected<AdmissionResult, GateRefusal> admit_shell(const brindlet_msp::AuthShell& shell, const PeerFacts& peer);
  std::expected<AdmissionResult, GateRefusal> admit_visit(const brindlet_msp::AuthVisit& visit, const PeerFacts& peer,
                                                          std::int64_t now);
  std::expected<AdmissionResult, GateRefusal> open_visit(Admission admission, std::string person_key,
                                                         const PeerFacts& peer);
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
