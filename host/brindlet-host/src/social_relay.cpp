// Participants' social commands on their way to the service, and `session.join`
// prepared here or through the service.
#include "brindlet_host/model_service.hpp"

#include <brindlet_model/host/join.hpp>
#include <brindlet_model/host/state.hpp>

#include <algorithm>
#include <cctype>
#include <variant>

namespace brindlet_host {

namespace bm = brindlet_model;

namespace {

bool holds_proof(const bm::Value& args) {
  const bm::Map* map = args.if_map();
  if (map == nullptr) return false;
  const auto it = map->find("proof");
  return it != map->end() && !it->second.is_null();
}

/// What the service answers to the command a join plan sends.
enum class JoinForm {
  /// The value is a join pass (`friend.join`).
  Pass,
  /// A map with an optional pass and an optional squad, one at least (`invite.join`).
  PassOrSquad,
  /// No value at all.
  Nothing,
};

JoinForm form_of(std::string_view command) {
  if (command == "friend.join") return JoinForm::Pass;
  if (command == "invite.join") return JoinForm::PassOrSquad;
  return JoinForm::Nothing;
}

bm::CommandError bad_answer() { return bm::CommandError{"server", bm::Map{{"code", bm::Value("bad_answer")}}}; }

/// The first 16 characters of a computer id, ASCII letters lowered: how met pins
/// are kept.
std::string pin_of(std::string_view computer) {
  std::string pin(computer.substr(0, 16));
  for (char& c : pin) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return pin;
}

/// Turns the service's answer into the answer of `session.join`.
class JoinAnswer {
 public:
  JoinAnswer(std::vector<std::string> met_pins, JoinForm form, bm::JoinTarget target, ReportStarter report)
      : met_pins_(std::move(met_pins)), form_(form), target_(std::move(target)), report_(std::move(report)) {}

  AnswerResult operator()(AnswerResult result) const {
    if (!result) {
      if (report_) report_("join_failed", result.error().code, "pass");
      return result;
    }
    bm::JoinPrepared prepared;
    prepared.target = target_;
    prepared.first_time = false;
    const bm::Value& value = *result;
    switch (form_) {
      case JoinForm::Pass: {
        auto pass = bm::JoinPass::from_value(value);
        if (!pass) return std::unexpected(bad_answer());
        prepared.pass = std::move(*pass);
        break;
      }
      case JoinForm::PassOrSquad: {
        static const bm::Map empty;
        const bm::Map* map = value.is_null() ? &empty : value.if_map();
        if (map == nullptr) return std::unexpected(bad_answer());
        if (const auto pass = map->find("pass"); pass != map->end() && !pass->second.is_null()) {
          auto read = bm::JoinPass::from_value(pass->second);
          if (!read) return std::unexpected(bad_answer());
          prepared.pass = std::move(*read);
        }
        if (const auto squad = map->find("squad"); squad != map->end()) {
          const std::string* text = squad->second.if_text();
          if (text == nullptr) return std::unexpected(bad_answer());
          prepared.squad = *text;
        }
        if (!prepared.pass && !prepared.squad) return std::unexpected(bad_answer());
        break;
      }
      case JoinForm::Nothing:
        return std::unexpected(bad_answer());
    }
    if (prepared.pass) {
      const std::string pin = pin_of(prepared.pass->computer.id);
      prepared.first_time = std::ranges::find(met_pins_, pin) == met_pins_.end();
    }
    return prepared.to_value();
  }

 private:
  std::vector<std::string> met_pins_;
  JoinForm form_;
  bm::JoinTarget target_;
  ReportStarter report_;
};

}  // namespace

void ModelService::relay_social_command(SocialMirror& mirror, ParticipantId participant,
                                        const bm::ModelRecord::Command& command, AnswerContinuation continuation,
                                        bm::Model& model) {
  if (!mirror.outbox) {
    model.queue_answer_rev(participant, command.id, SocialMirror::domain_name,
                           std::unexpected(bm::CommandError{"no_server", {}}));
    return;
  }
  CommandOrigin origin{participant, command.id, std::move(continuation)};
  if (mirror.proof_signer && !holds_proof(command.args)) {
    if (auto purpose = step_up_purpose(command)) {
      // The proof is signed with this device's key: only for a grant that may widen
      // rights. Others go without one, and the service refuses them.
      const bm::Participant* held = model.participant(participant);
      if (held != nullptr && held->grant.may_widen) {
        mirror.challenge(std::move(origin), std::move(*purpose), command);
        return;
      }
    }
  }
  if ((command.name == "squad.share" || command.name == "invite.send") && mirror.presence_dirty) {
    mirror.waiting_commands.emplace_back(std::move(origin), command);
    return;
  }
  mirror.forward_command(std::move(origin), command);
}

void ModelService::run_session_join(ParticipantId participant, const bm::ModelRecord::Command& command) {
  bm::HostState& state = program_->host_state();
  bm::JoinPlan plan = bm::session::join(state, command.args);
  auto* server = std::get_if<bm::JoinServerPlan>(&plan.plan);
  if (server == nullptr) {
    bm::Model::run_record(*program_, participant, bm::ModelRecord(command), context_);
    return;
  }
  JoinAnswer answer(state.met_pins, form_of(server->command), server->target, report_starter_);
  if (!social_mirror_.outbox && report_starter_) report_starter_("join_failed", "no_server", "pass");
  bm::ModelRecord::Command relayed{command.id, server->command, server->args, std::nullopt};
  relay_social_command(social_mirror_, participant, relayed, AnswerContinuation(std::move(answer)), model());
}

void MirrorRelay::forward_ack(std::string_view id) {
  // The service's own id came without its prefix.
  service_.social_mirror().forward_ack("s:" + std::string(id));
}

void MirrorRelay::relay_command(ParticipantId id, const bm::ModelRecord::Command& command, bm::Scope scope) {
  SocialMirror& mirror = service_.social_mirror();
  mirror.report_presence_with(scope);
  ModelService::relay_social_command(mirror, id, command, {}, service_.model());
}

void MirrorRelay::run_session_join(ParticipantId id, const bm::ModelRecord::Command& command) {
  service_.run_session_join(id, command);
}

}  // namespace brindlet_host
