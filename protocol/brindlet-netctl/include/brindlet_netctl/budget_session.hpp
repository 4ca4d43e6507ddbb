#pragma once
// What a session's media driver exchanges with the bitrate budget once a second:
// the picture it describes, the answer the budget gives after each observation,
// the status line it keeps in the budget's status table, and the holds-back marks
// that track-event publishers leave for it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "brindlet_netctl/picture.hpp"

namespace brindlet_netctl {

/// The picture one session asks for, as its media driver hands it over at start,
/// after every tier move and after every picture wish.
struct PictureDescription {
  std::string label;         ///< "msp-" followed by the session id: the stream's key
  std::string display_name;  ///< "session " followed by the session id
  std::string track;         ///< the picture track name ("video.<tier>")
  double aspect = 16.0 / 9.0;
  double wire_factor = 1.0;  ///< 1 + FEC percent ÷ 100: wire bytes per video byte
  std::int32_t height = 0;
  std::int32_t fps = 0;
  std::int32_t bitrate_kbps = 0;
  bool direct = false;       ///< the session reaches the host without a relay
  bool path_internet = false;///< the viewer is not on a local network: the stream uses the upload
};

/// The budget's answer for one session after an observation.
struct BudgetAnswer {
  std::int32_t cap_kbps = 0;  ///< the decided video bitrate; meaningful when `cap_state` is not 2
  LimitReason limiter = LimitReason::none;
  /// 0: decided and nothing holds the stream back; 1: decided and `limiter` bounds
  /// it; 2: no answer (the budget does not know the session).
  std::uint8_t cap_state = 2;
  bool operator==(const BudgetAnswer&) const = default;
};

/// The word a status line shows for a limiter: none for `none`, else the reason's
/// word ("pc_upload", "connection", "screen", "ceiling", "client_cap", "network", …).
std::optional<std::string_view> limiter_label(LimitReason limiter);

/// Whether a `Budget` control built from this limiter only limits (the encoder may
/// use less): "connection", "ceiling" and "client_cap".
bool limit_only(LimitReason limiter);

/// One session's line in the budget's status table, rewritten whole every second.
struct StatusLine {
  bool present = true;
  double rtt_ms = 0;
  bool has_rate_state = false;
  double loss = 0;
  std::optional<std::string> adaptation;  ///< the newest adaptation's sentence
  std::uint32_t state_value = 0;          ///< passed through from the rate-control state
  std::uint8_t state_byte = 0;
  std::string carrier = "msp";
  std::string path;                       ///< "lan" or "internet"
  std::uint64_t session = 0;
  std::optional<std::string> sending;     ///< "smooth" or "burst"; none without a rate state
  std::uint64_t bytes_sent = 0;
  std::uint64_t frames_sent = 0;
  std::uint64_t dropped_parts = 0;
  std::uint64_t extra_counters[3] = {0, 0, 0};
  double extra_figure = 0;
  std::optional<std::string> limiter;
  bool operator==(const StatusLine&) const = default;
};

}  // namespace brindlet_netctl
