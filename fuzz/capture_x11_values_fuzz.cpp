// What the capture layer reads from other X clients and from the server: WM_CLASS
// and 32-bit property values of any length, and cursor images of any size with the
// picture scale and pointer position they are mapped with.
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "brindlet_capture_mac/x11/connection.hpp"
#include "x11/cursor_image.hpp"

namespace x11 = brindlet_capture_mac::x11;

namespace {

template <class T>
T take(const std::uint8_t*& p, std::size_t& n) {
  T v{};
  std::size_t k = std::min(n, sizeof v);
  std::memcpy(&v, p, k);
  p += k;
  n -= k;
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t* p = data + 1;
  std::size_t n = size - 1;
  switch (data[0] % 3) {
    case 0: {
      std::string_view bytes(reinterpret_cast<const char*>(p), n);
      auto name = x11::wm_class_name(bytes);
      if (name.size() > 3 * bytes.size()) __builtin_trap();
      auto items = x11::cardinals_of(bytes);
      if (items.size() != n / 4) __builtin_trap();
      break;
    }
    case 1: {
      // The server's image: width and height as it says, the pixels that came.
      auto w = take<std::uint16_t>(p, n) % 300, h = take<std::uint16_t>(p, n) % 300;
      auto hx = take<std::int16_t>(p, n), hy = take<std::int16_t>(p, n);
      x11::Area area{double(take<std::int16_t>(p, n)), double(take<std::int16_t>(p, n)),
                     double(take<std::uint16_t>(p, n)), double(take<std::uint16_t>(p, n))};
      auto tw = take<std::uint16_t>(p, n) % 8192, th = take<std::uint16_t>(p, n) % 8192;
      std::vector<std::uint32_t> argb(std::size_t(w) * h);
      std::memcpy(argb.data(), p, std::min(n, argb.size() * 4));
      auto img = x11::scale_cursor({argb.data(), std::uint32_t(w), std::uint32_t(h), hx, hy}, area, tw, th);
      if (img && (img->width < 1 || img->height < 1 || img->width > 128 || img->height > 128 ||
                  img->pixels->size() != std::size_t(img->width) * img->height * 4))
        __builtin_trap();
      break;
    }
    default: {
      x11::Area area{take<double>(p, n), take<double>(p, n), take<double>(p, n), take<double>(p, n)};
      auto m = x11::map_cursor(area, take<std::uint32_t>(p, n), take<std::uint32_t>(p, n), take<double>(p, n),
                               take<double>(p, n));
      (void)m;
    }
  }
  return 0;
}
