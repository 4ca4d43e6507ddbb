/*
 * Decides whether a connecting peer may join. Gate::admit clears old records, applies the failure
 * limit for the peer's address and hands the credential to a handler by its type. Shell, pass and
 * link credentials end in open_visit, which enforces the caps and issues a visit id and secret; a
 * later connection presents those to admit_visit. The handlers share the visit maps, the used pass
 * ids, the removal records and the current link. visit_status answers in advance whether a
 * credential would do, without using it up, and VisitStatusCheck holds a mutex around that call.
 */
#include "brindlet_admission/gate.hpp"

#include "brindlet_admission/base64url.hpp"
#include "brindlet_admission/shell.hpp"
#include "brindlet_model/host/join.hpp"

#include <openssl/sha.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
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

// Folds the differences of all 32 bytes into one value before looking at it, so the time taken
// does not show how many leading bytes matched.
bool equal_in_constant_time(const std::array<std::uint8_t, 32>& a, const std::array<std::uint8_t, 32>& b) {
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<std::uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

std::string lower(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for the negative values a
  // plain char can hold.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// For states that earlier checks have ruled out. It does not return, so a caller may use the value
// it has just tested without another branch.
[[noreturn]] void internal_fault(const char* what) {
  std::fprintf(stderr, "admission: %s\n", what);
  std::abort();
}

GateRefusal refuse(std::string_view code) { return GateRefusal::make(code); }

// N counts random bytes, not characters: 8 bytes become 11 characters and 24 become 32. The
// alphabet has neither '.' nor '#', so link_text can use both as separators.
template <std::size_t N>
std::string random_text(RandomSource& random) {
  std::array<std::uint8_t, N> bytes{};
  random.fill(bytes);
  return base64url_encode(bytes);
}

AdmissionPerson person_of(const PassPerson& p) { return AdmissionPerson{p.id, p.name, p.face}; }

// Failures are counted per address without its port: a new source port would
// otherwise start a new count. Peers on this computer keep their port, so that
// no local process can lock the owner's shell out.
std::string failure_key(const PeerFacts& peer) {
  // A relayed peer loses its port even when its address class is this_computer.
  if (peer.address_class == AddressClass::this_computer && !peer.relayed) return peer.address;
  std::string_view a = peer.address;
  if (a.starts_with('[')) {
    // The brackets stay in the key and the port after them is dropped; text without a closing
    // bracket is used whole.
    if (const auto close = a.find(']'); close != std::string_view::npos) return std::string(a.substr(0, close + 1));
    return peer.address;
  }
  // IPv4 "a.b.c.d:port" has one colon; a bare IPv6 text has several and no port.
  if (const auto colon = a.find(':');
      colon != std::string_view::npos && a.find(':', colon + 1) == std::string_view::npos) {
    return std::string(a.substr(0, colon));
  }
  return peer.address;
}

}  // namespace

void OsRandom::fill(std::span<std::uint8_t> out) {
  while (!out.empty()) {
    // getentropy accepts at most 256 bytes per call, so a request for 600 is filled as 256, 256
    // and 88.
    const std::size_t n = std::min<std::size_t>(out.size(), 256);
    if (::getentropy(out.data(), n) != 0) {
      std::fprintf(stderr, "the OS random source\n");
      // fill has no way to report failure, and its callers would go on to use unfilled bytes as
      // keys and secrets.
      std::abort();
    }
    out = out.subspan(n);
  }
}

bool ViewLink::matches(std::string_view presented_id, std::string_view presented_secret) const {
  // The id is compared over all its bytes, the secret through its hash; the two
  // results are combined only at the end.
  std::uint8_t diff = presented_id.size() == id.size() ? 0 : 1;
  // The loop length depends on the stored id alone. Characters missing from a short presented id
  // count as '\0', and a length mismatch has already set diff to 1.
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char presented = i < presented_id.size() ? presented_id[i] : '\0';
    diff |= static_cast<std::uint8_t>(presented ^ id[i]);
  }
  const auto hash = sha256(presented_secret);
  std::uint8_t secret_diff = 0;
  for (std::size_t i = 0; i < hash.size(); ++i) secret_diff |= static_cast<std::uint8_t>(hash[i] ^ secret_hash[i]);
  return (diff | secret_diff) == 0;
}

