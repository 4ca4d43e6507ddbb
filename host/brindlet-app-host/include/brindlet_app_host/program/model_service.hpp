// The host's model service as the track families reach it: the host state with its
// model, and the participants of the sessions, each with its facts outlet and the
// facts queued for it. Nobody may exchange the clipboard yet, and only the facts
// that are queued through it go out.
#pragma once

#include "brindlet_app_host/tasks/relay_leg.hpp"
#include "brindlet_app_host/tasks/status_words.hpp"
#include "brindlet_app_host/tasks/watch.hpp"
#include "brindlet_msp_quic/relay_leg.hpp"
#include "brindlet_pipeline/model_service.hpp"

#include <brindlet_model/host/setting_limits.hpp>
#include <brindlet_model/host/state.hpp>
#include <brindlet_model/record.hpp>

#include <cstdint>
#include <functional>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <mutex>
#include <utility>
#include <vector>

namespace brindlet_app_host {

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
  /// Raised each time a task changed what the `host` domain is built from; the
  /// domain is rebuilt from the host state and this status when it moved.
  std::uint64_t host_changes = 0;
};

class HostModelService final : public brindlet_pipeline::ModelService {
 public:
  /// One session's participant.
  struct Participant {
    /// The facts track's outlet, the facts waiting to go out and the count sent.
    brindlet_pipeline::OutletQueue facts;
    /// "model.revs" facts still to send: 15 after each revision recorded as sent.
    std::uint8_t revisions_countdown = 0;
    /// The last revision sent of each domain.
    std::map<std::string, std::uint64_t, std::less<>> revisions_sent;
  };

  /// A service over an empty host state.
  HostModelService() = default;
  /// A service over the host state the program's start built.
  explicit HostModelService(brindlet_model::HostState host) : host_(std::move(host)) {}

  /// The mutex guarding the host state and the participants (the model lock).
  std::mutex& mutex() override { return mutex_; }

  /// The host state with its model. Called with the mutex held.
  brindlet_model::HostState& host() { return host_; }

  /// The picture limits last published. Called with the mutex held.
  PictureLimits& picture_limits() { return picture_limits_; }

  /// The facts outlet of the session's participant, created with the participant when
  /// the session has none. Called with the mutex held.
  brindlet_pipeline::OutletQueue& facts_outlet(const brindlet_pipeline::SessionRights& rights) override;

  /// The facts family's close: the participant of `session`, when there is one, loses
  /// its facts outlet and its facts state (queued facts, the count sent) and stays a
  /// participant; without one nothing changes. Called with the mutex held.
  void close_facts(brindlet_pipeline::SessionId session, const brindlet_pipeline::TrackName& track) override;

  /// False: without the host's model no person has clipboard sharing granted.
  bool clipboard_allowed(std::string_view person_key) override;

  /// Sends every participant's queued facts through its outlet. Called with the mutex
  /// held.
  void flush() override;

  /// Queues a fact record for the session's participant; false (and dropped) when the
  /// session has no participant. Called with the mutex held.
  bool queue_fact(brindlet_pipeline::SessionId session, brindlet_model::ModelRecord record);

  /// The session's participant, or none. Called with the mutex held.
  const Participant* participant(brindlet_pipeline::SessionId session) const;

  /// Records that `revision` of `domain` went to the session's participant: its
  /// revisions countdown starts again at 15. False (nothing kept) when the session
  /// has no participant. Called with the mutex held.
  bool record_revision(brindlet_pipeline::SessionId session, std::string_view domain, std::uint64_t revision);

  /// Calls `visit` for every participant in session order. Called with the mutex held.
  void for_each_participant(const std::function<void(std::uint64_t session, Participant&)>& visit);

  /// Queues a fact record for every participant whose facts track is open. Called
  /// with the mutex held.
  void broadcast_fact(std::string_view kind, const brindlet_model::Value& data);

  /// What the tasks keep beside the host state. Called with the mutex held.
  HostStatus& status() { return status_; }

  /// An earlier install's choices offered to the owner, with the version they came
  /// from, kept for `settings.import_old` whether or not the model shows the offer.
  /// Called with the mutex held.
  std::optional<brindlet_model::ImportOffer>& kept_import() { return kept_import_; }

  /// Hands the service its relay links (start, once). Called with the mutex held.
  void set_links(ModelLinks links) { links_ = std::move(links); }
  /// The relay links; empty pointers until the start handed them. Called with the
  /// mutex held.
  const ModelLinks& links() const { return links_; }

  /// Gives the service the server link's configuration; from then on the model
  /// shows a server status, starting at `first`. Called with the mutex held.
  void set_server_link(ServerLinkConfig config, ServerLinkState first);
  /// The server link's configuration; none without a service address. Called with
  /// the mutex held.
  const std::optional<ServerLinkConfig>& server_link() const { return server_link_; }

  /// One line for the host's logs describing every participant's outlets, as of
  /// the last flush: per participant in session order "s{} state {}/{}/{}{}
  /// commands {}/{}/{}{} revs {} resubscribed {} tracks closed {}", joined with
  /// "; ". The participant's model outlet is its facts outlet (sent, queued,
  /// times the sender was full, " (closed)" when it has none); this service
  /// keeps no commands outlet, so that slot always reads "0/0/0 (closed)"; revs
  /// are the revisions last sent, {"domain": rev, ...} in name order.
  /// Readable from any thread without the mutex, which a stuck pump pass may
  /// hold while the watchdog asks for this line.
  std::string outlets_text() const;

 private:
  /// Builds the outlets line again from the participants. Called with the mutex held.
  void note_outlets();

  std::mutex mutex_;
  brindlet_model::HostState host_;
  PictureLimits picture_limits_;
  HostStatus status_;
  std::optional<brindlet_model::ImportOffer> kept_import_;
  ModelLinks links_;
  std::optional<ServerLinkConfig> server_link_;
  std::map<std::uint64_t, Participant> participants_;
  /// The line `outlets_text` gives, swapped whole after each flush.
  std::atomic<std::shared_ptr<const std::string>> outlets_line_{std::make_shared<const std::string>()};
};

}  // namespace brindlet_app_host
