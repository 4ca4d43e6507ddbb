/*
 * Turns an encoder choice into a picture plan. At the start the choice comes from a report kept in
 * the data folder and read for this machine's key; the plan is returned together with that report
 * as JSON text. Without a usable report the fallback plan is returned and no text.
 */
#include "brindlet_app_host/program/encoder_plan.hpp"

#include "brindlet_app_host/files.hpp"

namespace brindlet_app_host {

namespace enc = brindlet_enc_vt::encoders;

void install_choice(PicturePlan& plan, const enc::EncoderChoice& choice) {
  plan.tiers.codec_order = choice.codec_order;
  plan.tiers.default_codec = choice.codec_order.empty() ? brindlet_pipeline::TierCodec::h264 : choice.codec_order.front();
  plan.tiers.codec_limits = choice.codec_limits;
  plan.tiers.timings = choice.timings;
  plan.tiers.encoder_entries = choice.encoder_entries;
  plan.tiers.colour_modes = choice.colour_modes;
  plan.choice_note = choice.note;
  plan.probe_pending = false;
  // Runs last, once the tier fields it may depend on have been replaced.
  plan.compute_fps();
}

PicturePlan plan_from_choice(const enc::EncoderChoice& choice, std::uint32_t width, std::uint32_t height) {
  PicturePlan plan;
  // Sizes go in before install_choice, which ends by computing the frame rates. A width of 0 or 1
  // is stored as 2, while 1920 stays as it is.
  plan.tiers.source_width = std::max<std::uint32_t>(2, width);
  plan.tiers.source_height = std::max<std::uint32_t>(2, height);
  install_choice(plan, choice);
  return plan;
}

EncoderStart encoders_at_start(const std::filesystem::path& data_folder, const std::optional<std::string>& machine_key,
                               std::uint32_t width, std::uint32_t height) {
  if (machine_key) {
    const auto text = files::read_data_file(data_folder / "encoders.json", data_folder, files::small_file_limit,
                                            "encoders");
    if (auto report = text ? enc::read_text(*text, *machine_key) : std::nullopt) {
      const auto choice = enc::choose_encoder(*report, width, height);
      return EncoderStart{plan_from_choice(choice, width, height), enc::report_json(*report).dump()};
    }
  }
  return EncoderStart{PicturePlan::fallback(width, height), std::nullopt};
}

}  // namespace brindlet_app_host