// The parameter is moved into config_ and the other members are built from config_, so config_
// must be declared ahead of them.
Gate::Gate(GateConfig config, std::unique_ptr<RandomSource> random)
    : config_(std::move(config)), cert_(lower(config_.cert_sha256)), random_(std::move(random)),
      scope_(config_.scope), reach_(config_.reach) {
  // A caller may pass no source; the default has to be in place before the key is drawn below.
  if (!random_) random_ = std::make_unique<OsRandom>();
  random_->fill(gate_key_);
}

void Gate::set_cert_sha256(std::string_view cert_sha256) { cert_ = lower(std::string(cert_sha256)); }

// Keeps the first 16 characters in lower case, or all of a shorter text. admit_link compares a
// link's pin with this value, so links written with a different pin are answered with
// "wrong_computer" from then on.
void Gate::set_link_pin_from(std::string_view fingerprint) {
  config_.link_pin = lower(std::string(fingerprint.substr(0, 16)));
}

// Both indexes are ordered by time, so each loop stops at the first entry young enough to keep.
// The id is erased from its lookup container first, because erasing the index entry destroys the
// string that names it.
void Gate::prune(std::int64_t now) {
  // A used pass id outlives the pass's own expiry by kUsedPassKeptMs.
  while (!used_pass_by_exp_.empty() && used_pass_by_exp_.begin()->first <= now - kUsedPassKeptMs) {
    used_pass_ids_.erase(used_pass_by_exp_.begin()->second);
    used_pass_by_exp_.erase(used_pass_by_exp_.begin());
  }
  // The cutoff is unsigned: a negative difference would wrap to a huge number and clear every
  // revocation.
  if (now < kRevocationKeptMs) return;
  const auto cutoff = static_cast<std::uint64_t>(now - kRevocationKeptMs);
  while (!revocations_by_stamp_.empty() && revocations_by_stamp_.begin()->first <= cutoff) {
    revocations_.erase(revocations_by_stamp_.begin()->second);
    revocations_by_stamp_.erase(revocations_by_stamp_.begin());
  }
}

std::expected<AdmissionResult, GateRefusal> Gate::admit(const brindlet_msp::Auth& auth, const PeerFacts& peer,
                                                        std::int64_t now) {
  prune(now);
  const std::string key = failure_key(peer);
  // The limit is checked before the credential, so even a right one is refused while the window
  // lasts. The window runs from the first failure, and attempts refused here are not counted, so
  // they do not lengthen it.
  if (const auto it = failures_.find(key);
      it != failures_.end() && it->second.count >= kFailureLimit && now < it->second.first_at + kFailureWindowMs) {
    return std::unexpected(refuse("too_many_failures").with_text("address", key));
  }
  auto outcome = decide(auth, peer, now);
  // Only "not_admitted" counts as a failure. Refusals such as "expired" or "link_full" leave the
  // count alone, and a success does not reset it.
  if (!outcome && outcome.error().code == "not_admitted") count_failure(key, now);
  return outcome;
}

Gate::Outcome Gate::decide(const brindlet_msp::Auth& auth, const PeerFacts& peer, std::int64_t now) {
  if (const auto* shell = std::get_if<brindlet_msp::AuthShell>(&auth.value)) return admit_shell(*shell, peer, now);
  if (const auto* pass = std::get_if<brindlet_msp::AuthPass>(&auth.value)) return admit_pass(*pass, peer, now);
  if (const auto* link = std::get_if<brindlet_msp::AuthLink>(&auth.value)) return admit_link(*link, peer, now);
  if (const auto* visit = std::get_if<brindlet_msp::AuthVisit>(&auth.value)) return admit_visit(*visit, peer, now);
  if (const auto* ask = std::get_if<brindlet_msp::AuthVisitStatus>(&auth.value)) {
    return visit_status_ask(*ask, peer, now);
  }
  // cert, ticket, guest, invite and account are never admitted.
  return std::unexpected(refuse("not_admitted"));
}

