// Any sequence of client datagrams, on a plain or a sealed session, with or
// without frame acknowledgements, over QUIC or the carrier: the reader never
// crashes, answers only clock probes with a 32-byte reply (sealed: 56 bytes),
// and every event names a track that may carry it.
#include <utility>
#include <cstddef>
#include <cstdint>

#include <boost/asio/io_context.hpp>

#include "brindlet_msp_quic/datagram_reader.hpp"
#include "support/quiet_link.hpp"

using namespace brindlet_msp_quic;
using namespace brindlet_msp_quic::session;
namespace wire = brindlet_reach::wire;

namespace {

using test_support::NullRecv;
using test_support::NullSend;

// Keeps the size of every datagram sent.
class SinkLink : public test_support::QuietLink {
 public:
  using QuietLink::QuietLink;
  // Only the length is kept, since the check at the end needs nothing else. Queued is the answer
  // every time, so the reader never sees a failed send here.
  binding::DatagramSent send_datagram(std::span<const std::uint8_t> d) override {
    sent.push_back(d.size());
    return binding::DatagramSent::Queued;
  }
  std::vector<std::size_t> sent;
};

void add(SessionShared& shared, const char* name, std::uint16_t number, brindlet_msp::TrackClass c,
         brindlet_msp::Direction d) {
  LiveTrack t;
  t.name = name;
  t.number = number;
  t.track_class = c;
  t.direction = d;
  (void)shared.live.add(t);
  // A video track also gets a state entry under the same number; the other classes have only their
  // entry in `live`.
  if (c == brindlet_msp::TrackClass::video) shared.video[number] = std::make_shared<VideoTrackState>(name, number);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte holds the session's switches: bit 0 seals it, bit 1 turns frame
  // acknowledgements on, bit 2 picks the carrier over QUIC. A first byte of 5 is thus a sealed
  // carrier session without acknowledgements.
  const bool sealed = (data[0] & 1) != 0;
  boost::asio::io_context io;
  auto shared = std::make_shared<SessionShared>(io.get_executor(), DoorLimits::webtransport());
  auto control = std::make_shared<wire::Framed>(std::make_unique<NullSend>(), std::make_unique<NullRecv>());
  if (sealed) {
    std::array<std::uint8_t, 32> key{};
    control->install_seal(
        std::shared_ptr<brindlet_msp::SessionSeal>(brindlet_msp::SessionSeal::create(brindlet_msp::SessionSecret(key))));
    // Set together with the seal on `control`, so that the flag and the channel agree.
    shared->sealed = true;
  }
  auto link = std::make_shared<SinkLink>((data[0] & 4) ? binding::Link::Kind::Carrier : binding::Link::Kind::Quic);
  shared->binding = std::make_shared<Binding>(link, control, DatagramPrefix{}, 1200);
  shared->frame_acks = (data[0] & 2) != 0;
  add(*shared, "voice", 3, brindlet_msp::TrackClass::audio, brindlet_msp::Direction::client_to_host);
  add(*shared, "sound", 4, brindlet_msp::TrackClass::audio, brindlet_msp::Direction::host_to_client);
  add(*shared, "input", 7, brindlet_msp::TrackClass::records, brindlet_msp::Direction::client_to_host);
  add(*shared, "video", 1, brindlet_msp::TrackClass::video, brindlet_msp::Direction::host_to_client);

  std::vector<std::uint8_t> scratch;
  // Time moves only by what the input says, so a run does not depend on the real clock.
  auto now = Clock::time_point{} + std::chrono::hours(1);
  std::size_t pos = 1;
  while (pos + 2 <= size) {
    // A little-endian length, cut to the bytes left; the loop's condition keeps the subtraction
    // from wrapping. Bytes 05 01 give 261, and the clock moves 261 & 63 = 5 ms. With only 10 bytes
    // left the length becomes 10 and so does the gap.
    const std::size_t len = std::min<std::size_t>(data[pos] | (data[pos + 1] << 8), size - pos - 2);
    now += std::chrono::milliseconds(len & 0x3F);
    handle_datagram(*shared, {data + pos + 2, len}, scratch, now);
    pos += 2 + len;
  }
  for (std::size_t n : link->sent) {
    if (n != (sealed ? 56u : 32u)) __builtin_trap();
  }
  // "sound" is audio too, but runs from host to client, so a voice event that names it traps.
  while (auto e = shared->events->try_recv()) {
    if (auto* v = std::get_if<event::Voice>(&*e); v && v->track != "voice") __builtin_trap();
    if (auto* r = std::get_if<event::Record>(&*e); r && r->track != "input") __builtin_trap();
    if (auto* a = std::get_if<event::FrameAck>(&*e); a && (!shared->frame_acks || a->track != "video")) __builtin_trap();
  }
  return 0;
}
