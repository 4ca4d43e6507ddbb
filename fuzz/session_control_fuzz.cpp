// The session's control reader over any sequence of client frames of any kind,
// with two open video tracks and either door's limits: it never crashes, a
// frame that ends the reading is the client's close or leaves exactly the close
// frame with code 4 behind, and the subscriptions table only holds names the
// events carried.
#include <cstddef>
#include <cstdint>
#include <set>

#include <boost/asio/io_context.hpp>

#include "brindlet_msp_quic/session_messages.hpp"

using namespace brindlet_msp_quic;
using namespace brindlet_msp_quic::session;

namespace {

// A link that only records that it was closed.
class NullLink : public binding::Link {
 public:
  Kind kind() const override { return Kind::Quic; }
  binding::Task<std::unique_ptr<binding::SendStream>> open_uni() override { co_return nullptr; }
  binding::Task<std::unique_ptr<binding::RecvStream>> accept_uni() override { co_return nullptr; }
  binding::Task<void> closed() override { co_return; }
  // The one piece of state this link keeps; the check after a 0x7F frame reads it through the
  // binding.
  bool is_closed() const override { return closed_; }
  void close(std::uint64_t, std::string_view) override { closed_ = true; }
  binding::DatagramSent send_datagram(std::span<const std::uint8_t>) override { return binding::DatagramSent::Closed; }
  binding::Task<std::optional<std::vector<std::uint8_t>>> recv_datagram() override { co_return std::nullopt; }
  std::size_t max_datagram_size() const override { return 0; }
  binding::Task<void> finish_control(std::chrono::milliseconds) override { co_return; }
  boost::asio::ip::udp::endpoint peer() const override { return {}; }
  binding::LinkEnd ended() const override { return binding::LinkEnd::Open; }
  void prioritize_control() override {}

 private:
  bool closed_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // Nothing runs this context: it only lends its executor, so whatever the checks below look at
  // must be done by the time on_control_frame returns.
  boost::asio::io_context io;
  auto shared = std::make_shared<SessionShared>(io.get_executor(),
                                                (data[0] & 1) ? DoorLimits::webtransport() : DoorLimits::none());
  shared->binding = std::make_shared<Binding>(std::make_shared<NullLink>(), nullptr, DatagramPrefix{}, 0);
  shared->offers = {{"video.a", brindlet_msp::TrackClass::video}, {"video.b", brindlet_msp::TrackClass::video}};
  for (const char* name : {"video.a", "video.b"}) {
    auto live = make_live(*shared, name, brindlet_msp::TrackClass::video);
    if (!live) __builtin_trap();
    // The number from make_live is the state's number, the config's id and the key in the video
    // table, so all three agree.
    auto state = std::make_shared<VideoTrackState>(name, live->number);
    brindlet_msp::TrackConfig config;
    config.track = name;
    config.id = live->number;
    state->config = config;
    shared->video[live->number] = state;
  }

  // Time comes from the input alone, so a replayed input sees the same times.
  auto now = Clock::time_point{} + std::chrono::hours(1);
  std::set<std::string> subscribed;
  std::size_t pos = 1;
  // Each frame takes four header bytes (kind, flags, length, clock step) and then its body; a tail
  // shorter than four bytes is dropped.
  while (pos + 4 <= size) {
    brindlet_reach::wire::ControlFrame frame;
    frame.kind = data[pos];
    frame.flags = data[pos + 1];
    // The length is cut to what is left, and the loop condition keeps the subtraction from
    // wrapping. With size 10, pos 1 and a length byte of 200, the body gets 5 bytes and pos ends
    // at 10.
    const std::size_t len = std::min<std::size_t>(data[pos + 2], size - pos - 4);
    // A step moves the clock by 0 to 1020 ms, never back.
    now += std::chrono::milliseconds(data[pos + 3] * 4);
    frame.body.assign(data + pos + 4, data + pos + 4 + len);
    pos += 4 + len;

    // Emptied before each frame, so what the queue holds after a refusal was put there by this
    // frame alone.
    while (shared->control->take()) {
    }
    const bool go_on = on_control_frame(*shared, frame, now);
    // Drained before the verdict is looked at, so a Subscribe from the ending frame counts too.
    // Names are never taken out of the set.
    while (auto e = shared->events->try_recv()) {
      if (auto* s = std::get_if<event::Subscribe>(&*e)) subscribed.insert(s->subscribe.track);
    }
    if (!go_on) {
      if (!shared->closing.load()) __builtin_trap();
      if (frame.kind == 0x7F) {
        if (!shared->binding->is_closed()) __builtin_trap();
      } else {
        // The first take must give the close frame and the second nothing, so an answer queued
        // before or after it also traps.
        auto last = shared->control->take();
        if (!last || *last != brindlet_msp::ControlFrameBytes(std::begin(protocol_close_frame),
                                                              std::end(protocol_close_frame)) ||
            shared->control->take()) {
          __builtin_trap();
        }
      }
      break;
    }
  }
  // Checked one way only: a subscribed name may be missing from the table.
  for (const auto& [name, s] : shared->subscriptions) {
    if (!subscribed.contains(name) || s.track != name) __builtin_trap();
  }
  return 0;
}
