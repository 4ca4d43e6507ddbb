// One connection's track handling fed arbitrary bytes: the first byte picks
// `TrackConfig`, `TrackRefused`, `Notice`, `TrackClosed`, a record datagram,
// or a script of several of them (each a kind byte, a length byte and the
// body) on a table that already holds the usual tracks. A body that does not
// read must leave no trace: nothing for the main loop, no `Subscribe`, no
// video message, no line. The re-asks stay within 8.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "brindlet_msp/track_config.hpp"
#include "brindlet_player/net/notices.hpp"
#include "brindlet_player/net/tracks_messages.hpp"
#include "brindlet_player/stream_args.hpp"

namespace {

namespace net = brindlet_player::net;
namespace msp = brindlet_msp;
namespace asio = boost::asio;

// Lives across inputs, so the queue and the reassembler can carry state from one input to the
// next; the entry point clears both before it builds its tables.
struct TracksRig {
  std::shared_ptr<brindlet_player::StatsCounters> shared =
      brindlet_player::StatsCounters::create(brindlet_player::StreamArgs{});
  std::pair<brindlet_player::video::VideoQueueSender, brindlet_player::video::VideoQueueReceiver> queue =
      brindlet_player::video::make_video_queue(1024);
  msp::reassembly::Reassembler reassembler;
  msp::reassembly::LostRange lost;
  asio::io_context io;
};

TracksRig& tracks_rig() {
  static TracksRig r;
  return r;
}

// Empties the queue and returns how many video messages it held. The zero timeout means it doesn't
// wait: the first result that is not a message ends the loop.
int drain(brindlet_player::video::VideoQueueReceiver& rx) {
  int n = 0;
  while (std::holds_alternative<brindlet_player::video::VideoMessage>(rx.recv_for(std::chrono::nanoseconds(0)))) ++n;
  return n;
}

// What one input made the tables do, apart from video messages, which are counted by draining the
// queue.
struct Trace {
  std::vector<net::NetEvent> events;
  int subscribes = 0;
  int lines = 0;
  bool empty() const { return events.empty() && subscribes == 0 && lines == 0; }
};

// Stands in for sending a `Subscribe`. The count goes up when the coroutine body runs, through a
// pointer that must stay valid until then.
net::Task<void> count_subscribe(int* subscribes) {
  ++*subscribes;
  co_return;
}

// Drives one handler to its end before returning, so a body passed as a span need only live for
// this call. An exception in the task is rethrown out of `run()`.
void run(TracksRig& r, net::Task<void> task) {
  asio::co_spawn(r.io, std::move(task), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  // An `io_context` that ran out of work stays stopped; without the restart, every task after the
  // first would never run.
  r.io.restart();
  r.io.run();
}

// Must choose by the same `kind % 5` as `feed`, or the trace check would judge the wrong message.
// Record datagrams always count as readable, which exempts them from that check.
bool readable(std::uint8_t kind, std::string_view text) {
  switch (kind % 5) {
    case 0: return msp::TrackConfig::deserialize(text).has_value();
    case 1: return msp::TrackRefused::deserialize(text).has_value();
    case 2: return net::control::read_notice({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}).has_value();
    case 3: return msp::TrackClosed::deserialize(text).has_value();
    default: return true;
  }
}

void feed(TracksRig& r, net::Tracks& tracks, std::uint8_t kind, std::span<const std::uint8_t> body) {
  switch (kind % 5) {
    // The top bit supplies the flag: kind 130 (0x82) is a `TrackConfig` with true, kind 0 one with
    // false.
    case 0: run(r, tracks.on_track_config(body, (kind & 0x80) != 0)); break;
    case 1: run(r, tracks.on_track_refused(body)); break;
    case 2: run(r, tracks.on_notice(body)); break;
    case 3: run(r, tracks.on_track_closed(body)); break;
    default: tracks.on_record_datagram(body); break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  TracksRig& r = tracks_rig();
  r.reassembler.reset();
  (void)drain(r.queue.second);
  Trace trace;
  net::Tracks tracks(net::TracksPorts{
      net::TrackConfigPorts{*r.shared, r.queue.first, r.reassembler, r.lost,
                            [&](net::NetEvent e) { trace.events.push_back(std::move(e)); },
                            [&](std::string_view) { ++trace.lines; }, [](std::string_view) {}},
      [&](msp::Subscribe) { return count_subscribe(&trace.subscribes); },
      {},
      [] { return std::uint64_t{1'000'000}; }});
  // The usual tracks, configured as at set-up.
  const std::pair<const char*, msp::TrackClass> usual[] = {
      {"video.main", msp::TrackClass::video}, {"audio", msp::TrackClass::audio},
      {"cursor", msp::TrackClass::records},   {"pointers", msp::TrackClass::records},
      {"input", msp::TrackClass::records},    {"facts", msp::TrackClass::records},
      {"model.state", msp::TrackClass::records}, {"clipboard", msp::TrackClass::records}};
  // Ids follow the table's order, from 1 for video.main to 8 for clipboard.
  std::uint16_t id = 1;
  for (const auto& [name, cls] : usual) {
    msp::TrackConfig c;
    c.track = name;
    c.id = id++;
    c.track_class = cls;
    const std::string body = c.serialize();
    run(r, tracks.on_track_config({reinterpret_cast<const std::uint8_t*>(body.data()), body.size()}, true));
  }
  (void)drain(r.queue.second);
  // Set-up may leave events behind, so counting starts afresh here. Assigning in place keeps the
  // references held by the ports valid.
  trace = Trace{};

  const std::uint8_t pick = data[0];
  // The script is chosen by `% 6`, the reader by `% 5`: 5 is a script, 6 a `TrackRefused`, 10 a
  // `TrackConfig`.
  if (pick % 6 != 5) {
    const std::span<const std::uint8_t> body(data + 1, size - 1);
    const bool reads = readable(pick, {reinterpret_cast<const char*>(body.data()), body.size()});
    feed(r, tracks, pick, body);
    const int video = drain(r.queue.second);
    if (!reads && (!trace.empty() || video != 0)) __builtin_trap();
  } else {
    // A script of messages on one connection.
    std::size_t at = 1;
    while (at + 2 <= size) {
      const std::uint8_t kind = data[at];
      // The loop condition keeps the subtraction from wrapping. With size 10, at 1 and a length
      // byte of 200, n is 7 and the script ends there.
      const std::size_t n = std::min<std::size_t>(data[at + 1], size - at - 2);
      feed(r, tracks, kind, {data + at + 2, n});
      (void)drain(r.queue.second);
      at += 2 + n;
    }
  }
  if (tracks.reasks() > net::Tracks::max_reasks) __builtin_trap();
  return 0;
}
