/*
 * Estimates what the upload can carry, splits a guarded part of it among the streams, and picks a
 * bitrate and picture for each. A report enters through update() and leads straight to decide(),
 * which writes its results into the entries of streams_. Sending rates and congestion enter
 * through feedback(), which works out whether a stream's own path or the shared upload is the
 * limit, then calls tick(). That samples the traffic, raises or cuts the estimate in record_,
 * decides again and hands the record to the store. SharedBudget puts locks around the whole.
 */
#include "brindlet_netctl/budget.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <vector>

#include <fmt/format.h>

#include "picture_detail.hpp"

namespace brindlet_netctl {
namespace {

using namespace std::chrono_literals;

// One second more than 30 days because fresh_lower() compares with <, so a bound aged exactly
// 2,592,000 s still counts.
constexpr WallSeconds lower_fresh_for = 2'592'001;  // a lower bound at most 30 days old
constexpr WallSeconds measurement_old_after = 604'800;  // a measurement more than 7 days old
constexpr Duration hold_after_report = 5s;
constexpr Duration mark_fresh = 2s;
constexpr Duration episode_kept = 60s;
// Must cover the longest span read back from samples_, which is the 10 s window in tick().
constexpr Duration sample_kept = 10s;
constexpr Duration quiet_after = 2s;
constexpr Duration cut_spacing = 10s;
constexpr Duration mark_recent = 10s;
constexpr Duration cut_samples = 5s;
constexpr Duration clean_minute = 60s;
constexpr WallSeconds throughput_recent = 60;

// The smallest of the values that are greater than 0; 0 when none is.
std::int32_t smallest_positive(std::initializer_list<std::int32_t> values) {
  std::int32_t best = 0;
  for (std::int32_t v : values) {
    if (v > 0 && (best == 0 || v < best)) best = v;
  }
  return best;
}

// round(x × percent / 100) with ties away from zero, for x ≥ 0.
std::int64_t percent_of(std::int64_t x, std::int64_t percent) { return (x * percent + 50) / 100; }

std::int32_t clamp32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
}

std::int32_t clamp32(double v) {
  // Written as a negation so that NaN also ends here. Converting NaN or an out-of-range double to
  // an integer would be undefined behaviour.
  if (!(v > static_cast<double>(INT32_MIN))) return INT32_MIN;
  if (v >= static_cast<double>(INT32_MAX)) return INT32_MAX;
  return static_cast<std::int32_t>(v);
}

// An empty time is never within. A time later than now is, because the difference is then
// negative.
bool within(const std::optional<Instant>& at, Instant now, Duration d) { return at && now - *at <= d; }

// l1 and f1 are the lines and fps left after the ask and the screen; l2 and f2 also take in the
// host. So l2 < l1 or f2 < f1 means the host is what narrows the picture.
struct Pictures {
  std::int32_t l1, f1, l2, f2;
};

Pictures pictures_of(const StreamReport& s) {
  return {smallest_positive({s.ask_lines, s.screen_lines}), smallest_positive({s.ask_fps, s.screen_fps}),
          smallest_positive({s.ask_lines, s.screen_lines, s.host_lines}),
          smallest_positive({s.ask_fps, s.screen_fps, s.host_fps})};
}

std::int32_t ceiling_for(const BudgetStream& s, const BudgetConfig& c) {
  return s.upload_bound && c.learning ? c.max_upload_stream_kbps : c.max_stream_kbps;
}

// The video kbps a stream may use after a congestion episode at `episode_kbps`.
std::int32_t episode_limit(const BudgetStream& s, std::int32_t episode_kbps, std::int32_t fps) {
  // The congested rate is taken as a wire rate and given 15% headroom, so 8000 becomes 9200 kbps
  // on the wire before conversion to video. The fps really applied is preferred, because the
  // per-frame overhead belongs to the picture that was being sent.
  const std::int32_t applied_fps = s.applied && s.applied->fps > 0 ? s.applied->fps : fps;
  return video_for_wire(clamp32(std::trunc(1.15 * episode_kbps)), applied_fps, s.overhead);
}

// A single fixed dimension overrides the reported mode. With both or neither fixed, the report's
// own mode stands.
std::uint8_t effective_mode(const StreamReport& s) {
  if (s.lines_fixed && !s.fps_fixed) return 2;
  if (s.fps_fixed && !s.lines_fixed) return 0;
  return s.mode;
}

// Only lines and fps are compared, not kbps, and a fit that failed never matches.
bool same_picture(const PictureFit& a, const PictureFit& b) {
  return a.fits && a.lines == b.lines && a.fps == b.fps;
}

}  // namespace

