#include "brindlet_player/net/subscriptions.hpp"

#include <atomic>

namespace brindlet_player::net {

namespace msp = brindlet_msp;

std::optional<std::uint64_t> host_now_us(const StatsCounters& shared, std::uint64_t player_us) {
  if (!shared.clock_known.load(std::memory_order_acquire)) return std::nullopt;
  const std::int64_t offset = shared.clock_offset_us.load(std::memory_order_relaxed);
  if (offset >= 0) return player_us + static_cast<std::uint64_t>(offset);
  const auto behind = static_cast<std::uint64_t>(-(offset + 1)) + 1;  // |offset| without overflow
  return player_us > behind ? player_us - behind : 0;
}

std::optional<msp::Subscribe> watch_back(const SessionTracks& tracks, std::uint32_t seconds,
                                         std::optional<std::uint64_t> host_now) {
  if (!tracks.video_name) return std::nullopt;
  if (seconds == 0) return msp::Subscribe::track_named(*tracks.video_name);
  if (!host_now) return std::nullopt;
  const std::uint64_t back = std::uint64_t{seconds} * 1'000'000;
  return msp::Subscribe::track_at(*tracks.video_name, *host_now > back ? *host_now - back : 0);
}

Resubscription picture_behind(const SessionTracks& tracks, const msp::NoticeBehind& behind) {
  Resubscription out;
  if (!tracks.video_name || behind.track != *tracks.video_name) return out;
  if (tracks.audio_name) out.subscribe = msp::Subscribe::track_at(*tracks.audio_name, behind.from_us);
  out.shift = NetEvent{loop::Shift{behind.from_us, std::nullopt}};
  return out;
}

Resubscription back_to_live(const SessionTracks& tracks) {
  Resubscription out;
  if (tracks.audio_name) out.subscribe = msp::Subscribe::track_named(*tracks.audio_name);
  out.shift = NetEvent{loop::Shift{std::nullopt, std::nullopt}};
  return out;
}

}  // namespace brindlet_player::net
