// The link's readers of what the host sends: control frames and the units of
// its one-way streams, into the session's reader channel.
#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "brindlet_msp/wire.hpp"
#include "brindlet_reach/track_stream.hpp"
#include "brindlet_shell/link.hpp"

namespace brindlet_shell::link {

namespace asio = boost::asio;
namespace mq = brindlet_msp_quic;
namespace wire = brindlet_reach::wire;

namespace {

constexpr std::uint8_t records_stream_kind = 6;
constexpr std::size_t length_size = 4;

// Cuts a host stream as its bytes come: the 4-byte header, then units of a
// u32 little-endian length and at most `max_unit` bytes.
class UnitCutter {
 public:
  // Takes the next bytes, appending every unit they complete to `done`; false
  // once the stream is of another kind or a unit is over-long (the units
  // completed before it are still in `done`).
  bool feed(std::span<const std::uint8_t> in, std::vector<std::vector<std::uint8_t>>& done) {
    while (!in.empty()) {
      if (head_ < wire::track_header_size + length_size) {
        const std::size_t n = std::min(in.size(), wire::track_header_size + length_size - head_);
        std::copy_n(in.begin(), n, head_bytes_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ += n;
        in = in.subspan(n);
        if (head_ >= wire::track_header_size && head_bytes_[2] != records_stream_kind) return false;
        if (head_ < wire::track_header_size + length_size) continue;
        const std::size_t length = brindlet_msp::load_u32(head_bytes_.data() + wire::track_header_size);
        if (length > max_unit) return false;
        want_ = length;
        unit_.clear();
        unit_.reserve(length);
        if (length == 0) {  // complete already, though no byte may follow
          done.emplace_back();
          head_ = wire::track_header_size;
          continue;
        }
      }
      const std::size_t n = std::min(in.size(), want_ - unit_.size());
      unit_.insert(unit_.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
      in = in.subspan(n);
      if (unit_.size() < want_) continue;
      done.push_back(std::move(unit_));
      unit_ = {};
      head_ = wire::track_header_size;  // the next unit's length comes
    }
    return true;
  }

 private:
  std::array<std::uint8_t, wire::track_header_size + length_size> head_bytes_{};
  std::size_t head_ = 0;  // header bytes, then the current length's, taken so far
  std::size_t want_ = 0;
  std::vector<std::uint8_t> unit_;
};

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
  // Each read's bytes are cut here at once: a unit is copied once, straight
  // into its own buffer, and no task is started per unit.
  std::array<std::uint8_t, wire::track_fill_size> bytes;
  UnitCutter cutter;
  std::vector<std::vector<std::uint8_t>> units;
  for (;;) {
    auto got = co_await stream->read(bytes, wire::Clock::time_point::max());
    const bool data = got.status == wire::StreamRead::Status::Data && got.size > 0;
    const bool go_on =
        data && cutter.feed(std::span<const std::uint8_t>(bytes.data(), std::min(got.size, bytes.size())), units);
    for (auto& unit : units) {
      ReaderItem item{ReaderItem::Record{std::move(unit)}};
      const auto sent = co_await out.send(std::move(item));
      if (sent != mq::TrySend::Sent) co_return;
    }
    units.clear();
    if (!go_on) co_return;
  }
}

}  // namespace brindlet_shell::link
