// `GateRefusal`: the gate's answer to a join it does not let in. A snake_case code
// that programs read, and named parameters that say what did not fit. The door
// turns it into a `Refuse` (401 for "not_admitted", 403 for every other code).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>

namespace brindlet_admission {

/// A parameter's value: only booleans, 64-bit integers and texts are used.
using RefusalValue = std::variant<bool, std::int64_t, std::string>;

struct GateRefusal {
  /// The reason word ("not_admitted", "not_our_shell", "full", ...).
  std::string code;
  /// Details by name, kept in byte order of the names.
  std::map<std::string, RefusalValue> params;

  /// A refusal with this code and no parameters.
  static GateRefusal make(std::string_view code);
  /// The refusal with `name` set to `value` (an earlier value under the name is
  /// replaced); builders chain.
  GateRefusal with_text(std::string_view name, std::string_view value) &&;
  GateRefusal with_int(std::string_view name, std::int64_t value) &&;
  GateRefusal with_bool(std::string_view name, bool value) &&;

  bool operator==(const GateRefusal&) const = default;
};

}  // namespace brindlet_admission
