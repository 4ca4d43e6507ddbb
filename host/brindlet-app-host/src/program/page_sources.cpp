/*
 * Answers questions about the computer, the gate and the account with values read under the lock
 * of whatever holds them. Each method takes just one of these locks, so two answers are not a
 * common snapshot.
 */
#include "brindlet_app_host/program/page_sources.hpp"

namespace brindlet_app_host {

ProgramPageSources::ProgramPageSources(std::shared_ptr<HostModelService> model,
                                       std::shared_ptr<brindlet_admission::SharedGate> gate,
                                       std::shared_ptr<AccountNameCell> account)
    : model_(std::move(model)), gate_(std::move(gate)), account_(std::move(account)) {}

std::string ProgramPageSources::computer_name() {
  std::lock_guard lock(model_->mutex());
  // Copied while the lock is held, so the text outlives it.
  std::string name = model_->host().name;
  model_->flush();
  return name;
}

tasks::GateLinkView ProgramPageSources::gate_view() {
  std::lock_guard lock(gate_->mutex);
  const auto& gate = gate_->gate;
  tasks::GateLinkView view;
  view.computer_id = gate.config().computer_id;
  view.scope = gate.scope();
  // Without a link, the view's link and admission count keep their defaults.
  if (const auto& link = gate.link()) {
    view.link = tasks::GateLinkView::ViewLink{link->id, link->expires_at, link->max_viewers, gate.reach()};
    view.link_admissions = static_cast<std::int64_t>(gate.link_admission_count());
  }
  return view;
}

std::optional<std::string> ProgramPageSources::account_name() {
  if (!account_) return std::nullopt;
  std::lock_guard lock(account_->mutex);
  return account_->name;
}

}  // namespace brindlet_app_host
