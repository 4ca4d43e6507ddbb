// The settings file reader and the earlier app's ember.conf / prefs.json reader.
//
// Input: the settings text; the same bytes, split at the first NUL, are the
// ember.conf text and the prefs.json text. A record that reads must render to a
// text that reads back as the same record.
#include "brindlet_app_host/store/settings.hpp"
#include "brindlet_app_host/store/settings_earlier.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace store = brindlet_app_host::store;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto parsed = store::parse_settings(text)) {
    store::Stored record = *parsed;
    store::upgrade(record);
    auto again = store::parse_settings(store::render_settings(record));
    if (!again || !(*again == record)) std::abort();
  }

  std::size_t nul = text.find('\0');
  std::string_view conf = text.substr(0, nul);
  std::optional<std::string_view> prefs;
  if (nul != std::string_view::npos) prefs = text.substr(nul + 1);
  if (auto found = store::earlier_settings_from_texts(conf, prefs, std::nullopt)) {
    if (found->changes.empty()) std::abort();
    for (const store::SettingChange& change : found->changes) {
      store::Stored record;
      store::apply_setting(record, change);
    }
  }
  return 0;
}
