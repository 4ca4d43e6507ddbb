/*
 * Carries out a session's track changes on the table and tells the viewer through the control
 * sender. move_track changes the video tier and seek switches one track between the past and live;
 * both first check the name against the session's offer. Their orders differ on purpose: a move
 * opens the new track before it drops the old one, while a seek reuses the same name and so must
 * drop first. refusal_for and code_word turn failures into the codes and words used outside.
 */
#include "brindlet_media_host/track_ops.hpp"

#include <algorithm>

namespace brindlet_media_host {

namespace bp = brindlet_pipeline;

bool is_offered(const OfferedTracks& offered, std::string_view name) {
  return std::any_of(offered.begin(), offered.end(), [&](const OfferedTrack& t) { return t.name == name; });
}

namespace {

// Unsubscribes `name` telling the family; errors (a bad name, a track that was not
// subscribed) are dropped: the caller opens the track either way.
void drop_subscription(TrackTable& table, bp::SessionId session, const std::string& name) {
  auto parsed = bp::TrackName::parse(name);
  if (!parsed) return;
  table.with([&](bp::Tracks& t) { (void)t.unsubscribe(session, *parsed, "unsubscribed", true); });
}

}  // namespace

// Gives an empty result when the tier is the current one, is not offered, has no settings or
// cannot be subscribed; in each case the current subscription is left as it was.
std::optional<MovedTrack> move_track(TrackTable& table, bp::SessionId session, const OfferedTracks& offered,
                                     ControlSender& sender, const DescribeTier& describe, const std::string& current,
                                     const std::string& target_tier, const std::string& reason) {
  std::string next = "video." + target_tier;
  if (next == current || !is_offered(offered, next)) return std::nullopt;
  // Asked before subscribing, so that a tier without settings is turned down while there is still
  // nothing to undo.
  std::optional<bp::VideoTierConfig> settings = describe(target_tier);
  if (!settings) return std::nullopt;
  const bool opened = table.with([&](bp::Tracks& t) { return t.subscribe(session, next).has_value(); });
  if (!opened) return std::nullopt;
  // Reached only once the new track is open, so a refused move does not leave the viewer without a
  // picture. From here the move counts as done, and failures in dropping or closing the old track
  // are ignored.
  drop_subscription(table, session, current);
  (void)sender.close_track(current, reason);
  return MovedTrack{std::move(next), std::move(*settings)};
}

std::string_view code_word(SeekFailure failure) noexcept {
  switch (failure) {
    case SeekFailure::no_such_track: return "no_such_track";
    case SeekFailure::nothing_kept: return "nothing_kept";
    case SeekFailure::unavailable: return "unavailable";
  }
  // Reached only by a value outside the enumerators, since the switch has no default.
  return "unavailable";
}

// Success says where the viewer now is, behind or live. A failure after the offer check means that
// the earlier subscription is already gone.
std::expected<SeekOutcome, SeekFailure> seek(TrackTable& table, bp::SessionId session, const OfferedTracks& offered,
                                             ControlSender& sender, const std::string& name, bool from_past,
                                             std::uint64_t at_us) {
  if (!is_offered(offered, name)) {
    (void)sender.send_track_refused(name, 404, "no_such_track", "not offered to this session");
    return std::unexpected(SeekFailure::no_such_track);
  }
  // The new subscription has the same name, so the old one goes first; the table has an error of
  // its own for a track that is already subscribed.
  drop_subscription(table, session, name);
  (void)sender.close_track(name, from_past ? "shifted" : "live");
  if (from_past) {
    // A request for position 0 is passed on as 1; other positions go through unchanged.
    const std::uint64_t at = std::max<std::uint64_t>(at_us, 1);
    auto past = table.with([&](bp::Tracks& t) { return t.subscribe(session, name, at); });
    if (past) {
      // The table's own starting point is what the viewer is told, if it gives one; otherwise the
      // requested position.
      const std::uint64_t from = past->from.value_or(at_us);
      // The notice still goes out when the sender has no id for this name, with 0 in its place.
      const std::uint16_t id = sender.track_id(name).value_or(0);
      (void)sender.send(NoticeBehind{name, id, from});
      return SeekBehind{from};
    }
    // With nothing to show from the past, the track is reopened live. The viewer hears of the
    // failed seek whether or not that works.
    auto live = table.with([&](bp::Tracks& t) { return t.subscribe(session, name); });
    (void)sender.send_track_refused(name, 409, "nothing_kept", past.error().display());
    if (!live) {
      // Without this the viewer would be left with neither the past nor the live
      // track and no word of it.
      (void)sender.send_track_refused(name, 503, "unavailable", live.error().display());
    }
    // Returned even if the live track opened, because the caller asked for the past and did not
    // get it.
    return std::unexpected(SeekFailure::nothing_kept);
  }
  auto live = table.with([&](bp::Tracks& t) { return t.subscribe(session, name); });
  if (live) return SeekLive{};
  (void)sender.send_track_refused(name, 503, "unavailable", live.error().display());
  return std::unexpected(SeekFailure::unavailable);
}

// Kinds not listed fall to the default and get the same answer as a transport error, so a new kind
// compiles without being given a code here.
std::pair<std::uint16_t, std::string_view> refusal_for(const bp::TrackError& error) noexcept {
  using K = bp::TrackError::Kind;
  switch (error.kind) {
    case K::BadTrackName:
    case K::NoFamily: return {404, "no_such_track"};
    case K::Refused: return {403, "refused"};
    case K::Transport: return {422, "unavailable"};
    case K::AlreadySubscribed: return {409, "already_subscribed"};
    default: return {422, "unavailable"};
  }
}

}  // namespace brindlet_media_host
