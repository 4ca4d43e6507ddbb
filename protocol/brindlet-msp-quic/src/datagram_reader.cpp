/*
 * Receives a session's datagrams, opens them when the session is sealed, and hands each to the
 * handler for its kind: voice, records, feedback, frame acks or clock probes. Handlers check sizes
 * and the track before they act, and drop what does not fit without an answer. Most results leave
 * as events; feedback updates the track's state and a clock probe is answered on the link. When
 * the link ends, the reader marks the session closing and reports why.
 */
#include <utility>
#include "brindlet_msp_quic/datagram_reader.hpp"

#include <mutex>

#include "brindlet_media/clock.hpp"
#include "brindlet_msp/seal.hpp"
#include "brindlet_msp/wire.hpp"
#include "brindlet_msp_quic/track_streams.hpp"

namespace brindlet_msp_quic::session {

namespace asio = boost::asio;
using brindlet_msp::load_u16;
using brindlet_msp::load_u32;
using brindlet_msp::load_u64;
using brindlet_msp::store_u16;
using brindlet_msp::store_u64;

namespace datagram_kind {
constexpr std::uint8_t audio = 3;
constexpr std::uint8_t record = 4;
constexpr std::uint8_t feedback = 32;
constexpr std::uint8_t frame_ack = 33;
constexpr std::uint8_t clock_probe = 48;
constexpr std::uint8_t clock_reply = 49;
}  // namespace datagram_kind

namespace {

constexpr std::size_t header_size = brindlet_msp::UnitHeader::size;

// The most datagrams handled at one reading of the clock: about what one read
// of the socket brings (32 packets), so the time taken for the last of them is
// late by no more than the handling of such a batch (microseconds).
constexpr std::size_t datagrams_per_clock_reading = 32;

bool known_kind(std::uint8_t k) { return (k >= 1 && k <= 6) || k == 32 || k == 33 || k == 48 || k == 49 || k == 127; }

void voice(SessionShared& shared, std::span<const std::uint8_t> d) {
  const std::uint16_t number = load_u16(d.data());
  // The name is copied out under the lock, so the checks and the event below run without holding
  // it.
  std::string name;
  {
    std::lock_guard lock(shared.tracks_mutex);
    const LiveTrack* track = shared.live.find(number);
    if (track == nullptr || track->track_class != brindlet_msp::TrackClass::audio ||
        track->direction == brindlet_msp::Direction::host_to_client) {
      return;
    }
    name = track->name;
  }
  // The low two bits give the number of redundant blocks after the primary one: 0 to 2, while 3 is
  // refused.
  const std::uint8_t redundant = d[3] & 0x03;
  if (d.size() < 16 || redundant == 3) return;
  const std::size_t primary = load_u16(d.data() + 14);
  std::size_t end = 16 + primary;
  if (end > d.size()) return;
  // Each redundant block is a 2-byte length and its data. With a primary of 100 bytes and one
  // block of 50, the primary ends at 116 and the block at 116 + 2 + 50 = 168, so a shorter
  // datagram is dropped whole. The blocks are only measured; the event carries the primary alone.
  for (std::uint8_t i = 0; i < redundant; ++i) {
    if (end + 2 > d.size()) return;
    end += 2 + load_u16(d.data() + end);
    if (end > d.size()) return;
  }
  shared.emit(event::Voice{std::move(name), std::vector<std::uint8_t>(d.begin() + 16, d.begin() + 16 + primary),
                           load_u64(d.data() + 6), load_u16(d.data() + 4)});
}

// Hands out a shared handle, so the caller can use the track after the lock is gone; null when the
// number is not an open video track.
std::shared_ptr<VideoTrackState> video_track(SessionShared& shared, std::uint16_t number) {
  std::lock_guard lock(shared.tracks_mutex);
  auto it = shared.video.find(number);
  return it == shared.video.end() ? nullptr : it->second;
}

void feedback(SessionShared& shared, std::span<const std::uint8_t> d, Clock::time_point now) {
  const auto report = FeedbackReport::read(d);
  if (!report) return;
  const bool carrier = shared.binding->kind() == binding::Link::Kind::Carrier;
  // Reports are the datagrams a session gets most: the track is found and
  // updated under the session's tracks lock (taken before a track's, as
  // everywhere), so its handle is not copied for each one.
  std::lock_guard tracks(shared.tracks_mutex);
  auto it = shared.video.find(report->track);
  if (it == shared.video.end()) return;
  VideoTrackState& track = *it->second;
  std::lock_guard lock(track.mutex);
  track.feedback.add(*report, now, carrier);
}

void frame_ack(SessionShared& shared, std::span<const std::uint8_t> d) {
  // The 32 bytes cover the last field read below, which starts at byte 28 and is 4 bytes long.
  if (!shared.frame_acks || d.size() < 32) return;
  const std::uint16_t number = load_u16(d.data());
  auto track = video_track(shared, number);
  if (!track) return;
  const std::uint8_t* p = d.data();
  shared.emit(event::FrameAck{track->name, number, load_u32(p + 4), load_u64(p + 8), load_u64(p + 16),
                              load_u32(p + 24), load_u32(p + 28), (p[3] & 0x01) != 0, (p[3] & 0x02) != 0});
}

void clock_probe(SessionShared& shared, std::span<const std::uint8_t> d) {
  if (d.size() < 16 || load_u16(d.data()) != 0 || d[3] != 1) return;
  // Read before any other work, while the sending time is read as the reply is built; the gap
  // between the two is the time spent here, which the client can take out of its round trip.
  const std::uint64_t received = brindlet_media::now_us();
  const DatagramPrefix& prefix = shared.binding->datagram_prefix();
  // Room for a prefix of up to 8 bytes, the 32-byte reply and what sealing adds. The prefix stays
  // outside the seal: only the reply is sealed, into the space after it.
  std::array<std::uint8_t, 8 + 32 + brindlet_msp::seal_overhead> out{};
  std::size_t size = prefix.write_to(out);
  const auto reply = clock_reply(load_u16(d.data() + 4), load_u64(d.data() + 8), received, brindlet_media::now_us());
  if (!shared.sealed) {
    std::copy(reply.begin(), reply.end(), out.begin() + static_cast<std::ptrdiff_t>(size));
    size += reply.size();
  } else {
    auto& slot = *shared.binding->control()->sending_seal();
    // Held while the reply is sealed and released before it is sent.
    std::lock_guard lock(slot.mutex);
    if (!slot.seal) return;
    auto sealed = slot.seal->seal_datagram(reply, std::span(out).subspan(size));
    if (!sealed) return;  // no context, or its counter is spent: no reply
    size += *sealed;
  }
  (void)shared.binding->link()->send_datagram(std::span(out).first(size));
}

}  // namespace

// Bytes 0 and 1 stay zero, the same track number a probe must carry. The probe's number and the
// client's clock are echoed unchanged, so the client can match the reply to its probe without
// keeping the time it sent it.
std::array<std::uint8_t, 32> clock_reply(std::uint16_t probe, std::uint64_t client_clock, std::uint64_t received_us,
                                         std::uint64_t sent_us) {
  std::array<std::uint8_t, 32> r{};
  r[2] = datagram_kind::clock_reply;
  r[3] = 1;
  store_u16(r.data() + 4, probe);
  store_u64(r.data() + 8, client_clock);
  store_u64(r.data() + 16, received_us);
  store_u64(r.data() + 24, sent_us);
  return r;
}

// In a sealed session `d` ends up pointing into `scratch`, so handlers must copy whatever outlives
// the call; the buffer is used again for the next datagram. It only grows, which spares an
// allocation for each datagram.
void handle_datagram(SessionShared& shared, std::span<const std::uint8_t> datagram,
                     std::vector<std::uint8_t>& scratch, Clock::time_point now) {
  std::span<const std::uint8_t> d = datagram;
  if (shared.sealed) {
    bool opened = false;
    // Anything shorter cannot hold a header and the seal's overhead, so it is refused without
    // trying to open it.
    if (d.size() >= header_size + brindlet_msp::seal_overhead) {
      if (scratch.size() < d.size()) scratch.resize(d.size());
      auto& slot = *shared.binding->control()->receiving_seal();
      std::lock_guard lock(slot.mutex);
      if (slot.seal) {
        if (auto n = slot.seal->open_datagram(d, scratch)) {
          d = std::span<const std::uint8_t>(scratch.data(), *n);
          opened = true;
        }
      }
    }
    if (!opened) {
      // A datagram that does not open is counted but never reaches `heard`, so it is no sign of
      // life from the peer.
      shared.counters.refused_datagrams.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
  // Comes before the kind check, so a datagram of an unknown kind, or one too short for a header,
  // still counts as heard from.
  shared.heard(now);
  if (d.size() < header_size || !known_kind(d[2])) return;
  switch (d[2]) {
    case datagram_kind::audio: voice(shared, d); break;
    case datagram_kind::record:
      if (d.size() >= brindlet_msp::RecordHeader::size) {
        // The last argument tells deliver_record that the record came by datagram rather than by
        // stream, which the input limits take into account.
        if (auto record = brindlet_msp::Record::decode(d)) deliver_record(shared, *record, false);
      }
      break;
    case datagram_kind::feedback: feedback(shared, d, now); break;
    case datagram_kind::frame_ack: frame_ack(shared, d); break;
    case datagram_kind::clock_probe: clock_probe(shared, d); break;
    default: break;
  }
}

// A carrier link's end says nothing about the session, so it reads as a lost transport whatever
// the cause. On other links, only an application close, an idle timeout and a session error have
// reasons of their own.
EndReason end_reason(binding::Link::Kind kind, binding::LinkEnd end) {
  if (kind == binding::Link::Kind::Carrier) return EndReason::TransportLost;
  switch (end) {
    case binding::LinkEnd::Application: return EndReason::ClientQuit;
    case binding::LinkEnd::IdleTimeout: return EndReason::Timeout;
    case binding::LinkEnd::SessionError: return EndReason::ProtocolError;
    case binding::LinkEnd::Open:
    case binding::LinkEnd::Other: break;
  }
  return EndReason::TransportLost;
}

asio::awaitable<void> datagram_reader(std::shared_ptr<SessionShared> shared) {
  auto link = shared->binding->link();
  std::vector<std::uint8_t> scratch;
  for (;;) {
    auto datagram = co_await link->recv_datagram();
    if (!datagram) break;
    // The datagrams already waiting came in with this one (one read of the
    // socket, which cannot add more while this task runs): one reading of the
    // clock serves up to one socket read's worth of them.
    const auto now = Clock::now();
    // With 40 datagrams waiting, the first 32 share one clock reading and the other 8 get a new
    // one on the next turn of the outer loop. The limit is tested before the next datagram is
    // taken; the other way round, one would be taken and then overwritten unhandled.
    std::size_t taken = 0;
    do {
      // A closing session takes datagrams in but acts on none.
      if (!shared->closing.load(std::memory_order_acquire)) handle_datagram(*shared, *datagram, scratch, now);
    } while (++taken < datagrams_per_clock_reading && (datagram = link->try_recv_datagram()));
  }
  // Set before the end is told, so whoever learns of the end already finds the session closing.
  shared->closing.store(true, std::memory_order_release);
  shared->tell_end(end_reason(link->kind(), link->ended()));
}

}  // namespace brindlet_msp_quic::session
