/*
 * Creates one bounded queue for each kind of record, all on the network executor, and returns the
 * sending ends and the receiving ends as two separate groups. Beside them sits a pool of byte
 * buffers: take copies bytes into a reused or new buffer, and give_back puts a used one on a free
 * list guarded by the same mutex.
 */
#include "brindlet_player/net_channels.hpp"

#include <algorithm>
#include <utility>

#include "brindlet_input/records.hpp"

namespace brindlet_player {
namespace {

template <class T>
std::pair<Tx<T>, Rx<T>> channel(const boost::asio::any_io_executor& ex, std::size_t bound) {
  return brindlet_msp_quic::BoundedChannel<T>::make(ex, bound);
}

}  // namespace

std::vector<std::uint8_t> InputBuffers::take(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> buffer;
  {
    // The lock covers just the move out of the free list. Reserving and copying run after it, so
    // threads do not wait for each other's copies.
    std::lock_guard lock(mutex_);
    if (!free_.empty()) {
      buffer = std::move(free_.back());
      free_.pop_back();
    }
  }
  // Every buffer has room for the largest record, so a kept one never grows.
  buffer.reserve(std::max(bytes.size(), brindlet_input::max_record_size));
  // Replaces whatever the last use left in the buffer but keeps its capacity.
  buffer.assign(bytes.begin(), bytes.end());
  return buffer;
}

void InputBuffers::give_back(std::vector<std::uint8_t> buffer) {
  // A vector without storage, such as a moved-from one, would take up a place in the list and save
  // no allocation later.
  if (buffer.capacity() == 0) return;
  std::lock_guard lock(mutex_);
  // The free list's own room is made once: a full list lets the buffer go.
  if (free_.capacity() < kept) free_.reserve(kept);
  if (free_.size() < kept) free_.push_back(std::move(buffer));
}

NetChannels make_net_channels(const boost::asio::any_io_executor& net_executor) {
  auto [video_tx, video_rx] = channel<video::RecoveryRequest>(net_executor, capacity::video_records);
  auto [input_tx, input_rx] = channel<InputPacketOut>(net_executor, capacity::input);
  auto [render_tx, render_rx] = channel<video::PresentedFrame>(net_executor, capacity::render_records);
  auto [net_tx, net_rx] = channel<NetCommand>(net_executor, capacity::net_commands);
  auto [model_tx, model_rx] = channel<brindlet_model::ModelRecord>(net_executor, capacity::model_commands);
  auto [marks_tx, marks_rx] = channel<MarksRecord>(net_executor, capacity::marks_records);
  auto [voice_tx, voice_rx] = VoiceRing::make(net_executor, capacity::voice);
  return NetChannels{
      NetSenders{std::move(video_tx), std::move(input_tx), std::move(render_tx), std::move(net_tx),
                 std::move(model_tx), std::move(marks_tx), std::move(voice_tx)},
      NetReceivers{std::move(video_rx), std::move(input_rx), std::move(render_rx), std::move(net_rx),
                   std::move(model_rx), std::move(marks_rx), std::move(voice_rx)}};
}

}  // namespace brindlet_player
