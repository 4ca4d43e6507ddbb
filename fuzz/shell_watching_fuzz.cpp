// `watching.json` as the shell reads it, over any text: never a crash; every
// option it gives is one the Player knows, in pairs where a value follows.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "brindlet_shell/player.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto watching = brindlet_shell::player::parse_watching(text);
  const auto options = brindlet_shell::player::viewing_options(watching);
  static const std::set<std::string> with_value{"--tier", "--bitrate", "--view", "--codec", "--system-keys",
                                                "--let-go-with"};
  static const std::set<std::string> alone{"--overlay", "--mic"};
  for (std::size_t i = 0; i < options.size(); ++i) {
    if (with_value.contains(options[i])) {
      if (++i >= options.size()) std::abort();
    } else if (!alone.contains(options[i])) {
      std::abort();
    }
  }
  return 0;
}
