#include "brindlet_app_host/program/view_links.hpp"

#include "brindlet_model/host/join.hpp"

#include <algorithm>
#include <mutex>

namespace brindlet_app_host {

std::optional<brindlet_model::NewViewLink> ViewLinks::make(std::int64_t now) {
  {
    std::lock_guard lock(gate_->mutex);
    // Nobody the new scope would cut: everyone lets every earlier joiner stay.
    if (gate_->gate.scope() != brindlet_model::Scope::Everyone) {
      (void)gate_->gate.set_scope(brindlet_model::Scope::Everyone, now);
    }
  }
  std::optional<brindlet_admission::MadeLink> made;
  {
    std::lock_guard lock(gate_->mutex);
    made = gate_->gate.make_link(now);
  }
  if (!made) return std::nullopt;
  {
    std::lock_guard lock(memory_->mutex);
    if (!memory_->scope || *memory_->scope == brindlet_model::Scope::Everyone) {
      const auto& r = made->record;
      memory_->link = restart::KeptLink{r.id, r.secret_hash, r.expires_at, r.max_viewers, r.reach, made->text};
    } else {
      memory_->link.reset();
    }
  }
  brindlet_model::NewViewLink link;
  link.address = std::move(made->text);
  link.expires_at = made->record.expires_at;
  link.max_viewers = static_cast<std::uint32_t>(std::clamp<std::int64_t>(made->record.max_viewers, 0, UINT32_MAX));
  link.reach = made->record.reach;
  return link;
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
