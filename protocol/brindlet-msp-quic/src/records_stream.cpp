// The records outlet's sender, the records stream task and its failure path.
#include "brindlet_msp_quic/records_stream.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "brindlet_msp/control_sender.hpp"
#include "brindlet_msp/wire.hpp"
#include "brindlet_msp_quic/log.hpp"

namespace brindlet_msp_quic::session {

namespace asio = boost::asio;

namespace {

// Carries a session's reliable, ordered records from a sender's channel to a one-way stream per
// track. records_outlet builds the sender and, where the track calls for it, starts the detached
// task records_stream, which opens the stream, writes a four-byte header and drains the channel
// until it closes, a FlushMarker arrives or a write fails. A failure goes to
// records_stream_failed, which closes the track through close_session_track and emits an event.
// The track tables in SessionShared are touched here only under tracks_mutex.
constexpr std::string_view session_log = "brindlet_msp_quic::session";
constexpr std::size_t length_word = 4;

std::array<std::uint8_t, 4> stream_header(std::uint16_t track) {
  std::array<std::uint8_t, 4> header{};
  brindlet_msp::store_u16(header.data(), track);
  header[2] = brindlet_msp::unit_kind::track_stream;
  header[3] = 0;
  return header;
}

// The stream entry of a framed record on a sealed session, or nothing when the
// record is dropped (shorter than its length word, no sending context, the
// counter used up).
std::optional<std::vector<std::uint8_t>> seal_record(Binding& binding, const std::array<std::uint8_t, 4>& header,
                                                     const std::vector<std::uint8_t>& framed) {
  // Keeps the subspan below in range; a framed record of exactly 4 bytes passes and seals an empty
  // payload.
  if (framed.size() < length_word) return std::nullopt;
  auto slot = binding.control()->sending_seal();
  std::vector<std::uint8_t> out(framed.size() + brindlet_msp::seal_overhead);
  // Held over both the check for a seal and its use, so that no other holder of this mutex can
  // come in between.
  std::lock_guard lock(slot->mutex);
  if (!slot->seal) return std::nullopt;
  // The length word is left out of what is sealed: of a framed record of 104 bytes the last 100 go
  // in. The buffer, sized from the whole framed record, is cut to the sealed length afterwards.
  auto sealed = slot->seal->seal_stream_record(header, std::span(framed).subspan(length_word), out);
  if (!sealed) return std::nullopt;
  out.resize(*sealed);
  return out;
}

}  // namespace

// Raises the waiter's signal on its own executor rather than inside the stream task. The marker
// gives up its hold, so a second call does nothing.
void FlushMarker::answer() {
  if (!answered_) return;
  asio::post(executor_, [answered = std::move(answered_)] { answered->raise(); });
  answered_.reset();
}

// A lower track number for priority gives a higher stream priority: 0 gives 999, 10 gives 839 and
// 255 gives -3081, which is why the result is signed.
std::int32_t records_stream_priority(std::uint8_t track_priority) { return 999 - 16 * std::int32_t{track_priority}; }

// Exactly 500 ms still gives no warning. The text cuts to whole milliseconds, so 500.9 ms warns
// and reads "500 ms".
std::optional<std::string> slow_open_warning(std::uint16_t track, std::chrono::nanoseconds took) {
  if (took <= std::chrono::milliseconds(500)) return std::nullopt;
  return fmt::format("records track {}: its stream opened after {} ms", track,
                     std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
}

std::shared_ptr<RecordsSender> records_outlet(const std::shared_ptr<SessionShared>& shared, const LiveTrack& track,
                                              asio::any_io_executor executor, StreamClock clock) {
  auto sender = std::make_shared<RecordsSender>();
  sender->max_record.store(track.max_record, std::memory_order_relaxed);
  sender->track = track.number;
  sender->schema = track.schema_version;
  sender->direction = track.direction;
  sender->reliability = track.reliability;
  // Only a reliable, ordered track that the host may send on gets a stream and its task. For the
  // others the sender's stream stays unset.
  if (track.direction != brindlet_msp::Direction::client_to_host &&
      track.reliability == brindlet_msp::Reliability::reliable_ordered) {
    auto [tx, rx] = RecordsChannel::make(executor, records_channel_bound);
    sender->stream = std::move(tx);
    asio::co_spawn(executor,
                   records_stream(shared, shared->binding, shared->sealed, std::move(rx), track.number,
                                  records_stream_priority(track.priority), std::move(clock)),
                   asio::detached);
  }
  return sender;
}

// The session is held weakly, so a running task does not keep it alive, while the binding is held
// strongly because the stream is used until the task ends. Parameters are taken by value since the
// task is detached and outlives its caller's arguments.
asio::awaitable<void> records_stream(std::weak_ptr<SessionShared> session, std::shared_ptr<Binding> binding,
                                     bool sealed, RecordsChannel::Receiver channel, std::uint16_t track,
                                     std::int32_t priority, StreamClock clock) {
  if (!clock) clock = [] { return std::chrono::steady_clock::now(); };
  auto failed = [&](std::string_view message) {
    // A closed connection breaks its streams as a matter of course, so that is not reported as a
    // track's failure.
    if (binding->is_closed()) return;
    if (auto shared = session.lock()) records_stream_failed(*shared, track, message);
  };

  const auto start = clock();
  auto stream = co_await binding->open_uni();
  if (!stream) {
    failed("it could not be opened");
    co_return;
  }
  if (auto warning = slow_open_warning(track, clock() - start)) log::to(session_log)->warn("{}", *warning);
  stream->set_priority(priority);

  // Written once, unsealed, on sealed and plain sessions alike; on a sealed one the same bytes are
  // also given to the seal of each record.
  const auto header = stream_header(track);
  if (auto wrote = co_await stream->write(header); !wrote) {
    failed(fmt::format("at the opening: {}", wrote.error()));
    co_return;
  }

  for (;;) {
    auto item = co_await channel.recv();
    // The channel has closed and will give no more records, so the stream ends in the normal way.
    if (!item) {
      co_await stream->finish();
      co_return;
    }
    if (auto* marker = std::get_if<FlushMarker>(&*item)) {
      // Everything queued before the marker is written; the stream is over.
      co_await stream->finish_acknowledged();
      marker->answer();
      co_return;
    }
    auto& framed = std::get<std::vector<std::uint8_t>>(*item);
    std::expected<void, std::string> wrote;
    if (sealed) {
      auto entry = seal_record(*binding, header, framed);
      // A record that can't be sealed is skipped and the stream goes on; only a failed write
      // closes the track.
      if (!entry) continue;
      wrote = co_await stream->write(*entry);
    } else {
      wrote = co_await stream->write(framed);
    }
    if (!wrote) {
      failed(wrote.error());
      co_return;
    }
  }
}

// Takes the track out of every table in one locked step, then tells the peer. Returns false when
// the track is already gone, so a repeated close sends nothing twice.
bool close_session_track(SessionShared& shared, std::uint16_t track, std::string_view reason) {
  std::string name;
  {
    std::lock_guard lock(shared.tracks_mutex);
    const LiveTrack* entry = shared.live.find(track);
    if (entry == nullptr) return false;
    // Copied before the removal, which ends the entry it is read from.
    name = entry->name;
    shared.live.remove(track);
    shared.video.erase(track);
    shared.records.erase(track);
    shared.audio.erase(track);
  }
  (void)brindlet_msp::ControlSender(shared.control).send_track_closed(name, track, reason);
  return true;
}

void records_stream_failed(SessionShared& shared, std::uint16_t track, std::string_view message) {
  if (shared.closing.load(std::memory_order_acquire)) return;
  std::string name;
  {
    // This lock ends before close_session_track is called, since that takes the same mutex.
    std::lock_guard lock(shared.tracks_mutex);
    const LiveTrack* entry = shared.live.find(track);
    if (entry == nullptr) return;
    name = entry->name;
  }
  log::to(session_log)
      ->warn("records track {} ({}): its stream broke: {}; the track is closed on both sides", track, name, message);
  close_session_track(shared, track, "stream");
  shared.emit(event::Unsubscribe{name});
}

}  // namespace brindlet_msp_quic::session
