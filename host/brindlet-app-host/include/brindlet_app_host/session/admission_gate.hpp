// The admission gate as the acceptor asks it. The program's gate is the one
// `brindlet_admission::SharedGate`; the interface lets tests and the
// benchmark put a double in its place.
#pragma once

#include "brindlet_admission/admission.hpp"
#include "brindlet_admission/gate.hpp"
#include "brindlet_admission/peer.hpp"
#include "brindlet_admission/refusal.hpp"
#include "brindlet_msp/auth.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace brindlet_app_host::session {

using GateAnswer = std::expected<brindlet_admission::AdmissionResult, brindlet_admission::GateRefusal>;

/// One gate for the whole process. Both calls come from the host's runtime
/// thread, take the gate's own lock for their whole duration and never wait
/// for anything else.
class AdmissionGate {
 public:
  virtual ~AdmissionGate() = default;
  /// Decides one join (`now_ms`: Unix milliseconds).
  virtual GateAnswer admit(const brindlet_msp::Auth& auth, const brindlet_admission::PeerFacts& peer,
                           std::int64_t now_ms) = 0;
  /// Forgets the visit (the admission's key); an unknown key changes nothing.
  virtual void forget_visit(const std::string& visit_id) = 0;
};

/// The program's gate behind this interface: each call holds the gate's mutex.
std::shared_ptr<AdmissionGate> program_gate(std::shared_ptr<brindlet_admission::SharedGate> gate);

}  // namespace brindlet_app_host::session
