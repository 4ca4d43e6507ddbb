#pragma once

#include "brindlet_model/utf8.hpp"

#include <cstddef>
#include <string_view>

namespace brindlet_msp::json_detail {

// Length of the valid UTF-8 sequence starting at p, or 0 when the bytes are no
// valid sequence (overlong forms, surrogates and values above U+10FFFF included).
inline std::size_t utf8_sequence(const unsigned char* p, std::size_t avail) {
  const auto c = brindlet_model::utf8::decode_one(std::string_view(reinterpret_cast<const char*>(p), avail));
  return c ? c->length : 0;
}

}  // namespace brindlet_msp::json_detail