// Returns the video kbps the stream would use if the upload were no obstacle, and what that costs
// on the wire. Caps are applied one after another, so each can only lower the rate the earlier
// ones left.
std::pair<std::int32_t, std::int32_t> stream_target(const BudgetStream& s, const BudgetConfig& config) {
  const std::int32_t fps = smallest_positive({s.ask_fps, s.screen_fps, s.host_fps});
  const std::int32_t lines = smallest_positive({s.ask_lines, s.screen_lines, s.host_lines});
  std::int32_t kbps = s.asked_kbps > 0 ? s.asked_kbps : bitrate_range(lines, fps, s.codec, s.aspect).second;
  kbps = std::min(kbps, ceiling_for(s, config));
  // A client cap replaces the automatic one rather than adding to it: with 20000 and 5000 set, the
  // 5000 is ignored. smallest_positive() skips an unset cap, where std::min would take its 0 as
  // the limit.
  kbps = s.client_cap_kbps > 0 ? smallest_positive({kbps, s.client_cap_kbps})
                               : smallest_positive({kbps, s.auto_cap_kbps});
  if (config.learning) {
    kbps = smallest_positive({kbps, s.connection_cap_kbps});
    if (s.episode) kbps = std::min(kbps, episode_limit(s, s.episode->kbps, fps));
  }
  const std::int32_t video = std::max(kbps, 1);
  // At 10000 kbps and 60 fps, a cost of 1.25 per kbps and 22976 bits per frame gives 12500 +
  // 1378.56, so 13878 kbps after truncation.
  double wire = s.overhead.per_kbps * video + s.overhead.per_frame_bits * std::max(fps, 1) / 1000.0;
  // At low rates the per-frame part would dominate: 500 kbps at 60 fps would come to about 2004,
  // so it is held to 1500. The lower bound keeps the wire cost from falling under the video
  // itself.
  wire = std::min(std::max(wire, static_cast<double>(video)), 3.0 * video);
  return {video, clamp32(wire)};
}

// Names the one limit to report for a decision already made. Bitrate limits are tested before host
// and screen, so a picture narrowed by both is put down to the bitrate.
LimitReason limit_reason(const BudgetStream& s, const BudgetConfig& config, std::int32_t k,
                         std::int32_t picture_lines, std::int32_t picture_fps) {
  const Pictures p = pictures_of(s);
  const auto range2 = bitrate_range(p.l2, p.f2, s.codec, s.aspect);
  const std::int32_t target = s.asked_kbps > 0 ? s.asked_kbps : range2.second;

  std::optional<std::int32_t> connection;
  std::optional<std::int32_t> network;
  if (config.learning) {
    if (s.episode) {
      const std::int32_t m = episode_limit(s, s.episode->kbps, p.f2);
      // An episode blamed on the connection joins the standing connection cap, and the smaller of
      // the two counts. Any other episode is kept apart as a network limit.
      const std::int32_t c = smallest_positive({s.connection_cap_kbps, s.episode->via_connection ? m : 0});
      if (c > 0) connection = c;
      if (!s.episode->via_connection) network = m;
    } else if (s.connection_cap_kbps > 0) {
      connection = s.connection_cap_kbps;
    }
  }

  // A cap is named only if k has reached it, in the order in which stream_target() gives them
  // precedence. If none explains the rate, what remains is the share of the upload, or the ceiling
  // when k has reached that.
  auto capped = [&]() {
    if (s.client_cap_kbps > 0 && k >= s.client_cap_kbps) return LimitReason::client_cap;
    if (s.auto_cap_kbps > 0 && s.client_cap_kbps <= 0 && k >= s.auto_cap_kbps) return LimitReason::auto_internet;
    // When k has reached both limits the lower one is named; a tie goes to the connection.
    if (connection && k >= *connection && !(network && *network < *connection)) return LimitReason::connection;
    if (network && k >= *network) return LimitReason::network;
    return k < ceiling_for(s, config) ? LimitReason::pc_upload : LimitReason::ceiling;
  };

  if (k < target) return capped();
  // Here k has met its target, yet the target is below the least rate for the full picture, as
  // when 5000 kbps is asked for a picture that needs 8000.
  if ((picture_lines < p.l2 || picture_fps < p.f2) && k < range2.first) return capped();
  if (p.l2 < p.l1 || p.f2 < p.f1) return LimitReason::host;
  if ((!s.lines_fixed && p.l2 < s.ask_lines) || (!s.fps_fixed && p.f2 < s.ask_fps)) return LimitReason::screen;
  return LimitReason::none;
}

