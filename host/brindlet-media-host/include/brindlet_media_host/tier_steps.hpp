#pragma once
// The tier questions a session's media driver asks: settings, one step down or up,
// the home tier for the viewer's colour mode, and the tier that fits a wish. Tier
// names are passed without the "video." prefix. `PolicySteps` answers them from the
// host's `TierPolicy`.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "brindlet_msp/hello.hpp"
#include "brindlet_pipeline/tier_policy.hpp"
#include "brindlet_pipeline/tiers.hpp"

namespace brindlet_media_host {

/// The viewer's wished picture size: width (none = no limit) and height.
struct WishSize {
  std::optional<std::uint32_t> width;
  std::uint32_t height = 0;
};

/// What the viewer last asked of its picture.
struct Wish {
  std::optional<WishSize> size;
  std::optional<std::uint32_t> kbps;
};

/// Any thread; every answer may be none.
class TierSteps {
 public:
  virtual ~TierSteps() = default;
  virtual std::optional<brindlet_pipeline::VideoTierConfig> settings(const std::string& tier) const = 0;
  virtual std::optional<std::string> lower(const std::string& tier) const = 0;
  virtual std::optional<std::string> higher(const std::string& tier) const = 0;
  virtual std::optional<std::string> home(const std::string& tier, const brindlet_msp::Hello& hello) const = 0;
  /// The tier that fits the wish and, when `limit_flags` is set, `limit_kbps`.
  virtual std::optional<std::string> fit_wish(const std::string& tier, const Wish& wish, std::uint32_t limit_flags,
                                              std::uint32_t limit_kbps) const = 0;
  /// The codec word the tier is made in now; none when not known.
  virtual std::optional<std::string> codec_of(const std::string&) const { return std::nullopt; }
  /// The same tier made in the codec of the word `codec`, when that is another
  /// codec and the host makes it; none otherwise.
  virtual std::optional<std::string> in_codec(const std::string&, std::string_view) const { return std::nullopt; }
};

/// The host's tier policy behind `TierSteps`.
class PolicySteps final : public TierSteps {
 public:
  explicit PolicySteps(std::shared_ptr<const brindlet_pipeline::TierPolicy> policy) : policy_(std::move(policy)) {}
  std::optional<brindlet_pipeline::VideoTierConfig> settings(const std::string& tier) const override {
    return policy_->settings(tier);
  }
  std::optional<std::string> lower(const std::string& tier) const override { return policy_->lower(tier); }
  std::optional<std::string> higher(const std::string& tier) const override { return policy_->higher(tier); }
  std::optional<std::string> home(const std::string& tier, const brindlet_msp::Hello& hello) const override {
    return policy_->home(tier, hello);
  }
  std::optional<std::string> fit_wish(const std::string& tier, const Wish& wish, std::uint32_t limit_flags,
                                      std::uint32_t limit_kbps) const override {
    std::optional<std::pair<std::uint32_t, std::uint32_t>> limit;
    if (wish.size) limit = std::pair{wish.size->width.value_or(UINT32_MAX), wish.size->height};
    return policy_->fit_wish(tier, limit, limit_flags != 0, limit_kbps);
  }
  std::optional<std::string> codec_of(const std::string& tier) const override { return policy_->codec_of(tier); }
  std::optional<std::string> in_codec(const std::string& tier, std::string_view codec) const override {
    return policy_->in_codec(tier, codec);
  }

 private:
  std::shared_ptr<const brindlet_pipeline::TierPolicy> policy_;
};

}  // namespace brindlet_media_host
