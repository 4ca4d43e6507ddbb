// Tier supervision, once per tick after the budget step: down when the session
// sheds frames, its encoder cannot keep up, it holds a shared pipeline back or the
// viewer falls behind; up after thirty clean seconds when the wish and the budget
// allow; home when the viewer's colour mode changes; too slow when even the lowest
// tier sheds frames ten ticks in a row.
#include "brindlet_media_host/driver.hpp"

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

}  // namespace brindlet_media_host