Gate::Outcome Gate::admit_shell(const brindlet_msp::AuthShell& auth, const PeerFacts& peer, std::int64_t now) {
  // The proof is checked against this gate's own random key, the instance, the current certificate
  // hash and the page origin.
  const shell::ProofKeys keys{gate_key_, config_.instance, cert_, config_.page_origin};
  // The nonce set never refuses "full": at its cap the oldest nonce gives way,
  // so a long-running host keeps admitting its owner's shell.
  if (auto refused = shell::check(auth.instance, auth.nonce, auth.proof, peer, keys, shell_nonces_,
                                  std::numeric_limits<std::size_t>::max())) {
    return std::unexpected(std::move(*refused));
  }
  Admission admission;
  admission.grant = Grant{Grant::Standing::full, 0};
  admission.fixed = true;
  admission.level = Level::MouseAndKeys;
  admission.device = DeviceStanding{DeviceStanding::Kind::owner, {}, {}, 0};
  admission.kind = ShellKind{auth.instance};
  // The nonce is recorded only once the visit is open, so an attempt that open_visit refuses does
  // not use it up.
  auto result = open_visit(std::move(admission), "owner", peer, nullptr, now);
  if (result) {
    // The set and the queue must hold the same nonces. Making room before the insert keeps both
    // within kMaxShellNonces, and the front of the queue is the oldest.
    if (shell_nonce_order_.size() >= kMaxShellNonces) {
      shell_nonces_.erase(shell_nonce_order_.front());
      shell_nonce_order_.pop_front();
    }
    shell_nonces_.insert(auth.nonce);
    shell_nonce_order_.push_back(auth.nonce);
  }
  return result;
}

// A revocation covers passes issued up to and including its own millisecond: with a stamp of 1000,
// an iat of 1000 is revoked and 1001 is not. A negative iat counts as revoked by any stamp, since
// the cast to unsigned would otherwise make it look newer than all of them. A pass that names a
// device also falls with that device.
bool Gate::person_revoked(const Claims& claims) const {
  const auto at = revoked_at("p:" + claims.person.id);
  if (at && (claims.iat < 0 || *at >= static_cast<std::uint64_t>(claims.iat))) return true;
  return claims.device && device_revoked(claims.iat, claims.device->id);
}

