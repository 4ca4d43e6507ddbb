/*
 * Carries the session's track messages and record datagrams to their effects. Control bodies are
 * parsed, applied to the TrackSession and turned into loop events, new subscriptions or a video
 * reset. Outgoing model and marks records are queued first and flushed when a record session is
 * available, both on a push and when a configuration brings a track they can use. Incoming record
 * datagrams are routed by comparing their track number with the table.
 */
#include "brindlet_player/net/tracks_messages.hpp"

#include <cmath>
#include <cstring>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "brindlet_media/clock.hpp"
#include "brindlet_msp/input_record.hpp"
#include "brindlet_msp/record.hpp"
#include "brindlet_player/net/notices.hpp"
#include "brindlet_player/net/session_rules.hpp"
#include "brindlet_player/net/subscriptions.hpp"

namespace brindlet_player::net {

namespace msp = brindlet_msp;

namespace {

constexpr std::size_t position_bytes = 16;

std::string_view text_of(std::span<const std::uint8_t> body) {
  return {reinterpret_cast<const char*>(body.data()), body.size()};
}

// Reads four bytes, lowest first: 01 02 00 00 gives 513. The caller must make sure that at + 4
// does not pass the end.
std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

float f32_at(std::span<const std::uint8_t> b, std::size_t at) {
  const std::uint32_t bits = u32_at(b, at);
  float out = 0;
  std::memcpy(&out, &bits, sizeof out);
  return out;
}

// A cursor position record (kind 1, schema 1, 16 bytes or more, both
// coordinates finite), or nothing.
std::optional<loop::Cursor> position_of(const msp::RecordView& record) {
  // The size check covers the reads below, the last of which takes bytes 12 to 15.
  if (record.kind != 1 || record.schema != 1 || record.body.size() < position_bytes) return std::nullopt;
  loop::Cursor c;
  c.flags = record.body[0];
  c.shape = u32_at(record.body, 4);
  c.x = f32_at(record.body, 8);
  c.y = f32_at(record.body, 12);
  if (!std::isfinite(c.x) || !std::isfinite(c.y)) return std::nullopt;
  return c;
}

}  // namespace

std::optional<RecordSession> Tracks::record_session() const {
  if (!ports_.records) return std::nullopt;
  auto session = ports_.records();
  if (!session) return std::nullopt;
  const auto& t = session_.tracks();
  // The numbers are filled in on each call, so a send uses the table as it stands now and not as
  // it was when the records were queued.
  session->tracks = OwnRecordTracks{t.model_state, t.model_commands, t.marks, t.pointers};
  return session;
}

// Leaves the queue alone when there is no session; the next push or a fitting track configuration
// tries again.
Task<void> Tracks::flush_model() {
  if (records_.model_waiting() == 0) co_return;
  auto session = record_session();
  if (!session) co_return;
  co_await records_.send_model(std::move(*session));
}

Task<void> Tracks::flush_marks() {
  if (records_.marks_waiting() == 0) co_return;
  auto session = record_session();
  if (!session) co_return;
  const std::uint64_t now = ports_.player_us ? ports_.player_us() : brindlet_media::now_us();
  const auto host_time = marks_host_time(ports_.config.shared, now);
  co_await records_.send_marks(std::move(*session), host_time);
}

void Tracks::reset_video() {
  ports_.config.reassembler.reset();
  (void)ports_.config.lost.forward([](const msp::reassembly::Span&) { return true; });
  (void)ports_.config.video.send(video::VideoMessage{video::VideoMessage::Reset{}});
}

Task<void> Tracks::on_track_config(std::span<const std::uint8_t> body, bool replayed) {
  // The table is updated before either flush, since record_session copies the track numbers from
  // it.
  const RecordSenders senders = session_.on_track_config(body, ports_.config, replayed);
  if (senders.model) co_await flush_model();
  if (senders.marks) co_await flush_marks();
}

Task<void> Tracks::on_track_refused(std::span<const std::uint8_t> body) {
  auto refused = msp::TrackRefused::deserialize(text_of(body));
  if (!refused) co_return;
  const auto& name = session_.tracks().video_name;
  // Only a refusal of the track currently shown as video matters here; refusals of other names, or
  // any before a video track is known, are ignored.
  if (!name || *name != refused->track) co_return;
  ports_.config.to_loop(NetEvent{loop::Shift{std::nullopt, refused->error}});
}

Task<void> Tracks::on_notice(std::span<const std::uint8_t> body) {
  auto subscribe = net::on_notice(body, session_.tracks(), ports_.config.to_loop);
  if (subscribe && ports_.subscribe) co_await ports_.subscribe(std::move(*subscribe));
}

Task<void> Tracks::on_track_closed(std::span<const std::uint8_t> body) {
  auto read = msp::TrackClosed::deserialize(text_of(body));
  if (!read) co_return;
  const msp::TrackClosed closed = std::move(*read);
  const SessionTracks& table = session_.tracks();

  // 1. The video track: the picture starts afresh, and "live" brings the
  // sound back to live with it.
  if (table.video == closed.id) {
    // Zero goes out before the reset, so that a stream reader still finishing a unit of the closed
    // track finds no match and drops it.
    ports_.config.shared.track_video.store(0, std::memory_order_release);
    reset_video();
    if (closed.reason == "live") {
      // Uses the table while it still holds the closed video number; the entries are cleared
      // further down.
      auto live = back_to_live(table);
      if (live.subscribe && ports_.subscribe) co_await ports_.subscribe(std::move(*live.subscribe));
      if (live.shift) ports_.config.to_loop(std::move(*live.shift));
    }
  }

  // 2. The entries holding the number, and the streams they wrote on.
  const auto cleared = session_.on_track_closed(closed, false);
  records_.drop_streams(cleared.model_state, cleared.model_commands, cleared.marks);

  // 3. A model track is asked for again, a bounded number of times.
  if (!cleared.model_state && !cleared.model_commands) co_return;
  // One counter serves both model tracks: two closes of model.state and one of model.commands
  // count as 3. At the limit the track stays closed, with no message or request.
  if (reasks_ >= max_reasks) co_return;
  // Should one number have held both roles, only model.state is asked for.
  const bool commands = !cleared.model_state;
  const std::string name = commands ? "model.commands" : "model.state";
  ++reasks_;
  ports_.config.shared.model_renewals.fetch_add(1, std::memory_order_relaxed);
  session_.ask_again(commands);
  ports_.config.error_line(
      fmt::format("the host closed {} ({}): asking for it again ({} of {})", name, closed.reason, reasks_, max_reasks));
  // The count and the log line stand even when there is no way to subscribe.
  if (!ports_.subscribe) co_return;
  msp::Subscribe again = msp::Subscribe::track_named(name);
  co_await ports_.subscribe(std::move(again));
}

void Tracks::on_record_datagram(std::span<const std::uint8_t> datagram) {
  auto record = msp::Record::decode(datagram);
  if (!record) return;
  const SessionTracks& t = session_.tracks();
  const std::uint16_t track = record->track;
  const auto& to_loop = ports_.config.to_loop;
  // An empty table entry never equals a number, so a role without a track is passed over. A record
  // that matches a role ends there even if it does not decode; it is not tried against the later
  // ones.
  if (t.facts == track) {
    auto decoded = brindlet_model::ModelRecord::decode(record->kind, record->body);
    if (decoded) to_loop(NetEvent{loop::ModelRecordMsg{std::move(*decoded)}});
    return;
  }
  if (t.cursor == track) {
    if (auto position = position_of(*record)) to_loop(NetEvent{*position});
    return;
  }
  if (t.pointers == track) {
    // Pointer records of another kind, or with a body that parse_pointer rejects, are dropped
    // without an event.
    if (record->kind != 1) return;
    if (auto pointer = parse_pointer(record->body)) to_loop(NetEvent{loop::RemotePointer{*pointer}});
    return;
  }
  if (t.input == track) {
    if (record->kind == 2) {
      if (auto feedback = msp::PadFeedback::parse(record->body)) to_loop(NetEvent{loop::Haptics{*feedback}});
    } else if (record->kind == 3 && !record->body.empty() && record->body[0] == 1) {
      to_loop(NetEvent{loop::OwnWindowInput{}});
    }
    return;
  }
  // Any other number: a cursor position that came before its track's
  // configuration, kept until that comes.
  if (auto position = position_of(*record)) (void)session_.tracks().park_cursor(track, *position);
}

Task<void> Tracks::push_model(brindlet_model::ModelRecord record) {
  records_.queue_model(std::move(record));
  co_await flush_model();
}

Task<void> Tracks::push_marks(std::vector<MarksRecord> records) {
  // The whole batch is queued before the single flush, in the order given.
  for (auto& record : records) records_.queue_marks(std::move(record));
  co_await flush_marks();
}

void Tracks::forget_clipboard() {
  // The table and the published cell are emptied together, so that name_records_track stops giving
  // the old number the Clipboard class.
  session_.tracks().clipboard.reset();
  ports_.config.shared.track_clipboard.store(0, std::memory_order_release);
}

}  // namespace brindlet_player::net
