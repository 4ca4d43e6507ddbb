// The files behind the device state that other programs or an earlier run left:
// `signed-out.json` (why the last sign-in ended) and the Player's
// `decoders.json`. Both are outside input: every shape is read without fault,
// and what does not fit is dropped silently.
#include "brindlet_app_host/device/device_state.hpp"

#include "brindlet_app_host/files.hpp"
#include "json_strict.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <system_error>

namespace brindlet_app_host::device {

namespace {

std::string json_text(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::optional<SignedOut> signed_out_from_text(std::string_view text) {
  const auto value = json_strict::parse(text);
  if (!value) return std::nullopt;
  SignedOut out;
  if (value->is_object()) {
    if (const auto why = value->find("why"); why != value->end() && why->is_string()) out.lost = why->get<std::string>();
    if (const auto account = value->find("account"); account != value->end() && account->is_string()) {
      out.lost_account = account->get<std::string>();
    }
  }
  return out;
}

std::string signed_out_text(const SignedOutFile& file) {
  return "{\"account\":" + (file.account ? json_text(*file.account) : std::string("null")) +
         ",\"why\":" + json_text(file.why) + "}";
}

void read_signed_out(DeviceState& device) {
  const auto path = device.folder() / "signed-out.json";
  const auto text = files::read_small_file(path);
  if (!text) return;
  // The record is for the one start that follows the sign-out, whatever it holds.
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  const auto signed_out = signed_out_from_text(*text);
  if (!signed_out) return;
  {
    auto fields = device.lock();
    fields->lost = signed_out->lost;
    fields->lost_account = signed_out->lost_account;
  }
  device.publish();
}

std::vector<std::string> decoders_from_text(std::string_view text) {
  const auto value = json_strict::parse(text);
  if (!value || !value->is_object()) return {};
  const auto codecs = value->find("codecs");
  if (codecs == value->end() || !codecs->is_array()) return {};
  static constexpr std::array<std::string_view, 3> known{"h264", "hevc", "av1"};
  std::vector<std::string> out;
  for (const auto& item : *codecs) {
    if (!item.is_string()) continue;
    const auto& name = item.get_ref<const std::string&>();
    if (std::ranges::find(known, name) != known.end()) out.push_back(name);
  }
  return out;
}

std::vector<std::string> read_decoders(const std::filesystem::path& folder) {
  // "…/host/" names the same folder as "…/host".
  const auto own = folder.has_filename() ? folder : folder.parent_path();
  const auto parent = own.parent_path();
  const auto base = parent.empty() ? own : parent;
  const auto text = files::read_small_file(base / "player" / "decoders.json");
  if (!text) return {};
  return decoders_from_text(*text);
}

bool check_decoders(DeviceState& device) {
  auto codecs = read_decoders(device.folder());
  bool changed = false;
  {
    auto fields = device.lock();
    changed = fields->can_show != codecs;
    fields->can_show = std::move(codecs);
  }
  if (changed) device.publish();
  return changed;
}

boost::asio::awaitable<void> watch_decoders(std::shared_ptr<DeviceState> device, WatchSleep sleep) {
  for (;;) {
    const bool go_on = co_await sleep(decoders_interval);
    if (!go_on) co_return;
    check_decoders(*device);
  }
}

}  // namespace brindlet_app_host::device
