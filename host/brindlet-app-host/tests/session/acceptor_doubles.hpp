// Doubles for the acceptor's neighbours: a gate that answers what it is told
// and records what it was asked, and a reports sink that keeps every report.
#pragma once

#include "brindlet_app_host/session/acceptor.hpp"

#include <boost/asio/ip/address.hpp>

#include <string>
#include <vector>

namespace brindlet_app_host::session::testing {

class GateDouble final : public AdmissionGate {
 public:
  GateAnswer admit(const brindlet_msp::Auth&, const brindlet_admission::PeerFacts& peer, std::int64_t now_ms) override {
    asked.push_back(peer);
    asked_at.push_back(now_ms);
    return answer;
  }
  void forget_visit(const std::string& visit_id) override { forgotten.push_back(visit_id); }

  GateAnswer answer;
  std::vector<brindlet_admission::PeerFacts> asked;
  std::vector<std::int64_t> asked_at;
  std::vector<std::string> forgotten;
};

class ReportsDouble final : public JoinReports {
 public:
  void new_report(Report report) override { reports.push_back(std::move(report)); }
  std::vector<Report> reports;
};

/// The shell's admission, as the gate gives it: the owner, with no person.
inline brindlet_admission::AdmissionResult shell_admission(std::string key = "visit-1") {
  brindlet_admission::Admission a;
  a.grant = {brindlet_admission::Grant::Standing::full, 0};
  a.fixed = true;
  a.level = brindlet_admission::Level::MouseAndKeys;
  a.device.kind = brindlet_admission::DeviceStanding::Kind::owner;
  a.kind = brindlet_admission::ShellKind{"instance"};
  return {a, std::move(key), "secret-1", "owner", false};
}

/// What a door hands over for one join; `request()` points into this object.
struct Join {
  boost::asio::ip::udp::endpoint peer{boost::asio::ip::make_address("127.0.0.1"), 40000};
  brindlet_msp::Hello hello;
  brindlet_msp::Caps caps;
  std::optional<std::string> identity;
  std::optional<std::string> origin;
  std::optional<std::string> relay_address;
  bool via_relay = false;

  brindlet_msp_quic::JoinRequest request() const {
    return brindlet_msp_quic::JoinRequest{peer, hello, caps, identity, origin, relay_address, false, via_relay, true};
  }
};

}  // namespace brindlet_app_host::session::testing
