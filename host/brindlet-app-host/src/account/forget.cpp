/*
 * Signs this computer out by dropping the session token and deleting the device key and then the
 * host key. Before that, the device's public key joins a bounded list of earlier sign-ins in the
 * vault, one key to a line. One helper parses that list and another writes it back.
 */
#include "brindlet_app_host/account/forget.hpp"

#include "brindlet_app_host/account/keys.hpp"
#include "brindlet_app_host/account/session.hpp"
#include "brindlet_app_host/log.hpp"

#include <brindlet_model/utf8.hpp>

#include <fmt/format.h>

#include <algorithm>

namespace brindlet_app_host::signin {

std::vector<std::string> earlier_device_lines(std::span<const std::uint8_t> value) {
  const std::string text =
      brindlet_model::utf8::lossy(std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
  std::vector<std::string> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // A carriage return is cut only before a newline: "a\r\nb\r" gives "a" and "b\r".
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty()) lines.emplace_back(line);
  }
  return lines;
}

std::vector<std::string> earlier_devices(const SignInContext& context) {
  const auto value = context.vault().get(vault::earlier_devices_item);
  if (!value || !*value) return {};
  return earlier_device_lines(**value);
}

// Moves `key` to the end without a duplicate, so the newest is last and the oldest fall off the
// front once the limit is passed.
std::string with_earlier_device(std::vector<std::string> lines, std::string_view key) {
  std::erase(lines, key);
  lines.emplace_back(key);
  const std::size_t drop = lines.size() > earlier_devices_limit ? lines.size() - earlier_devices_limit : 0;
  std::string text;
  for (std::size_t i = drop; i < lines.size(); ++i) {
    if (i > drop) text += '\n';
    text += lines[i];
  }
  return text;
}

// Failing to load the device key or to keep the list does not stop the deletion. A failed delete
// of the device key returns before the host key is touched.
std::expected<void, std::string> forget_keys(SignInContext& context) {
  forget_token(context);
  if (const auto device_key = load_key(context.vault(), vault::device_key_item); device_key && *device_key) {
    const std::string kept = with_earlier_device(earlier_devices(context), public_key_text(**device_key));
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(kept.data()), kept.size());
    if (const auto stored = context.vault().set(vault::earlier_devices_item, bytes); !stored) {
      log::warn("account", fmt::format("this computer's earlier sign-in was not kept: {}", stored.error()));
    }
  }
  if (auto deleted = context.vault().delete_item(vault::device_key_item); !deleted) {
    return std::unexpected(std::move(deleted.error()));
  }
  return context.vault().delete_item(vault::host_key_item);
}

}  // namespace brindlet_app_host::signin
