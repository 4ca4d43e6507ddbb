// The device commands over what participants and the service send: any
// arguments (CBOR) into each command with a sign-in context whose service cannot
// be reached (first byte 0 to 5 picks the command, 6 a name the host does not
// serve); texts into the device-code reader (7) and the link reader (8, the key
// before the first line feed); and the service answers' readers (any other).
// Never a crash; errors carry known codes; a device code read is always valid.
#include "brindlet_app_host/account/context.hpp"
#include "brindlet_app_host/account/session.hpp"
#include "brindlet_app_host/account/vault_stores.hpp"
#include "brindlet_app_host/device/commands.hpp"

#include <brindlet_model/cbor.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <unistd.h>

#include "scratch_folder.hpp"

namespace {

namespace app = brindlet_app_host;
namespace dev = brindlet_app_host::device;

constexpr std::array<std::string_view, 7> fuzz_names = {
    "watching.set",        "account.sign_out",  "device.recover", "device.make_account",
    "device.stop_linking", "device.enter_code", "preferences.set",
};

constexpr std::array<std::string_view, 11> fuzz_codes = {
    "bad_args",     "out_of_range",   "no_server",    "unknown_command", "invalid_name", "no_such_id",
    "rate_limited", "device_too_new", "signed_out",   "server",          "absent",
};

std::shared_ptr<dev::DeviceState> fuzz_device() {
  // The device's folder for the process, removed when it ends.
  static FuzzScratchFolder folder_holder("device-commands-fuzz-");
  static const auto device = [] {
    const auto& folder = folder_holder.path();
    auto store = std::make_shared<app::vault::MemoryStore>();
    auto vault = std::make_shared<app::vault::Vault>("app.brindlet", store);
    // An address the client refuses at once: every request fails without leaving the process.
    auto context = app::signin::SignInContext::make("offline:", {}, vault);
    return dev::DeviceState::load(context, std::nullopt, nullptr, folder, "Fuzz", {});
  }();
  return device;
}

void fuzz_command(std::string_view name, std::span<const std::uint8_t> bytes) {
  auto arguments = brindlet_model::cbor::decode(bytes);
  if (!arguments) return;
  boost::asio::io_context io;
  std::optional<dev::Handled> handled;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        // Built before the co_await: GCC destroys a braced temporary inside one twice.
        dev::DeviceCommand command{std::string(name), std::move(*arguments)};
        handled = co_await dev::handle_command(fuzz_device(), std::move(command), {});
      },
      boost::asio::detached);
  io.run();
  if (!handled) std::abort();
  if (!handled->result) {
    if (std::find(fuzz_codes.begin(), fuzz_codes.end(), handled->result.error().code) == fuzz_codes.end()) std::abort();
  }
  // Nothing here reaches the service, so nothing may restart the program.
  if (handled->after == dev::AfterStep::Restart) std::abort();
}

void fuzz_device_code(std::string_view text) {
  const auto code = dev::parse_device_code(text);
  if (!code) return;
  if (code->account.size() != 6 || code->code.empty() ||
      !std::all_of(code->account.begin(), code->account.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    std::abort();
  }
}

void fuzz_answers(std::string_view text) {
  const auto body = nlohmann::json::parse(text, nullptr, false);
  const auto& json = body.is_discarded() ? nlohmann::json() : body;
  (void)dev::recovery_codes_left(json);
  const auto request = dev::read_link_request(json);
  if (request.expires_at_ms % 1000 != 0 && request.expires_at_ms != INT64_MAX && request.expires_at_ms != INT64_MIN) {
    std::abort();
  }
  if (json.is_object()) {
    (void)app::signin::answer_texts(json.contains("recovery_codes") ? std::optional(json["recovery_codes"]) : std::nullopt);
    if (json.contains("removed_devices")) (void)app::signin::removed_device_names(json["removed_devices"], {"k"});
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
  if (data[0] < fuzz_names.size()) {
    fuzz_command(fuzz_names[data[0]], rest);
  } else if (data[0] == 7) {
    fuzz_device_code(text);
  } else if (data[0] == 8) {
    const auto cut = text.find('\n');
    if (cut != std::string_view::npos) (void)dev::query_value(text.substr(cut + 1), text.substr(0, cut));
  } else {
    fuzz_answers(text);
  }
  return 0;
}
