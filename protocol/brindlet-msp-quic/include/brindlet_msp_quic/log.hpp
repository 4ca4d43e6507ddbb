// Log targets of the doors and sessions.
//
// Each target is an spdlog logger whose name is the target text
// ("brindlet_msp_quic::tls", "brindlet_msp_quic::server", ...). A logger that
// the program (or a test) registered under that name is used as it is; else one
// is made on the default logger's sinks and registered. Refusals and failed
// handshakes are logged at debug level only.
#pragma once

#include <memory>
#include <string_view>

#include <spdlog/logger.h>

namespace brindlet_msp_quic::log {

inline constexpr std::string_view tls_target = "brindlet_msp_quic::tls";
inline constexpr std::string_view server_target = "brindlet_msp_quic::server";
inline constexpr std::string_view wt_target = "brindlet_msp_quic::wt";

/// The logger of `target`, made and registered on first use. Thread-safe.
std::shared_ptr<spdlog::logger> to(std::string_view target);

}  // namespace brindlet_msp_quic::log