StreamBudget::StreamBudget(BudgetRecord record, BudgetStore store, BudgetConfig config)
    : record_(std::move(record)), store_(std::move(store)), config_(config) {}

// Forced, so that a change made within the save spacing isn't lost at shutdown. The store still
// skips a record equal to the last one it wrote.
StreamBudget::~StreamBudget() { store_.save(record_, true, std::chrono::steady_clock::now()); }

// Costs held in overhead_ win. Otherwise class 0 is charged its video rate alone, and other
// classes 25% more plus a fixed number of bits per frame.
WireCost StreamBudget::overhead_for(std::uint8_t stream_class) const {
  if (auto it = overhead_.find(stream_class); it != overhead_.end()) return it->second;
  return stream_class == 0 ? WireCost{1.0, 0.0} : WireCost{1.25, 22976.0};
}

// Null for an unknown id. The pointer leads into streams_, so it must not be kept past a remove()
// of that stream.
const BudgetStream* StreamBudget::stream(const std::string& id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}

// Nothing is decided here; the new fps takes effect the next time episode_limit() runs.
void StreamBudget::set_applied(const std::string& id, const AppliedPicture& applied) {
  if (auto it = streams_.find(id); it != streams_.end()) it->second.applied = applied;
}

std::optional<std::uint32_t> StreamBudget::fresh_lower(WallSeconds wall_now) const {
  if (record_.lower_kbps && wall_now - record_.lower_at < lower_fresh_for) return record_.lower_kbps;
  return std::nullopt;
}

// Turns the record into the rate that may be shared out. The larger of the two deductions applies:
// with a margin of 1000 and 90 percent, say, a base of 20000 gives min(19000, 18000) = 18000. The
// result never drops below 1000, or below 3000 while nothing has been measured.
std::int32_t StreamBudget::guarded_budget(WallSeconds wall_now) const {
  const std::optional<std::uint32_t> fresh = fresh_lower(wall_now);
  const std::int64_t lower = fresh.value_or(0);
  std::int64_t g;
  if (record_.measured_kbps) {
    const std::int64_t base = std::max<std::int64_t>(*record_.measured_kbps, lower);
    g = std::max<std::int64_t>(1000, std::min(base - config_.guard_margin_kbps, percent_of(base, config_.guard_percent)));
    // An old measurement must not hold back an upload that has since proved itself: a fresh lower
    // bound of 20000 allows at least 25000. A measurement exactly 7 days old isn't old yet.
    if (fresh && wall_now - record_.measured_at > measurement_old_after) g = std::max(g, percent_of(lower, 125));
  } else {
    g = 3000;
    if (fresh) {
      g = std::max<std::int64_t>(
          3000, std::max<std::int64_t>(1000, std::min(lower - config_.guard_margin_kbps,
                                                       percent_of(lower, config_.guard_percent))));
    }
  }
  return clamp32(g);
}

void StreamBudget::update(const std::string& id, const StreamReport& report, Instant now, WallSeconds wall_now) {
  // The whole entry is replaced, so whatever the report doesn't carry starts over from its
  // defaults. The overhead has to be set before decide() works out the wire cost.
  BudgetStream entry;
  static_cast<StreamReport&>(entry) = report;
  entry.overhead = overhead_for(report.stream_class);
  streams_.insert_or_assign(id, std::move(entry));
  if (report.upload_bound) {
    const Instant until = now + hold_after_report;
    // feedback() doesn't count congestion reported before this time. Taking the later of the two
    // times means a new report can extend the hold but not shorten it.
    hold_until_ = hold_until_ ? std::max(*hold_until_, until) : until;
  }
  decide(now, wall_now);
}

