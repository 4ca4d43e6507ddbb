/*
 * Turns what a session's doors report into requests for the media driver. pump_events awaits one
 * event at a time and passes it to EventPump::requests, which maps it to zero or more requests
 * that are then queued in order. Some events also act directly on the link: a decision sets the
 * track's sender rate and is noted on the peer, stats are only noted, and a goodbye is marked in
 * the link's state. The pump keeps the last bitrate and FEC asked for per track, so one pump must
 * serve the whole session.
 */
#include <type_traits>
#include <variant>

#include "brindlet_app_host/bridge/media_run.hpp"

namespace brindlet_app_host::bridge {

namespace mh = brindlet_media_host;
namespace mq = brindlet_msp_quic;
namespace bp = brindlet_pipeline;
namespace ev = brindlet_msp_quic::session::event;

namespace {

// Keyframe leaves the switch and shares the final return, so a value outside the enumerators also
// yields "keyframe".
std::string action_word(brindlet_msp::TrackAction action) {
  switch (action) {
    case brindlet_msp::TrackAction::pause:
      return "pause";
    case brindlet_msp::TrackAction::resume:
      return "resume";
    case brindlet_msp::TrackAction::keyframe:
      break;
  }
  return "keyframe";
}

// The doors' and the table's end reasons are the same list in the same order.
bp::EndReason end_reason(std::optional<mq::session::EndReason> reason) {
  // An end without a reason counts as a lost transport.
  if (!reason) return bp::EndReason::TransportLost;
  return static_cast<bp::EndReason>(static_cast<std::uint8_t>(*reason));
}

// Writes the low byte first: 0x1234 in 2 bytes at offset 0 gives 0x34, 0x12. Nothing here grows
// the vector, so at + bytes must lie within its size.
void put_le(std::vector<std::uint8_t>& out, std::size_t at, std::uint64_t value, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The acknowledgement datagram's fields at their offsets (byte 2 stays 0).
std::vector<std::uint8_t> ack_bytes(const ev::FrameAck& a) {
  std::vector<std::uint8_t> out(32, 0);
  put_le(out, 0, a.number, 2);
  // flag0 is bit 0 and flag1 is bit 1: only flag1 set gives 2, both give 3.
  out[3] = static_cast<std::uint8_t>((a.flag0 ? 1 : 0) | (a.flag1 ? 2 : 0));
  put_le(out, 4, a.at4, 4);
  put_le(out, 8, a.at8, 8);
  put_le(out, 16, a.at16, 8);
  put_le(out, 24, a.at24, 4);
  put_le(out, 28, a.at28, 4);
  return out;
}

}  // namespace

std::vector<mh::MediaRequest> EventPump::requests(const mq::session::SessionEvent& event) {
  std::vector<mh::MediaRequest> out;
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ev::Subscribe>) {
          out.push_back(mh::request::Subscribe{e.subscribe.track, e.subscribe.at_us, e.subscribe, e.from_hello});
        } else if constexpr (std::is_same_v<T, ev::Unsubscribe>) {
          out.push_back(mh::request::Unsubscribe{e.track});
        } else if constexpr (std::is_same_v<T, ev::TrackControl>) {
          // The doors turn a control of the whole session into signals and
          // recoveries; only a track's own control comes here.
          if (e.track) out.push_back(mh::request::Control{*e.track, action_word(e.action)});
        } else if constexpr (std::is_same_v<T, ev::Recovery>) {
          // Starts as a request for a key frame; a recovery that names a range replaces that with
          // the range's first and last.
          mh::request::Recover r{e.track, std::nullopt, true};
          if (const auto* range = std::get_if<mq::session::Range>(&e.recovery)) {
            r.range = std::pair{range->first, range->last};
            r.key_frame = false;
          }
          out.push_back(std::move(r));
        } else if constexpr (std::is_same_v<T, ev::Decision>) {
          if (auto rate = link_->sender_rate(e.track)) rate->set(e.decision.bitrate_kbps, e.decision.fec_percent);
          link_->peer()->note_decision(e.track, e.decision);
          // A track's first decision is stored by try_emplace itself and would compare equal
          // below, so `first` forces both requests. Later only what changed is asked: after 8000
          // kbps with 10 % FEC, 8000 with 20 % yields just the Fec request.
          auto [it, first] = asked_.try_emplace(e.track, e.decision.bitrate_kbps, e.decision.fec_percent);
          if (first || it->second.first != e.decision.bitrate_kbps) {
            out.push_back(mh::request::Bitrate{e.track, e.decision.bitrate_kbps});
          }
          if (first || it->second.second != e.decision.fec_percent) {
            out.push_back(mh::request::Fec{e.track, e.decision.fec_percent});
          }
          it->second = {e.decision.bitrate_kbps, e.decision.fec_percent};
        } else if constexpr (std::is_same_v<T, ev::Record>) {
          out.push_back(mh::request::Records{e.track, {mh::ClientRecord{e.header.kind, e.header.flags, e.body}}, 0});
        } else if constexpr (std::is_same_v<T, ev::Voice>) {
          // The packet's own time is the client's and goes along as the sent
          // time; the arrival is not kept by the event, so the driver stamps it.
          out.push_back(mh::request::Audio{e.track, e.payload, e.sequence, 0, e.time});
        } else if constexpr (std::is_same_v<T, ev::FrameAck>) {
          out.push_back(mh::request::Feedback{ack_bytes(e)});
        } else if constexpr (std::is_same_v<T, ev::Stats>) {
          link_->peer()->note_stats(e.track, e.report, e.report_byte);
        } else if constexpr (std::is_same_v<T, ev::Signal>) {
          switch (e.signal.kind) {
            case mq::session::SessionSignal::Kind::Paused:
              out.push_back(mh::request::Command{mh::command::Pause{}});
              break;
            case mq::session::SessionSignal::Kind::Resumed:
              out.push_back(mh::request::Command{mh::command::Resume{}});
              break;
            case mq::session::SessionSignal::Kind::Ended:
              // The mark is set under the state's lock before the End command is even returned for
              // queueing, so whoever acts on that command can already see it.
              if (e.signal.goodbye) {
                std::lock_guard lock(link_->state()->mutex);
                link_->state()->goodbye = true;
              }
              out.push_back(mh::request::Command{mh::command::End{end_reason(e.signal.reason)}});
              break;
          }
        }
      },
      event);
  return out;
}

boost::asio::awaitable<void> pump_events(std::shared_ptr<mq::session::EventChannel> events,
                                         mh::RequestSender requests, EventPump pump) {
  // An empty result from recv ends the loop, and with it this coroutine's sender. try_send is not
  // awaited, so the pump suspends only while waiting for events.
  while (auto event = co_await events->recv()) {
    for (auto& request : pump.requests(*event)) (void)requests.try_send(std::move(request));
  }
}

}  // namespace brindlet_app_host::bridge
