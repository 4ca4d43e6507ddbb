/*
 * Recognises a brindlet link in a piece of text and returns it with its scheme in lower case, or
 * nothing as soon as one check fails.
 */
#include "brindlet_shell/links.hpp"

#include "brindlet_model/utf8.hpp"

namespace brindlet_shell::links {

namespace utf8 = brindlet_model::utf8;

std::optional<std::string> link_of(std::string_view text) {
  const std::string_view trimmed = utf8::trim_space(text);
  if (trimmed.size() > max_link_bytes) return std::nullopt;
  // Decoding one code point at a time refuses malformed UTF-8 together with the control
  // characters, so a line break inside the text fails it.
  for (std::string_view rest = trimmed; !rest.empty();) {
    auto c = utf8::decode_one(rest);
    if (!c) return std::nullopt;
    if (c->code_point < 0x20 || (c->code_point >= 0x7F && c->code_point <= 0x9F)) return std::nullopt;
    rest.remove_prefix(c->length);
  }
  const auto colon = trimmed.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  constexpr std::string_view scheme = "brindlet";
  const std::string_view given = trimmed.substr(0, colon);
  if (given.size() != scheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = given[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i]) return std::nullopt;
  }
  const std::string_view rest = trimmed.substr(colon + 1);
  if (rest.find_first_not_of('/') == std::string_view::npos) return std::nullopt;
  std::string link(scheme);
  link += ':';
  link += rest;
  return link;
}

}  // namespace brindlet_shell::links
