/*
 * Text helpers for splitting, trimming, encoding and comparing strings that may hold invalid
 * UTF-8. Whatever depends on Unicode is left to brindlet_model::utf8, while percent encoding,
 * lowering and the line break test work on single bytes. The functions share no state.
 */
#include "brindlet_app_host/http/text.hpp"

#include "brindlet_model/utf8.hpp"

namespace brindlet_app_host::http {

std::string utf8_lossy(std::string_view bytes) { return brindlet_model::utf8::lossy(bytes); }

bool is_unicode_space(char32_t c) { return brindlet_model::utf8::is_space(c); }

namespace {

// Walks valid UTF-8; an invalid byte counts as one non-space character.
template <class F>
void for_each_char(std::string_view text, F f) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = brindlet_model::utf8::decode_one(text.substr(i));
    const std::size_t n = c ? c->length : 1;
    f(i, n, c ? c->code_point : U'\uFFFD');
    i += n;
  }
}

}  // namespace

// The pieces are views into `text` and last only as long as its bytes. Runs of space give no empty
// pieces: "ab  c" yields "ab" (0 to 2) and "c" (from 4).
std::vector<std::string_view> split_unicode_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  bool in_piece = false;
  for_each_char(text, [&](std::size_t at, std::size_t n, char32_t cp) {
    if (is_unicode_space(cp)) {
      if (in_piece) pieces.push_back(text.substr(start, at - start));
      in_piece = false;
    } else if (!in_piece) {
      start = at;
      in_piece = true;
    }
    (void)n;
  });
  // A piece that reaches the end of the text has no space after it to close it.
  if (in_piece) pieces.push_back(text.substr(start));
  return pieces;
}

std::string_view trim_unicode_space(std::string_view text) {
  return brindlet_model::utf8::trim_space(text);
}

std::string percent_encode(std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Unsigned, so that a byte above 0x7F gives an index of 0 to 15 below: 0xC3 becomes "%C3". A
    // "/" is encoded too, so a whole path cannot be passed through.
    const auto b = static_cast<unsigned char>(ch);
    const bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') ||
                            (b >= '0' && b <= '9') || b == '-' || b == '.' || b == '_' || b == '~';
    if (unreserved) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(digits[b >> 4]);
      out.push_back(digits[b & 0x0F]);
    }
  }
  return out;
}

bool has_line_break(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

// Bytes outside A to Z stay as they are, which leaves multi-byte UTF-8 intact.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace brindlet_app_host::http
