// Stand-ins for measuring and exercising the track table itself: a session
// link whose outlets are of class none and which ignores what it is told (so
// making a session's senders costs nothing), and a family that opens every
// track as a records track.
#pragma once

#include "brindlet_pipeline/track_table.hpp"

namespace brindlet_pipeline::test_support {

class NullLink final : public SessionLink {
 public:
  std::expected<Outlet, OutletError> video_outlet(const TrackName&) override { return Outlet(); }
  std::expected<Outlet, OutletError> audio_outlet(const TrackName&) override { return Outlet(); }
  std::expected<Outlet, OutletError> records_outlet(const TrackName&) override { return Outlet(); }
  void opened(const TrackName&, const TrackMedia&) override {}
  void rights(Role, Permissions) override {}
  void ended(EndReason) override {}
};

class RecordsFamily final : public TrackFamily {
 public:
  explicit RecordsFamily(TrackInfo info) : info_(info) {}
  TrackInfo info() const override { return info_; }
  std::expected<TrackMedia, Refusal> open(const SessionRights&, const TrackName&, Outlet) override {
    return TrackMedia{RecordsMedia{1}};
  }
  void close(SessionId, const TrackName&) override {}

 private:
  TrackInfo info_;
};

}  // namespace brindlet_pipeline::test_support
