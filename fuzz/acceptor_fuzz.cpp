// The acceptor over any join a door can hand it and any answer the gate can
// give: the peer's address and the relay's word for it, the identity and origin
// texts, the Hello, a refusal's code and parameters, an admission of any kind,
// level and person. Nothing crashes; a refusal carries the status of its code
// and, for "removed_status", its parameters as one compact JSON object; only the
// shell's admission or a person's own is ever the owner, and only the shell's
// gets every right.
#include "brindlet_app_host/session/acceptor.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

namespace ba = brindlet_admission;
namespace bs = brindlet_app_host::session;
namespace mq = brindlet_msp_quic;

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  // Up to the next NUL byte (or the end).
  std::string text() {
    std::string out;
    while (at_ < size_ && data_[at_] != 0) out.push_back(static_cast<char>(data_[at_++]));
    if (at_ < size_) ++at_;
    return out;
  }
  std::int64_t number() {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | byte();
    return static_cast<std::int64_t>(v);
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

class ScriptedGate final : public bs::AdmissionGate {
 public:
  explicit ScriptedGate(bs::GateAnswer answer) : answer_(std::move(answer)) {}
  bs::GateAnswer admit(const brindlet_msp::Auth&, const ba::PeerFacts&, std::int64_t) override { return answer_; }
  void forget_visit(const std::string&) override {}

 private:
  bs::GateAnswer answer_;
};

boost::asio::ip::address address(Reader& in) {
  if (in.byte() & 1) {
    boost::asio::ip::address_v6::bytes_type b{};
    for (auto& x : b) x = in.byte();
    return boost::asio::ip::address_v6(b);
  }
  boost::asio::ip::address_v4::bytes_type b{};
  for (auto& x : b) x = in.byte();
  return boost::asio::ip::address_v4(b);
}

ba::GateRefusal refusal(Reader& in) {
  ba::GateRefusal r;
  r.code = in.text();
  const int count = in.byte() % 6;
  for (int i = 0; i < count; ++i) {
    std::string key = in.text();
    switch (in.byte() % 3) {
      case 0:
        r.params[key] = (in.byte() & 1) != 0;
        break;
      case 1:
        r.params[key] = in.number();
        break;
      default:
        r.params[key] = in.text();
        break;
    }
  }
  return r;
}

ba::AdmissionResult admission(Reader& in) {
  ba::AdmissionResult r;
  switch (in.byte() % 3) {
    case 0:
      r.admission.kind = ba::ShellKind{in.text()};
      break;
    case 1:
      r.admission.kind = ba::PassKind{in.text(), in.text(), in.number()};
      break;
    default:
      r.admission.kind = ba::LinkKind{in.text()};
      break;
  }
  r.admission.grant.standing = static_cast<ba::Grant::Standing>(in.byte() % 3);
  // Any byte, as a level outside the known ones must be safe too.
  r.admission.level = static_cast<ba::Level>(in.byte());
  if (in.byte() & 1) r.admission.person = ba::AdmissionPerson{in.text(), in.text(), std::nullopt};
  if (in.byte() & 1) r.admission.came_by = static_cast<brindlet_model::CameBy>(in.byte() % 4);
  r.visit_id = in.text();
  r.visit_secret = in.text();
  r.person_key = in.text();
  r.returning = (in.byte() & 1) != 0;
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in(data, size);
  const std::uint8_t what = in.byte() % 3;

  bs::AcceptorParts parts;
  parts.table = std::make_shared<brindlet_media_host::TrackTable>(std::make_shared<brindlet_pipeline::TrackGate>());
  auto acceptor = bs::Acceptor::make(std::move(parts));
  std::optional<ba::AdmissionResult> admitted;
  std::optional<ba::GateRefusal> refused;
  if (what == 0) {
    refused = refusal(in);
    acceptor->set_gate(std::make_shared<ScriptedGate>(std::unexpected(*refused)));
  } else if (what == 1) {
    admitted = admission(in);
    acceptor->set_gate(std::make_shared<ScriptedGate>(*admitted));
  }

  const std::uint8_t flags = in.byte();
  const boost::asio::ip::udp::endpoint peer(address(in), static_cast<std::uint16_t>(in.number()));
  std::optional<std::string> identity;
  std::optional<std::string> origin;
  std::optional<std::string> relay_address;
  if (flags & 1) identity = in.text();
  if (flags & 2) origin = in.text();
  if (flags & 4) relay_address = in.text();
  brindlet_msp::Hello hello;
  if (auto parsed = brindlet_msp::Hello::deserialize(in.text())) hello = std::move(*parsed);
  const brindlet_msp::Caps caps;
  const mq::JoinRequest request{peer,          hello, caps, identity, origin, relay_address, (flags & 8) != 0,
                                (flags & 4) != 0, true};

  const auto outcome = acceptor->accept(request);
  if (const auto* refuse = std::get_if<brindlet_msp::Refuse>(&outcome)) {
    if (what == 2 && (refuse->status != 503 || refuse->error != "starting")) std::abort();
    if (refused) {
      if (refuse->error != refused->code) std::abort();
      if (refused->code == "removed_status") {
        if (refuse->status != 403) std::abort();
        // One compact JSON object, keys in byte order: reading and writing it
        // again gives the same text.
        const auto json = nlohmann::json::parse(refuse->message, nullptr, false);
        if (json.is_discarded() || !json.is_object() || json.dump() != refuse->message) std::abort();
      } else if (refuse->status != (refused->code == "not_admitted" ? 401 : 403) || !refuse->message.empty()) {
        std::abort();
      }
    }
    if (admitted && refuse->status != bs::refusal_status(refuse->error)) std::abort();
  } else if (const auto* yes = std::get_if<mq::Admitted>(&outcome)) {
    if (!admitted) std::abort();
    const auto& a = admitted->admission;
    const bool shell = std::holds_alternative<ba::ShellKind>(a.kind);
    const bool own = std::holds_alternative<ba::PassKind>(a.kind) && a.person &&
                     a.grant.standing != ba::Grant::Standing::guest;
    if (yes->role == brindlet_msp::Role::owner && !shell && !own) std::abort();
    if (yes->permissions == 31 && !shell) std::abort();
    if (acceptor->take_pending(brindlet_pipeline::SessionId{yes->session_number}) == std::nullopt) std::abort();
  }
  return 0;
}
