// The keeper as the media families hold it: one hook for the video family and one
// for the audio family, both over the same keeper.
#include "brindlet_rewind/keeper.hpp"

#include "brindlet_rewind/replay.hpp"

namespace brindlet_rewind {
namespace {

namespace bp = brindlet_pipeline;

// Adapts one shared keeper to the interface the media families call, once for video and once for
// sound. A family asks which tracks to keep, attaches a sink that feeds the track's ring, and
// later opens a replay that reads that ring back through a viewer's outlet. The hooks hold no
// state but the keeper pointer.
class Hook : public bp::Rewind {
 public:
  explicit Hook(std::shared_ptr<brindlet_rewind::Rewind> keeper) : keeper_(std::move(keeper)) {}

  bool keeps(const bp::TrackName& track) const override { return keeper_->settings().keeps(track.text()); }

 protected:
  // The gate's allowance is the earliest time the viewer may see; none is no bound.
  static PastRequest request(bp::SessionId session, const bp::TrackName& track, bp::Outlet outlet,
                             std::uint64_t at, bp::PastAllowance allowance) {
    // The last three fields are all 64-bit integers, so keep them in `PastRequest` order: swapped
    // values would still compile.
    return PastRequest{track, std::move(outlet), session.value, at, allowance.value_or(0)};
  }

  std::shared_ptr<brindlet_rewind::Rewind> keeper_;
};

class VideoHook final : public Hook {
 public:
  using Hook::Hook;

  std::vector<bp::TrackName> kept_tracks() const override {
    const RewindSettings s = keeper_->settings();
    // Both tests read the one copy `s`, so a settings change in between cannot mix old and new
    // values.
    if (!s.keeping() || !s.track) return {};
    auto name = bp::TrackName::parse(*s.track);
    if (!name) return {};
    return {*name};
  }

  std::unique_ptr<bp::SubscriberSink> attach(const bp::TrackName& track, const bp::TrackMedia& media,
                                             bp::KeyFrameHandle key) override {
    auto ring = keeper_->ring_for(track.text(), media);
    if (!ring) return brindlet_rewind::Rewind::idle_tap();
    // The closure owns the key handle, so the tap can ask for a keyframe; a ring awaiting an
    // anchor refuses units until a usable one arrives.
    return keeper_->video_tap(std::move(ring), [key = std::move(key)] { key.request(); });
  }

  void media_changed(const bp::TrackName& track, const bp::TrackMedia& media) override {
    // A track without a ring is skipped. Another codec makes `set_media` take the ring's write
    // lock, so the caller must hold no lock on that store.
    if (auto ring = keeper_->ring(track.text())) ring->set_media(media);
  }

  std::expected<bp::PastStart, bp::Refusal> open_past(bp::SessionId session, const bp::TrackName& track,
                                                      bp::Outlet outlet, std::uint64_t at,
                                                      bp::PastAllowance allowance) override {
    return open_video_past(keeper_, request(session, track, std::move(outlet), at, allowance));
  }
};

class SoundHook final : public Hook {
 public:
  using Hook::Hook;

  std::vector<bp::TrackName> kept_tracks() const override {
    const RewindSettings s = keeper_->settings();
    if (!s.keeping() || !s.sound) return {};
    return {*bp::TrackName::parse("audio")};
  }

  // The key handle goes unused because every sound packet is an anchor.
  std::unique_ptr<bp::SubscriberSink> attach(const bp::TrackName& track, const bp::TrackMedia& media,
                                             bp::KeyFrameHandle) override {
    auto ring = keeper_->ring_for(track.text(), media);
    if (!ring) return brindlet_rewind::Rewind::idle_tap();
    return keeper_->sound_tap(std::move(ring));
  }

  void media_changed(const bp::TrackName&, const bp::TrackMedia&) override {}

  std::expected<bp::PastStart, bp::Refusal> open_past(bp::SessionId session, const bp::TrackName& track,
                                                      bp::Outlet outlet, std::uint64_t at,
                                                      bp::PastAllowance allowance) override {
    // Open the video replay first, so that its cursor is found. Without one, `at` 5,000,000 with
    // an allowance of 8,000,000 starts at 8,000,000.
    return open_sound_past(keeper_, request(session, track, std::move(outlet), at, allowance));
  }
};

}  // namespace

std::shared_ptr<brindlet_pipeline::Rewind> video_hook(std::shared_ptr<Rewind> keeper) {
  return std::make_shared<VideoHook>(std::move(keeper));
}

std::shared_ptr<brindlet_pipeline::Rewind> sound_hook(std::shared_ptr<Rewind> keeper) {
  return std::make_shared<SoundHook>(std::move(keeper));
}

}  // namespace brindlet_rewind
