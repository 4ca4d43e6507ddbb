/*
 * Hands out an outlet's sender once by type, words its errors, and drains queued records into a
 * records sender.
 */
#include "brindlet_pipeline/outlet.hpp"

namespace brindlet_pipeline {

std::string OutletError::display() const {
  switch (kind) {
    case Kind::PeerGone: return "peer gone";
    case Kind::QueueFull: return "send queue full, frame dropped";
    case Kind::Unsupported: return "not supported by this transport: " + text;
    case Kind::Other: return text;
  }
  return text;
}

// The variant's alternatives must stand in the order of the OutletClass values, because the index
// is cast directly.
OutletClass Outlet::outlet_class() const noexcept { return static_cast<OutletClass>(sender_.index()); }

namespace {

template <typename T, typename Variant>
std::unique_ptr<T> take(Variant& sender) noexcept {
  auto* held = std::get_if<std::unique_ptr<T>>(&sender);
  if (!held) return nullptr;
  std::unique_ptr<T> out = std::move(*held);
  // Moving the pointer out would leave a null sender of the same type behind; monostate marks the
  // outlet as taken.
  sender.template emplace<std::monostate>();
  return out;
}

}  // namespace

std::unique_ptr<VideoSender> Outlet::take_video() noexcept { return take<VideoSender>(sender_); }
std::unique_ptr<AudioSender> Outlet::take_audio() noexcept { return take<AudioSender>(sender_); }
std::unique_ptr<RecordsSender> Outlet::take_records() noexcept { return take<RecordsSender>(sender_); }

std::expected<void, std::string> OutletQueue::flush_records(MediaClock now) {
  if (!track || !sender) return {};
  brindlet_model::Bytes body;
  while (!queue.empty()) {
    body.clear();
    const std::uint8_t kind = queue.front().encode_into(body);
    std::uint64_t stamp = now();
    // A clock reading of 0 is sent as 1, so no record goes out with a zero stamp.
    if (stamp == 0) stamp = 1;
    auto sent_one = sender->send(TrackRecord{body, stamp, kind, 0});
    if (!sent_one) {
      // A full queue is not an error: the record stays at the front for the next flush, and order
      // is kept.
      if (sent_one.error().kind == OutletError::Kind::QueueFull) {
        ++full;
        return {};
      }
      return std::unexpected(sent_one.error().display());
    }
    queue.pop_front();
    ++sent;
  }
  return {};
}

}  // namespace brindlet_pipeline
