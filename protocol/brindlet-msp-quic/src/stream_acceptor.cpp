/*
 * Takes in the streams the peer opens and turns their bytes into records of a live track. The
 * acceptor starts one detached reader per stream, so a slow stream does not hold up the next. A
 * reader collects the four-byte header, looks the track up under the tracks mutex and then passes
 * each chunk to a TrackStreamCutter, whose verdict decides whether it reads on, drops the stream
 * or closes the track.
 */
#include <utility>
#include <array>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "brindlet_msp/wire.hpp"
#include "brindlet_msp_quic/control_sender.hpp"
#include "brindlet_msp_quic/track_streams.hpp"

namespace brindlet_msp_quic::session {

namespace asio = boost::asio;

asio::awaitable<void> stream_acceptor(std::shared_ptr<SessionShared> shared) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    auto stream = co_await shared->binding->accept_uni();
    if (!stream) co_return;
    asio::co_spawn(executor, track_stream_reader(shared, std::move(stream)), asio::detached);
  }
}

namespace {

// Copied out of the live table, so the reader points at nothing in it once the mutex is free and
// the coroutine is suspended.
struct StreamTrack {
  std::string name;
  std::uint32_t max_record = 0;
};

// The live records track the client may send on, named by the stream's header.
std::optional<StreamTrack> stream_track(SessionShared& shared, const brindlet_msp::UnitHeader& header) {
  if (header.kind != brindlet_msp::unit_kind::track_stream) return std::nullopt;
  std::lock_guard lock(shared.tracks_mutex);
  const LiveTrack* track = shared.live.find(header.track);
  if (track == nullptr || track->track_class != brindlet_msp::TrackClass::records ||
      track->direction == brindlet_msp::Direction::host_to_client) {
    return std::nullopt;
  }
  return StreamTrack{track->name, track->max_record};
}

}  // namespace

asio::awaitable<void> track_stream_reader(std::shared_ptr<SessionShared> shared,
                                          std::unique_ptr<binding::RecvStream> stream) {
  std::array<std::uint8_t, 4> header{};
  std::size_t have = 0;
  // A read may bring less than asked, say one byte and then three; an end or an error before the
  // fourth byte ends the reader without a stop code.
  while (have < header.size()) {
    auto got = co_await stream->read(std::span(header).subspan(have));
    if (!got || *got == 0) co_return;
    have += *got;
  }
  const auto unit = brindlet_msp::UnitHeader::read(header);
  const auto track = stream_track(*shared, *unit);
  if (!track) {
    stream->stop(stop_not_a_track_stream);
    co_return;
  }

  TrackStreamCutter cutter(shared, header, stream_limit(track->max_record, shared->sealed));
  std::array<std::uint8_t, 4096> area;
  for (;;) {
    auto got = co_await stream->read(area);
    if (!got || *got == 0) co_return;
    shared->heard();
    // A closing session reads on, so the stream does not back up, but acts on nothing.
    if (shared->closing.load(std::memory_order_acquire)) continue;
    switch (cutter.take(std::span(area).first(*got))) {
      case TrackStreamCutter::Verdict::Continue: break;
      case TrackStreamCutter::Verdict::Drop: stream->stop(stop_dropped); co_return;
      // Refusing goes further than dropping: the peer is told that the track is closed, and the
      // session gets an Unsubscribe event for it.
      case TrackStreamCutter::Verdict::Refuse: {
        stream->stop(stop_record_refused);
        ControlSender control(shared, co_await asio::this_coro::executor);
        (void)control.send_track_closed(track->name, unit->track, "limit");
        shared->emit(event::Unsubscribe{track->name});
        co_return;
      }
    }
  }
}

}  // namespace brindlet_msp_quic::session
