#include "brindlet_admission/gate.hpp"

#include "brindlet_admission/base64url.hpp"
#include "brindlet_admission/shell.hpp"

#include <openssl/sha.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace brindlet_admission {
namespace {

std::array<std::uint8_t, 32> sha256(std::string_view text) {
  std::array<std::uint8_t, 32> out{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
  return out;
}

bool equal_in_constant_time(const std::array<std::uint8_t, 32>& a, const std::array<std::uint8_t, 32>& b) {
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<std::uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

}  // namespace

void OsRandom::fill(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    const std::size_t n = std::min<std::size_t>(out.size(), 256);
    if (::getentropy(out.data(), n) != 0) {
      std::fprintf(stderr, "the OS random source\n");
      std::abort();
    }
    out = out.subspan(n);
  }
}

Gate::Gate(GateConfig config, std::unique_ptr<RandomSource> random)
    : config_(std::move(config)), cert_(lower(config_.cert_sha256)), random_(std::move(random)),
      scope_(config_.scope), reach_(config_.reach) {
  if (!random_) random_ = std::make_unique<OsRandom>();
  random_->fill(gate_key_);
}

void Gate::set_cert_sha256(std::string_view cert_sha256) { cert_ = lower(std::string(cert_sha256)); }

std::expected<AdmissionResult, GateRefusal> Gate::admit(const brindlet_msp::Auth& auth, const PeerFacts& peer,
                                                        std::int64_t now) {
  if (const auto it = failures_.find(peer.address);
      it != failures_.end() && it->second.count >= kFailureLimit && now < it->second.first_at + kFailureWindowMs) {
    return std::unexpected(GateRefusal::make("too_many_failures").with_text("address", peer.address));
  }

  std::expected<AdmissionResult, GateRefusal> outcome = std::unexpected(GateRefusal::make("not_admitted"));
  if (const auto* shell = std::get_if<brindlet_msp::AuthShell>(&auth.value)) {
    outcome = admit_shell(*shell, peer, now);
  } else if (const auto* visit = std::get_if<brindlet_msp::AuthVisit>(&auth.value)) {
    outcome = admit_visit(*visit, peer, now);
  }
  // Passes find no pass key, links no current link and visit-status asks no
  // removed visit: each is the general refusal, as are the kinds never admitted.

  if (!outcome && outcome.error().code == "not_admitted") count_failure(peer.address, now);
  return outcome;
}

std::expected<AdmissionResult, GateRefusal> Gate::admit_shell(const brindlet_msp::AuthShell& auth,
                                                              const PeerFacts& peer, std::int64_t now) {
  const shell::ProofKeys keys{gate_key_, config_.instance, cert_, config_.page_origin};
  if (auto refused = shell::check(auth.instance, auth.nonce, auth.proof, peer, keys, shell_nonces_, kMaxShellNonces)) {
    return std::unexpected(std::move(*refused));
  }
  Admission admission;
  admission.grant = Grant{Grant::Standing::full, 0};
  admission.fixed = true;
  admission.level = Level::MouseAndKeys;
  admission.device = DeviceStanding{DeviceStanding::Kind::owner, {}, {}, 0};
  admission.kind = ShellKind{auth.instance};
  auto result = open_visit(std::move(admission), "owner", peer, now);
  if (result) shell_nonces_.insert(auth.nonce);
  return result;
}

std::expected<AdmissionResult, GateRefusal> Gate::admit_visit(const brindlet_msp::AuthVisit& auth,
                                                              const PeerFacts& peer, std::int64_t now) {
  const auto it = visits_.find(auth.id);
  if (it == visits_.end() || !equal_in_constant_time(sha256(auth.secret), it->second.secret_hash)) {
    return std::unexpected(GateRefusal::make("not_admitted"));
  }
  const VisitRecord& record = it->second;
  if (record.admission.cert_pin && (!peer.identity || *peer.identity != *record.admission.cert_pin)) {
    return std::unexpected(GateRefusal::make("wrong_certificate"));
  }
  if (std::holds_alternative<ShellKind>(record.admission.kind)) {
    if (auto refused = shell::check_place(peer, config_.page_origin)) return std::unexpected(std::move(*refused));
    if (record.admission.expires_at && *record.admission.expires_at <= now) {
      visits_.erase(it);
      return std::unexpected(GateRefusal::make("expired"));
    }
    return AdmissionResult{record.admission, auth.id, auth.secret, record.person_key, true};
  }
  // Only the shell's visits are ever opened here.
  visits_.erase(it);
  return std::unexpected(GateRefusal::make("not_admitted"));
}

std::expected<AdmissionResult, GateRefusal> Gate::open_visit(Admission admission, std::string person_key,
                                                             const PeerFacts& peer, std::int64_t now) {
  // Removed admissions count too: the gate keeps each while its person may
  // still be invited back, so removing people must not make room for more.
  if (visits_.size() + removed_.size() >= kMaxVisits) forget_lost_removed(now);
  if (visits_.size() + removed_.size() >= kMaxVisits) return std::unexpected(GateRefusal::make("full"));
  std::array<std::uint8_t, 8> id{};
  std::array<std::uint8_t, 24> secret{};
  random_->fill(id);
  random_->fill(secret);
  AdmissionResult result{std::move(admission), base64url_encode(id), base64url_encode(secret), std::move(person_key),
                         false};
  VisitRecord record{result.admission, result.person_key, sha256(result.visit_secret),
                     static_cast<std::uint8_t>(peer.relayed ? 2 : static_cast<std::uint8_t>(peer.address_class))};
  visits_.insert_or_assign(result.visit_id, std::move(record));
  return result;
}

void Gate::forget_visit(const std::string& visit_id) { visits_.erase(visit_id); }

void Gate::count_failure(const std::string& address, std::int64_t now) {
  if (const auto it = failures_.find(address); it != failures_.end()) {
    if (now < it->second.first_at + kFailureWindowMs) {
      if (it->second.count < std::numeric_limits<std::uint32_t>::max()) ++it->second.count;
    } else {
      it->second = Failures{1, now};
    }
    return;
  }
  if (failures_.size() >= kMaxFailureAddresses) failures_.erase(failures_.begin());
  failures_.emplace(address, Failures{1, now});
}

}  // namespace brindlet_admission
