#pragma once
// Writing records in their two text forms: one line (`Name { a: 1, b: 2 }`,
// `Name(x)`) or one field per line, indented four spaces, with trailing commas.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brindlet_pipeline/stage.hpp"

namespace brindlet_pipeline::record_text {

/// A record with named fields; values are already written in `form`.
std::string named(TextForm form, std::string_view name, const std::vector<std::pair<std::string_view, std::string>>& fields);

/// A record with one unnamed value, already written in `form`.
std::string wrapped(TextForm form, std::string_view name, const std::string& value);

}  // namespace brindlet_pipeline::record_text
