// Records from the service into the host's social mirror, on a model with the
// `social` domain and two participants (the owner's and a guest's). The input is a
// sequence of frames: one control byte, a record kind byte, a 16-bit big-endian body
// length and the body. The control byte's low bits may end the link or join a new one
// before the record, and its higher bits have a participant relay a command (a
// step-up one, a plain one with `if_rev`, a presence-dependent one) or the presence
// change, so that the service's Answers meet every kind of waiting command. Whatever
// the records, nothing crashes, the local `social` value is
// always the mirror's copy when it holds one, and a guest never gets a moment.
#include "brindlet_host/model_service.hpp"
#include "brindlet_host/social_mirror.hpp"

#include <brindlet_link/queue.hpp>

#include <cstdint>
#include <cstdlib>
#include <span>

namespace {

namespace bm = brindlet_model;

bm::Grant grant_for(std::string person) {
  bm::Grant grant;
  grant.person = std::move(person);
  grant.paths.emplace_back("social", std::vector<bm::Pattern>{bm::Pattern{}});
  grant.moments = {"*"};
  return grant;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  bm::Model model;
  bm::DomainSpec spec;
  spec.name = "social";
  spec.version = 1;
  model.register_domain(spec);
  bm::Grant owner = grant_for("owner");
  owner.commands = {"*"};
  owner.may_widen = true;
  model.add_participant(1, std::move(owner));
  model.add_participant(2, grant_for("p2"));
  for (bm::ParticipantId id : {1, 2}) model.open(id, bm::ModelRecord::Open{"social", {""}, {}, {}, false});
  brindlet_host::SocialMirror mirror;
  auto [outbox, receiver] = brindlet_link::make_outbox();
  mirror.link_up(outbox);
  mirror.proof_signer = [](std::string_view, std::string_view nonce) {
    return std::optional<std::pair<std::string, std::string>>(std::pair{std::string(nonce), std::string("sig")});
  };
  std::uint64_t next_command = 0;
  brindlet_host::Presence presence;

  std::span<const std::uint8_t> in(data, size);
  while (in.size() >= 4) {
    const std::uint8_t control = in[0];
    const std::uint8_t kind = in[1];
    const std::size_t length = std::min<std::size_t>((std::size_t{in[2]} << 8) | in[3], in.size() - 4);
    const auto body = in.subspan(4, length);
    in = in.subspan(4 + length);
    if ((control & 1) != 0) mirror.link_lost(model);
    if ((control & 2) != 0) mirror.link_up(outbox);
    using Command = bm::ModelRecord::Command;
    if ((control & 4) != 0) {
      brindlet_host::ModelService::relay_social_command(mirror, 1, Command{++next_command, "device.remove", bm::Value(bm::Map{}), std::nullopt}, {}, model);
    }
    if ((control & 8) != 0) {
      brindlet_host::ModelService::relay_social_command(
          mirror, 2, Command{++next_command, "friend.answer", bm::Value(bm::Map{}), 1}, {}, model);
    }
    if ((control & 16) != 0) {
      presence.sharing = !presence.sharing;
      mirror.report_presence(presence);
    }
    if ((control & 32) != 0) {
      brindlet_host::ModelService::relay_social_command(mirror, 1, Command{++next_command, "squad.share", bm::Value(bm::Map{}), std::nullopt}, {}, model);
    }
    auto record = bm::ModelRecord::decode(kind, body);
    if (!record) continue;
    mirror.apply_record(*record, model);
    if (const auto* held = mirror.domains.find("social") != mirror.domains.end() ? &mirror.domains.at("social")
                                                                                   : nullptr) {
      if (*model.domain("social")->value != held->value) std::abort();
    }
    for (const bm::Outgoing& out : model.take_outbox()) {
      if (out.participant == 2 && out.record.get_if<bm::ModelRecord::Moment>() != nullptr) std::abort();
    }
    while (std::holds_alternative<bm::ModelRecord>(receiver.poll())) {
    }
  }
  mirror.link_lost(model);
  return 0;
}
