// What the page server's link status reads of the running program: the
// computer's name from the model service, the view link and its admissions from
// the admission gate, and the signed-in account's name from its cell. Each read
// takes one lock and lets it go before the next, so the link status never holds
// two of them at once.
#pragma once

#include "brindlet_app_host/program/model_service.hpp"
#include "brindlet_app_host/program/social_observer.hpp"
#include "brindlet_app_host/tasks/page_answers.hpp"

#include <brindlet_admission/gate.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace brindlet_app_host {

/// `tasks::PageSources` over the program's model service, gate and account cell.
class ProgramPageSources final : public tasks::PageSources {
 public:
  ProgramPageSources(std::shared_ptr<HostModelService> model, std::shared_ptr<brindlet_admission::SharedGate> gate,
                     std::shared_ptr<AccountNameCell> account);

  /// The host state's computer name, under the model service's mutex; the
  /// service is flushed before the mutex is let go.
  std::string computer_name() override;
  /// Under the gate's mutex: this computer's id, the scope and, while the gate
  /// holds a view link copy, its id, expiry, maximum, the gate's reach and the
  /// held admissions made through it.
  tasks::GateLinkView gate_view() override;
  /// The account cell's name, under its mutex.
  std::optional<std::string> account_name() override;

 private:
  std::shared_ptr<HostModelService> model_;
  std::shared_ptr<brindlet_admission::SharedGate> gate_;
  std::shared_ptr<AccountNameCell> account_;
};

}  // namespace brindlet_app_host
