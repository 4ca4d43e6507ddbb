// The host's model service as the program's tasks reach it: the host's model service
// (`brindlet_host::ModelService`, which owns the host state through the program it
// serves, and its participants), and beside it, under the same mutex, what the
// host's own tasks keep for the model: status, picture limits, the kept import, the
// relay and server links.
#pragma once

#include "brindlet_app_host/tasks/relay_leg.hpp"
#include "brindlet_app_host/tasks/status_words.hpp"
#include "brindlet_app_host/tasks/watch.hpp"
#include "brindlet_host/model_service.hpp"
#include "brindlet_msp_quic/relay_leg.hpp"
#include "brindlet_pipeline/model_service.hpp"

#include <brindlet_model/host/setting_limits.hpp>
#include <brindlet_model/host/state.hpp>
#include <brindlet_model/record.hpp>
#include <brindlet_model/social.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <mutex>
#include <utility>
#include <vector>

namespace brindlet_app_host {

class SocialObserver;

/// The picture limits the settings screens show: the sizes a guest can get
/// (largest first), the most frames a second the source allows, whether the
/// picture is smaller than the encoder could take, and whether the shared screen
/// shows HDR.
struct PictureLimits {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> sizes;
  std::uint32_t fps = 60;
  bool reduced = false;
  bool screen_hdr = false;
  bool operator==(const PictureLimits&) const = default;
};

/// Where the link to the server stands, as the model's `server.link` shows it, in
/// the order of its states.
enum class ServerLinkState : std::uint8_t {
  connected,
  connecting,
  unreachable,  ///< the service cannot be reached; trying again
  joining,      ///< this computer is joining the account
  not_linked,   ///< this computer is not linked to an account
  code_refused,
  stopped,
};

/// The server status the model shows while a service address is configured.
struct ServerStatus {
  ServerLinkState link = ServerLinkState::not_linked;
  /// `connected`: the name this computer is connected as.
  std::string label{};
  /// `joining`: when this computer joins the account (wall-clock ms).
  std::int64_t at = 0;
  /// `stopped`: why.
  std::string code{};
  /// Whether the router is asked to open ports, once known.
  std::optional<bool> upnp{};
  /// This computer's Tailscale address, when it has one.
  std::optional<std::string> tailscale{};
  /// Tailscale Funnel is on.
  bool funnel = false;
  bool operator==(const ServerStatus&) const = default;
};

/// The server link's configuration, given to the model service when a service
/// address is configured: the service's address and the name of this computer that
/// the social mirror and the enrolment tasks use (read under the service's mutex).
struct ServerLinkConfig {
  std::string address;
  std::string computer_name;
  bool operator==(const ServerLinkConfig&) const = default;
};

/// The relay links the model service is handed at the start: the relay door
/// configuration's watch (holding a copy of the configuration, absent when no relay
/// is configured), the relay link's state cells that the relay legs count in, and
/// the watch on whether an idle leg is attached.
struct ModelLinks {
  std::shared_ptr<tasks::Watch<tasks::RelayDoorConfig>> relay_config;
  std::shared_ptr<brindlet_msp_quic::relay_leg::RelayStatus> relay_status;
  std::shared_ptr<tasks::Watch<bool>> relay_attached;
};

/// What the host's own tasks measure and keep for the model beside the host state.
/// Guarded, like the host state, by the model service's mutex.
struct HostStatus {
  /// `reach.verdict`: the network check's verdict; none until a check has ended.
  std::optional<tasks::ReachVerdict> reach_verdict;
  /// The `quality` and `route` fields of the `people` rows, by person id. An entry
  /// is dropped once its person has no row.
  std::map<std::string, tasks::ViewerQuality, std::less<>> people;
  /// `rewind.held_s`: seconds of video the rewind buffer holds (the rewind record
  /// keeps `on` and `state`).
  std::uint64_t rewind_held_s = 0;
  /// `clips.held_s`: seconds a clip can cover now.
  std::uint64_t clips_held_s = 0;
  /// `server`: present while a service address is configured.
  std::optional<ServerStatus> server;
  /// Raised at each refresh of the host's domains (`HostModelService::refresh_model`).
  std::uint64_t host_changes = 0;
};

class HostModelService final : public brindlet_pipeline::ModelService {
 public:
  /// One session's presence in the host's model (the model service's own).
  using Participant = brindlet_host::Participant;

  /// A service over an empty host state.
  HostModelService();
  /// A service over the host state the program's start built: the host's model
  /// service owns it, through the program it serves. When the last model session
  /// acting for a person closes, the entry kept to tell that person why the host
  /// ended its session goes (`Program::remove_session_entry`), with a refresh.
  explicit HostModelService(brindlet_model::HostState host);

  /// The host's model service itself: participants, outlet slots, the answer barrier
  /// and the program's commands. The model and facts families run over it.
  const std::shared_ptr<brindlet_host::ModelService>& core() const { return core_; }

  /// The model service's mutex, guarding the host state, the participants and what
  /// is kept here beside them (the model lock).
  std::mutex& mutex() override { return core_->mutex(); }

  /// The host state with its model. Called with the mutex held.
  brindlet_model::HostState& host() { return core_->program().host_state(); }

  /// The picture limits last published. Called with the mutex held.
  PictureLimits& picture_limits() { return picture_limits_; }

  /// The model service's facts outlet of the session's participant, which is made
  /// when the session has none. Called with the mutex held.
  brindlet_pipeline::OutletQueue& facts_outlet(const brindlet_pipeline::SessionRights& rights) override;

