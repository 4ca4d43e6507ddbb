// The argument readers of page calls over any JSON a page can post: the save
// request, the frame controls, the pill's layout and the main window's place.
// Never a crash; what each accepts keeps the promises the dispatcher relies on.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "brindlet_shell/app/desktop.hpp"
#include "brindlet_shell/app/page_calls.hpp"
#include "brindlet_shell/app/windows.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace brindlet_shell::app;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto args = nlohmann::json::parse(text, nullptr, false);
  if (args.is_discarded()) return 0;

  if (auto request = read_save_request(args)) {
    const std::string name = clean_save_name(request->name);
    for (char c : name) {
      if (c == '/' || c == ':' || c == '\\' || c == '\0') std::abort();
    }
    if (name.size() > 4 * kMaxSaveNameChars) std::abort();
  }
  (void)controls_ok(args);
  if (indicator_layout_ok(args)) {
    const auto w = args.at("width").get<std::int64_t>(), h = args.at("height").get<std::int64_t>();
    if (w < 16 || w > 1200 || h < 16 || h > 800) std::abort();
  }
  if (auto place = main_place(args); place && place->size() > 64) std::abort();
  (void)loggable(args);
  if (auto url = member(args, "url"); url && url->is_string() && openable_url(url->get<std::string>())) {
    if (!url->get<std::string>().starts_with("http")) std::abort();
  }
  return 0;
}
