// The link's readers of what the host sends: control frames and the units of
// its one-way streams, into the session's reader channel.
#include <boost/asio/this_coro.hpp>

#include "brindlet_reach/track_stream.hpp"
#include "brindlet_shell/link.hpp"

namespace brindlet_shell::link {

namespace asio = boost::asio;
namespace mq = brindlet_msp_quic;
namespace wire = brindlet_reach::wire;

namespace {

constexpr std::uint8_t records_stream_kind = 6;

}  // namespace

std::pair<ReaderChannel::Sender, ReaderChannel::Receiver> reader_channel(asio::any_io_executor executor) {
  return ReaderChannel::make(std::move(executor), reader_channel_capacity);
}

Task<void> control_reader(std::shared_ptr<wire::Framed> control, ReaderChannel::Sender out) {
  for (;;) {
    auto read = co_await wire::read_control(*control);
    if (!read || !*read) co_return;
    ReaderItem item{ReaderItem::Control{std::move(**read)}};
    const auto sent = co_await out.send(std::move(item));
    if (sent != mq::TrySend::Sent) co_return;
  }
}

Task<void> stream_reader(std::unique_ptr<wire::RecvStream> stream, ReaderChannel::Sender out) {
  wire::TrackStreamReader reader(std::move(stream), wire::StreamCarriage::Quic, nullptr);
  auto header = co_await reader.read_header();
  if (!header || reader.kind() != records_stream_kind) co_return;
  const std::span<std::uint8_t> no_prefix;
  for (;;) {
    std::vector<std::uint8_t> unit;
    auto read = co_await wire::read_unit(reader, 0, max_unit, no_prefix, unit);
    if (!read || *read == wire::UnitRead::End) co_return;
    ReaderItem item{ReaderItem::Record{std::move(unit)}};
    const auto sent = co_await out.send(std::move(item));
    if (sent != mq::TrySend::Sent) co_return;
  }
}

}  // namespace brindlet_shell::link
