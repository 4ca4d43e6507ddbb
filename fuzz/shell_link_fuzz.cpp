// The brindlet: link rule over any text: never a crash; an accepted link is in
// its normal form (lower-case scheme, no surrounding blanks, within the size
// limit) and is its own normal form.
#include "brindlet_shell/links.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brindlet_shell::links;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto link = link_of(text);
  if (!link) return 0;
  if (!link->starts_with("brindlet:") || link->size() > max_link_bytes) std::abort();
  if (link->size() > text.size()) std::abort();
  if (link_of(*link) != link) std::abort();
  return 0;
}
