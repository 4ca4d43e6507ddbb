// The running program as the status tasks reach it: each task's interface
// implemented over the program's own parts (the model service, the live sessions,
// the rewind buffer when there is one). `spawn_program_tasks` builds them; tests
// build them over real parts too, to read back what the tasks wrote.
//
// Each method takes the locks its interface names, one at a time: the live
// sessions' mutex (the program state) and the model service's mutex are never held
// together.
#pragma once

#include "brindlet_app_host/program/model_service.hpp"
#include "brindlet_app_host/run/connections.hpp"
#include "brindlet_app_host/tasks/activity.hpp"
#include "brindlet_app_host/tasks/model_revs.hpp"
#include "brindlet_app_host/tasks/network_check.hpp"
#include "brindlet_app_host/tasks/rewind_status.hpp"
#include "brindlet_app_host/tasks/viewer_quality.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindlet_app_host::tasks {

/// The model revisions task's view of the model service: every participant with its
/// revisions countdown, its last revisions sent and its facts outlet while the facts
/// track is open; the host state's recently-removed list.
class ServiceRevisions final : public RevisionsModel {
 public:
  explicit ServiceRevisions(std::shared_ptr<HostModelService> service) : service_(std::move(service)) {}
  std::mutex& mutex() override { return service_->mutex(); }
  void for_each_participant(const std::function<void(RevisionsParticipant&)>& visit) override;
  std::vector<brindlet_model::RecentlyRemoved>& recently_removed() override;
  void refresh_model() override;
  void flush() override;

 private:
  std::shared_ptr<HostModelService> service_;
};

/// Stores the network check's verdict as the model service's `reach.verdict`.
class ServiceVerdict final : public VerdictSink {
 public:
  explicit ServiceVerdict(std::shared_ptr<HostModelService> service) : service_(std::move(service)) {}
  void store_verdict(ReachVerdict verdict) override;

 private:
  std::shared_ptr<HostModelService> service_;
};

/// The route of a live session: relay for a session that came over a relay leg
/// (QUIC or the WebSocket binding), direct otherwise.
Route route_of(const brindlet_msp_quic::session::SessionHandle& handle);

/// The viewer quality task over the live sessions (a session's person is its
/// handle's identity) and the model service's status.
class LiveQuality final : public QualityHost {
 public:
  LiveQuality(std::shared_ptr<run::LiveSessions> live, std::shared_ptr<HostModelService> service)
      : live_(std::move(live)), service_(std::move(service)) {}
  std::vector<ViewerPath> viewer_paths() override;
  std::mutex& model_mutex() override { return service_->mutex(); }
  /// The status entry of a person who has a `people` row; null without a row.
  ViewerQuality* row_quality(std::string_view person) override;
  void refresh_model() override;
  /// Drops the entries of people without a row, then flushes the model service.
  void flush() override;

 private:
  std::shared_ptr<run::LiveSessions> live_;
  std::shared_ptr<HostModelService> service_;
};

/// The activity task over the live sessions (the activity channel carries session
/// ids; a session's person is its handle's identity) and the model service.
class LiveActivity final : public ActivityHost {
 public:
  LiveActivity(std::shared_ptr<run::LiveSessions> live, std::shared_ptr<HostModelService> service)
      : live_(std::move(live)), service_(std::move(service)) {}
  std::optional<std::string> person_of_session(std::uint64_t session) override;
  void publish_activity(std::string_view person, bool active) override;
  /// For a person with a row: ends the session with the why idle (the kept entry
  /// ended "idle", `session.ended` told to the person), takes the row out (lowering the view
  /// link's count, never below 0, for one who came by link), tells the owner
  /// `person.left` {id, name, why "idle"}, queues `EndSessions` {[person], idle} and
  /// marks the host domain changed; then flushes in every case.
  void end_idle(std::string_view person, std::int64_t wall_ms) override;

 private:
  std::shared_ptr<run::LiveSessions> live_;
  std::shared_ptr<HostModelService> service_;
};

/// The viewers' actions as the activity task takes them. The input family knows a
/// session by its number in the track table, the activity channel by its id: the
/// callable returned (called with the track table's mutex held) hands the number
/// to `executor` (the thread "host"), where the live session of that number is
/// looked up and its id sent on `activity`; a number without a live session is
/// dropped.
std::function<void(std::uint64_t number)> actions_to_activity(boost::asio::any_io_executor executor,
                                                              std::shared_ptr<run::LiveSessions> live,
                                                              ActivitySender activity);

/// The rewind buffer as the rewind status reads it.
class RewindSource {
 public:
  virtual ~RewindSource() = default;
  /// Under the buffer's configuration mutex: whether it keeps anything now.
  virtual bool keeping() = 0;
  /// The buffer's status (its own locks).
  virtual RewindHeld held() = 0;
};

/// The rewind status task over the model service: the rewind part is the host
/// state's rewind record (`on`, `state`) with the status's `rewind.held_s`; the clips
/// part is the clips record's `mine` with the status's `clips.held_s`. Without a
/// rewind buffer (`source` null) nothing is kept and nothing is held.
class ServiceRewindStatus final : public RewindStatusHost {
 public:
  ServiceRewindStatus(std::shared_ptr<HostModelService> service, std::shared_ptr<RewindSource> source)
      : service_(std::move(service)), source_(std::move(source)) {}
  bool rewind_keeping() override;
  RewindHeld rewind_held() override;
  std::mutex& model_mutex() override { return service_->mutex(); }
  bool share_live() override;
  std::optional<RewindPart>& rewind_part() override;
  std::optional<ClipsPart>& clips_part() override;
  void forget_clip(std::string_view id) override;
  void refresh_model() override;
  void broadcast_fact(std::string_view kind, const brindlet_model::Value& data) override;
  void flush() override;

 private:
  /// Stores the parts handed out back into the host state and the status.
  void store_parts();

  std::shared_ptr<HostModelService> service_;
  std::shared_ptr<RewindSource> source_;
  std::optional<RewindPart> rewind_;
  std::optional<ClipsPart> clips_;
  bool rewind_out_ = false;
  bool clips_out_ = false;
};

}  // namespace brindlet_app_host::tasks
