/*
 * Turns whichever alternative an InputError holds into message text through a visitor with one
 * overload per alternative.
 */
#include "brindlet_input/error.hpp"

#include <fmt/format.h>

namespace brindlet_input {

std::string InputError::fmt() const {
  struct Text {
    std::string operator()(const Unavailable& e) const { return fmt::format("input injection unavailable: {}", e.why); }
    std::string operator()(const SlotNotAttached& e) const {
      return fmt::format("virtual controller slot {} not attached", e.slot);
    }
    std::string operator()(const NoFreeController&) const { return "no free virtual controller"; }
    // Passed on verbatim, so this text has to be complete when the error is built.
    std::string operator()(const Failed& e) const { return e.text; }
    std::string operator()(const NeedsPermission& e) const {
      return fmt::format("input injection needs {} access ({}); {}", e.what,
                         e.asked_before ? "denied" : "not requested yet", e.how);
    }
  };
  // An alternative that no overload accepts stops the build here, so a new error kind needs its
  // own message.
  return std::visit(Text{}, what_);
}

}  // namespace brindlet_input