// Judges the claims and builds the admission without recording anything; the pass is marked as
// used later, in open_visit. A null peer skips the certificate check. Hosting scope is not looked
// at here, so admit_pass checks it afterwards.
std::expected<Gate::PassVerdict, GateRefusal> Gate::check_pass(const Claims& claims, const PeerFacts* peer,
                                                               std::int64_t now) const {
  if (claims.computer != config_.computer_id) {
    return std::unexpected(refuse("wrong_computer").with_text("computer", claims.computer));
  }
  // Clock skew is tolerated for the issue time only. Expiry is exact: a pass whose exp equals now
  // is already refused.
  if (claims.iat > now + kPassClockSkewMs || claims.exp <= now) return std::unexpected(refuse("expired"));
  if (used_pass_ids_.contains(claims.id)) return std::unexpected(refuse("not_admitted"));
  // Only the peer's identity is lower-cased, because Pass::parse accepts a certificate claim in
  // lower-case hex alone. A peer without an identity fails a pinned pass.
  if (peer != nullptr && claims.cert_sha256 && (!peer->identity || lower(*peer->identity) != *claims.cert_sha256)) {
    return std::unexpected(refuse("wrong_certificate"));
  }
  if (person_revoked(claims)) return std::unexpected(refuse("revoked"));

  PassVerdict v;
  Admission& a = v.admission;
  a.person = person_of(claims.person);
  a.cert_pin = claims.cert_sha256;
  a.kind = PassKind{claims.id, claims.key, claims.iat};
  // The prefix of person_key keeps the ways of coming apart: the same person id gives "f:" as a
  // friend and "q:" through a squad, so the two have different keys.
  switch (claims.came_by) {
    case PassCameBy::friend_:
      v.person_key = "f:" + claims.person.id;
      if (held_back(v.person_key, now)) return std::unexpected(refuse("held_out"));
      a.grant = Grant{Grant::Standing::guest, 0};
      a.fixed = false;
      a.level = level_of(claims.person.id);
      a.came_by = CameBy::Friend;
      break;
    case PassCameBy::own_device: {
      // claims_hold has already refused an own-device pass without a device, so getting here means
      // that check was bypassed.
      if (!claims.device) internal_fault("checked by open");
      const PassDevice& d = *claims.device;
      v.person_key = "d:" + d.id;
      if (held_back(v.person_key, now)) return std::unexpected(refuse("held_out"));
      // With waiting_until at 5000, a device arriving at 4000 may only watch and is granted full
      // standing after 5000; one arriving at 5000 is ready at once.
      const bool waiting = d.waiting_until && now < *d.waiting_until;
      a.grant = waiting ? Grant{Grant::Standing::full_after, *d.waiting_until} : Grant{Grant::Standing::full, 0};
      a.fixed = true;
      a.level = waiting ? Level::WatchOnly : Level::MouseAndKeys;
      a.device = waiting ? DeviceStanding{DeviceStanding::Kind::waiting, d.id, d.name, *d.waiting_until}
                         : DeviceStanding{DeviceStanding::Kind::ready, d.id, d.name, 0};
      a.came_by = CameBy::OwnDevice;
      break;
    }
    case PassCameBy::squad: {
      if (!claims.squad) internal_fault("checked by open");
      const PassSquad& s = *claims.squad;
      v.person_key = "q:" + claims.person.id;
      // The pass names one particular share. Once that share ends or another takes its place, the
      // pass no longer admits.
      if (!squad_share_ || *squad_share_ != s.share) {
        return std::unexpected(refuse("not_sharing").with_text("squad", s.id));
      }
      if (held_back(v.person_key, now)) return std::unexpected(refuse("held_out"));
      a.grant = Grant{Grant::Standing::guest, 0};
      a.fixed = true;
      a.level = Level::WatchOnly;
      a.squad = AdmissionSquad{s.id, s.name, s.share};
      a.came_by = CameBy::Squad;
      break;
    }
  }
  return v;
}

Gate::Outcome Gate::admit_pass(const brindlet_msp::AuthPass& auth, const PeerFacts& peer, std::int64_t now) {
  auto pass = Pass::parse(config_.pass_keys, auth.token);
  // Every parse error becomes the same "not_admitted", so the peer does not learn which check
  // failed and the attempt counts towards the limit.
  if (!pass) return std::unexpected(refuse("not_admitted"));
  auto verdict = check_pass(pass->claims, &peer, now);
  if (!verdict) return std::unexpected(std::move(verdict.error()));
  if (auto refused = check_hosting(scope_, verdict->admission)) return std::unexpected(std::move(*refused));
  // Passing the claims on is what makes open_visit record the pass as used. The hosting check
  // above comes first, so a pass refused for the scope stays unused.
  return open_visit(std::move(verdict->admission), std::move(verdict->person_key), peer, &pass->claims, now);
}

