// `social` values as the service sends them, for the mirror's tests and benches.
#pragma once

#include "brindlet_model/value.hpp"

#include <cstddef>
#include <string>

namespace brindlet_host::testing {

/// One friend row: id, name, offline, no computers, watch only by default.
brindlet_model::Value friend_value(const std::string& id, const std::string& name);

/// A `social` value that reads as a `SocialRoot`: me, `friends` friends ("f0", "f1",
/// …, named "Friend 0", …) and one pass key {"k1", `pass_key`}.
brindlet_model::Value social_value(std::size_t friends, const std::string& pass_key = "KEY1");

}  // namespace brindlet_host::testing
