#include "brindlet_app_host/program/view_links.hpp"

#include "brindlet_model/host/join.hpp"

#include <algorithm>
#include <mutex>

namespace brindlet_app_host {

std::optional<brindlet_model::NewViewLink> ViewLinks::make(std::int64_t now) {
  std::optional<brindlet_admission::MadeLink> made;
  {
    std::lock_guard lock(gate_->mutex);
    // Nobody the new scope would cut: everyone lets every earlier joiner stay.
    if (gate_->gate.scope() != brindlet_model::Scope::Everyone) {
      (void)gate_->gate.set_scope(brindlet_model::Scope::Everyone, now);
    }
    made = gate_->gate.make_link(now);
  }
  if (!made) return std::nullopt;
  const auto& r = made->record;
  remember(restart::KeptLink{r.id, r.secret_hash, r.expires_at, r.max_viewers, r.reach, made->text});
  brindlet_model::NewViewLink link;
  link.address = std::move(made->text);
  link.expires_at = made->record.expires_at;
  link.max_viewers = static_cast<std::uint32_t>(std::clamp<std::int64_t>(made->record.max_viewers, 0, UINT32_MAX));
  link.reach = made->record.reach;
  return link;
}

void ViewLinks::follow_scope() { remember(std::nullopt); }

void ViewLinks::remember(std::optional<restart::KeptLink> link) {
  // The gate's scope is the one in force: the memory is told of changes later
  // (and not at all of the opening a new link makes), so its own copy may still
  // hold the scope from before. The memory's lock is taken first, so a change
  // that lands after this reading also lands after this write and drops the
  // link again.
  std::lock_guard lock(memory_->mutex);
  {
    std::lock_guard gate_lock(gate_->mutex);
    memory_->scope = gate_->gate.scope();
  }
  if (memory_->scope != brindlet_model::Scope::Everyone) {
    memory_->link.reset();
  } else if (link) {
    memory_->link = std::move(link);
  }
}

std::string ViewLinks::address(std::string_view stored) {
  const auto link = brindlet_model::session::parse_view_link(stored);
  if (!link) return std::string(stored);
  std::string current;
  {
    std::lock_guard lock(gate_->mutex);
    current = gate_->gate.link_address();
  }
  if (link->address.find('/') == std::string::npos && current.find('/') == std::string::npos) {
    return std::string(stored);
  }
  return brindlet_admission::Gate::link_text(current, link->id, link->pin, link->secret);
}

}  // namespace brindlet_app_host
