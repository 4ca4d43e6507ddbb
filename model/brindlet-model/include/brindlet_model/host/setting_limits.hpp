// What this computer can do, as the settings commands test a `Setting` against it, and
// the settings carried over from an earlier install.
#pragma once

#include "brindlet_model/enums.hpp"
#include "brindlet_model/node.hpp"
#include "brindlet_model/setting.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindlet_model {

/// Whether HDR or full colour can be had: possible 0, no_encoder 1 (no encoder here
/// makes it), no_capture 2 (this computer cannot capture it).
enum class PictureAbility : std::uint8_t { Possible = 0, NoEncoder = 1, NoCapture = 2 };
template <>
struct EnumWords<PictureAbility> {
    static constexpr std::array<std::string_view, 3> words{"possible", "no_encoder", "no_capture"};
};

/// An inclusive range.
struct Range {
    std::int64_t min = 0;
    std::int64_t max = 0;
    [[nodiscard]] bool holds(std::int64_t v) const noexcept { return v >= min && v <= max; }
    friend bool operator==(const Range&, const Range&) = default;

    /// `Map` {`min`, `max`}.
    [[nodiscard]] Value to_value() const;
};

/// The limits a setting is tested against. The defaults are those used while the
/// `settings` record is absent.
struct SettingLimits {
    /// Offered best-picture sizes, largest first.
    std::vector<Size> sizes{};
    Range fps{30, 240};
    Range kbps{500, 500000};
    Range idle_minutes{1, 1440};
    PictureAbility hdr = PictureAbility::NoEncoder;
    PictureAbility full_colour = PictureAbility::NoEncoder;
    /// The measured encode time caps the picture at the first of `sizes`.
    bool encode_capped = false;
    /// The shared screen shows HDR now.
    bool screen_hdr = false;
    friend bool operator==(const SettingLimits&, const SettingLimits&) = default;

    /// `settings.limits`: {`best_picture_sizes`, `best_picture_encode_cap` while the
    /// encode time caps the picture and a size is known, `best_picture_fps`,
    /// `bandwidth_kbps`, `idle_minutes`, `hdr`, `full_colour`, `screen_hdr`}.
    [[nodiscard]] Value to_value() const;
};

/// The best picture on the source shared now for the owner's chosen size, given the
/// sizes offered (largest first): none without a choice, when the choice is offered
/// or when nothing is; else the first offered size not above the choice in width and
/// height, or the smallest offered when none is that small.
[[nodiscard]] std::optional<Size> best_picture_here(const std::optional<Size>& chosen,
                                                    const std::vector<Size>& offered);

/// The settings found from an earlier install, offered once to `settings.import_old`.
struct ImportOffer {
    /// The earlier version's text.
    std::string from;
    std::vector<Setting> settings;
    friend bool operator==(const ImportOffer&, const ImportOffer&) = default;
};

}  // namespace brindlet_model
