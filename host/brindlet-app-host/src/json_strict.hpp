// The strict JSON parse of the files the host keeps: nlohmann-json's own parse,
// which refuses anything but blanks after the value, with a key given twice in
// one object refused too (the plain parser keeps the last one silently), and a
// NUL byte anywhere (which the plain parser takes for the end of its input).
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace brindlet_app_host::json_strict {

/// The value of `text`, or the reader's message: the parser's own (without its
/// "[json.exception…]" prefix), "duplicate key `{}`" or "a NUL byte in the text".
std::expected<nlohmann::json, std::string> parse(std::string_view text);

}  // namespace brindlet_app_host::json_strict
