// The host's mirror of the service's `social` domain.
//
// While the server link is up the mirror opens `social` on the service, applies the
// snapshots and patches the service sends to its own copy and hands that copy to the
// host's model as the local `social` domain, which the owner's participants read
// through their grants like any other domain. Moments the service tells reach the
// owner's participants with the service's id behind "s:", durable ones kept in the
// owner's inbox until acknowledged.
//
// The service's revisions and the local domain's revision never mix: the mirror keeps
// the service's revision of its copy (to resume a later link from it), while every
// answer to a participant carries the revision that participant last got locally.
//
// The mirror is part of the model service's state: every operation here runs with the
// model service's mutex held, and the caller flushes the model afterwards. The
// observer and the proof signer are called with that mutex held and must not take it.
#pragma once

#include "brindlet_model/core.hpp"
#include "brindlet_model/host/words.hpp"
#include "brindlet_model/record.hpp"
#include "brindlet_model/social.hpp"
#include "brindlet_model/value.hpp"

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace brindlet_link {
class LinkOutbox;
}

namespace brindlet_host {

using brindlet_model::ParticipantId;

/// What a command's answer carries: an ok value or a command error.
using AnswerResult = std::expected<brindlet_model::Value, brindlet_model::CommandError>;

/// Turns the service's answer into the one the participant gets (one shot); supplied
/// by a hand-over that sends its own command on the participant's behalf.
using AnswerContinuation = std::function<AnswerResult(AnswerResult)>;

/// Who sent a command the host passed on to the service.
struct CommandOrigin {
  ParticipantId participant = 0;
  /// The participant's own command id, restored in the answer.
  std::uint64_t command_id = 0;
  AnswerContinuation continuation{};
};

/// A service answer held until the mirror's copy reaches the revision it was given at,
/// so that the participant sees the change before the answer to what caused it.
struct ParkedAnswer {
  ParticipantId participant = 0;
  std::uint64_t command_id = 0;
  /// The service revision the answer waits for.
  std::uint64_t rev = 0;
  AnswerResult result;
};

/// Told every new value of the mirror that reads as a `SocialRoot`, with the service's
/// revision of it.
using SocialObserver = std::function<void(std::uint64_t rev, const brindlet_model::SocialRoot& view)>;

/// Signs a step-up proof: (the nonce as given, the signature in base64url), or none
/// when this device cannot sign.
using ProofSigner =
    std::function<std::optional<std::pair<std::string, std::string>>(std::string_view purpose, std::string_view nonce)>;

/// What this computer tells the service about itself (`presence.set`).
struct Presence {
  struct Playing {
    std::string title;
    std::optional<std::string> key;
    friend bool operator==(const Playing&, const Playing&) = default;
  };
  /// The computer's name.
  std::string computer;
  /// Its direct doors.
  std::vector<brindlet_model::Door> doors;
  std::optional<Playing> playing;
  bool sharing = false;
  brindlet_model::Scope scope = brindlet_model::Scope::Off;
  std::optional<brindlet_model::ReachMode> link_reach;

  /// The arguments of `presence.set`: {computer, scope, sharing, doors, playing only
  /// when something plays, link_reach only when known}.
  [[nodiscard]] brindlet_model::Value to_value() const;
  friend bool operator==(const Presence&, const Presence&) = default;
};

/// A step-up proof as the service takes it in a command's `args`.
struct Proof {
  std::string nonce;
  std::string signature;
  /// {nonce, signature}.
  [[nodiscard]] brindlet_model::Value to_value() const;
};

/// The purpose a step-up command's proof is signed for; none for a command the
/// service takes without one. `device.answer_link` needs a proof only when it lets a
/// device in, and then only for a device id that is token text: the id goes into a
/// signed message whose parts are separated by zero bytes.
[[nodiscard]] std::optional<std::string> step_up_purpose(const brindlet_model::ModelRecord::Command& command);

class SocialMirror {
 public:
  /// The one domain the mirror opens on the service and publishes locally.
  static constexpr std::string_view domain_name = "social";
  /// The person whose participants get the service's moments.
  static constexpr std::string_view owner = "owner";

  /// A mirrored domain: the service's revision and its value as last applied.
  struct Mirrored {
    std::uint64_t rev = 0;
    brindlet_model::Value value;
  };

