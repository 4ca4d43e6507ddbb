// Model values as canonical JSON, for golden trees: no spaces, map keys in byte order
// (as a `Map` keeps them), texts escaped as JSON requires. JSON has no table case, so
// `Rows` are written as {"@rows":[[id,value],...]} in their order, which keeps a
// table apart from a list in a golden; `Bytes` as {"@bytes":"<hex>"}.
#pragma once

#include "brindlet_model/value.hpp"

#include <string>

namespace brindlet_model::testing {

/// The value as canonical JSON.
std::string canonical_json(const Value& value);

/// Whether the value holds `Null` anywhere (itself included).
bool holds_null(const Value& value);

}  // namespace brindlet_model::testing