// The order decides what a peer is told. Pin and scope are answered before the secret is looked
// at, while expiry, reach and a full link are revealed only to someone whose id and secret match.
Gate::Outcome Gate::admit_link(const brindlet_msp::AuthLink& auth, const PeerFacts& peer, std::int64_t now) {
  const auto token = brindlet_model::session::parse_host_link(link_address(), auth.token);
  if (!token) return std::unexpected(refuse("not_admitted"));
  if (token->pin != config_.link_pin) return std::unexpected(refuse("wrong_computer").with_text("computer", token->pin));
  if (scope_ != Scope::Everyone) return std::unexpected(refuse("not_hosting"));
  if (!link_ || !link_->matches(token->id, token->secret)) return std::unexpected(refuse("not_admitted"));
  if (link_->expires_at <= now) return std::unexpected(refuse("expired"));
  if (!reach_allows(reach_, peer.relayed, peer.address_class)) return std::unexpected(refuse("out_of_reach"));
  // Reaching the maximum is enough to refuse: with max_viewers at 3 and three admissions counted,
  // the next visitor is turned away.
  if (static_cast<std::int64_t>(link_admission_count()) >= link_->max_viewers) {
    return std::unexpected(refuse("link_full").with_int("max", link_->max_viewers));
  }
  Admission a;
  // The visit takes over the link's expiry, so returning with the visit token cannot outlast the
  // link.
  a.expires_at = link_->expires_at;
  a.grant = Grant{Grant::Standing::guest, 0};
  a.fixed = false;
  a.level = Level::WatchOnly;
  a.person = AdmissionPerson{};
  a.kind = LinkKind{link_->id};
  a.came_by = CameBy::Link;
  // Each visitor gets a random person key, so people who came by the same link do not share one.
  return open_visit(std::move(a), "l:" + random_text<8>(*random_), peer, nullptr, now);
}

// An unknown id and a wrong secret both give null, so callers answer them alike. The pointer leads
// into the map and must not be used after its entry is erased.
const VisitRecord* Gate::find_visit(const std::map<std::string, VisitRecord>& map, std::string_view id,
                                    std::string_view secret) {
  const auto it = map.find(std::string(id));
  if (it == map.end()) return nullptr;
  return equal_in_constant_time(sha256(secret), it->second.secret_hash) ? &it->second : nullptr;
}

Gate::Outcome Gate::admit_visit(const brindlet_msp::AuthVisit& auth, const PeerFacts& peer, std::int64_t now) {
  // A visit opened with a pinned pass can be resumed only over a connection that shows the same
  // certificate.
  const auto pinned_elsewhere = [&](const VisitRecord& record) {
    return record.admission.cert_pin && (!peer.identity || lower(*peer.identity) != *record.admission.cert_pin);
  };

  // Held-out visits are tried first. One that passes every check moves back into visits_ under its
  // old id and secret; one that fails stays held out.
  if (const VisitRecord* held = find_visit(held_out_, auth.id, auth.secret)) {
    // A removed person coming back with the token of the visit that was held out.
    if (held_back(held->person_key, now)) return std::unexpected(refuse("held_out"));
    if (auto refused = recheck(*held, peer.relayed, peer.address_class, now)) return std::unexpected(std::move(*refused));
    if (visits_.size() >= kMaxVisits) return std::unexpected(refuse("full"));
    if (pinned_elsewhere(*held)) return std::unexpected(refuse("wrong_certificate"));
    // Moves the node between the maps. Every refusal has to come before this line, since from here
    // until the insert the record is in neither map and an early return would lose it.
    auto node = held_out_.extract(auth.id);
    if (node.empty()) internal_fault("authenticated above");
    VisitRecord& record = node.mapped();
    Admission& a = record.admission;
    if (a.device.kind == DeviceStanding::Kind::not_own && a.came_by == CameBy::Friend && a.person) {
      // The level set for this friend may have been lowered since. Taking the smaller value
      // applies that without ever raising the level.
      a.level = std::min(a.level, level_of(a.person->id));
    }
    // The last value is false here, as in open_visit; it is true only for a visit that was still
    // in visits_.
    AdmissionResult result{a, auth.id, auth.secret, record.person_key, false};
    visits_.insert(std::move(node));
    return result;
  }

  const auto it = visits_.find(auth.id);
  if (it == visits_.end() || !equal_in_constant_time(sha256(auth.secret), it->second.secret_hash)) {
    return std::unexpected(refuse("not_admitted"));
  }
  const VisitRecord& record = it->second;
  if (pinned_elsewhere(record)) return std::unexpected(refuse("wrong_certificate"));
  const Admission& a = record.admission;
  // Erases the visit as well as refusing it, so its token is finished. record and a refer to the
  // erased entry, so callers must return at once and touch neither afterwards.
  const auto drop = [&](GateRefusal refusal) -> Outcome {
    visits_.erase(it);
    return std::unexpected(std::move(refusal));
  };
  if (std::holds_alternative<ShellKind>(a.kind)) {
    // A shell asking from the wrong place is refused but keeps its visit, so it can still return
    // from the right one.
    if (auto refused = shell::check_place(peer, config_.page_origin)) return std::unexpected(std::move(*refused));
    if (a.expires_at && *a.expires_at <= now) return drop(refuse("expired"));
  } else {
    if (a.expires_at && *a.expires_at <= now) return drop(refuse("expired"));
    if (auto refused = check_kept_hosting(scope_, a, now)) return drop(std::move(*refused));
    if (const auto* link = std::get_if<LinkKind>(&a.kind)) {
      // Replacing or removing the link ends the visits it admitted, each when it next tries to
      // return.
      if (!link_ || link_->id != link->link_id) return drop(refuse("not_admitted"));
      // A link guest's token must not carry it past the reach: one let in on
      // this network is not let back in from elsewhere. The visit stays, so
      // the guest can still come back from where the reach allows.
      if (!reach_allows(reach_, peer.relayed, peer.address_class)) return std::unexpected(refuse("out_of_reach"));
    }
  }
  return AdmissionResult{a, auth.id, auth.secret, record.person_key, true};
}

