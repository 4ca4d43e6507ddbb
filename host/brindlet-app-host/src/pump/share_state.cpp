/*
 * Works out the one state a share is in and supplies the words for encoder facts.
 * `compute_share_state` takes the first cause that applies, in this order: nothing shared, share
 * ended, failure, blocked capture; with none of them the share is live. The order matters, since
 * several causes can hold at the same time.
 */
#include "brindlet_app_host/pump/share_state.hpp"

#include <brindlet_enc_vt/encoders.hpp>
#include <brindlet_msp/debug_text.hpp>
#include <fmt/format.h>

namespace brindlet_app_host::pump {

// The reason, code and detail count only for the kind that uses them, so leftovers in other kinds
// do not make two states differ.
bool ShareState::operator==(const ShareState& other) const {
  if (kind != other.kind) return false;
  if (kind == Kind::paused) return why == other.why;
  if (kind == Kind::failed) return code == other.code && detail == other.detail;
  return true;
}

ShareState compute_share_state(const ShareInputs& in) {
  if (!in.shared) return ShareState::none();
  // The number is cast as it is, so the values stored in `share_ended` have to match those of
  // `PauseReason`.
  if (in.share_ended != kNoShareEnded) return ShareState::paused(static_cast<PauseReason>(in.share_ended));
  if (in.failure != nullptr) {
    // A finding about the window outranks the failure text: the share shows as paused, not failed.
    if (in.failure->window_check != kNotAWindow) {
      return ShareState::paused(static_cast<PauseReason>(in.failure->window_check));
    }
    return ShareState::failed(std::string(in.failure->reason), in.failure->text);
  }
  if (in.capture_blocked_code) {
    const std::uint8_t code = *in.capture_blocked_code;
    // The upper four bits pick the group and the lower four the cause. 0x12 gives 1 and 2, a
    // protected window; 0x30 gives 3 and 0, which no branch takes, so the share stays live.
    const std::uint8_t high = code >> 4;
    const std::uint8_t low = code & 0x0f;
    if (high == 1 || high == 2) {
      switch (low) {
        case 0:  // minimised
        case 1:  // hidden
          return ShareState::paused(PauseReason::minimized);
        case 2:
          return ShareState::protected_window();
        case 3:
          return ShareState::paused(PauseReason::app_closed);
        default:  // the secured desktop: people see what the capture gives
          break;
      }
    }
  }
  return ShareState::live();
}

// Written in the style of Rust's Debug output, with the strings quoted by `debug_quoted`.
std::string describe_option(const std::optional<Encoder>& encoder) {
  using brindlet_msp::debug_quoted;
  if (!encoder) return "None";
  const Encoder& e = *encoder;
  return fmt::format("Some(Encoder {{ backend: {}, codec: {}, gpu: {}, hardware: {}, fallback: {}, checking: {} }})",
                     debug_quoted(e.backend), debug_quoted(e.codec), debug_quoted(e.gpu), e.hardware,
                     e.fallback ? "Some(" + debug_quoted(*e.fallback) + ")" : std::string("None"), e.checking);
}

// The bound check takes `libavcodec` as the highest backend number; numbers above it get an empty
// word.
std::string_view backend_word(std::uint8_t backend) noexcept {
  namespace enc = brindlet_enc_vt::encoders;
  // The plan's backend numbers are the encoder choice's: the fact uses the probe's
  // own words for them, so it names what really encodes the picture here.
  if (backend > static_cast<std::uint8_t>(enc::Backend::libavcodec)) return "";
  return enc::backend_word(static_cast<enc::Backend>(backend));
}

bool hardware_backend(std::uint8_t backend) noexcept {
  namespace enc = brindlet_enc_vt::encoders;
  switch (static_cast<enc::Backend>(backend)) {
    case enc::Backend::nvenc:
    case enc::Backend::amdvce:
    case enc::Backend::quicksync: return true;
    // libavcodec runs libx264 and libx265 on the processor.
    case enc::Backend::software:
    case enc::Backend::libavcodec: return false;
  }
  // A number outside the listed backends counts as not hardware.
  return false;
}

std::string_view codec_word(std::uint8_t codec) noexcept {
  switch (codec) {
    case 1: return "h264";
    case 2: return "hevc";
    case 3: return "av1";
    default: return "";
  }
}

}  // namespace brindlet_app_host::pump