void StreamBudget::remove(const std::string& id, Instant now, WallSeconds wall_now) {
  // The remaining streams may now get larger shares, hence the new decision. An unknown id changes
  // nothing.
  if (streams_.erase(id) > 0) decide(now, wall_now);
}

// Recomputes every stream from scratch, since one stream's need affects the shares of the others.
// The first pass divides the guarded budget; the second turns each share into a rate, a picture
// and a reason.
void StreamBudget::decide(Instant /*now*/, WallSeconds wall_now) {
  const std::int32_t g = guarded_budget(wall_now);
  guarded_ = g;

  // Shares: small streams get all they need, the rest split what is left evenly.
  // Kept by position in identifier order, the order of the loop below.
  std::vector<std::int32_t> shares(streams_.size(), 0);
  if (config_.learning) {
    std::vector<std::pair<std::int32_t, std::size_t>> costs;
    std::size_t index = 0;
    for (const auto& [id, s] : streams_) {
      if (s.upload_bound) costs.emplace_back(stream_target(s, config_).second, index);
      // Counts streams that aren't upload-bound too, so that the index matches position in the
      // second loop.
      ++index;
    }
    std::stable_sort(costs.begin(), costs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::int64_t remaining = std::max(g, 0);
    const std::size_t n = costs.size();
    for (std::size_t k = 0; k < n; ++k) {
      // With 30000 to share and needs of 5000, 20000 and 20000, the first takes 5000 and the
      // others get 12500 each. This depends on the ascending order: what a small stream leaves
      // over can only go to those after it.
      const std::int64_t even = remaining / static_cast<std::int64_t>(n - k);  // n − k ≥ 1
      const std::int64_t share = std::min<std::int64_t>(std::max(costs[k].first, 0), even);
      remaining -= share;
      shares[costs[k].second] = static_cast<std::int32_t>(share);
    }
  }

  std::size_t position = 0;
  for (auto& [id, s] : streams_) {
    const auto [target, wire] = stream_target(s, config_);
    const bool ub = config_.learning && s.upload_bound;
    const std::int32_t share = ub ? shares[position] : 0;
    ++position;
    // Held means the share doesn't cover the wire cost of the target, so bitrate or picture has to
    // give way.
    const bool held = ub && share < wire;
    const Pictures p = pictures_of(s);
    const bool host_limited = p.l2 < p.l1 || p.f2 < p.f1;
    const std::int32_t max_ask = bitrate_range(s.ask_lines, s.ask_fps, s.codec, s.aspect).second;
    const std::int32_t max2 = bitrate_range(p.l2, p.f2, s.codec, s.aspect).second;
    // Only the host lowers this cap. A small screen alone leaves the maximum of the picture asked
    // for.
    const std::int32_t pic_cap = host_limited ? max2 : max_ask;
    auto vfw = [&](std::int32_t x, std::int32_t f) { return video_for_wire(x, std::max(f, 1), s.overhead); };
    const std::uint8_t mode = effective_mode(s);
    const PictureAsk ask{s.aspect, p.l2, p.f2, s.codec, mode, s.mode_relaxed};

    std::int32_t k = target;
    PictureFit picture;
    if (s.stream_class == 2) {
      // Class 2 keeps the picture it asked for whatever the share; only its bitrate is cut.
      picture = {s.ask_lines, s.ask_fps, 0, true};
      if (held) {
        k = std::min(vfw(share, s.ask_fps), target);
        picture.kbps = std::min(k, pic_cap);
      } else {
        picture.kbps = ub ? std::min(target, pic_cap) : target;
      }
    } else if (!held) {
      if (!config_.learning) {
        picture = {p.l2, p.f2, std::min(target, max2), true};
      } else {
        picture = fit_picture(ask, target);
      }
    } else {
      // The picture comes before k here, because the fps chosen sets the per-frame overhead and
      // with it how much of the share is left for video.
      picture = fit_picture_on_wire(ask, share, s.overhead, target);
      k = std::min(vfw(share, picture.fps), target);
    }

    std::int32_t budget_kbps;
    if (s.stream_class == 0) {
      budget_kbps = std::min(k, picture.kbps);
    } else if (ub) {
      // Uses the fps asked for, not that of the reduced picture, so this can differ from k.
      const std::int32_t k2 = held ? std::min(vfw(share, s.ask_fps), target) : target;
      budget_kbps = std::min(k2, pic_cap);
    } else {
      // Without a share of the upload only the connection and the host can limit the stream; 0
      // means neither does.
      const std::int32_t c = config_.learning ? s.connection_cap_kbps : 0;
      budget_kbps = c;
      if (host_limited) budget_kbps = c > 0 ? smallest_positive({c, max2}) : std::max(max2, 0);
    }

    // For a held class 1 stream, this becomes the rate for the best picture its share could carry
    // if the ask grew to the reach limits. For others it is simply k.
    std::int32_t reach = k;
    if (held && s.stream_class == 1) {
      const std::int32_t reach_lines = smallest_positive({std::max(s.reach_lines, p.l2), s.host_lines});
      const std::int32_t reach_fps =
          smallest_positive({std::max(s.reach_fps > 0 ? s.reach_fps : 120, p.f2), s.host_fps});
      const PictureAsk reach_ask{s.aspect, reach_lines, reach_fps, s.codec, mode, s.mode_relaxed};
      const PictureFit wanted = fit_picture_on_wire(reach_ask, share, s.overhead, target);
      reach = std::min(vfw(share, wanted.fps), target);
      // The wire fit and the plain fit can disagree at the same rate. Then a rate is looked for at
      // which the plain fit gives the picture the wire fit chose.
      if (wanted.fits && !same_picture(fit_picture(reach_ask, reach), wanted)) {
        // The least bitrate that still gives exactly that picture: try every
        // candidate's threshold just below where it would qualify.
        const detail::PictureLadders ladders = detail::picture_ladders(reach_ask);
        std::optional<std::int32_t> found;
        for (std::int32_t i = 0; i < ladders.line_count; ++i) {
          for (std::int32_t j = 0; j < ladders.fps_count; ++j) {
            const std::int32_t h = ladders.lines[i];
            const std::int32_t r = ladders.fps[j];
            const std::int32_t min = bitrate_range(h, r, s.codec, s.aspect).first;
            // In modes from 2 up the lowest fps step already qualifies at 85% of its minimum: with
            // a minimum of 8000 the candidate is 6799, at other steps 7999.
            const std::int32_t below = mode >= 2 && r == ladders.lowest_fps()
                                           ? clamp32(std::ceil(0.85 * min)) - 1
                                           : min - 1;
            // Candidates must lie below reach and above the one already found, so the search ends
            // on the highest that gives the wanted picture.
            if (below < 0 || below >= reach || (found && below <= *found)) continue;
            if (same_picture(fit_picture(reach_ask, below), wanted)) found = below;
          }
        }
        if (found) reach = *found;
      }
    }

    s.kbps = k;
    s.reach_kbps = reach;
    s.budget_kbps = budget_kbps;
    s.decided_ask_lines = s.ask_lines;
    s.decided_ask_fps = s.ask_fps;
    s.want_kbps = s.asked_kbps > 0 ? s.asked_kbps : max_ask;
    s.picture_lines = picture.lines;
    s.picture_fps = picture.fps;
    s.fit_kbps = picture.kbps;
    s.fits = picture.fits;
    s.reason = limit_reason(s, config_, k, picture.lines, picture.fps);
    s.decided_upload_bound = ub;
  }
}

// Takes one stream's sending rate and loss, decides whether its congestion counts, and sets the
// cause of recent episodes before tick() uses the marks. Feedback for an unknown id is dropped
// without a tick.
void StreamBudget::feedback(const std::string& id, std::int32_t sending_kbps, double loss, bool congested,
                            Instant now, WallSeconds wall_now) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  BudgetStream& s = it->second;
  const bool held = quiet_ || (quiet_until_ && now <= *quiet_until_ + quiet_after);
  const bool before_hold = hold_until_ && now < *hold_until_;

  // Keeps the report as it came, even if the congestion is disregarded below.
  s.congested_kbps = congested ? std::optional<std::int32_t>(sending_kbps) : std::nullopt;
  s.loss = loss;
  s.sending_kbps = sending_kbps;
  s.congested = congested;
  if (congested && (held || before_hold)) {
    s.congested = false;
    // Congestion in a quiet period doesn't touch the estimate; it only records whether a stream
    // other than quiet_stream_ reported it.
    if (held && !quiet_disturbed_) quiet_disturbed_ = id != quiet_stream_;
  }
  const bool counts = congested && !held && !before_hold;
  if (counts) {
    s.congestion_mark = now;
    if (config_.learning) {
      // Reports within 2 s of each other belong to one event. Overwriting previous_episode for
      // each would lose the limit from before the event, which is put back if the upload turns out
      // to be the cause.
      if (!s.episode || now - s.episode->at > mark_fresh) s.previous_episode = s.episode;
      s.episode = Episode{now, sending_kbps, false};
    }
  }
  if (s.episode && now - s.episode->at > episode_kept) s.episode.reset();

  if (counts) {
    // Goes over all streams, not just this one: a second complaint can turn an earlier stream's
    // lone episode into a shared one.
    for (auto& [other_id, o] : streams_) {
      if (!o.episode || now - o.episode->at > mark_fresh) continue;
      if (!o.upload_bound) {
        o.episode->via_connection = true;
        continue;
      }
      const bool together = std::any_of(streams_.begin(), streams_.end(), [&](const auto& entry) {
        return entry.first != other_id && entry.second.upload_bound &&
               within(entry.second.congestion_mark, now, mark_fresh);
      });
      if (together) {
        // The upload as a whole congested: that is the budget's cut to make,
        // not this stream's own limit.
        if (o.previous_episode && now - o.previous_episode->at <= episode_kept) {
          o.episode = o.previous_episode;
        } else {
          o.episode.reset();
        }
      } else {
        // Only this stream complains while another one shares the upload and
        // sends without complaint: its own connection is the limit, not the
        // upload.
        o.episode->via_connection = std::any_of(streams_.begin(), streams_.end(), [&](const auto& entry) {
          return entry.first != other_id && entry.second.upload_bound && entry.second.sending_kbps >= 1 &&
                 !within(entry.second.congestion_mark, now, mark_recent);
        });
      }
    }
  }
  tick(now, wall_now);
}