// Null means there is no removal record for this person. Lookups must go through removal_key, as
// that is the form the map is keyed by.
const RemovalRecord* Gate::rejoin_entry(std::string_view person_key) const {
  const auto it = rejoin_.find(removal_key(person_key));
  return it == rejoin_.end() ? nullptr : &it->second;
}

// Never admits. Even the useful answer travels as a refusal, "removed_status", whose code differs
// from "not_admitted" and so is not counted as a failure. A wrong id or secret is counted.
Gate::Outcome Gate::visit_status_ask(const brindlet_msp::AuthVisitStatus& ask, const PeerFacts& peer,
                                     std::int64_t now) const {
  const VisitRecord* held = find_visit(held_out_, ask.id, ask.secret);
  if (held == nullptr) return std::unexpected(refuse("not_admitted"));
  if (held->admission.cert_pin && (!peer.identity || lower(*peer.identity) != *held->admission.cert_pin)) {
    return std::unexpected(refuse("wrong_certificate"));
  }
  const RemovalRecord* entry = rejoin_entry(held->person_key);
  if (entry == nullptr) return std::unexpected(refuse("not_admitted"));
  // recheck returns a refusal or nothing, so an empty result means the present scope and the
  // peer's place would let this person in.
  const bool scope_allows = !recheck(*held, peer.relayed, peer.address_class, now).has_value();
  return std::unexpected(refuse("removed_status")
                             .with_int("rejoin_at", entry->kicked_until)
                             .with_bool("scope_allows", scope_allows)
                             .with_bool("invited", entry->invited_back)
                             .with_bool("can_join", scope_allows && !held_back(held->person_key, now)));
}

// Shared last step for new shell, pass and link admissions. All caps are checked before anything
// is stored, so a refusal leaves no visit behind and the pass unused.
Gate::Outcome Gate::open_visit(Admission admission, std::string person_key, const PeerFacts& peer,
                               const Claims* pass, std::int64_t now) {
  // Held-out admissions count too: the gate keeps each while its person may
  // still be invited back, so removing people must not make room for more.
  if (visits_.size() + held_out_.size() >= kMaxVisits) forget_lost_held_out(now);
  if (visits_.size() + held_out_.size() >= kMaxVisits) return std::unexpected(refuse("full"));
  if (const RemovalRecord* entry = rejoin_entry(person_key)) {
    // Coming back never raises the level the person was removed at.
    admission.level = std::min(admission.level, entry->level);
  } else if (rejoin_.size() >= kMaxRejoin) {
    // With the removal list at its cap, only people who already have a record in it may open a
    // visit.
    return std::unexpected(refuse("full"));
  }
  // Unlike the shell nonces, old pass ids do not give way at the cap: forgetting one early would
  // let that pass in a second time.
  if (pass != nullptr && used_pass_ids_.size() >= kMaxUsedPassIds) return std::unexpected(refuse("full"));
  // Packs the way in into one byte: 2 for a relayed peer, otherwise the numeric value of its
  // address class.
  const auto route = static_cast<std::uint8_t>(peer.relayed ? 2 : static_cast<std::uint8_t>(peer.address_class));
  if (visits_.size() >= kMaxVisits) return std::unexpected(refuse("full"));
  std::string id = random_text<8>(*random_);
  std::string secret = random_text<24>(*random_);
  // Only the hash of the secret is kept. The plain secret leaves once, in the result, and cannot
  // be recovered from the record.
  VisitRecord record{admission, person_key, sha256(secret), route};
  visits_.insert_or_assign(id, std::move(record));
  if (pass != nullptr) {
    // The id goes into both containers together, because prune finds expired ids through the one
    // ordered by expiry.
    used_pass_ids_.insert_or_assign(pass->id, pass->exp);
    used_pass_by_exp_.emplace(pass->exp, pass->id);
  }
  return AdmissionResult{std::move(admission), std::move(id), std::move(secret), std::move(person_key), false};
}

