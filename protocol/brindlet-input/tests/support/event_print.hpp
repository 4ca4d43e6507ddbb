#pragma once
// Names an input event's alternative in a test's failure output. Found by
// argument-dependent lookup, so it lives in the events' own namespace; inline, as
// every test file of the component that prints events includes it.

#include <ostream>

#include "brindlet_input/decode.hpp"

namespace brindlet_input::event {
inline void PrintTo(const InputEvent& e, std::ostream* os) { *os << "InputEvent#" << e.index(); }
}  // namespace brindlet_input::event