// Moves the estimate along: fresh congestion may cut it, clean windows confirm or raise it. The
// record is updated before decide(), so new shares follow at once.
void StreamBudget::tick(Instant now, WallSeconds wall_now) {
  std::int64_t sending = 0;
  double delivered = 0;
  int fresh = 0;
  bool any_upload = false;
  for (const auto& [id, s] : streams_) {
    if (!s.upload_bound) continue;
    any_upload = true;
    const std::int32_t rate = std::max(s.sending_kbps, 0);
    sending += rate;
    // A rate of 20000 with a loss of 0.05 counts as 19000 delivered. A NaN loss is taken as none.
    delivered += rate * (1.0 - std::clamp(std::isnan(s.loss) ? 0.0 : s.loss, 0.0, 1.0));
    if (within(s.congestion_mark, now, mark_fresh)) ++fresh;
  }
  samples_.push_back({now, clamp32(sending), clamp32(std::round(delivered))});
  while (!samples_.empty() && now - samples_.front().at > sample_kept) samples_.pop_front();

  if (!config_.learning || !any_upload) {
    window_from_.reset();
    clean_since_.reset();
  } else if (fresh >= 1) {
    window_from_.reset();
    clean_since_.reset();
    consider_cut(now, wall_now);
  } else if (!window_from_) {
    window_from_ = now;
    if (!clean_since_) clean_since_ = now;
  } else {
    // Without a measurement the shorter window gives a first lower bound sooner.
    const Duration window = record_.measured_kbps ? 10s : 5s;
    if (now - *window_from_ >= window) {
      std::int64_t sum = 0;
      std::int64_t count = 0;
      for (const auto& sample : samples_) {
        if (now - sample.at <= window) {
          sum += sample.sending_kbps;
          ++count;
        }
      }
      if (count > 0 && sum / count >= 1) observe_throughput(clamp32(sum / count), wall_now);
      // clean_since_ isn't restarted after a step, so once a minute has been clean each further
      // clean window may step up again.
      if (clean_since_ && now - *clean_since_ >= clean_minute && step_up(wall_now)) {
        const std::int64_t to = std::max<std::int64_t>(record_.measured_kbps.value_or(0), fresh_lower(wall_now).value_or(0));
        emit_log(log_, LogLevel::info,
                 fmt::format("Stream budget: clean for a minute; probing the upload back up to {} kbps", to));
      }
      window_from_ = now;
    }
  }
  decide(now, wall_now);
  store_.save(record_, false, now);
}

