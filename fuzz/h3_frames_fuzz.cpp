// The WebTransport door's HTTP/3 readers on input from the peer: frames cut at
// any size, their payloads read as SETTINGS, QPACK header blocks or capsules,
// and the close capsule's code and reason.
#include <cstddef>
#include <cstdint>
#include <span>

#include "brindlet_msp_quic/h3.hpp"

using namespace brindlet_msp_quic;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte picks how the rest arrives: pieces of 1..64 bytes.
  const std::size_t piece = (data[0] & 0x3F) + 1;
  const std::span<const std::uint8_t> in(data + 1, size - 1);

  h3::FrameReader frames(4096);
  h3::CapsuleReader capsules(4096);
  for (std::size_t at = 0; at < in.size(); at += piece) {
    frames.feed(in.subspan(at, std::min(piece, in.size() - at)));
    for (;;) {
      auto f = frames.next();
      if (!f || !*f) break;
      const auto& payload = (*f)->payload;
      switch ((*f)->type) {
        case h3::frame::settings:
          (void)h3::decode_settings(payload);
          break;
        case h3::frame::headers:
          if (auto headers = h3::decode_headers(payload)) (void)h3::find_header(*headers, ":path");
          break;
        case h3::frame::data:
          capsules.feed(payload);
          for (;;) {
            auto c = capsules.next();
            if (!c || !*c) break;
            if ((*c)->type == h3::capsule::close_webtransport_session) (void)h3::decode_close((*c)->payload);
          }
          break;
        default:
          break;
      }
    }
  }
  std::size_t pos = 0;
  while (h3::get_varint(in, pos)) {
  }
  return 0;
}
