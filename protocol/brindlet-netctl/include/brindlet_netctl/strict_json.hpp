// Strict reading of the small JSON files the host keeps for itself.
//
// nlohmann-json alone is lenient in three ways that matter for stored files:
// it skips a leading byte order mark, keeps the last of two values given for
// one key, and takes a NUL byte for the end of its input, so junk after a NUL
// passes. A file showing any of these was not written by the host, and its
// readers treat it like one that does not parse.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

namespace brindlet_netctl {

/// The JSON value of `text`, or nothing when `text` starts with a byte order
/// mark, holds a NUL byte, gives a key twice in one object, is not JSON, or has
/// anything but blanks after its value.
std::optional<nlohmann::json> parse_strict_json(std::string_view text);

}  // namespace brindlet_netctl
