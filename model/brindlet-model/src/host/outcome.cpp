#include "brindlet_model/host/outcome.hpp"

namespace brindlet_model {

namespace {

struct KindName {
    std::string_view operator()(const outcome::SourcesWatched&) const noexcept { return "SourcesWatched"; }
    std::string_view operator()(const outcome::EndSessions&) const noexcept { return "EndSessions"; }
    std::string_view operator()(const outcome::PersonRights&) const noexcept { return "PersonRights"; }
    std::string_view operator()(const outcome::ViewLinkRetired&) const noexcept { return "ViewLinkRetired"; }
    std::string_view operator()(const outcome::ScopeChanged&) const noexcept { return "ScopeChanged"; }
};

}  // namespace

std::string_view Outcome::name() const noexcept { return std::visit(KindName{}, kind_); }

}  // namespace brindlet_model
