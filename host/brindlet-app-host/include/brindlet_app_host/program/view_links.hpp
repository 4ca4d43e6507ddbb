// `ViewLinks`: the program's maker of view links, handed to the host model's
// command path as its `LinkMaker`. `make` opens hosting to everyone when it is
// not, makes a new living link in the gate and hands it to the restart memory;
// `address` gives a kept link text back with this computer's current address.
// Where both locks are held, the restart memory's is taken before the gate's;
// nothing takes them the other way round. The link's secret stands only in the
// text handed to the caller.
#pragma once

#include "brindlet_admission/gate.hpp"
#include "brindlet_app_host/restart.hpp"
#include "brindlet_model/host/clips.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brindlet_app_host {

class ViewLinks final : public brindlet_model::LinkMaker {
 public:
  ViewLinks(std::shared_ptr<brindlet_admission::SharedGate> gate, std::shared_ptr<restart::RestartState> memory)
      : gate_(std::move(gate)), memory_(std::move(memory)) {}

  /// A new living link made at `now` (Unix ms); none only when the scope is not
  /// everyone even after setting it.
  std::optional<brindlet_model::NewViewLink> make(std::int64_t now) override;

  /// `stored` unchanged when it is not a view link, or when neither its address
  /// nor the gate's current link address holds a "/"; else the same id, pin and
  /// secret under the current address and its scheme.
  std::string address(std::string_view stored) override;

  /// After a change of the hosting scope: the restart memory takes the gate's
  /// scope and keeps its link only under everyone.
  void follow_scope();

 private:
  /// The restart memory takes the gate's scope; under everyone it keeps `link`
  /// when given (else the link it has), otherwise it drops its link.
  void remember(std::optional<restart::KeptLink> link);

  std::shared_ptr<brindlet_admission::SharedGate> gate_;
  std::shared_ptr<restart::RestartState> memory_;
};

}  // namespace brindlet_app_host