  // The state the command relay shares; kept in this order.
  std::optional<std::uint64_t> presence_in_flight;
  std::deque<ParkedAnswer> parked_answers;
  std::deque<std::pair<CommandOrigin, brindlet_model::ModelRecord::Command>> waiting_commands;
  SocialObserver observer;
  ProofSigner proof_signer;
  /// The `epoch` of the service's last Domains record; 0 until one arrives.
  std::uint64_t epoch = 0;
  /// The service's domains as mirrored, by name (in practice only `social`).
  std::map<std::string, Mirrored, std::less<>> domains;
  /// The sending end of the link's outbound queue, while a link is up. Held by
  /// pointer so that this header (and the model service's) needs none of the link's.
  std::unique_ptr<brindlet_link::LinkOutbox> outbox;
  /// Ids of the commands the host sends to the service: each takes `next_id + 1`.
  /// Never reset while the host runs.
  std::uint64_t next_id = 0;
  /// Participants' commands sent to the service and not yet answered, by sent id.
  std::map<std::uint64_t, CommandOrigin> forwarded;
  /// Step-up commands waiting for their challenge, by sent id: origin, purpose, command.
  std::map<std::uint64_t, std::tuple<CommandOrigin, std::string, brindlet_model::ModelRecord::Command>> step_ups;
  bool presence_dirty = false;
  /// The presence last reported; sent again at each `link_up`.
  std::optional<Presence> last_presence;

  SocialMirror();
  ~SocialMirror();
  SocialMirror(SocialMirror&&) noexcept;
  SocialMirror& operator=(SocialMirror&&) noexcept;

  /// The server link has joined: the new outbox replaces the previous one (which
  /// closes its link when it was the last sending end), the presence in flight is
  /// forgotten, and `social` is opened, resuming from the copy held (its revision and
  /// the epoch) when there is one.
  void link_up(brindlet_link::LinkOutbox new_outbox);

  /// One record the service sent, in arrival order: Domains (the epoch), Snapshot and
  /// Patch (the copy; `social` published), Moment (passed on to the owner; a
  /// sign-out also forgets the copy). Other kinds are dropped.
  void apply_record(const brindlet_model::ModelRecord& record, brindlet_model::Model& model);

  /// The link has ended: the outbox goes; what waits for the service is answered
  /// "no_server" (forwarded, then step-ups, then waiting commands), then the parked
  /// answers are delivered with their own results. The copy and the epoch are kept.
  void link_lost(brindlet_model::Model& model);

  /// Sends a participant's command to the service under a new id, remembering its
  /// origin. A given `if_rev` (the participant's local revision, already checked)
  /// becomes the copy's service revision (0 without a copy).
  void forward_command(CommandOrigin origin, const brindlet_model::ModelRecord::Command& command);

  /// Asks the service for a nonce (`account.challenge`) under a new id; the step-up
  /// command waits in `step_ups` and goes out, with its proof when one can be made,
  /// when the challenge is answered.
  void challenge(CommandOrigin origin, std::string purpose, const brindlet_model::ModelRecord::Command& command);

  /// A participant acknowledged the moment `id`: one the service told ("s:" and the
  /// service's id) is acknowledged to the service; any other id sends nothing.
  void forward_ack(std::string_view id) const;

  /// The pump's view of the presence: a new one is sent at once, or after the report
  /// in flight is answered (the newest waiting one wins), or at the next link.
  void report_presence(const Presence& presence);
  /// The last reported presence again with `scope`, when it differs.
  void report_presence_with(brindlet_model::Scope scope);
  /// `presence.set` under a new id; it is the report in flight.
  void send_presence(const Presence& presence);

  /// The service's revision of the `social` copy; none while the mirror holds none.
  [[nodiscard]] std::optional<std::uint64_t> social_rev() const;

 private:
  /// Hands the copy to the model, delivers the parked answers it reached and shows the
  /// new view to the observer.
  void publish(brindlet_model::Model& model);
  void apply_patch(const brindlet_model::ModelRecord::Patch& patch, brindlet_model::Model& model);
  void pass_on(const brindlet_model::ModelRecord::Moment& moment, brindlet_model::Model& model);
  /// Drops the copy and asks the service for a fresh snapshot.
  void ask_again(std::string_view why);
  void send(brindlet_model::ModelRecord record) const;
  /// An Answer to a command the host sent: the presence report, a forwarded command
  /// or a step-up's challenge. Any other id is dropped.
  void answer(brindlet_model::ModelRecord::Answer answer, brindlet_model::Model& model);
};

}  // namespace brindlet_host