// An unknown id does nothing. A pass that opened the visit stays used.
void Gate::forget_visit(const std::string& visit_id) { visits_.erase(visit_id); }

// Counts within a fixed window that starts at the first failure. The first failure after the
// window has passed starts a new one with a count of 1.
void Gate::count_failure(const std::string& address, std::int64_t now) {
  if (const auto it = failures_.find(address); it != failures_.end()) {
    if (now < it->second.first_at + kFailureWindowMs) {
      // Stops at the largest value, because wrapping to 0 would lift the block.
      if (it->second.count < std::numeric_limits<std::uint32_t>::max()) ++it->second.count;
    } else {
      it->second = Failures{1, now};
    }
    return;
  }
  // One entry gives way before a new address is added, so the map stays within
  // kMaxFailureAddresses.
  if (failures_.size() >= kMaxFailureAddresses) failures_.erase(failures_.begin());
  failures_.emplace(address, Failures{1, now});
}

std::string Gate::page_address(std::string_view address) {
  // An address behind the relay ("name/h/slug") is never an IP literal.
  const bool ip_literal =
      address.find('/') == std::string_view::npos && brindlet_model::host_is_ip_literal(address);
  std::string text = ip_literal ? "http://" : "https://";
  text += address;
  return text;
}

// Builds the page address followed by "/v/id.pin#secret". The secret sits in the fragment, which
// browsers do not send with the request.
std::string Gate::link_text(std::string_view address, std::string_view id, std::string_view pin,
                            std::string_view secret) {
  std::string text = page_address(address);
  text += "/v/";
  text += id;
  text += '.';
  text += pin;
  text += '#';
  text += secret;
  return text;
}

// Visits admitted by an earlier link are not erased by the assignment itself; admit_visit compares
// link ids and drops them when they return.
void Gate::set_link(std::optional<ViewLink> link) {
  link_ = std::move(link);
  link_changed();
}

// Gives nothing unless the scope is Everyone. A new link replaces the old one, which stops
// admitting at once.
std::optional<MadeLink> Gate::make_link(std::int64_t now) {
  if (scope_ != Scope::Everyone) return std::nullopt;
  const std::string id = random_text<8>(*random_);
  const std::string secret = random_text<24>(*random_);
  ViewLink link{id, sha256(secret), now + config_.link_lifetime_ms, config_.link_max, reach_};
  link_ = link;
  link_changed();
  // The only place where the link's secret exists as text. link_ holds just its hash, so the full
  // link cannot be written out again later.
  return MadeLink{link_text(link_address(), id, config_.link_pin, secret), std::move(link)};
}

