// The page server's reading of request heads: whatever a peer sends, reading it
// must neither crash nor read out of bounds, and routing must never name a file
// path that climbs out of the page folder or copy a control byte into a header
// or a file name.
#include "brindlet_app_host/page/request.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace page = brindlet_app_host::page;
  const std::string_view received(reinterpret_cast<const char*>(data), size);
  const auto end = page::find_head_end(received);
  const auto request = page::parse_request(end ? received.substr(0, *end) : received);

  const auto host = page::host_from_head(request.head);
  (void)page::offer_url(host, 48301);
  const std::uint64_t total = size == 0 ? 0 : data[0] * 977u;
  if (const auto range = page::parse_range(request.head, total)) {
    if (range->first > range->last || range->last >= total) std::abort();
  }
  const auto where = page::route(request.path, std::optional<std::string>("https://s/h/x"));
  // Nothing from the request reaches a header or a file name with a control
  // byte in it.
  if (where.kind == page::Route::Kind::to_view && page::has_control_byte(where.target)) std::abort();
  if (where.kind == page::Route::Kind::clip) {
    if (const auto id = page::clip_id(where.target); id && id->size() > 64) std::abort();
  }
  if (where.kind == page::Route::Kind::file) {
    if (const auto safe = page::safe_relative_path(where.target)) {
      if (safe->starts_with('.') || safe->find("/.") != std::string::npos ||
          safe->starts_with('/') || page::has_control_byte(*safe)) {
        std::abort();
      }
      (void)page::mime_type(*safe);
    }
  }
  return 0;
}
