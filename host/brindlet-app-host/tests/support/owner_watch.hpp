// A session of the owner's side watching the host's model service: it holds
// `model.state` open with the owner's grant for moments, and keeps every Moment
// record its outlet is sent, so that a test can read what the owner was told.
#pragma once

#include "brindlet_app_host/program/model_service.hpp"

#include <brindlet_model/record.hpp>
#include <brindlet_pipeline/outlet.hpp>
#include <brindlet_pipeline/track_name.hpp>

#include <memory>
#include <stdexcept>
#include <vector>

namespace brindlet_app_host::test_support {

class OwnerWatch {
 public:
  /// Opens `model.state` for `session` (a key no real session uses).
  OwnerWatch(HostModelService& service, std::uint64_t session) : service_(service) {
    {
      std::lock_guard lock(service.mutex());
      brindlet_model::Grant owner;
      owner.person = "owner";
      owner.moments = {"*"};
      service.core()->set_grant_override(brindlet_pipeline::SessionId{session}, std::move(owner));
    }
    const brindlet_host::TrackSession who{brindlet_pipeline::SessionId{session}, false, std::nullopt};
    auto opened = service.core()->open(who, brindlet_pipeline::TrackName::parse("model.state").value(),
                                       brindlet_pipeline::Outlet(std::make_unique<Keeper>(kept_)));
    if (!opened) throw std::runtime_error("the owner's watch could not open model.state");
  }

  /// The moments told so far, oldest first. Takes the service's mutex (the outlet
  /// is only sent to under it).
  std::vector<brindlet_model::ModelRecord::Moment> moments() const {
    std::lock_guard lock(service_.mutex());
    return *kept_;
  }
  /// The same, for a caller that holds the service's mutex.
  const std::vector<brindlet_model::ModelRecord::Moment>& moments_locked() const { return *kept_; }

 private:
  using Kept = std::vector<brindlet_model::ModelRecord::Moment>;
  class Keeper final : public brindlet_pipeline::RecordsSender {
   public:
    explicit Keeper(std::shared_ptr<Kept> kept) : kept_(std::move(kept)) {}
    std::expected<void, brindlet_pipeline::OutletError> send(const brindlet_pipeline::TrackRecord& record) override {
      auto decoded = brindlet_model::ModelRecord::decode(record.kind, record.body);
      if (decoded) {
        if (const auto* moment = decoded->get_if<brindlet_model::ModelRecord::Moment>()) kept_->push_back(*moment);
      }
      return {};
    }

   private:
    std::shared_ptr<Kept> kept_;
  };

  HostModelService& service_;
  std::shared_ptr<Kept> kept_ = std::make_shared<Kept>();
};

}  // namespace brindlet_app_host::test_support
