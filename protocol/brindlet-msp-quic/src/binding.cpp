#include "brindlet_msp_quic/binding.hpp"

namespace brindlet_msp_quic {

DatagramPrefix DatagramPrefix::quarter_stream_id(std::uint64_t session_stream) {
  const std::uint64_t v = session_stream / 4;
  DatagramPrefix p;
  // QUIC variable-length integer: the top two bits of the first byte give the length.
  if (v < (1u << 6)) {
    p.length = 1;
  } else if (v < (1u << 14)) {
    p.length = 2;
  } else if (v < (1u << 30)) {
    p.length = 4;
  } else {
    p.length = 8;  // stream ids stay below 2^62, so v does too
  }
  for (std::size_t i = 0; i < p.length; ++i) {
    p.bytes[i] = static_cast<std::uint8_t>(v >> (8 * (p.length - 1 - i)));
  }
  static constexpr std::uint8_t tag[9] = {0, 0x00, 0x40, 0, 0x80, 0, 0, 0, 0xC0};
  p.bytes[0] |= tag[p.length];
  return p;
}

std::size_t DatagramPrefix::write_to(std::span<std::uint8_t> out) const {
  std::copy_n(bytes.begin(), length, out.begin());
  return length;
}

namespace binding {

Task<std::expected<std::size_t, std::string>> RecvStream::read(std::span<std::uint8_t> out) {
  using Status = brindlet_reach::wire::StreamRead::Status;
  auto got = co_await read(out, brindlet_reach::wire::Clock::time_point::max());
  switch (got.status) {
    case Status::Data: co_return got.size;
    case Status::End: co_return std::size_t{0};
    case Status::TimedOut: break;  // no deadline was given
    case Status::Failed: co_return std::unexpected(std::move(got.error));
  }
  co_return std::unexpected(std::string("the read timed out"));
}

Task<std::expected<void, std::string>> SendStream::write(std::span<const std::uint8_t> bytes) {
  co_return co_await write_all(bytes);
}

}  // namespace binding
}  // namespace brindlet_msp_quic
