// The computer's name for people, which names the host.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brindlet_app_host::platform {

/// Picks the name from the system's computer name (`pretty`) and its host name:
/// the computer name trimmed when not empty; else the host name trimmed, with a
/// trailing ".local" (any case) dropped when something precedes it; else
/// "Brindlet".
std::string computer_name_from(std::string_view pretty, std::string_view host_name);

/// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

/// The system's computer name: PRETTY_HOSTNAME of `machine_info` (a
/// /etc/machine-info style file), empty when absent or unreadable.
std::string read_pretty_hostname(const std::string& machine_info = "/etc/machine-info");

/// Reads both names from the system, in this order, and picks one. A failed host
/// name read logs the error "failed to get hostname".
std::string system_computer_name();

}  // namespace brindlet_app_host::platform
