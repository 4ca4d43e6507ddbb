// A small world for the media driver's tests: a track table with a scripted video
// and audio family, a session that records what it sends to the viewer, scripted
// tier steps, a budget, a manual clock and the event list.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "brindlet_media_host/driver.hpp"

namespace brindlet_media_host::testing {

namespace bp = brindlet_pipeline;

/// Controls and calls a family saw, as "<op> <session> <track> [<value>]".
using Calls = std::vector<std::string>;

/// A media family that opens every track unless told otherwise.
class ScriptedFamily final : public bp::TrackFamily {
 public:
  ScriptedFamily(bp::TrackInfo info, std::shared_ptr<Calls> calls) : info_(info), calls_(std::move(calls)) {}
  bp::TrackInfo info() const override { return info_; }
  std::expected<bp::TrackMedia, bp::Refusal> open(const bp::SessionRights& rights, const bp::TrackName& track,
                                                  bp::Outlet outlet) override;
  std::expected<bp::PastOpen, bp::Refusal> open_past(const bp::SessionRights& rights, const bp::TrackName& track,
                                                     bp::Outlet outlet, std::uint64_t at,
                                                     bp::PastAllowance allowance) override;
  void close(bp::SessionId session, const bp::TrackName& track) override;
  void control(bp::SessionId session, const bp::TrackName& track, const bp::MediaControl& control) override;
  bool has_subscriber(bp::SessionId session, const bp::TrackName& track) const override;
  std::expected<void, bp::Refusal> accept_records(bp::SessionId, const bp::TrackName&, const bp::TrackRecord&) override;
  std::expected<void, bp::Refusal> accept_audio(bp::SessionId, const bp::TrackName&, const bp::VoicePacket&) override;
  void poll(std::vector<bp::FamilyEvent>& events) override;
  void stats(std::vector<bp::PipelineStats>& out) override;

  std::set<std::string> refuse;          ///< track names open refuses
  std::set<std::string> refuse_live_after_past;  ///< refused by a live open once a past open was asked
  std::optional<std::uint64_t> past_from;  ///< where open_past starts; none: it refuses
  std::vector<std::uint64_t> past_asked;   ///< the times open_past was asked for
  std::set<std::string> lost;              ///< has_subscriber answers false for these
  std::vector<bp::FamilyEvent> pending;
  std::vector<bp::PipelineStats> report;   ///< what stats appends
  std::optional<bp::Refusal> records_refusal;

 private:
  bp::TrackInfo info_;
  std::shared_ptr<Calls> calls_;
  bool past_was_asked_ = false;
};

/// What the session sent and was told.
class RecordingPeer final : public SessionPeer {
 public:
  std::expected<void, SendFailure> send(const ControlMessage& message) override {
    sent.push_back(message);
    return {};
  }
  void close(std::uint8_t code) override { closes.push_back(code); }
  void resend_video_config(const std::string& track) override { resent.push_back(track); }
  VideoTrackState video_track() const override { return video; }
  SessionSnapshot snapshot() const override { return snap; }

  std::vector<ControlMessage> sent;
  std::vector<std::uint8_t> closes;
  std::vector<std::string> resent;
  VideoTrackState video;
  SessionSnapshot snap;

  template <class T>
  std::vector<T> of() const {
    std::vector<T> out;
    for (const auto& m : sent) {
      if (const T* t = std::get_if<T>(&m)) out.push_back(*t);
    }
    return out;
  }
};

/// Tier steps from a fixed ladder, highest first ("main", "main_720", "main_540").
class LadderSteps final : public TierSteps {
 public:
  explicit LadderSteps(std::vector<std::pair<std::string, bp::VideoTierConfig>> ladder) : ladder_(std::move(ladder)) {}
  std::optional<bp::VideoTierConfig> settings(const std::string& tier) const override;
  std::optional<std::string> lower(const std::string& tier) const override;
  std::optional<std::string> higher(const std::string& tier) const override;
  std::optional<std::string> home(const std::string&, const brindlet_msp::Hello&) const override { return home_to; }
  std::optional<std::string> fit_wish(const std::string& tier, const Wish& wish, std::uint32_t limit_flags,
                                      std::uint32_t limit_kbps) const override;

  std::optional<std::string> home_to;
  std::optional<std::string> fit_to;  ///< what fit_wish answers; none: it answers `tier`

 private:
  std::vector<std::pair<std::string, bp::VideoTierConfig>> ladder_;
};

/// A tier's settings with a height, rate and bitrate.
bp::VideoTierConfig tier_config(std::uint32_t height, std::uint32_t kbps, std::uint32_t fps = 60);
/// main 1080 (8000 kbps), main_720 (5000), main_540 (3000).
std::shared_ptr<LadderSteps> three_tiers();

/// One admitted session (id 7, owner) with its driver's handover.
struct Rig {
  Rig();
  /// The handover for the session; `settings` is shared as it stands.
  Handover handover();
  /// A driver built from `handover()`, started.
  MediaDriver& started();
  /// The driver's events whose "event" is `name`.
  std::vector<StatusObject> events_named(const std::string& name) const;
  /// The families' calls whose text starts with `prefix`.
  std::vector<std::string> calls_starting(const std::string& prefix) const;
  /// Advances the clock.
  void advance(std::chrono::milliseconds d) { *now += d; }

  std::shared_ptr<Calls> calls = std::make_shared<Calls>();
  std::shared_ptr<bp::TrackGate> gate = std::make_shared<bp::TrackGate>();
  std::shared_ptr<TrackTable> table;
  ScriptedFamily* video = nullptr;
  ScriptedFamily* audio = nullptr;
  ScriptedFamily* input = nullptr;
  ScriptedFamily* voice = nullptr;
  std::shared_ptr<RecordingPeer> peer = std::make_shared<RecordingPeer>();
  std::shared_ptr<ControlSender> sender = std::make_shared<ControlSender>(peer);
  std::shared_ptr<SessionState> state = std::make_shared<SessionState>();
  std::shared_ptr<MediaSettings> settings = std::make_shared<MediaSettings>();
  std::vector<StatusObject> events;
  std::shared_ptr<brindlet_netctl::Instant> now = std::make_shared<brindlet_netctl::Instant>();
  OfferedTracks offered{{"video.main", ""}, {"video.main_720", ""}, {"video.main_540", ""}, {"audio", ""},
                        {"input", ""}, {"voice", ""}};
  std::vector<brindlet_msp::Subscribe> subscribe_params;
  brindlet_msp::Hello hello;
  std::optional<std::uint32_t> relay_cap;
  std::string peer_ip = "192.168.1.10";
  bp::SessionId id{7};
  std::unique_ptr<MediaDriver> driver;
};

}  // namespace brindlet_media_host::testing
