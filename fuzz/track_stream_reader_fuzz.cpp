// One incoming track stream's bytes, in reads of any size, on a plain or a
// sealed session and a track with a small or a huge limit: the reader never
// crashes, never holds more unread bytes than twice the limit plus 8 nor more
// buffer room than the session's cap, delivers only records of its own track
// that fit the track, and stops at the first drop or refusal.
#include <utility>
#include <cstddef>
#include <cstdint>

#include <boost/asio/io_context.hpp>

#include "brindlet_msp_quic/track_streams.hpp"
#include "support/quiet_link.hpp"

using namespace brindlet_msp_quic;
using namespace brindlet_msp_quic::session;
namespace wire = brindlet_reach::wire;

namespace {

using test_support::NullRecv;
using test_support::NullSend;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool sealed = (data[0] & 1) != 0;
  const std::uint32_t max_record = (data[0] & 2) ? 16'000'000 : (data[0] >> 2) * 4;
  boost::asio::io_context io;
  auto shared = std::make_shared<SessionShared>(io.get_executor(), DoorLimits::webtransport());
  auto control = std::make_shared<wire::Framed>(std::make_unique<NullSend>(), std::make_unique<NullRecv>());
  if (sealed) {
    std::array<std::uint8_t, 32> key{};
    control->install_seal(
        std::shared_ptr<brindlet_msp::SessionSeal>(brindlet_msp::SessionSeal::create(brindlet_msp::SessionSecret(key))));
    shared->sealed = true;
  }
  shared->binding = std::make_shared<Binding>(nullptr, control, DatagramPrefix{}, 0);
  for (std::uint16_t n : {7, 8}) {
    LiveTrack t;
    t.name = n == 7 ? "input" : "model";
    t.number = n;
    t.track_class = brindlet_msp::TrackClass::records;
    t.direction = brindlet_msp::Direction::both;
    t.max_record = max_record;
    (void)shared->live.add(t);
  }

  const std::array<std::uint8_t, 4> header = {8, 0, 6, 0};
  const std::uint32_t limit = stream_limit(max_record, sealed);
  {
    TrackStreamCutter cutter(shared, header, limit);
    std::size_t pos = 1;
    while (pos < size) {
      const std::size_t len = std::min<std::size_t>(data[pos], size - pos - 1);
      const auto verdict = cutter.take({data + pos + 1, len});
      pos += 1 + len;
      if (cutter.held() > 2 * static_cast<std::size_t>(limit) + 8) __builtin_trap();
      if (shared->stream_bytes_held.load() > max_stream_bytes_held) __builtin_trap();
      while (auto e = shared->events->try_recv()) {
        auto* r = std::get_if<event::Record>(&*e);
        if (r == nullptr || r->number != 8 || r->track != "model" || r->body.size() + 16 > max_record) __builtin_trap();
      }
      if (verdict != TrackStreamCutter::Verdict::Continue) break;
    }
  }
  if (shared->stream_bytes_held.load() != 0) __builtin_trap();
  return 0;
}
