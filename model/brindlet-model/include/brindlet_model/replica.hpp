// The viewer's copy of the host's model, kept by the Player and the shell.
//
// So far this holds the one reading both sides share with the model client:
// the address a clip moment may carry.
#pragma once

#include "brindlet_model/node.hpp"

#include <optional>
#include <string>

namespace brindlet_model {

/// The viewer's replica of the host's model.
struct Replica {
    /// The optional text `address` of `moment` (a clip moment's map): nothing when
    /// it is absent or `Null`, its text when it is `Text`, and the field error
    /// naming "address" when it is of another case.
    [[nodiscard]] static node::Read<std::optional<std::string>> read_address(const Map& moment);
};

}  // namespace brindlet_model
