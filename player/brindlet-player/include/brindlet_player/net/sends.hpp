// What the session loop sends on its binding besides track streams: datagrams
// (sealed when the session is), and the two JSON control messages the Player
// writes, `TrackControl` (kind 9) and `Subscribe` (kind 3), and the close frame.
//
// Datagram sends never wait and never retry: every caller in the session loop
// ignores their result (`send_datagram_ignoring`), so a failed or dropped
// datagram is simply lost. Control messages are reliable: their errors come
// from the control stream.
//
// Threading: the net thread; the seal slot's mutex is held while one datagram
// is sealed.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "brindlet_msp/seal.hpp"
#include "brindlet_msp/subscribe.hpp"
#include "brindlet_msp_quic/binding.hpp"
#include "brindlet_player/net/connect.hpp"
#include "brindlet_reach/wire.hpp"

namespace brindlet_player::net {

/// Why a datagram was not sent: a text of the link or the checks, or the seal
/// (a context whose counter is spent).
struct DatagramSendError {
  enum class Kind : std::uint8_t { Text, Seal };
  Kind kind = Kind::Text;
  std::string text;
  brindlet_msp::SealError seal{};
  std::string message() const { return kind == Kind::Seal ? seal.message() : text; }
  friend bool operator==(const DatagramSendError&, const DatagramSendError&) = default;
};

/// Sends one datagram (its 4-byte unit header first) on `link`, sealed with
/// `seal` when the session is sealed (`seal` not null; the sealed form is 24
/// bytes longer, `buffer` grows to hold it). Fails with "datagram shorter than
/// its header" under 4 bytes; on a carrier with "bad frame from the peer:
/// message too large: {n} bytes" above 16384 bytes (after sealing) and "the
/// carrier is closed" once closed; on QUIC with the link's reason. Never waits.
std::expected<void, DatagramSendError> send_datagram(
    brindlet_msp_quic::binding::Link& link, brindlet_reach::wire::SealSlot<brindlet_msp::SealSender>* seal,
    std::span<const std::uint8_t> datagram, std::vector<std::uint8_t>& buffer);

/// The same send, its result discarded: how the session loop sends datagrams.
void send_datagram_ignoring(brindlet_msp_quic::binding::Link& link,
                            brindlet_reach::wire::SealSlot<brindlet_msp::SealSender>* seal,
                            std::span<const std::uint8_t> datagram, std::vector<std::uint8_t>& buffer);

/// The messages are taken by value: each send keeps its own copy until its
/// write completes, whatever the caller's lifetimes.

/// Writes `json` as a control frame of `kind`, flags 0, through the control
/// writer (sealed when the session is); its error as text.
Task<std::expected<void, std::string>> send_control_message(brindlet_reach::wire::Framed& control, std::uint8_t kind,
                                                            std::string json);

/// `TrackControl` (kind 9): `track` only when it has one, then `action`.
Task<std::expected<void, std::string>> send_track_control(brindlet_reach::wire::Framed& control,
                                                          brindlet_msp::TrackControl message);

/// `Subscribe` (kind 3).
Task<std::expected<void, std::string>> send_subscribe_message(brindlet_reach::wire::Framed& control,
                                                              brindlet_msp::Subscribe subscribe);

/// Sends one `Subscribe` and completes when the write does; an error is
/// dropped (the control stream's reader reports a broken stream).
Task<void> send_subscribe(brindlet_reach::wire::Framed& control, brindlet_msp::Subscribe subscribe);

/// Writes the close frame (kind 0x7F, flags 0, the code as its one body
/// byte) and completes when the write does, whatever its outcome.
Task<void> send_close_frame(brindlet_reach::wire::Framed& control, std::uint8_t code);

}  // namespace brindlet_player::net