  /// The facts family's close: the participant of `session`, when there is one, loses
  /// its facts outlet and what waited for it and stays a participant; without one
  /// nothing changes. Called with the mutex held.
  void close_facts(brindlet_pipeline::SessionId session, const brindlet_pipeline::TrackName& track) override;

  /// Whether the person with that id may exchange the clipboard, by the host
  /// state's rule (the sharing setting, the person's switch and rights). Called
  /// with the mutex held.
  bool clipboard_allowed(std::string_view person_key) override;

  /// Hands the model's outcomes to the program, moves its queued records into the
  /// participants' slots and sends every slot's waiting records (the facts queued
  /// here among them). Called with the mutex held.
  void flush() override;

  /// Queues a fact record for the session's participant; false (and dropped) when the
  /// session has no participant. Called with the mutex held.
  bool queue_fact(brindlet_pipeline::SessionId session, brindlet_model::ModelRecord record);

  /// The session's participant, or none. Called with the mutex held.
  const Participant* participant(brindlet_pipeline::SessionId session) const;

  /// Records that `revision` of `domain` went to the session's participant: its
  /// "model.revs" countdown starts again at 15. False (nothing kept) when the session
  /// has no participant. Called with the mutex held.
  bool record_revision(brindlet_pipeline::SessionId session, std::string_view domain, std::uint64_t revision);

  /// Calls `visit` for every participant in session order. Called with the mutex held.
  void for_each_participant(const std::function<void(std::uint64_t session, Participant&)>& visit);

  /// Queues a fact record for every participant whose facts track is open. Called
  /// with the mutex held.
  void broadcast_fact(std::string_view kind, const brindlet_model::Value& data);

  /// What the tasks keep beside the host state. Called with the mutex held.
  HostStatus& status() { return status_; }

  /// Renders the host's domains afresh (`Program::refresh_model`), after writing
  /// into the host state what the tasks keep here for it (the network check's
  /// verdict, each person's route and delay), so that the rendering reads the host state alone. Raises
  /// `host_changes`. Called with the mutex held; the caller flushes.
  void refresh_model();

  /// An earlier install's choices offered to the owner, with the version they came
  /// from, kept for `settings.import_old` whether or not the model shows the offer.
  /// Called with the mutex held.
  std::optional<brindlet_model::ImportOffer>& kept_import() { return kept_import_; }

  /// Hands the model's command path the program's view-link maker (`link.copy`),
  /// kept alive here as long as the service. Called with the mutex held.
  void set_link_maker(std::shared_ptr<brindlet_model::LinkMaker> maker) {
    link_maker_ = std::move(maker);
    core_->host_context().link_maker = link_maker_.get();
  }

  /// Installs the observer of the account's `social` domain (start, once).
  /// Called with the mutex held.
  void set_social_observer(std::shared_ptr<SocialObserver> observer) { social_observer_ = std::move(observer); }
  /// The mirror of the `social` domain changed to `root`: the observer, when
  /// installed, makes the gate's snapshot and the host's social facts of it, and
  /// the account's name (trimmed; none when empty) becomes the owner the session
  /// rows name, with a refresh when it changed. Called with the mutex held, on the
  /// host's runtime; the caller flushes.
  void social_changed(const brindlet_model::SocialRoot& root);

  /// Hands the service its relay links (start, once). Called with the mutex held.
  void set_links(ModelLinks links) { links_ = std::move(links); }
  /// The relay links; empty pointers until the start handed them. Called with the
  /// mutex held.
  const ModelLinks& links() const { return links_; }

  /// Gives the service the server link's configuration; from then on the model
  /// shows a server status, starting at `first`. Called with the mutex held.
  void set_server_link(ServerLinkConfig config, ServerLinkState first);
  /// Where the link to the service stands now (`text`: the account connected
  /// as, for `connected`; why, for `stopped`); nothing without a server status.
  /// While this computer waits for its day to join the account, `connecting`
  /// and `connected` show as `joining` with that day. Refreshes the model when it
  /// changed; the caller flushes. Called with the mutex held.
  void set_server_link_state(ServerLinkState state, std::string text = {});
  /// When this computer joins the account (wall-clock ms), while it waits to;
  /// none once it need not wait. Called with the mutex held.
  void set_server_link_joins_at(std::optional<std::int64_t> at);
  /// The server link's configuration; none without a service address. Called with
  /// the mutex held.
  const std::optional<ServerLinkConfig>& server_link() const { return server_link_; }

  /// The model service's outlets line (`brindlet_host::ModelService::outlets_text`)
  /// as of its last flush, send or close. Readable from any thread without the
  /// mutex, which a stuck pump pass may hold while the watchdog asks for this line.
  std::string outlets_text() const { return core_->outlets_text(); }

 private:
  /// Every mutable participant, by session key. Called with the mutex held.
  Participant* find(brindlet_pipeline::SessionId session);

  std::shared_ptr<brindlet_host::ModelService> core_;
  std::shared_ptr<brindlet_model::LinkMaker> link_maker_;
  std::shared_ptr<SocialObserver> social_observer_;
  PictureLimits picture_limits_;
  HostStatus status_;
  std::optional<brindlet_model::ImportOffer> kept_import_;
  ModelLinks links_;
  std::optional<ServerLinkConfig> server_link_;
  std::optional<std::int64_t> joins_at_;
  ServerLinkState link_state_ = ServerLinkState::not_linked;  // as last told, before `joining`
  std::string link_text_;
};

}  // namespace brindlet_app_host
