// This computer's facts for reports, read from the kernel, os-release, sysfs and
// the X server.
#include "brindlet_reports/facts.hpp"
#include "brindlet_reports/folder.hpp"
#include "text_util.hpp"

#include <sys/utsname.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>

namespace brindlet_reports {

namespace fs = std::filesystem;

namespace {

using detail::is_blank;
using detail::read_text_file;

// Tests explicit ASCII ranges, so the locale has no say in the result. Space is not in the set:
// clean_text deals with it.
bool is_kept(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '#': case '(': case ')': case '+': case ',': case '-': case '.': case '/': case '_': return true;
    default: return false;
  }
}

// The length of the UTF-8 character starting with `lead` (1 for a stray byte).
std::size_t char_length(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  // 0xF5 to 0xFF get past the line above and end here with 1, since no UTF-8 character starts with
  // them.
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC2) return 2;
  return 1;
}

// Unicode white space beyond ASCII, as UTF-8: U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_wide_space(std::string_view ch) {
  if (ch == "\xC2\x85" || ch == "\xC2\xA0" || ch == "\xE1\x9A\x80" || ch == "\xE3\x80\x80") return true;
  if (ch.size() == 3 && ch[0] == '\xE2') {
    const auto b1 = static_cast<unsigned char>(ch[1]);
    const auto b2 = static_cast<unsigned char>(ch[2]);
    if (b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) return true;
    if (b1 == 0x81 && b2 == 0x9F) return true;
  }
  return false;
}

// The text split into characters (stray bytes alone).
std::vector<std::string_view> characters(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t n = std::min(char_length(static_cast<unsigned char>(text[i])), text.size() - i);
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
        n = k;
        break;
      }
    }
    // A sequence cut short is not kept in part: its lead byte goes out alone and the bytes after
    // it are looked at afresh. E2 82 at the end of the text gives n = 2 where 3 was promised, so
    // E2 and 82 become two entries.
    if (n > 1 && n != char_length(static_cast<unsigned char>(text[i]))) n = 1;
    out.push_back(text.substr(i, n));
    i += n;
  }
  return out;
}

bool is_space_char(std::string_view ch) { return (ch.size() == 1 && is_blank(ch[0])) || is_wide_space(ch); }

// The value of KEY in an os-release text, its quotes taken off.
std::optional<std::string> os_release_value(std::string_view text, std::string_view key) {
  std::optional<std::string> found;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != '=') continue;
    std::string_view value = line.substr(key.size() + 1);
    while (!value.empty() && is_blank(value.back())) value.remove_suffix(1);
    // Two characters are the least for a pair: a value of one lone quote would otherwise match
    // itself as both ends.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    std::string unescaped;
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      unescaped += value[i];
    }
    found = std::move(unescaped);  // the last assignment wins, as in a shell
  }
  return found;
}

// Builds the facts from scratch, and system_facts keeps the result. Each source may fail alone:
// without uname the version lacks the kernel release and the architecture reads "other", and a
// missing card or display only leaves its list empty.
SystemFacts compute_facts() {
  SystemFacts facts;
  facts.os = "linux";
  utsname names{};
  const bool named = ::uname(&names) == 0;
  auto os_release = read_text_file("/etc/os-release");
  if (!os_release) os_release = read_text_file("/usr/lib/os-release");
  facts.os_version = os_version_of(os_release.value_or(""), named ? std::optional<std::string>(names.release) : std::nullopt);
  facts.arch = named ? clean_word(names.machine) : std::string("other");
  if (auto gpu = first_drm_gpu("/sys/class/drm")) facts.gpus.push_back(std::move(*gpu));
  if (const char* display = std::getenv("DISPLAY"); display != nullptr && *display != '\0') {
    facts.displays = x_displays(display);
  }
  return facts;
}

}  // namespace

std::string clean_text(std::string_view text) {
  auto chars = characters(text);
  auto first = std::ranges::find_if_not(chars, is_space_char);
  // The backward search stops at `first`, so a text of nothing but white space gives first == last
  // and an empty result instead of iterators that cross.
  auto last = std::find_if_not(chars.rbegin(), std::make_reverse_iterator(first), is_space_char).base();
  std::string out;
  for (auto it = first; it != last; ++it) {
    // Only ASCII is ever appended, so 80 bytes are also 80 characters and the cut cannot split
    // one.
    if (out.size() >= 80) break;
    const std::string_view ch = *it;
    // Any other character, a multi-byte one included, turns into a space, and a run of them into a
    // single one: A, U+00AE, two spaces and B give "A B".
    if (ch.size() == 1 && is_kept(ch[0])) {
      out += ch[0];
    } else if (out.empty() || out.back() != ' ') {
      out += ' ';
    }
  }
  while (!out.empty() && is_blank(out.back())) out.pop_back();
  return out;
}

// Without VERSION_ID the result is empty even when the kernel release is known. With 24.04 and
// 6.8.0 it is 24.04 (6.8.0), and the 80-character limit of clean_text applies to the joined text.
std::string os_version_of(std::string_view os_release, const std::optional<std::string>& kernel_release) {
  const auto version = os_release_value(os_release, "VERSION_ID");
  if (!version) return {};
  if (!kernel_release) return clean_text(*version);
  return clean_text(*version + " (" + *kernel_release + ")");
}

