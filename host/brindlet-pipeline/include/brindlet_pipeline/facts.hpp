// The `facts` track family: the one track `facts`, on which the host sends a
// session's participant the fact records (model record kind 48) of the host's model.
// A thin family over the model service, which owns the participants and fills the
// facts outlet whenever facts change; its open attaches the session's outlet to the
// participant, its close is the model service's. Every other operation is the
// interface's default.
#pragma once

#include <memory>

#include "brindlet_pipeline/family.hpp"
#include "brindlet_pipeline/model_service.hpp"

namespace brindlet_pipeline {

class FactsFamily final : public TrackFamily {
 public:
  /// The facts schema byte answered by open.
  static constexpr std::uint8_t schema = 48;

  explicit FactsFamily(std::shared_ptr<ModelService> model) : model_(std::move(model)) {}

  /// facts: priority 4, schema_version 1, records, host_to_client, lossy_latest.
  [[nodiscard]] TrackInfo info() const override { return infos::facts; }

  /// Refuses an outlet that is not of class records ("facts need a records outlet",
  /// `bad_outlet`) and any name with a variant ("<track> has no variants",
  /// `unknown_track`), dropping the outlet. Otherwise, under the model service's mutex,
  /// makes the track the participant's facts track and the outlet's sender its facts
  /// sender (dropping the earlier ones), and answers `Records` {48}.
  [[nodiscard]] std::expected<TrackMedia, Refusal> open(const SessionRights& rights, const TrackName& track,
                                                        Outlet outlet) override;

  /// The model service's close, under its mutex.
  void close(SessionId session, const TrackName& track) override;

 private:
  std::shared_ptr<ModelService> model_;
};

}  // namespace brindlet_pipeline
