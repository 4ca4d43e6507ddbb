#include "brindlet_app_host/session/acceptor.hpp"

#include "brindlet_app_host/services.hpp"
#include "brindlet_app_host/session/person_key.hpp"
#include "brindlet_media_host/input.hpp"

#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace brindlet_app_host::session {

namespace bp = brindlet_pipeline;
namespace ba = brindlet_admission;
namespace mq = brindlet_msp_quic;

namespace {

// One of the owner's devices, named by the pass the gate verified: the same
// device is the same number from session to session. The shell (the owner on
// this computer) and everybody else have none.
std::optional<std::uint64_t> device_number(const ba::DeviceStanding& device) {
  const bool own = device.kind == ba::DeviceStanding::Kind::ready || device.kind == ba::DeviceStanding::Kind::waiting;
  if (!own || device.id.empty()) return std::nullopt;
  return fnv1a64("device:", device.id);
}

class UnattachedLink final : public bp::SessionLink {
 public:
  std::expected<bp::Outlet, bp::OutletError> video_outlet(const bp::TrackName&) override {
    return std::unexpected(bp::OutletError::peer_gone());
  }
  std::expected<bp::Outlet, bp::OutletError> audio_outlet(const bp::TrackName&) override {
    return std::unexpected(bp::OutletError::peer_gone());
  }
  std::expected<bp::Outlet, bp::OutletError> records_outlet(const bp::TrackName&) override {
    return std::unexpected(bp::OutletError::peer_gone());
  }
  void opened(const bp::TrackName&, const bp::TrackMedia&) override {}
  void rights(bp::Role, bp::Permissions) override {}
  void ended(bp::EndReason) override {}
};

ba::AddressClass address_class(PeerReach reach) {
  switch (reach) {
    case PeerReach::this_computer:
      return ba::AddressClass::this_computer;
    case PeerReach::lan:
      return ba::AddressClass::local_network;
    case PeerReach::public_net:
      break;
  }
  return ba::AddressClass::elsewhere;
}

// `text` in lower case, written over `out`.
void write_lower_case(std::string& out, std::string_view text) {
  out.assign(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

// `from` written over `out`, keeping the storage `out` already has.
void write_optional(std::optional<std::string>& out, const std::optional<std::string>& from) {
  if (!from) {
    out.reset();
  } else if (out) {
    out->assign(*from);
  } else {
    out.emplace(*from);
  }
}

// The gate's view of a join, rebuilt over the previous join's on the same
// thread: its texts keep their storage, so a join allocates none for them.
ba::PeerFacts& peer_facts_of(const mq::JoinRequest& request, PeerReach reach) {
  thread_local ba::PeerFacts peer;
  if (request.relay_address) {
    peer.address.assign(*request.relay_address);
  } else {
    write_endpoint_text(peer.address, request.peer);
  }
  write_optional(peer.origin, request.origin);
  if (request.identity) {
    if (!peer.identity) peer.identity.emplace();
    write_lower_case(*peer.identity, *request.identity);
  } else {
    peer.identity.reset();
  }
  peer.relayed = request.via_relay;
  peer.address_class = address_class(reach);
  return peer;
}

// A text as valid UTF-8: every byte that starts no valid sequence becomes
// U+FFFD. Texts the gate copied from a join need not be UTF-8.
std::string valid_utf8(const std::string& text) {
  const auto quoted = nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return nlohmann::json::parse(quoted).get<std::string>();
}

// The gate's parameters as one compact JSON object, keys in byte order (of the
// keys as written, after any repair).
std::string params_json(const std::map<std::string, ba::RefusalValue>& params) {
  nlohmann::json object = nlohmann::json::object();
  for (const auto& [key, value] : params) {
    std::visit(
        [&, &k = key](const auto& v) {
          if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) {
            object[valid_utf8(k)] = valid_utf8(v);
          } else {
            object[valid_utf8(k)] = v;
          }
        },
        value);
  }
  return object.dump();
}

}  // namespace

std::shared_ptr<bp::SessionLink> unattached_link() { return std::make_shared<UnattachedLink>(); }

AcceptorClock AcceptorClock::system() {
  AcceptorClock clock;
  clock.wall_ms = [] {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ms < 0 ? std::int64_t{0} : static_cast<std::int64_t>(ms);
  };
  clock.clock_us = [base = std::chrono::steady_clock::now()] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - base).count());
  };
  return clock;
}