// Picks the card with the lowest number and looks at no other, even when that one has neither a
// vendor nor a device file. A folder that cannot be listed gives no card.
std::optional<Gpu> first_drm_gpu(const fs::path& drm_root) {
  std::optional<std::pair<unsigned long, fs::path>> first;
  std::error_code ec;
  for (fs::directory_iterator it(drm_root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // At most eight digits pass, so std::stoul below can neither overflow nor throw. Connector
    // entries such as card0-DP-1 sit in the same folder and fail the digit test.
    if (!name.starts_with("card") || name.size() == 4 || name.size() > 12) continue;
    const std::string_view digits = std::string_view(name).substr(4);
    if (!std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) continue;
    const unsigned long number = std::stoul(std::string(digits));
    // Directory order is not defined, and comparing numbers puts card2 before card10, which
    // comparing names would not.
    if (!first || number < first->first) first = {number, it->path()};
  }
  if (!first) return std::nullopt;
  const fs::path device = first->second / "device";
  const auto vendor = read_text_file(device / "vendor");
  const auto model = read_text_file(device / "device");
  if (!vendor && !model) return std::nullopt;
  Gpu gpu;
  gpu.vendor = clean_text(detail::trim(vendor.value_or("")));
  gpu.model = clean_text(detail::trim(model.value_or("")));
  const fs::path driver = fs::read_symlink(device / "driver", ec);
  if (!ec) gpu.driver = clean_text(driver.filename().string());
  return gpu;
}

Display display_of(std::uint32_t w, std::uint32_t h, std::uint32_t dot_clock, std::uint32_t htotal,
                   std::uint32_t vtotal) {
  Display d{w, h, 0};
  // Pixels per second over pixels per frame, blanking included: 148500000 / (2200 * 1125) is 60.
  // The product is taken in double because it can pass 32 bits.
  const double frame = static_cast<double>(htotal) * static_cast<double>(vtotal);
  if (frame > 0) {
    const double hz = std::round(static_cast<double>(dot_clock) / frame);
    // A rate above 2000 counts as unknown and leaves hz at 0, as a zero total does.
    if (hz <= 2000) d.hz = static_cast<std::uint32_t>(hz);
  }
  return d;
}

std::vector<Display> x_displays(const char* display_name) {
  std::vector<Display> out;
  int screen_number = 0;
  // xcb_connect reports failure through the connection it returns, and that one must go to
  // xcb_disconnect too. It also sets screen_number from the name: 1 for ":0.1".
  std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> connection(xcb_connect(display_name, &screen_number),
                                                                          &xcb_disconnect);
  if (!connection || xcb_connection_has_error(connection.get()) != 0) return out;
  xcb_connection_t* c = connection.get();
  // xcb keeps this reply with the connection, so it must not be freed, unlike the replies below.
  const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c, &xcb_randr_id);
  if (randr == nullptr || randr->present == 0) return out;

  auto setup_screens = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_number && setup_screens.rem > 0; ++i) xcb_screen_next(&setup_screens);
  if (setup_screens.rem == 0) return out;
  const xcb_window_t root = setup_screens.data->root;

  using Resources = xcb_randr_get_screen_resources_current_reply_t;
  std::unique_ptr<Resources, decltype(&std::free)> resources(
      xcb_randr_get_screen_resources_current_reply(c, xcb_randr_get_screen_resources_current(c, root), nullptr),
      &std::free);
  if (!resources) return out;
  // These pointers lead into the reply's own memory and hold only while `resources` lives.
  const xcb_randr_crtc_t* crtcs = xcb_randr_get_screen_resources_current_crtcs(resources.get());
  const int crtc_count = xcb_randr_get_screen_resources_current_crtcs_length(resources.get());
  const xcb_randr_mode_info_t* modes = xcb_randr_get_screen_resources_current_modes(resources.get());
  const int mode_count = xcb_randr_get_screen_resources_current_modes_length(resources.get());

  for (int i = 0; i < crtc_count && out.size() < 8; ++i) {
    std::unique_ptr<xcb_randr_get_crtc_info_reply_t, decltype(&std::free)> crtc(
        xcb_randr_get_crtc_info_reply(c, xcb_randr_get_crtc_info(c, crtcs[i], resources->config_timestamp), nullptr),
        &std::free);
    if (!crtc || crtc->mode == XCB_NONE) continue;
    // Stays as it is, with hz 0, when the mode is not in the list.
    Display d{crtc->width, crtc->height, 0};
    for (int m = 0; m < mode_count; ++m) {
      if (modes[m].id != crtc->mode) continue;
      d = display_of(crtc->width, crtc->height, modes[m].dot_clock, modes[m].htotal, modes[m].vtotal);
      break;
    }
    out.push_back(d);
  }
  return out;
}

const SystemFacts& system_facts() {
  // Computed at the first call, once even when threads race for it, and kept until the process
  // ends: a display plugged in later does not show.
  static const SystemFacts facts = compute_facts();
  return facts;
}

}  // namespace brindlet_reports
