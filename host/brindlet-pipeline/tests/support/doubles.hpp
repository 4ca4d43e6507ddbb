// Test doubles for the track table's neighbours: a scripted track family, a session
// link and records sender that log every call into one shared call log, and a model
// service kept in memory.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "brindlet_pipeline/family.hpp"
#include "brindlet_pipeline/model_service.hpp"
#include "brindlet_pipeline/track_table.hpp"

namespace brindlet_pipeline::testing {

/// Calls in the order they happened, e.g. "video.open 1 video.main records".
using CallLog = std::vector<std::string>;

/// A records sender that logs what it is given and answers from a script (success
/// once the script runs out).
class LoggingSender final : public RecordsSender {
 public:
  struct Shared {
    std::vector<std::uint64_t> stamps;
    std::vector<std::uint8_t> kinds;
    std::deque<std::optional<OutletError>> answers;
    int destroyed = 0;
  };
  explicit LoggingSender(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  ~LoggingSender() override { ++shared_->destroyed; }
  std::expected<void, OutletError> send(const TrackRecord& record) override;

 private:
  std::shared_ptr<Shared> shared_;
};

/// Senders that take every unit and keep nothing.
class NullVideoSender final : public VideoSender {
 public:
  std::expected<void, OutletError> send(const RingItem&, std::uint32_t) override { return {}; }
};
class NullAudioSender final : public AudioSender {
 public:
  std::expected<void, OutletError> send(const RingItem&, std::uint32_t) override { return {}; }
};

/// A family with a fixed info that logs its calls as "<name>.<op> <session> <track>".
class FakeFamily final : public TrackFamily {
 public:
  FakeFamily(TrackInfo info, std::shared_ptr<CallLog> log) : info_(info), log_(std::move(log)) {}

  TrackInfo info() const override { return info_; }
  std::expected<TrackMedia, Refusal> open(const SessionRights& rights, const TrackName& track,
                                          Outlet outlet) override;
  void close(SessionId session, const TrackName& track) override;
  void control(SessionId session, const TrackName& track, const MediaControl& control) override;
  void rights_changed(const SessionRights& rights, const TrackName& track) override;
  void poll(std::vector<FamilyEvent>& events) override;
  void maintain(std::vector<MediaChange>& changes) override;

  /// When set, open refuses with it.
  std::optional<Refusal> refusal;
  /// What open answers.
  TrackMedia media{RecordsMedia{1}};
  /// Handed out by the next poll / maintain.
  std::vector<FamilyEvent> pending;
  std::vector<MediaChange> changes;
  /// The outlets open kept, by session and track text.
  std::map<std::pair<std::uint64_t, std::string>, Outlet> outlets;

 private:
  TrackInfo info_;
  std::shared_ptr<CallLog> log_;
};

/// A session link that logs "link<id>.<op> ..." and makes outlets with logging senders.
class FakeLink final : public SessionLink {
 public:
  FakeLink(std::uint64_t id, std::shared_ptr<CallLog> log) : id_(id), log_(std::move(log)) {}

  std::expected<Outlet, OutletError> video_outlet(const TrackName& track) override;
  std::expected<Outlet, OutletError> audio_outlet(const TrackName& track) override;
  std::expected<Outlet, OutletError> records_outlet(const TrackName& track) override;
  void opened(const TrackName& track, const TrackMedia& media) override;
  void rights(Role role, Permissions permissions) override;
  void ended(EndReason reason) override;

  /// When set, every outlet request fails with it.
  std::optional<OutletError> outlet_error;
  std::shared_ptr<LoggingSender::Shared> senders = std::make_shared<LoggingSender::Shared>();
  std::vector<TrackMedia> opened_media;

 private:
  std::uint64_t id_;
  std::shared_ptr<CallLog> log_;
};

/// A model service in memory: one facts outlet per session.
class FakeModelService final : public ModelService {
 public:
  std::mutex& mutex() override { return mutex_; }
  OutletQueue& facts_outlet(const SessionRights& rights) override { return facts[rights.session.value]; }
  void close_facts(SessionId session, const TrackName&) override {
    if (auto it = facts.find(session.value); it != facts.end()) {
      it->second.track.reset();
      it->second.sender.reset();
    }
  }
  bool clipboard_allowed(std::string_view person_key) override { return clipboard.contains(std::string(person_key)); }
  void flush() override { ++flushes; }

  std::map<std::uint64_t, OutletQueue> facts;
  std::set<std::string> clipboard;
  int flushes = 0;

 private:
  std::mutex mutex_;
};

/// The class word of an outlet, for logs: "video", "audio", "records", "none".
std::string outlet_word(OutletClass c);

/// A table with an open gate (hosting on) and one fake family per info, sharing `log`.
struct Bench {
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  std::shared_ptr<TrackGate> gate = std::make_shared<TrackGate>();
  Tracks tracks{gate};
  std::map<std::string, FakeFamily*, std::less<>> families;
  std::map<std::uint64_t, std::shared_ptr<FakeLink>> links;

  explicit Bench(std::initializer_list<TrackInfo> infos);
  /// Adds a session and admits it with `role` and `permissions`; clears the events.
  FakeLink& admitted(std::uint64_t id, Role role = Role::owner, Permissions permissions = 0x1e);
  /// Adds a session in Connecting.
  FakeLink& connecting(std::uint64_t id);
};

/// All eleven infos.
std::initializer_list<TrackInfo> all_infos();

}  // namespace brindlet_pipeline::testing
