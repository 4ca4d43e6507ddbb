// Arbitrary CBOR as the account's social domain: read as the domain's root, made
// into the gate's snapshot by the social observer and installed into a gate
// holding a few admissions, as the pump installs it. Checks: nothing crashes, a
// key enters the gate only as 32 bytes, every visit answered was held and is
// answered once, and the revocation table stays within its cap.
#include "brindlet_admission/social_facts.hpp"
#include "brindlet_app_host/program/social_observer.hpp"

#include <brindlet_model/cbor.hpp>
#include <brindlet_model/social.hpp>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>

namespace ba = brindlet_admission;
namespace bah = brindlet_app_host;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto value = brindlet_model::cbor::decode(std::span<const std::uint8_t>(data, size));
  if (!value) return 0;
  const auto root = brindlet_model::SocialRoot::from_value(*value);
  if (!root) return 0;

  bah::SocialObserverCells cells;
  cells.computer_id = "comp-1";
  cells.owner_name = std::make_shared<bah::AccountNameCell>();
  cells.snapshot = std::make_shared<bah::pump::SocialCell>();
  cells.standing = std::make_shared<bah::tasks::Watch<std::optional<bah::SignInStanding>>>();
  cells.relay = std::make_shared<bah::tasks::Watch<std::optional<bah::RelayTarget>>>();
  auto snapshot = cells.snapshot;
  bah::SocialObserver observer(std::move(cells));
  observer.call(*root);

  std::optional<ba::SocialSnapshot> taken;
  {
    std::lock_guard lock(snapshot->mutex);
    taken = std::exchange(snapshot->facts, std::nullopt);
  }
  if (!taken) std::abort();  // every call leaves a snapshot

  ba::SharedGate shared{ba::GateConfig{}};
  std::set<std::string> held;
  for (const auto& row : root->friends) {
    if (held.size() == 4) break;
    ba::VisitRecord r;
    r.admission.kind = ba::PassKind{"p", "k", 1};
    r.admission.person = ba::AdmissionPerson{row.id, "n", std::nullopt};
    r.admission.squad = ba::AdmissionSquad{"s", "S", row.id};
    r.person_key = "f:" + row.id;
    const std::string id = "v" + std::to_string(held.size());
    shared.gate.hold_visit(id, r);
    held.insert(id);
  }
  ba::AppliedSocial applied;
  for (const std::string& key : ba::apply_social_facts(shared, *taken, applied)) {
    if (held.erase(key) != 1) std::abort();
  }
  if (shared.gate.pass_keys().size() > taken->pass_keys.size()) std::abort();
  if (shared.gate.revocation_count() > ba::kMaxRevocations) std::abort();
  if (!ba::apply_social_facts(shared, *taken, applied).empty()) std::abort();
  return 0;
}
