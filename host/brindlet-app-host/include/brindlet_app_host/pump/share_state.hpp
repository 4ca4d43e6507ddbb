// What the host model says about the share: its state, the encoder that makes the
// picture, and how both are worked out from the program's records.
#pragma once

#include "brindlet_app_host/pump/share_failure.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brindlet_app_host::pump {

/// Why the share is paused: 0 `app_closed`, 1 `minimized`, 2 `not_capturable`.
enum class PauseReason : std::uint8_t { app_closed = 0, minimized = 1, not_capturable = 2 };

/// The share-ended reason byte that means none.
inline constexpr std::uint8_t kNoShareEnded = 255;

/// The model's `share.state` case.
struct ShareState {
  enum class Kind : std::uint8_t { live, paused, protected_, black, none, failed };
  Kind kind = Kind::none;
  PauseReason why = PauseReason::app_closed;  ///< `paused` only
  std::string code;                           ///< `failed` only
  std::string detail;                         ///< `failed` only

  static ShareState live() { return {Kind::live, {}, {}, {}}; }
  static ShareState none() { return {Kind::none, {}, {}, {}}; }
  static ShareState paused(PauseReason why) { return {Kind::paused, why, {}, {}}; }
  static ShareState protected_window() { return {Kind::protected_, {}, {}, {}}; }
  static ShareState failed(std::string code, std::string detail) {
    return {Kind::failed, {}, std::move(code), std::move(detail)};
  }
  /// Same case and, for `paused`, the same reason; for `failed`, the same code and detail.
  bool operator==(const ShareState& other) const;
};

/// What the share state is computed from.
struct ShareInputs {
  bool shared = false;                                ///< a source is shared
  std::uint8_t share_ended = kNoShareEnded;           ///< a `PauseReason` byte, 255 none
  const ShareFailure* failure = nullptr;              ///< the stored failure, if any
  std::optional<std::uint8_t> capture_blocked_code;   ///< the running capture's code, if any
};

/// First match wins: no source → none; a share-ended reason → paused with it; a
/// stored failure → paused with its window check, or failed {reason, text} for a
/// source that is not a window; a blocked capture (high nibble 1 or 2) naming a
/// minimised or hidden window → paused minimized, a closed one → paused
/// app_closed, a protected one → protected; else live.
ShareState compute_share_state(const ShareInputs& in);

/// The encoder that makes the picture, as the model shows it.
struct Encoder {
  std::string backend;
  std::string codec;
  std::string gpu;
  bool hardware = false;
  std::optional<std::string> fallback;
  bool checking = false;
  bool operator==(const Encoder&) const = default;
};

/// "None", or "Some(Encoder { backend: \"nvenc\", codec: \"h264\", gpu: \"\",
/// hardware: true, fallback: None, checking: false })".
std::string describe_option(const std::optional<Encoder>& encoder);

/// Backend words by the encoder choice's backend number, as the encoder probe
/// names them: 0 nvenc, 1 amdvce, 2 quicksync, 3 software, 4 libavcodec; "" for
/// any other.
std::string_view backend_word(std::uint8_t backend) noexcept;
/// Whether the backend of that number is a hardware encoder: nvenc, amdvce and
/// quicksync are; the software encoder and libavcodec (libx264 and libx265 on the
/// processor) are not, nor is any other number.
bool hardware_backend(std::uint8_t backend) noexcept;
/// Codec words by number: 1 h264, 2 hevc, 3 av1; "" for any other.
std::string_view codec_word(std::uint8_t codec) noexcept;

}  // namespace brindlet_app_host::pump
