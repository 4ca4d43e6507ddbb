// The device state's readers of the files other programs and earlier runs leave
// in the data folders, over any text: `watching.json` (the first byte 0),
// `signed-out.json` (1) and the Player's `decoders.json` (any other). Never a
// crash; the choices read are always ones `Watching::apply` would take, and they
// read back the same once written; a codec list holds known codecs only.
#include "brindlet_app_host/device/device_state.hpp"
#include "brindlet_app_host/device/watching.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace dev = brindlet_app_host::device;

namespace {

void check_watching(std::string_view text) {
  const auto read = dev::watching_from_text(text);
  if (!read) {
    if (read.error().empty()) std::abort();
    return;
  }
  // Every choice is one the checks take, starting from the defaults.
  const std::vector<std::string> own{read->codec};
  dev::WatchingSetArgs all;
  all.resolution = read->resolution;
  all.bandwidth_kbps = read->bandwidth_kbps.value_or(0);
  all.other_screen_shapes = read->other_screen_shapes;
  all.codec = read->codec;
  all.start_full_screen = read->start_full_screen;
  all.show_stats = read->show_stats;
  all.send_microphone = read->send_microphone;
  all.system_keys = read->system_keys;
  all.let_go_with = read->let_go_with;
  const auto checked = dev::Watching::apply(dev::Watching{}, all, own);
  if (!checked || *checked != *read) std::abort();
  const auto back = dev::watching_from_text(dev::watching_text(*read));
  if (!back || *back != *read) std::abort();
}

void check_signed_out(std::string_view text) {
  const auto read = dev::signed_out_from_text(text);
  if (!read || !read->lost) return;
  // What a sign-out would write for it reads back the same.
  const auto back = dev::signed_out_from_text(dev::signed_out_text({read->lost_account, *read->lost}));
  if (!back || *back != *read) std::abort();
}

void check_decoders(std::string_view text) {
  for (const auto& codec : dev::decoders_from_text(text)) {
    if (codec != "h264" && codec != "hevc" && codec != "av1") std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0]) {
    case 0: check_watching(text); break;
    case 1: check_signed_out(text); break;
    default: check_decoders(text); break;
  }
  return 0;
}