void StreamBudget::observe_throughput(std::int32_t kbps, WallSeconds wall_now) {
  last_throughput_ = {kbps, wall_now};
  if (kbps < 1) return;  // a capacity of nothing is no lower bound
  const auto t = static_cast<std::uint32_t>(kbps);
  // A missing or expired bound is replaced even by a smaller rate. A fresh one is only matched or
  // raised, since sending less proves nothing about capacity.
  if (!fresh_lower(wall_now)) {
    record_.lower_kbps = t;
    record_.lower_at = wall_now;
    record_.lower_source = BudgetSource::throughput;
  } else if (*record_.lower_kbps > t) {
    return;
  } else {
    // Traffic that merely equals a probe's result renews its time but leaves the probe as its
    // source.
    const bool same_probe = record_.lower_source == BudgetSource::probe && t == *record_.lower_kbps;
    record_.lower_kbps = t;
    record_.lower_at = wall_now;
    if (!same_probe) record_.lower_source = BudgetSource::throughput;
  }
}

// Climbs back towards the level held before a cut, 25% at a time: from 8000 with 12000 to recover
// it goes to 10000, then 12000, and recover_kbps is cleared. Returns whether the estimate rose.
// measured_at stays as it was, so the measurement goes on ageing.
bool StreamBudget::step_up(WallSeconds wall_now) {
  if (!record_.measured_kbps || !record_.recover_kbps) return false;
  const std::int64_t b = std::max<std::int64_t>(*record_.measured_kbps, fresh_lower(wall_now).value_or(0));
  const std::int64_t recover = *record_.recover_kbps;
  bool raised = false;
  if (b < recover) {
    // b + 1 guarantees progress where rounding would not: 125% of 1 rounds back to 1.
    const std::int64_t next = std::min(std::max(b + 1, percent_of(b, 125)), recover);
    record_.measured_kbps = static_cast<std::uint32_t>(next);
    raised = true;
    if (next < recover) return true;
  }
  record_.recover_kbps.reset();
  return raised;
}