std::uint16_t refusal_status(std::string_view code) noexcept {
  if (code == "busy" || code == "server_full" || code == "invite_full") return 503;
  if (code == "unpaired" || code == "unauthorized") return 401;
  if (code == "not_hosting" || code == "not_sharing") return 409;
  if (code == "bad_request") return 400;
  if (code == "rate_limited") return 429;
  return 403;
}

std::shared_ptr<Acceptor> Acceptor::make(AcceptorParts parts) {
  return std::shared_ptr<Acceptor>(new Acceptor(std::move(parts)));
}

Acceptor::Acceptor(AcceptorParts parts)
    : parts_(std::move(parts)),
      admissions_(std::make_shared<SharedAdmissions>()),
      door_(admissions_, parts_.clock.clock_us) {
  if (!parts_.make_link) parts_.make_link = unattached_link;
  if (!parts_.reports) parts_.reports = no_join_reports();
  if (!parts_.clock.wall_ms || !parts_.clock.clock_us) {
    const auto system = AcceptorClock::system();
    if (!parts_.clock.wall_ms) parts_.clock.wall_ms = system.wall_ms;
    if (!parts_.clock.clock_us) parts_.clock.clock_us = system.clock_us;
  }
}

void Acceptor::set_gate(std::shared_ptr<AdmissionGate> gate) {
  std::call_once(gate_once_, [&] { gate_.store(std::move(gate), std::memory_order_release); });
}

mq::JoinOutcome Acceptor::refuse(std::uint16_t status, std::string code, std::string message,
                                 std::string_view path) {
  Report report{"join_failed", reports::clean_word(code), "door", std::nullopt};
  parts_.reports->new_report(std::move(report.with_path(path)));
  return brindlet_msp::Refuse{status, std::move(code), std::move(message)};
}

mq::JoinOutcome Acceptor::accept(const mq::JoinRequest& request) {
  // One reading serves the expiry and, later, the admission's own time: the
  // clock is among the dearer steps of a join.
  const auto now = parts_.clock.now();
  expire_pending(now);

  const auto reach = reach_of(request.peer.address());
  const auto path = path_word(reach, request.via_relay);
  const auto gate = this->gate();
  if (!gate) return refuse(503, "starting", {}, path);
  const ba::PeerFacts& peer = peer_facts_of(request, reach);

  auto answer = gate->admit(request.hello.auth, peer, parts_.clock.wall_ms());
  if (!answer) {
    auto& refusal = answer.error();
    if (refusal.code == "removed_status") {
      return brindlet_msp::Refuse{403, "removed_status", params_json(refusal.params)};
    }
    const std::uint16_t status = refusal.code == "not_admitted" ? 401 : 403;
    return refuse(status, std::move(refusal.code), {}, path);
  }
  const ba::AdmissionResult& admitted = *answer;
  const std::string& key = admitted.visit_id;
  {
    std::lock_guard lock(admissions_->mutex);
    admissions_->by_key.insert_or_assign(key, admitted);
  }
  auto link = parts_.make_link();
  SessionRecord record{request.hello.client.name, std::nullopt, std::nullopt, AdmittedAtDoor{key},
                       request.hello.client.name, request.peer};
  if (request.identity) record.identity = *request.identity;

  bp::SessionId id;
  std::optional<std::pair<std::string, std::string>> refused;  // code, message
  bool is_admitted = false;
  bp::Role role = bp::Role::viewer;
  bp::Permissions permissions = 0;
  parts_.table->with([&](bp::Tracks& tracks) {
    // Session numbers are 16 bits on the wire: skip 0 and numbers still in use.
    do {
      ++last_session_;
    } while (last_session_ == 0 || tracks.session(bp::SessionId{last_session_}) != nullptr);
    id = bp::SessionId{last_session_};
    // Before the session can open any track: the input family reads it there.
    if (parts_.devices) parts_.devices->set(id.value, device_number(admitted.admission.device));

    const auto event = door_.decide(id, record);
    if (const auto* admit = std::get_if<bp::session_event::Admit>(&event)) {
      const std::optional<std::string_view> guest_id =
          admit->guest ? std::optional<std::string_view>(admit->guest->guest_id) : std::nullopt;
      tracks.add_session(id, link, person_key(record.account, record.identity, guest_id));
      // The table takes the role and permissions from this very event: they
      // need not be looked up again.
      const auto phase = tracks.apply(id, event);
      if (phase && *phase == bp::SessionPhase::Admitted) {
        is_admitted = true;
        role = admit->role;
        permissions = admit->permissions;
      }
    } else {
      tracks.add_session(id, link);
      if (const auto* refuse = std::get_if<bp::session_event::Refuse>(&event)) {
        if (tracks.apply(id, event)) {
          refused.emplace(std::string(refuse->refusal.code), refuse->refusal.message);
        }
      }
    }
    // A join that is refused leaves no session behind.
    if (!is_admitted) tracks.drop_session(id, bp::EndReason::Refused);
  });

  if (!is_admitted) {
    {
      std::lock_guard lock(admissions_->mutex);
      admissions_->by_key.erase(key);
    }
    gate->forget_visit(key);
    auto [code, message] = refused.value_or(std::pair<std::string, std::string>{"forbidden", "not admitted"});
    const auto status = refusal_status(code);
    return refuse(status, std::move(code), std::move(message), path);
  }

  mq::Admitted out;
  if (parts_.offer) out.tracks = parts_.offer(role, request.caps, request.hello);
  out.visit = brindlet_msp::VisitToken{admitted.visit_id, admitted.visit_secret};
  out.session_number = static_cast<std::uint16_t>(id.value);
  out.permissions = permissions;
  out.mic = false;
  out.role = role;
  {
    std::lock_guard lock(pending_mutex_);
    // Numbers rise from join to join (until they wrap), so the new entry
    // mostly belongs at the end.
    pending_.insert_or_assign(pending_.end(), id, PendingAdmission{now, id, std::move(*answer), std::move(link)});
    pending_order_.emplace_back(now, id);
  }
  arm_expiry();
  return out;
}

