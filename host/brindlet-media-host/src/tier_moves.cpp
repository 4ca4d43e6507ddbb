// Tier supervision, once per tick after the budget step: down when the session
// sheds frames, its encoder cannot keep up, it holds a shared pipeline back or the
// viewer falls behind; up after thirty clean seconds when the wish and the budget
// allow; home when the viewer's colour mode changes; back to the viewer's codec
// when the host's codec choice moved it; too slow when even the lowest tier sheds
// frames ten ticks in a row.
#include "brindlet_media_host/driver.hpp"

#include <algorithm>

namespace brindlet_media_host {

namespace bp = brindlet_pipeline;

bool MediaDriver::supervise_tier(const TickInputs& in, brindlet_netctl::Instant now) {
  const TierSteps* tiers = h_.settings->tiers.get();
  TierCounters& c = counters_;
  const std::optional<std::string> lower = tiers && on_video_tier() ? tiers->lower(current_tier()) : std::nullopt;

  bool shed = false;
  bool too_slow = false;
  if (in.stats_present) {
    if (c.shed_last && in.dropped_total > *c.shed_last) {
      ++c.shed_run;
      if (!lower) {
        ++c.slow_run;
        too_slow = c.slow_run > 9;
      } else if (c.shed_run > 9) {
        c.shed_run = 0;
        shed = true;
      }
    } else {
      c.shed_run = 0;
      c.slow_run = 0;
    }
    c.shed_last = in.dropped_total;
  }
  const bool behind_rose = in.client_behind > c.behind_last;
  c.behind_last = in.client_behind;

  if (too_slow) {
    emit({{"event", "too_slow"}, {"session", h_.session.value}, {"track", video_track_}});
    end_with(bp::EndReason::Timeout, 5);
    return true;
  }

  bool moved = false;
  if ((shed || in.encoder_limited || in.holds_back || behind_rose) && on_video_tier() && lower) {
    const char* cause = in.encoder_limited ? "encoder_limited"
                        : in.holds_back    ? "holds_back"
                        : behind_rose      ? "client_behind"
                                           : "shed";
    const std::string from = video_track_;
    if (apply_move(move_to(*lower, "moved to a lower tier"))) {
      describe_to_budget(wanted_settings_);
      emit({{"event", "tier_down"}, {"cause", cause}, {"from", from}, {"session", h_.session.value}, {"to", video_track_}});
      moved = true;
    }
  }

  if (!moved) {
    const bool clean = in.stats_present && c.clean_had_stats && !in.encoder_limited && !in.holds_back && !behind_rose;
    if (!clean) {
      c.clean_had_stats = in.stats_present;
      c.clean_total = in.dropped_total;
      c.clean_since.reset();
    } else if (in.dropped_total != c.clean_total) {
      c.clean_had_stats = true;
      c.clean_total = in.dropped_total;
      c.clean_since.reset();
    } else {
      c.clean_had_stats = true;
      if (!c.clean_since) c.clean_since = now;
      const auto clean_for = std::chrono::duration_cast<std::chrono::seconds>(now - *c.clean_since);
      if (clean_for.count() > 29 && tiers && on_video_tier()) {
        const std::string tier = current_tier();
        auto higher = tiers->higher(tier);
        auto higher_settings = higher ? tiers->settings(*higher) : std::nullopt;
        auto fitted = tiers->fit_wish(tier, wish_, limit_flags_, limit_kbps_);
        auto fitted_settings = fitted ? tiers->settings(*fitted) : std::nullopt;
        if (higher_settings && fitted_settings && higher_settings->height <= fitted_settings->height &&
            !(budget_cap_kbps_ != 0 && higher_settings->bitrate_kbps > budget_cap_kbps_)) {
          const std::string from = video_track_;
          if (apply_move(move_to(*higher, "thirty seconds clean"))) {
            describe_to_budget(wanted_settings_);
            emit({{"event", "tier_up"}, {"from", from}, {"session", h_.session.value}, {"to", video_track_}});
          }
        }
      }
    }
  }

  if (tiers && on_video_tier()) keep_codec(*tiers);

  if (tiers && on_video_tier()) {
    if (auto home = tiers->home(current_tier(), h_.hello)) {
      const std::string from = video_track_;
      if (apply_move(move_to(*home, "picture changed"))) {
        describe_to_budget(video_settings_);
        emit({{"event", "tier_home"}, {"from", from}, {"session", h_.session.value}, {"to", video_track_}});
      }
    }
  }
  return false;
}

// A tier name without a codec means the host's first codec: when the encoder choice
// changes (its probe, a new source), the session's picture changes codec under the
// same name. A viewer that asked for a codec, or that does not decode the new one,
// is moved to the same tier in its own codec; those tiers were not in its offer, as
// they had no names of their own when it joined.
void MediaDriver::keep_codec(const TierSteps& tiers) {
  // A viewer watching the past is sent what was kept; it comes back live first.
  if (shifted_.contains(video_track_)) return;
  const std::string tier = current_tier();
  const auto current = tiers.codec_of(tier);
  if (!current) return;
  const auto& caps = h_.hello.caps.codecs;
  const auto decodes = [&](const std::string& codec) {
    return caps.empty() || std::any_of(caps.begin(), caps.end(),
                                       [&](const brindlet_msp::CodecCap& c) { return c.codec == codec; });
  };
  // A codec asked for but not listed as decodable is not kept to.
  const std::optional<std::string> asked =
      asked_codec_ && decodes(*asked_codec_) ? asked_codec_ : std::optional<std::string>();
  std::optional<std::string> target;
  if (asked && *asked != *current) target = tiers.in_codec(tier, *asked);
  if (!target && (!asked || *asked != *current) && !decodes(*current)) {
    for (auto cap = caps.begin(); !target && cap != caps.end(); ++cap) target = tiers.in_codec(tier, cap->codec);
  }
  if (!target) return;
  offer_ladder(tiers, *target);
  const std::string from = video_track_;
  if (apply_move(move_to(*target, "kept in its codec"))) {
    describe_to_budget(video_settings_);
    emit({{"event", "tier_codec"}, {"from", from}, {"session", h_.session.value}, {"to", video_track_}});
  }
}

void MediaDriver::offer_ladder(const TierSteps& tiers, const std::string& tier) {
  std::string description;
  for (const auto& o : h_.offered) {
    if (o.name == video_track_) description = o.description;
  }
  std::optional<std::string> next = tier;
  // A ladder has a handful of standard heights; the bound only guards a policy
  // that would answer in a circle.
  for (int steps = 0; next && steps < 16; ++steps) {
    const std::string name = "video." + *next;
    if (!is_offered(h_.offered, name)) h_.offered.push_back(OfferedTrack{name, description});
    next = tiers.lower(*next);
  }
}

}  // namespace brindlet_media_host
