/*
 * Adapts a shared admission gate to the AdmissionGate interface. Both calls take the mutex kept
 * beside the gate before forwarding, so every caller going through this adapter takes turns with
 * other code that locks the same mutex.
 */
#include "brindlet_app_host/session/admission_gate.hpp"

#include <mutex>

namespace brindlet_app_host::session {

namespace {

class ProgramGate final : public AdmissionGate {
 public:
  explicit ProgramGate(std::shared_ptr<brindlet_admission::SharedGate> gate) : gate_(std::move(gate)) {}

  GateAnswer admit(const brindlet_msp::Auth& auth, const brindlet_admission::PeerFacts& peer,
                   std::int64_t now_ms) override {
    std::lock_guard lock(gate_->mutex);
    return gate_->gate.admit(auth, peer, now_ms);
  }

  void forget_visit(const std::string& visit_id) override {
    std::lock_guard lock(gate_->mutex);
    gate_->gate.forget_visit(visit_id);
  }

 private:
  // Must not be null, since both calls dereference it unchecked.
  std::shared_ptr<brindlet_admission::SharedGate> gate_;
};

}  // namespace

std::shared_ptr<AdmissionGate> program_gate(std::shared_ptr<brindlet_admission::SharedGate> gate) {
  return std::make_shared<ProgramGate>(std::move(gate));
}

}  // namespace brindlet_app_host::session
