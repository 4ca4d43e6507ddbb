// The Info.plist reader over any text a file in an app folder can hold (an
// earlier app's folder is anyone's to write): never a crash, and every value
// it answers is trimmed.
#include "brindlet_update/bundle.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const std::string_view key : {"CFBundleIdentifier", "CFBundleShortVersionString", ""}) {
    const auto value = brindlet_update::plist_value(text, key);
    // Trimmed at both ends.
    if (value && !value->empty() &&
        (value->front() == ' ' || value->back() == ' ' || value->front() == '\n' || value->back() == '\n')) {
      std::abort();
    }
  }
  return 0;
}