void Acceptor::arm_expiry() {
  if (!parts_.executor) return;
  std::chrono::nanoseconds wait{};
  {
    std::lock_guard lock(pending_mutex_);
    // One timer for all pending admissions, set for the oldest: a timer of its
    // own for every join cost more than the rest of the join together.
    if (expiry_armed_ || pending_order_.empty()) return;
    expiry_armed_ = true;
    // One tick past the limit: an admission exactly at the limit survives.
    wait = pending_order_.front().first + parts_.pending_limit + std::chrono::nanoseconds(1) - parts_.clock.now();
  }
  // Only the caller that armed it touches the timer until it has fired.
  if (!expiry_timer_) expiry_timer_ = std::make_shared<boost::asio::steady_timer>(*parts_.executor);
  expiry_timer_->expires_after(std::max(wait, std::chrono::nanoseconds(0)));
  expiry_timer_->async_wait([weak = weak_from_this(), timer = expiry_timer_](const boost::system::error_code& error) {
    if (error) return;
    const auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->pending_mutex_);
      self->expiry_armed_ = false;
    }
    self->expire_pending();
    // The next oldest, if any, gets the timer next.
    self->arm_expiry();
  });
}

void Acceptor::expire_pending() { expire_pending(parts_.clock.now()); }

void Acceptor::expire_pending(std::chrono::steady_clock::time_point now) {
  std::vector<PendingAdmission> stale;
  {
    std::lock_guard lock(pending_mutex_);
    while (!pending_order_.empty() && now - pending_order_.front().first > parts_.pending_limit) {
      const auto [at, id] = pending_order_.front();
      pending_order_.pop_front();
      // The number may have been taken, or handed out again since.
      const auto it = pending_.find(id);
      if (it == pending_.end() || it->second.at != at) continue;
      stale.push_back(std::move(it->second));
      pending_.erase(it);
    }
    drop_taken_front();
  }
  if (stale.empty()) return;
  const auto gate = this->gate();
  for (const auto& pending : stale) {
    // The session's number is the one its link was entered under.
    parts_.table->with([&](bp::Tracks& tracks) {
      (void)tracks.end_session(pending.id, bp::EndReason::TransportLost);
    });
    {
      std::lock_guard lock(admissions_->mutex);
      admissions_->by_key.erase(pending.admission.visit_id);
    }
    if (gate) gate->forget_visit(pending.admission.visit_id);
  }
}

std::optional<PendingAdmission> Acceptor::take_pending(bp::SessionId id) {
  std::lock_guard lock(pending_mutex_);
  const auto it = pending_.find(id);
  if (it == pending_.end()) return std::nullopt;
  auto pending = std::move(it->second);
  pending_.erase(it);
  drop_taken_front();
  return pending;
}

void Acceptor::drop_taken_front() {
  while (!pending_order_.empty()) {
    const auto& [at, id] = pending_order_.front();
    const auto it = pending_.find(id);
    if (it != pending_.end() && it->second.at == at) return;
    pending_order_.pop_front();
  }
}

std::size_t Acceptor::pending_count() const {
  std::lock_guard lock(pending_mutex_);
  return pending_.size();
}

}  // namespace brindlet_app_host::session