// Nothing returned means the credential would do; otherwise the text is the refusal code. The
// prefix selects the form, and text with no known prefix is read as a view-link reference.
std::optional<std::string> Gate::visit_status(std::string_view text, std::int64_t now) const {
  constexpr std::string_view kHeldOut = "visit-status:";
  constexpr std::string_view kVisit = "visit:";
  constexpr std::string_view kPass = "pp1.";
  if (text.starts_with(kHeldOut)) {
    // Knowing the id is enough here, whether or not the person is still held back, since asking
    // for the status is open to both.
    if (held_out_.contains(std::string(text.substr(kHeldOut.size())))) return std::nullopt;
    return "not_admitted";
  }
  if (text.starts_with(kVisit)) {
    const std::string id(text.substr(kVisit.size()));
    if (const auto it = visits_.find(id); it != visits_.end()) {
      const Admission& a = it->second.admission;
      if (a.expires_at && *a.expires_at <= now) return "expired";
      // A live shell visit is still turned down by this check; only admit_visit resumes one.
      if (std::holds_alternative<ShellKind>(a.kind)) return "not_our_shell";
      if (const auto* link = std::get_if<LinkKind>(&a.kind)) {
        // A visit of a link that was replaced or taken away no longer admits.
        if (!link_ || link_->id != link->link_id) return "not_admitted";
        // The asker's place is unknown here: only "anywhere" lets a link visitor in.
        if (reach_ != ReachMode::Anywhere) return "out_of_reach";
      }
      return std::nullopt;
    }
    if (const auto it = held_out_.find(id); it != held_out_.end()) {
      if (held_back(it->second.person_key, now)) return "held_out";
      return std::nullopt;
    }
    return "not_admitted";
  }
  if (text.starts_with(kPass)) {
    const auto pass = Pass::parse(config_.pass_keys, text);
    if (!pass) return "not_admitted";
    const Claims& c = pass->claims;
    // Follows the order of check_pass, so both name the same first reason. The certificate claim
    // is not compared, as there is no peer here to compare it with.
    if (c.computer != config_.computer_id) return "wrong_computer";
    if (c.iat > now + kPassClockSkewMs || c.exp <= now) return "expired";
    if (used_pass_ids_.contains(c.id)) return "not_admitted";
    if (person_revoked(c)) return "revoked";
    switch (c.came_by) {
      case PassCameBy::friend_:
        if (scope_ != Scope::Everyone) return "not_hosting";
        if (held_back("f:" + c.person.id, now)) return "held_out";
        return std::nullopt;
      case PassCameBy::own_device:
        if (!c.device) internal_fault("checked by open");
        if (scope_ == Scope::Off) return "not_hosting";
        if (held_back("d:" + c.device->id, now)) return "held_out";
        // A waiting device is too new only under OnlyMe. Under Everyone it passes this check, and
        // check_pass would let it in to watch.
        if (scope_ == Scope::OnlyMe && c.device->waiting_until && now < *c.device->waiting_until) {
          return "device_too_new";
        }
        return std::nullopt;
      case PassCameBy::squad:
        if (!c.squad) internal_fault("checked by open");
        if (scope_ != Scope::Everyone) return "not_hosting";
        if (!squad_share_ || *squad_share_ != c.squad->share) return "not_sharing";
        if (held_back("q:" + c.person.id, now)) return "held_out";
        return std::nullopt;
    }
    return "not_admitted";
  }
  // A view-link reference: link id "." pin; the secret is never part of it.
  const auto dot = text.find('.');
  if (dot == std::string_view::npos) return "not_admitted";
  if (text.substr(dot + 1) != config_.link_pin) return "wrong_computer";
  if (scope_ != Scope::Everyone) return "not_hosting";
  // Only the id can be compared, so a good answer does not prove that the asker holds the link's
  // secret.
  if (!link_ || link_->id != text.substr(0, dot)) return "not_admitted";
  if (link_->expires_at <= now) return "expired";
  if (reach_ != ReachMode::Anywhere) return "out_of_reach";
  if (static_cast<std::int64_t>(link_admission_count()) >= link_->max_viewers) return "link_full";
  return std::nullopt;
}

std::optional<std::string> VisitStatusCheck::visit_status(std::string_view text) const {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  // The lock covers the whole call because visit_status reads several of the gate's containers,
  // which must not change in between.
  std::lock_guard lock(gate_->mutex);
  return gate_->gate.visit_status(text, ms < 0 ? 0 : ms);
}

}  // namespace brindlet_admission
