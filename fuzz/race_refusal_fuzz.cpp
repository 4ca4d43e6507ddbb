// The race's reader of a relay refusal text ("refused:{status}:{error}:{message}")
// over any text an attempt might give. Nothing may crash; a text is a refusal
// exactly when it begins "refused:"; the error word holds no colon; the message
// is the text's own tail; a non-zero status is what the text spelled.
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "brindlet_reach/race.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto refusal = brindlet_reach::race::parse_refusal(text);
  if (refusal.has_value() != text.starts_with("refused:")) std::abort();
  if (!refusal) return 0;
  if (refusal->kind != brindlet_reach::race::RaceError::Kind::Refused) std::abort();
  if (refusal->error.find(':') != std::string::npos) std::abort();
  if (!text.ends_with(refusal->message)) std::abort();
  if (refusal->status != 0) {
    std::string_view piece = text.substr(8, text.find(':', 8) - 8);
    if (piece.starts_with('+')) piece.remove_prefix(1);
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    if (ec != std::errc{} || end != piece.data() + piece.size() || value != refusal->status) std::abort();
  }
  return 0;
}
