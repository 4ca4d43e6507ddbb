// The cover watch over what other programs set on their windows: the first
// bytes are WM_CLASS, the rest describes windows above the stream window (17
// bytes each: place, size, opacity, role, flags). The owner name is always
// "?" or valid UTF-8 of at most 127 bytes, and the decision names one of the
// windows' owners or nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "brindlet_player/cover.hpp"

namespace cover = brindlet_player::cover;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t class_len = std::min<std::size_t>(data[0], size - 1);
  const std::string_view wm_class(reinterpret_cast<const char*>(data + 1), class_len);
  const std::string owner = cover::owner_from_wm_class(wm_class);
  if (owner.empty() || owner.size() > 127) std::abort();

  std::vector<cover::AboveWindow> above;
  for (std::size_t at = 1 + class_len; at + 17 <= size; at += 17) {
    std::int32_t v[4];
    std::memcpy(v, data + at, sizeof v);
    cover::AboveWindow w;
    w.bounds = brindlet_player::ScreenRect{v[0], v[1], v[2], v[3]};
    w.opacity = data[at + 16] & 0x01 ? std::optional<std::uint32_t>(0) : std::nullopt;
    w.role = static_cast<cover::WindowRole>((data[at + 16] >> 1U) % 4);
    w.viewable = (data[at + 16] & 0x08) != 0;
    if ((data[at + 16] & 0x10) != 0) w.pid = static_cast<std::uint32_t>(::getpid());
    if ((data[at + 16] & 0x20) != 0) w.bounds.reset();
    w.owner = owner;
    above.push_back(std::move(w));
  }
  const cover::StreamPlace place{{100, 100, 400, 300}, {0, 0, 1920, 1080}};
  const auto who = cover::covering_owner(place, above, ::getpid());
  if (who && *who != owner) std::abort();
  return 0;
}
