#include "brindlet_player/net/tracks_handoff.hpp"

#include <utility>

#include "brindlet_msp/wire.hpp"

namespace brindlet_player::net {

namespace reassembly = brindlet_msp::reassembly;

UnitHandoff::UnitHandoff(video::VideoQueueSender video, std::shared_ptr<StatsCounters> shared)
    : video_(std::move(video)),
      shared_(std::move(shared)),
      stream_pool_(reassembly::make_stream_pool()),
      lost_(std::make_shared<reassembly::LostRange>()),
      reassembler_(reassembly::make_slot_pool()) {}

bool UnitHandoff::on_datagram(std::span<const std::uint8_t> datagram, std::optional<std::uint16_t> video_track,
                              std::uint64_t now_us) {
  const auto head = brindlet_msp::UnitHeader::read(datagram);
  if (!head || !video_track || head->track != *video_track) return false;
  auto unit = reassembler_.push(datagram, now_us);
  if (!unit) return false;
  // The units this one passed over are told first: the video thread must know
  // of the loss before it is given a picture that may refer to a lost one, or
  // it decodes that picture onto a missing reference.
  const bool moved = move_lost_on();
  video::UnitQueue::offer(video_, *lost_, reassembly::VideoUnit{std::move(*unit)}, *shared_);
  return moved;
}

bool UnitHandoff::tick(std::uint64_t now_us) {
  reassembler_.expire(now_us);
  const bool moved = move_lost_on();
  hand_lost_on();
  return moved;
}

bool UnitHandoff::move_lost_on() {
  const auto span = reassembler_.take_lost();
  if (!span) return false;
  lost_->note(span->lo, span->hi);
  return true;
}

void UnitHandoff::hand_lost_on() {
  (void)lost_->forward([this](const reassembly::Span& span) {
    return video_.try_send(video::VideoMessage{video::VideoMessage::Lost{span.lo, span.hi}}) == video::Offered::Sent;
  });
}

void UnitHandoff::reset() {
  reassembler_.reset();
  clear_lost(*lost_);
  (void)video_.send(video::VideoMessage{video::VideoMessage::Reset{}});
}

void clear_lost(reassembly::LostRange& lost) {
  (void)lost.forward([](const reassembly::Span&) { return true; });
}

}  // namespace brindlet_player::net
