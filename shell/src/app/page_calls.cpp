/*
 * Reads and checks the arguments that pages send with their calls. The small readers give none
 * both for a missing member and for one of the wrong type, so the checks built on them treat the
 * two alike. Those checks bound sizes, lengths and characters before a call acts on the values.
 */
#include "brindlet_shell/app/page_calls.hpp"

#include <algorithm>

#include "brindlet_shell/app/desktop.hpp"

namespace brindlet_shell::app {

// Accepts whole numbers from 0 to 2^32 - 1, so the result can be narrowed to 32 bits: 4294967295
// passes, while 4294967296, -1 and 3.0 give none. Unsigned is tested first because
// is_number_integer is true for unsigned values as well.
std::optional<std::uint64_t> small_integer(const nlohmann::json* v) {
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) {
    const auto n = v->get<std::uint64_t>();
    if (n >= (std::uint64_t{1} << 32)) return std::nullopt;
    return n;
  }
  if (v->is_number_integer()) {
    const auto n = v->get<std::int64_t>();
    if (n < 0 || n >= (std::int64_t{1} << 32)) return std::nullopt;
    return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

const nlohmann::json* member(const nlohmann::json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const nlohmann::json& args, std::string_view key) {
  const auto* v = member(args, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> bool_member(const nlohmann::json& args, std::string_view key) {
  const auto* v = member(args, key);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

// The replace handler keeps dump from throwing on invalid UTF-8.
bool loggable(const nlohmann::json& args) {
  return args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size() <= kMaxLogBytes;
}

// Both limits are inclusive: 1200 by 800 passes, 1201 by 800 does not.
bool indicator_layout_ok(const nlohmann::json& args) {
  const auto width = small_integer(member(args, "width"));
  const auto height = small_integer(member(args, "height"));
  return width && height && *width >= 16 && *width <= 1200 && *height >= 16 && *height <= 800;
}

// The limit of 64 counts bytes, and an empty place passes.
std::optional<std::string> main_place(const nlohmann::json& args) {
  auto place = text_member(args, "place");
  if (!place || place->size() > 64) return std::nullopt;
  const bool ok = std::all_of(place->begin(), place->end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == ':' ||
           c == '_';
  });
  if (!ok) return std::nullopt;
  return place;
}

// text wins when both members are given. With neither, or with base64 that does not decode, there
// is no request.
std::optional<SaveRequest> read_save_request(const nlohmann::json& args) {
  SaveRequest request{text_member(args, "name").value_or("brindlet.txt"), {}};
  if (auto text = text_member(args, "text")) {
    request.content = std::move(*text);
  } else if (auto encoded = text_member(args, "base64")) {
    auto decoded = decode_base64(*encoded);
    if (!decoded) return std::nullopt;
    request.content = std::move(*decoded);
  } else {
    return std::nullopt;
  }
  return request;
}

}  // namespace brindlet_shell::app
