// Forgetting this device's keys when its sign-in ends, and the record of the
// device keys this computer had before (`earlier-devices`), which lets a later
// recovery tell this computer's own former devices apart.
#pragma once

#include "brindlet_app_host/account/context.hpp"

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brindlet_app_host::signin {

/// How many earlier device keys are kept.
inline constexpr std::size_t earlier_devices_limit = 8;

/// The lines of an `earlier-devices` value: invalid UTF-8 replaced by U+FFFD,
/// a carriage return before a line feed dropped, empty lines skipped.
std::vector<std::string> earlier_device_lines(std::span<const std::uint8_t> value);

/// The `earlier-devices` lines of the context's vault; none when the item is
/// missing or the vault fails.
std::vector<std::string> earlier_devices(const SignInContext& context);

/// `lines` with `key` last (moved there when listed already), the oldest lines
/// dropped beyond `earlier_devices_limit`, joined by line feeds without one
/// after the last.
std::string with_earlier_device(std::vector<std::string> lines, std::string_view key);

/// Ends the keys' life in the vault: empties the session-token cache; when
/// `device-key` loads, keeps its public key in `earlier-devices` (a failure to
/// store it is logged as the warning "this computer's earlier sign-in was not
/// kept: {}", target `account`); then deletes `device-key` and, when that worked,
/// `host-key`. The vault's text of the first failed deletion is the error.
std::expected<void, std::string> forget_keys(SignInContext& context);

}  // namespace brindlet_app_host::signin
