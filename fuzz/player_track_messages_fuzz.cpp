// The Player's four readers of the host's track messages with arbitrary
// bodies: `TrackConfig` through the whole kind-4 handling, `Notice` through
// the session's notice handling, `TrackRefused` and `TrackClosed`. The first
// byte picks the reader. A body that does not read must leave no trace: no
// message to the main loop or the video thread, no change of the tables.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "brindlet_player/net/notices.hpp"
#include "brindlet_player/net/tracks.hpp"

namespace {

namespace net = brindlet_player::net;
namespace msp = brindlet_msp;

struct Rig {
  std::shared_ptr<brindlet_player::StatsCounters> shared =
      brindlet_player::StatsCounters::create(brindlet_player::StreamArgs{});
  std::pair<brindlet_player::video::VideoQueueSender, brindlet_player::video::VideoQueueReceiver> queue =
      brindlet_player::video::make_video_queue(64);
  msp::reassembly::Reassembler reassembler;
  msp::reassembly::LostRange lost;
};

Rig& rig() {
  static Rig r;
  return r;
}

bool video_message_waiting(brindlet_player::video::VideoQueueReceiver& rx) {
  bool any = false;
  for (;;) {
    auto got = rx.recv_for(std::chrono::nanoseconds(0));
    if (!std::holds_alternative<brindlet_player::video::VideoMessage>(got)) return any;
    any = true;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> body(data + 1, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  Rig& r = rig();
  std::vector<net::NetEvent> events;
  switch (data[0] % 4) {
    case 0: {
      net::TrackSession session;
      const net::TrackConfigPorts ports{*r.shared,
                                        r.queue.first,
                                        r.reassembler,
                                        r.lost,
                                        [&](net::NetEvent e) { events.push_back(std::move(e)); },
                                        [](std::string_view) {},
                                        [](std::string_view) {}};
      const bool readable = net::control::read_track_config(body).has_value();
      const auto senders = session.on_track_config(body, ports);
      const bool sent_video = video_message_waiting(r.queue.second);
      if (!readable && (!events.empty() || sent_video || session.current() || senders.model || senders.marks ||
                        session.tracks().video || session.tracks().input)) {
        __builtin_trap();
      }
      if (readable && !session.current()) __builtin_trap();
      break;
    }
    case 1: {
      net::SessionTracks tracks;
      tracks.video_name = "video.main";
      tracks.audio_name = "audio";
      const bool readable = net::control::read_notice(body).has_value();
      const auto subscribe = net::on_notice(body, tracks, [&](net::NetEvent e) { events.push_back(std::move(e)); });
      if (!readable && (subscribe || !events.empty())) __builtin_trap();
      if (readable && events.empty()) __builtin_trap();  // every notice read is forwarded
      if (readable) (void)net::notice_debug(std::get<brindlet_player::loop::HostNotice>(events.back().kind).notice);
      break;
    }
    case 2:
      (void)msp::TrackRefused::deserialize(text);
      break;
    default:
      (void)msp::TrackClosed::deserialize(text);
      break;
  }
  return 0;
}
