/*
 * Answers the page's questions about a share link, a clip and the place for reports. A link is
 * judged from its text, the visitor's address class and a view of the gate, and the decision also
 * says whether the computer and owner may be named. The answers are bundled as callbacks that
 * share ownership of their sources and read the clock and the current state on every call.
 */
#include "brindlet_app_host/tasks/page_answers.hpp"

#include "brindlet_app_host/program/reports.hpp"
#include "brindlet_app_host/session/peer_reach.hpp"

#include <fmt/format.h>

namespace brindlet_app_host::tasks {

namespace ip = boost::asio::ip;
using brindlet_model::ReachMode;
using brindlet_model::Scope;
using brindlet_model::Value;

AddressClass address_class_of(std::string_view text) {
  boost::system::error_code ec;
  const auto address = ip::make_address(std::string(text), ec);
  // Text that is no IP address gets the most distant class, so it passes no reach limit.
  if (ec) return AddressClass::elsewhere;
  // One classification for the whole host: the one that decides a joining peer's reach.
  switch (session::reach_of(address)) {
    case session::PeerReach::this_computer: return AddressClass::this_computer;
    case session::PeerReach::lan: return AddressClass::local_network;
    case session::PeerReach::public_net: break;
  }
  return AddressClass::elsewhere;
}

std::string_view link_state_word(LinkState state) {
  switch (state) {
    case LinkState::open: return "open";
    case LinkState::full: return "full";
    case LinkState::out_of_reach: return "out_of_reach";
    case LinkState::not_hosting: return "not_hosting";
    case LinkState::ended: return "ended";
  }
  return "ended";
}

// The checks run from the link text to the gate. A link with another computer's id gets the
// default decision whatever the scope, and when the scope is not Everyone the answer is
// not_hosting even for an unknown link id.
LinkDecision decide_link(std::string_view link_text, AddressClass from, std::int64_t now_ms,
                         const GateLinkView& gate) {
  const auto dot = link_text.find('.');
  if (dot == std::string_view::npos) return {};
  // For "a.b.c" the link id is "a" and the computer id compared is "b.c".
  const auto link_id = link_text.substr(0, dot);
  // Everything after the first dot, a second dot included, must be this computer's id.
  if (link_text.substr(dot + 1) != gate.computer_id) return {};
  if (gate.scope != Scope::Everyone) return {LinkState::not_hosting, std::nullopt, false};
  // A missing, different or expired link gets the same answer, so a visitor cannot tell these
  // apart. The moment of expires_at itself counts as expired.
  if (!gate.link || link_id != gate.link->id || now_ms >= gate.link->expires_at) return {};
  const auto& link = *gate.link;
  // ThisNetwork lets in this computer and the local network; Nowhere lets in this computer alone.
  if ((link.reach == ReachMode::ThisNetwork && from == AddressClass::elsewhere) ||
      (link.reach == ReachMode::Nowhere && from != AddressClass::this_computer)) {
    return {LinkState::out_of_reach, std::nullopt, true};
  }
  // With a max of 3, two admissions leave the link open and the third makes it full.
  return {gate.link_admissions < link.max ? LinkState::open : LinkState::full, link.max, true};
}

Value LinkStatus::to_value() const {
  const auto text_or_null = [](const std::optional<std::string>& t) { return t ? Value(*t) : Value(); };
  return Value(brindlet_model::Map{{"computer", text_or_null(computer)},
                                   {"max", max ? Value(*max) : Value()},
                                   {"owner", text_or_null(owner)},
                                   {"status", Value(link_state_word(status))}});
}

// Absent values are written as null, so the four keys are present in every answer, as in
// to_value().
nlohmann::json LinkStatus::to_json() const {
  nlohmann::json out = nlohmann::json::object();
  out["computer"] = computer ? nlohmann::json(*computer) : nlohmann::json(nullptr);
  out["owner"] = owner ? nlohmann::json(*owner) : nlohmann::json(nullptr);
  out["status"] = std::string(link_state_word(status));
  out["max"] = max ? nlohmann::json(*max) : nlohmann::json(nullptr);
  return out;
}

LinkStatus link_status(PageSources& sources, std::string_view link_text, std::string_view address,
                       std::int64_t now_ms) {
  // The model service's, the gate's and the account cell's mutexes are taken one
  // after the other, each inside its own call.
  auto computer = sources.computer_name();
  const auto decision = decide_link(link_text, address_class_of(address), now_ms, sources.gate_view());
  auto owner = sources.account_name();
  LinkStatus status;
  status.status = decision.state;
  status.max = decision.max;
  // The names go out only when the decision matched a live link; not_hosting and the default
  // decision leave them empty.
  if (decision.names_link) {
    status.computer = std::move(computer);
    status.owner = std::move(owner);
  }
  return status;
}

page::ClipBytes clip_lookup(ClipStore& store, std::string_view id, std::int64_t now_ms) {
  // Held across both the expiry check and the opening, so a holder of the same mutex cannot remove
  // the clip in between. An unknown and an expired clip both give null.
  std::lock_guard lock(store.mutex());
  const auto expiry = store.expiry(id);
  if (!expiry || *expiry <= now_ms) return nullptr;
  return store.open(id);
}

std::optional<std::string> reports_address(const std::optional<std::string>& service,
                                           const std::filesystem::path& reports_folder) {
  if (!service) return std::nullopt;
  if (!reports::enabled(reports_folder)) return std::nullopt;
  return fmt::format("{}/api/v2/reports", *service);
}

// Sources must not be null, as the arrival callback uses them unchecked; clips may be null, and
// each lookup then finds nothing.
PageAnswers page_answers(std::shared_ptr<PageSources> sources, std::shared_ptr<ClipStore> clips,
                         std::optional<std::string> service, std::filesystem::path reports_folder,
                         WallClock wall_clock) {
  PageAnswers answers;
  answers.arrival = [sources, wall_clock](std::string_view link, const page::PeerAddress& peer) {
    return link_status(*sources, link, peer.ip, wall_clock()).to_json();
  };
  answers.clip_by_link = [clips, wall_clock](std::string_view id) -> page::ClipBytes {
    if (!clips) return nullptr;
    return clip_lookup(*clips, id, wall_clock());
  };
  // Worked out on each call, so switching reports on or off takes effect without building the
  // answers again.
  answers.reports_address = [service = std::move(service), folder = std::move(reports_folder)] {
    return reports_address(service, folder);
  };
  return answers;
}

}  // namespace brindlet_app_host::tasks
