// The page's link status over any link text and any peer address a web request
// can bring: never a crash, names only for the valid link, `max` only for open or
// full.
#include "brindlet_app_host/tasks/page_answers.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace brindlet_app_host::tasks;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto cut = input.find('\n');
  const auto link = input.substr(0, cut);
  const auto address = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);
  GateLinkView gate{.computer_id = "C1",
                    .scope = brindlet_model::Scope::Everyone,
                    .link = GateLinkView::ViewLink{.id = "L1", .expires_at = 2000, .max = 3,
                                                   .reach = brindlet_model::ReachMode::ThisNetwork},
                    .link_admissions = 1};
  const auto decision = decide_link(link, address_class_of(address), 1000, gate);
  const bool valid = link == "L1.C1";
  if (decision.names_link && !valid) std::abort();
  const bool counted = decision.state == LinkState::open || decision.state == LinkState::full;
  if (decision.max.has_value() != counted) std::abort();
  (void)link_state_word(decision.state);
  return 0;
}
