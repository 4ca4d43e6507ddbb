/*
 * Sends the player's outgoing messages: datagrams through the link, control messages through the
 * framed stream. A datagram is checked for length, sealed into the caller's buffer when a seal
 * slot is given, checked once more if the link is a carrier, and then queued, with a refusal
 * turned into a typed error. Track control and subscribe messages are written as JSON and share
 * one coroutine that reports failure as text, while a close frame carries a single raw byte.
 */
#include "brindlet_player/net/sends.hpp"

#include <mutex>

#include <fmt/format.h>

#include "brindlet_msp/control_frame.hpp"
#include "brindlet_reach/ws.hpp"

namespace brindlet_player::net {

namespace msp = brindlet_msp;
namespace mq = brindlet_msp_quic;
namespace wire = brindlet_reach::wire;
namespace ws = brindlet_reach::ws;

namespace {

constexpr std::size_t unit_header = 4;
// The room a control message's JSON starts with: what the common ones need.
constexpr std::size_t control_json_room = 128;

DatagramSendError text_error(std::string text) { return {DatagramSendError::Kind::Text, std::move(text), {}}; }

std::string too_large(std::size_t length) {
  return ws::CarrierError::bad_frame(fmt::format("message too large: {} bytes", length)).message();
}

// The link's refusal in words: the carrier's own texts, the QUIC stack's otherwise.
std::expected<void, DatagramSendError> sent(mq::binding::Link& link, mq::binding::DatagramSent result,
                                            std::size_t length) {
  using Sent = mq::binding::DatagramSent;
  // The kind of link picks the wording for a closed link and an oversized datagram; the other
  // refusals read the same on both.
  const bool carrier = link.kind() == mq::binding::Link::Kind::Carrier;
  switch (result) {
    case Sent::Queued: return {};
    case Sent::Closed:
      return std::unexpected(text_error(carrier ? ws::CarrierError::closed().message() : "the connection is closed"));
    case Sent::TooLarge:
      if (carrier) return std::unexpected(text_error(too_large(length)));
      return std::unexpected(text_error(
          fmt::format("datagram of {} bytes exceeds the path's limit of {}", length, link.max_datagram_size())));
    case Sent::NotSupported: return std::unexpected(text_error("the peer does not accept datagrams"));
    case Sent::QueueFull: return std::unexpected(text_error("the datagram send queue is full"));
  }
  // Reached only by a value outside the cases above, so that it still comes back as an error and
  // not as a success.
  return std::unexpected(text_error("the datagram was not sent"));
}

}  // namespace

std::expected<void, DatagramSendError> send_datagram(mq::binding::Link& link,
                                                     wire::SealSlot<msp::SealSender>* seal,
                                                     std::span<const std::uint8_t> datagram,
                                                     std::vector<std::uint8_t>& buffer) {
  // The plain datagram is measured, before sealing adds its overhead; exactly four bytes, a header
  // with no payload, passes.
  if (datagram.size() < unit_header) return std::unexpected(text_error("datagram shorter than its header"));
  std::span<const std::uint8_t> out = datagram;
  if (seal != nullptr) {
    const std::size_t length = datagram.size() + msp::seal_overhead;
    // The buffer grows and is never shrunk here, so a caller that passes the same one each time
    // soon stops allocating. It must not be shared between concurrent calls, as it is resized
    // before the lock is taken.
    if (buffer.size() < length) buffer.resize(length);
    // The lock guards the sealing state and is released at the end of this block, before the link
    // is given the bytes.
    std::lock_guard lock(seal->mutex);
    // A sealed session always has its sending half: anything else is a fault
    // of the session's set-up, never of the peer.
    if (!seal->seal) return std::unexpected(text_error("sealed"));
    auto sealed = seal->seal->seal_datagram(datagram, buffer);
    if (!sealed) return std::unexpected(DatagramSendError{DatagramSendError::Kind::Seal, {}, sealed.error()});
    // Only the sealed length is sent: the buffer may be longer, with bytes of an earlier, larger
    // datagram behind it.
    out = std::span<const std::uint8_t>(buffer).first(*sealed);
  }
  if (link.kind() == mq::binding::Link::Kind::Carrier) {
    // The check runs on the bytes that will travel, so a sealed datagram is judged with its
    // overhead included.
    if (auto bad = ws::check_datagram(out)) return std::unexpected(text_error(bad->message()));
  }
  return sent(link, link.send_datagram(out), out.size());
}

// For callers that can go on without the datagram: a short one, a sealing error and a link refusal
// are all dropped alike.
void send_datagram_ignoring(mq::binding::Link& link, wire::SealSlot<msp::SealSender>* seal,
                            std::span<const std::uint8_t> datagram, std::vector<std::uint8_t>& buffer) {
  (void)send_datagram(link, seal, datagram, buffer);
}

Task<std::expected<void, std::string>> send_control_message(wire::Framed& control, std::uint8_t kind,
                                                            std::string json) {
  // The pointer stays valid across the await because the JSON was taken by value and lives in this
  // coroutine's frame.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(json.data());
  auto written = co_await wire::write_control(control, kind, 0, std::span(bytes, json.size()));
  if (!written) co_return std::unexpected(written.error().message());
  co_return std::expected<void, std::string>{};
}

Task<std::expected<void, std::string>> send_track_control(wire::Framed& control, msp::TrackControl message) {
  std::string json;
  json.reserve(control_json_room);
  msp::write_json(json, message);
  constexpr auto kind = static_cast<std::uint8_t>(msp::ControlKind::track_control);
  co_return co_await send_control_message(control, kind, std::move(json));
}

Task<std::expected<void, std::string>> send_subscribe_message(wire::Framed& control,
                                                              msp::Subscribe subscribe) {
  std::string json;
  json.reserve(control_json_room);
  msp::write_json(json, subscribe);
  constexpr auto kind = static_cast<std::uint8_t>(msp::ControlKind::subscribe);
  co_return co_await send_control_message(control, kind, std::move(json));
}

Task<void> send_subscribe(wire::Framed& control, msp::Subscribe subscribe) {
  (void)co_await send_subscribe_message(control, std::move(subscribe));
}

Task<void> send_close_frame(wire::Framed& control, std::uint8_t code) {
  // The array is kept in the coroutine frame, so the view of it holds until the write has
  // finished.
  const std::uint8_t body[] = {code};
  (void)co_await wire::write_control(control, static_cast<std::uint8_t>(msp::ControlKind::close), 0, body);
}

}  // namespace brindlet_player::net
