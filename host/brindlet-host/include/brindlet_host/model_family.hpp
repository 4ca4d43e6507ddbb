// The `model` track family: the two tracks `model.state` and `model.commands` of
// every admitted session, served by the host's model service. A thin family: each
// operation takes the service's mutex and runs the service's own operation. The
// `facts` family beside it is the pipeline's `FactsFamily` over the same service.
#pragma once

#include "brindlet_host/model_service.hpp"
#include "brindlet_pipeline/family.hpp"

#include <memory>

namespace brindlet_host {

class ModelFamily final : public brindlet_pipeline::TrackFamily {
 public:
  /// The schema byte answered by open (the records carry model record kinds).
  static constexpr std::uint8_t schema = 1;

  explicit ModelFamily(std::shared_ptr<ModelService> service) : service_(std::move(service)) {}

  /// model: priority 3, schema version 1, records, both, reliable_ordered.
  [[nodiscard]] brindlet_pipeline::TrackInfo info() const override { return brindlet_pipeline::infos::model; }

  /// `ModelService::open`; answers `Records` {1}.
  [[nodiscard]] std::expected<brindlet_pipeline::TrackMedia, brindlet_pipeline::Refusal> open(
      const brindlet_pipeline::SessionRights& rights, const brindlet_pipeline::TrackName& track,
      brindlet_pipeline::Outlet outlet) override;

  /// `ModelService::close`.
  void close(brindlet_pipeline::SessionId session, const brindlet_pipeline::TrackName& track) override;

  /// `ModelService::rights_changed` (once per session, for whichever model track).
  void rights_changed(const brindlet_pipeline::SessionRights& rights,
                      const brindlet_pipeline::TrackName& track) override;

  /// `ModelService::accept_records`. The table passes no rights here: a session that
  /// has no participant yet is taken as a guest without a person key.
  [[nodiscard]] std::expected<void, brindlet_pipeline::Refusal> accept_records(
      brindlet_pipeline::SessionId session, const brindlet_pipeline::TrackName& track,
      const brindlet_pipeline::TrackRecord& record) override;

  /// `ModelService::poll`.
  void poll(std::vector<brindlet_pipeline::FamilyEvent>& events) override;

 private:
  std::shared_ptr<ModelService> service_;
};

}  // namespace brindlet_host
