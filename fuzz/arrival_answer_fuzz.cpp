// The Player's reader of the arrival answer, over any bytes a peer at the host's
// address might send. Nothing may throw or crash, and an answer that reads always
// names a computer that is non-empty and trimmed, with an owner that is either
// absent or non-empty and trimmed; reading the same bytes twice gives the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "brindlet_model/utf8.hpp"
#include "brindlet_player/arrival.hpp"

namespace {

void check_name(const std::string& name) {
  if (name.empty() || brindlet_model::utf8::trim_space(name) != name) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto found = brindlet_player::arrival::parse_answer(bytes);
  if (found) {
    check_name(found->computer);
    if (found->owner) check_name(*found->owner);
  }
  if (brindlet_player::arrival::parse_answer(bytes) != found) std::abort();
  return 0;
}
