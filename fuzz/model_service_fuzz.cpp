// Records from clients into the host's model service: a kind byte and a body on
// either model track, from the owner's side or a guest, against a Model with every
// domain of the catalogue registered. Whatever arrives, the service answers success
// or "malformed" and never sends a record it cannot encode; both sessions' outlets
// stay open throughout, and closing every track at the end leaves no participant.
#include "brindlet_host/model_service.hpp"
#include "brindlet_model/grant.hpp"
#include "brindlet_model/schema.hpp"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

namespace {

namespace bm = brindlet_model;
namespace bp = brindlet_pipeline;
using namespace brindlet_host;

class CheckingSender final : public bp::RecordsSender {
 public:
  std::expected<void, bp::OutletError> send(const bp::TrackRecord& record) override {
    // What the host sends, a client must be able to read back.
    if (!bm::ModelRecord::decode(record.kind, record.body)) std::abort();
    return {};
  }
};

std::uint64_t clock_us() { return 1; }

const std::vector<bm::DomainSpec>& specs() {
  static const std::vector<bm::DomainSpec> made = bm::schema::domain_specs(bm::schema::catalogue(), {});
  return made;
}

bp::TrackName name(std::string_view text) { return *bp::TrackName::parse(text); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto program = std::make_unique<bm::BareProgram>();
  for (const bm::DomainSpec& spec : specs()) program->state.model.register_domain(spec);
  auto service = std::make_shared<ModelService>(std::move(program), &clock_us);
  const TrackSession sessions[] = {{SessionId{1}, false, std::nullopt}, {SessionId{2}, true, 7}};
  {
    std::lock_guard lock(service->mutex());
    service->set_grant_override(SessionId{1}, bm::host::add_social_grant(bm::host::owner_grant()));
  }
  const bp::TrackName tracks[] = {name("model.state"), name("model.commands")};
  for (const TrackSession& session : sessions) {
    for (const bp::TrackName& track : tracks) {
      if (!service->open(session, track, bp::Outlet(std::unique_ptr<bp::RecordsSender>(new CheckingSender)))) {
        std::abort();
      }
    }
  }
  // Each record: a selector byte (bit 0 the track, bit 1 the session), the kind byte,
  // a length byte, then that many body bytes (fewer at the end of the input).
  std::span<const std::uint8_t> rest(data, size);
  while (rest.size() >= 3) {
    const std::uint8_t select = rest[0];
    const std::uint8_t kind = rest[1];
    const std::size_t length = std::min<std::size_t>(rest[2], rest.size() - 3);
    const bp::TrackRecord record{rest.subspan(3, length), 1, kind, 0};
    auto taken = service->accept_records(sessions[(select >> 1) & 1], tracks[select & 1], record);
    if (!taken && taken.error().code != "malformed") std::abort();
    rest = rest.subspan(3 + length);
  }
  std::vector<bp::FamilyEvent> events;
  service->poll(events);
  if (!events.empty()) std::abort();
  for (const TrackSession& session : sessions) {
    for (const bp::TrackName& track : tracks) service->close(session.session, track);
  }
  if (!service->participants().empty()) std::abort();
  return 0;
}