// Lowers the estimate only when the evidence points at the upload as a whole. Each early return
// leaves the record untouched.
void StreamBudget::consider_cut(Instant now, WallSeconds wall_now) {
  const std::int32_t g = guarded_budget(wall_now);
  std::int32_t in_use = 0;
  for (const auto& sample : samples_) {
    if (now - sample.at <= mark_fresh) in_use = std::max(in_use, sample.sending_kbps);
  }
  if (cut_at_ && (now < *cut_at_ || now - *cut_at_ < cut_spacing)) return;
  for (const auto& [id, s] : streams_) {
    // One stream that sends without a recent complaint shows that the upload isn't full.
    if (s.upload_bound && s.sending_kbps >= 1 && !within(s.congestion_mark, now, mark_recent)) return;
  }
  // With a budget of 20000 at least 17000 must have been in use; congestion well under the budget
  // has another cause. At 1000 the budget is at its floor, and a cut would gain nothing.
  if (in_use < 0.85 * g || g <= 1000) return;

  std::vector<std::int32_t> below;
  std::vector<std::int32_t> all;
  for (const auto& sample : samples_) {
    if (now - sample.at > cut_samples) continue;
    all.push_back(sample.delivered_kbps);
    if (sample.delivered_kbps < sample.sending_kbps) below.push_back(sample.delivered_kbps);
  }
  // Samples with loss show what really got through, so they are preferred. Without any, the rest
  // only show what was sent.
  std::vector<std::int32_t>& list = below.empty() ? all : below;
  if (list.empty()) return;
  std::sort(list.begin(), list.end());
  // The lower median: of four samples the second smallest.
  std::int64_t m = list[(list.size() - 1) / 2];
  if (m <= 0) return;

  std::int64_t capacity = m;
  if (last_throughput_ && wall_now - last_throughput_->second <= throughput_recent) {
    const std::int64_t t = last_throughput_->first;
    // With no loss seen, the median is only a sending rate, so it may exceed the last clean
    // throughput by at most 25%: 10000 clean and 15000 sent give 12500.
    if (below.empty() && m > t) m = std::min(percent_of(t, 125), m);
    capacity = std::max(t, m);
  }
  capacity = std::clamp<std::int64_t>(capacity, 1, UINT32_MAX);

  const std::int64_t fresh = fresh_lower(wall_now).value_or(0);
  const std::int64_t base =
      record_.measured_kbps ? std::max<std::int64_t>(*record_.measured_kbps, fresh) : fresh;
  if (base > capacity) {
    // Remembers the level before the cut as the goal for step_up(). Keeping the maximum lets
    // several cuts in a row still recover to the highest.
    record_.recover_kbps = static_cast<std::uint32_t>(std::max<std::int64_t>(record_.recover_kbps.value_or(0), base));
  }
  record_.measured_kbps = static_cast<std::uint32_t>(capacity);
  record_.measured_at = wall_now;
  record_.measured_source = BudgetSource::congestion;
  // guarded_budget() uses the larger of measurement and lower bound, so a bound left higher would
  // undo the cut.
  if (record_.lower_kbps && *record_.lower_kbps > capacity) {
    record_.lower_kbps = static_cast<std::uint32_t>(capacity);
    record_.lower_at = wall_now;
  }
  cut_at_ = now;

  std::string reported;
  for (auto& [id, s] : streams_) {
    if (!s.upload_bound || !within(s.congestion_mark, now, mark_recent)) continue;
    if (!reported.empty()) reported += ", ";
    reported += s.log_name.empty() ? id : s.log_name;
    // The budget now carries this congestion. Leaving the episode in place would limit the stream
    // a second time for the same event.
    if (s.episode && now - s.episode->at <= mark_recent) {
      if (s.previous_episode && now - s.previous_episode->at <= episode_kept) {
        s.episode = s.previous_episode;
      } else {
        s.episode.reset();
      }
    }
  }
  const std::int64_t now_capacity =
      std::max<std::int64_t>(record_.measured_kbps.value_or(0), fresh_lower(wall_now).value_or(0));
  emit_log(log_, LogLevel::info,
           fmt::format("Stream budget: remote streams congested at the budget ({} of {} kbps, {} sustained; "
                       "reported by {}); upload capacity is now {} kbps",
                       in_use, g, m, reported, now_capacity));
}

// asks_ has its own lock, released before mutex_ is taken, so asked() needn't wait for a decision
// in progress. It may therefore briefly show an ask that budget_ hasn't handled yet.
void SharedBudget::update(const std::string& id, const StreamReport& report, Instant now, WallSeconds wall_now) {
  {
    std::lock_guard lock(asks_mutex_);
    asks_[id] = {report.ask_lines, report.ask_fps};
  }
  std::lock_guard lock(mutex_);
  budget_.update(id, report, now, wall_now);
}

void SharedBudget::remove(const std::string& id, Instant now, WallSeconds wall_now) {
  {
    std::lock_guard lock(asks_mutex_);
    asks_.erase(id);
  }
  std::lock_guard lock(mutex_);
  budget_.remove(id, now, wall_now);
}

std::optional<std::pair<std::int32_t, std::int32_t>> SharedBudget::asked(const std::string& id) const {
  std::lock_guard lock(asks_mutex_);
  auto it = asks_.find(id);
  if (it == asks_.end()) return std::nullopt;
  return it->second;
}

}  // namespace brindlet_netctl
