// Snapshots of the server's social facts, made from the input, applied one after
// another to a gate that holds a few admissions (the held-out cap itself is
// reached by the unit tests; filling the gate to it for every input is too slow).
// Checks: the cap holds, every key answered was an admission the gate held and is
// answered once, and a snapshot applied twice in a row ends nobody.
#include "brindlet_admission/social_facts.hpp"

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

using namespace brindlet_admission;

namespace {

struct Input {
  const std::uint8_t* data;
  std::size_t size;
  std::uint8_t next() {
    if (size == 0) return 0;
    --size;
    return *data++;
  }
  bool empty() const { return size == 0; }
  // A short text from a small alphabet, so that ids and keys meet.
  std::string word() { return std::string(1, static_cast<char>('a' + next() % 4)) + static_cast<char>('a' + next() % 3); }
};

VisitRecord visit(Input& in) {
  VisitRecord r;
  const std::uint8_t kind = in.next() % 3;
  if (kind == 0) r.admission.kind = PassKind{"p", "k", static_cast<std::int64_t>(in.next())};
  if (kind == 1) r.admission.kind = LinkKind{"l"};
  if (kind == 2) r.admission.kind = ShellKind{"i"};
  r.admission.person = AdmissionPerson{in.word(), "n", std::nullopt};
  if (in.next() % 2) r.admission.device = DeviceStanding{DeviceStanding::Kind::ready, in.word(), "d", 0};
  if (in.next() % 2) r.admission.account = in.word();
  r.person_key = "f:" + r.admission.person->id;
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in{data, size};
  SharedGate shared{GateConfig{}};
  std::set<std::string> held;
  for (int i = in.next() % 8; i > 0; --i) {
    const std::string id = "v" + std::to_string(held.size());
    shared.gate.hold_visit(id, visit(in));
    held.insert(id);
  }
  AppliedSocial applied;
  while (!in.empty()) {
    SocialSnapshot facts;
    for (int i = in.next() % 4; i > 0; --i) facts.pass_keys.push_back(SocialPassKey{in.word(), {}});
    for (int i = in.next() % 4; i > 0; --i) facts.levels[in.word()] = static_cast<Level>(in.next() % 3);
    for (int i = in.next() % 6; i > 0; --i) {
      facts.revocations.push_back(Revocation{(in.next() % 2) != 0, in.word(), in.word(), in.next()});
    }
    if (in.next() % 2) facts.me = in.word();

    for (const std::string& key : apply_social_facts(shared, facts, applied)) {
      if (held.erase(key) != 1) std::abort();  // not held, or answered twice
    }
    if (!apply_social_facts(shared, facts, applied).empty()) std::abort();
    if (shared.gate.revocation_count() > kMaxRevocations) std::abort();
    if (shared.gate.visits().size() != held.size()) std::abort();
  }
  return 0;
}
