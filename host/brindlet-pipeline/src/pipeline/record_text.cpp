/*
 * Formats named fields and wrapped values as text, either on one line or spread over indented
 * lines.
 */
#include "record_text.hpp"

namespace brindlet_pipeline::record_text {
namespace {

// Continuation lines of a nested value move in by one level.
std::string indented(const std::string& value) {
  std::string out;
  out.reserve(value.size() + 8);
  for (char c : value) {
    out += c;
    if (c == '\n') out += "    ";
  }
  return out;
}

}  // namespace

std::string named(TextForm form, std::string_view name,
                  const std::vector<std::pair<std::string_view, std::string>>& fields) {
  std::string out(name);
  // Without fields the bare name is returned in both forms, with no braces.
  if (fields.empty()) return out;
  if (form == TextForm::Line) {
    out += " { ";
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i) out += ", ";
      out += fields[i].first;
      out += ": ";
      out += fields[i].second;
    }
    out += " }";
    return out;
  }
  out += " {\n";
  for (const auto& [field, value] : fields) {
    out += "    ";
    out += field;
    out += ": ";
    // The value was rendered as if it stood at the left margin, so its later lines need one more
    // level here; deeper nesting adds up level by level.
    out += indented(value);
    out += ",\n";
  }
  out += "}";
  return out;
}

std::string wrapped(TextForm form, std::string_view name, const std::string& value) {
  std::string out(name);
  if (form == TextForm::Line) return out + "(" + value + ")";
  return out + "(\n    " + indented(value) + ",\n)";
}

}  // namespace brindlet_pipeline::record_text
