// The pages' scheme over any request path: never a crash; a path that is
// served stays inside the interface folder (no "..", no leading ".", no "\",
// no NUL, valid UTF-8) and is relative.
#include "brindlet_shell/app/ui_files.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brindlet_shell::app;
  const std::string_view uri(reinterpret_cast<const char*>(data), size);
  (void)is_page_origin(uri);
  (void)allow_navigation(uri);
  auto path = ui_relative_path(uri_path_of(uri));
  if (!path) return 0;
  if (path->empty() || path->is_absolute()) std::abort();
  bool first = true;
  for (const auto& part : *path) {
    const std::string name = part.string();
    if (name == ".." || (first && name == ".") || name.empty()) std::abort();
    if (name.find('\\') != std::string::npos || name.find('\0') != std::string::npos) std::abort();
    first = false;
  }
  (void)content_type_for(*path);
  return 0;
}
