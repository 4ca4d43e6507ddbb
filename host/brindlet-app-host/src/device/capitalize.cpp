// The first character's full upper-case mapping comes from ICU: it may be more
// than one character ("ß" gives "SS", "ŉ" gives "ʼN"), which a per-code-point
// table cannot say.
#include "brindlet_app_host/device/device_state.hpp"

#include <brindlet_model/utf8.hpp>

#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <array>

namespace brindlet_app_host::device {

std::string capitalize_first(std::string_view text) {
  const auto first = brindlet_model::utf8::decode_one(text);
  if (!first) return std::string(text);
  std::array<UChar, 2> source{};
  std::int32_t source_length = 0;
  U16_APPEND_UNSAFE(source.data(), source_length, static_cast<UChar32>(first->code_point));

  // A full mapping of one character is at most three characters long.
  std::array<UChar, 16> upper{};
  UErrorCode status = U_ZERO_ERROR;
  // The root locale: the same mapping whatever the language the process runs in.
  const std::int32_t upper_length =
      u_strToUpper(upper.data(), static_cast<std::int32_t>(upper.size()), source.data(), source_length, "", &status);
  if (U_FAILURE(status) || status == U_STRING_NOT_TERMINATED_WARNING) return std::string(text);

  std::array<char, 64> utf8{};
  std::int32_t utf8_length = 0;
  u_strToUTF8(utf8.data(), static_cast<std::int32_t>(utf8.size()), &utf8_length, upper.data(), upper_length, &status);
  if (U_FAILURE(status)) return std::string(text);
  std::string out(utf8.data(), static_cast<std::size_t>(utf8_length));
  out.append(text.substr(first->length));
  return out;
}

}  // namespace brindlet_app_host::device
