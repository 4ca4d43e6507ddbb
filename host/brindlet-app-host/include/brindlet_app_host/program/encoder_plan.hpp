// The picture plan's encoder part at the start: from this machine's stored probe
// results when there are any, else the fallback choice, probed once the host serves.
#pragma once

#include "brindlet_app_host/program/picture_plan.hpp"

#include <brindlet_enc_vt/encoders.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace brindlet_app_host {

/// The plan for a source of `width`×`height` with an encoder choice made from probe
/// results: its codecs, sizes, speeds, backends and pixel formats; nothing is left to
/// probe.
PicturePlan plan_from_choice(const brindlet_enc_vt::encoders::EncoderChoice& choice, std::uint32_t width,
                             std::uint32_t height);

/// Puts an encoder choice made from probe results into `plan` (codecs, sizes,
/// speeds, backends, pixel formats and the choice's note), marks the encoders
/// probed and recomputes the rate and picture size; the source and the user's
/// picture settings are kept.
void install_choice(PicturePlan& plan, const brindlet_enc_vt::encoders::EncoderChoice& choice);

/// What the start takes from `encoders.json`.
struct EncoderStart {
  PicturePlan plan;
  /// The stored results' report text when the choice came from them (the encoders are
  /// known); none when the fallback choice is in use.
  std::optional<std::string> report_text;
};

/// Reads the results stored in `data_folder`'s `encoders.json` for `machine_key` and
/// chooses from them for the picture size; without a key or results for it, the
/// fallback plan.
EncoderStart encoders_at_start(const std::filesystem::path& data_folder, const std::optional<std::string>& machine_key,
                               std::uint32_t width, std::uint32_t height);

}  // namespace brindlet_app_host
