// The datagrams a client sends a session: its voice (unit kind 3), records
// that fit in one datagram (4), receiver reports about a video track (32),
// frame acknowledgements (33) and clock probes (48). One task per session
// takes every datagram the session's link receives, opens it when the session
// is sealed, marks the peer as heard and handles it by kind. It answers only
// clock probes, with a `ClockReply` (49); everything else becomes a session
// event, a record delivery or an update of a video track's report slot.
// Malformed, unknown or unopenable datagrams are dropped silently; only sealed
// datagrams that do not open are counted (`SessionCounters::refused_datagrams`).
//
// When the link ends the task marks the session closing and tells the program
// with `Ended` and the reason the link's end maps to (`end_reason`).
//
// Layouts (little-endian, after the 4-byte unit header: track u16, kind, flags):
//   3  AudioDatagram: u16 sequence at 4, u64 time at 6, u16 n at 14, n bytes of
//      primary payload at 16, then per redundant payload (flags & 3 of them; 3
//      is refused) u16 m and m bytes. Only the primary payload is forwarded.
//   4  a record: its 16-byte header and body, without the length prefix.
//   32 `FeedbackReport` (brindlet_msp_quic/feedback.hpp).
//   33 FrameAck, at least 32 bytes: u32 at 4, u64 at 8, u64 at 16, u32 at 24,
//      u32 at 28; taken only when the join negotiated frame acknowledgements.
//   48 ClockProbe, at least 16 bytes on track 0 with flags 1: u16 probe number
//      at 4, u64 client clock at 8.
//   49 ClockReply, 32 bytes on track 0 with flags 1: the probe number at 4, 0
//      at 6, the client clock at 8, the host's `now_us` when the probe was
//      handled at 16 and when the reply was built at 24.
#pragma once

#include <array>
#include <cstdint>
#include <utility>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brindlet_msp_quic/binding.hpp"
#include "brindlet_msp_quic/end_reason.hpp"
#include "brindlet_msp_quic/session.hpp"

namespace brindlet_msp_quic::session {

/// The reader task: handles the link's datagrams until the link ends.
boost::asio::awaitable<void> datagram_reader(std::shared_ptr<SessionShared> shared);

/// Handles one received datagram (the link's prefix already off) at `now`,
/// when it arrived: the reader reads the clock once for the datagrams it takes
/// together and passes that time for each. `scratch` is reused between calls
/// for the opened datagram.
void handle_datagram(SessionShared& shared, std::span<const std::uint8_t> datagram,
                     std::vector<std::uint8_t>& scratch, Clock::time_point now = Clock::now());

/// A `ClockReply` to probe `probe` carrying `client_clock`, the host time the
/// probe was handled at (`received_us`) and the one the reply was built at
/// (`sent_us`).
std::array<std::uint8_t, 32> clock_reply(std::uint16_t probe, std::uint64_t client_clock, std::uint64_t received_us,
                                         std::uint64_t sent_us);

/// Why a session ended, from how its link ended: an application close (the
/// peer's or the host's own) is `ClientQuit`, an idle timeout `Timeout`, an
/// HTTP/3 error of a WebTransport session `ProtocolError`, anything else and
/// every end of a carrier `TransportLost`.
EndReason end_reason(binding::Link::Kind kind, binding::LinkEnd end);

}  // namespace brindlet_msp_quic::session
