// The shell's link to its host reads what the host sends. The first byte picks
// the reader: even, the bytes are a host stream (header and units) cut by the
// stream reader, which must deliver units in order, each within the largest
// unit, and end; odd, the bytes are control frames that the join judges while
// it waits for the Welcome: a failure text never empty, a refusal quoting the
// frame, and nothing after a verdict.
#include "brindlet_shell/link.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace {

namespace wire = brindlet_reach::wire;
using brindlet_shell::link::ReaderItem;

// The input's bytes in pieces of 1 to 13 bytes, as a transport may hand them out.
class Pieces : public wire::RecvStream {
 public:
  Pieces(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  wire::Task<wire::StreamRead> read(std::span<std::uint8_t> out, wire::Clock::time_point) override {
    std::size_t n = std::min(out.size(), size_ - at_);
    n = std::min<std::size_t>(n, 1 + (at_ % 13));
    if (n == 0) co_return wire::StreamRead{wire::StreamRead::Status::End, 0, {}};
    std::memcpy(out.data(), data_ + at_, n);
    at_ += n;
    co_return wire::StreamRead{wire::StreamRead::Status::Data, n, {}};
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

void cut_units(const std::uint8_t* data, std::size_t size) {
  boost::asio::io_context io;
  auto [tx, rx] = brindlet_shell::link::reader_channel(io.get_executor());
  boost::asio::co_spawn(io, brindlet_shell::link::stream_reader(std::make_unique<Pieces>(data, size), std::move(tx)),
                        boost::asio::detached);
  std::size_t total = 0;
  bool closed = false;
  boost::asio::co_spawn(
      io,
      [&]() -> brindlet_shell::link::Task<void> {
        while (auto item = co_await rx.recv()) {
          const auto& unit = std::get<ReaderItem::Record>(item->value).bytes;
          if (unit.size() > brindlet_shell::link::max_unit) std::abort();
          total += unit.size() + 4;
        }
        closed = true;
      },
      boost::asio::detached);
  io.run();
  if (!closed || total + 4 > size + 4) std::abort();
}

void judge_frames(const std::uint8_t* data, std::size_t size) {
  // Frames of the plain form: u16 length (kind, flags, body), then kind, flags, body.
  std::size_t at = 0;
  while (size - at >= 4) {
    const std::size_t len = data[at] | (data[at + 1] << 8);
    if (len < 2 || size - at - 2 < len) return;
    wire::ControlFrame frame{data[at + 2], data[at + 3], {data + at + 4, data + at + 2 + len}};
    at += 2 + len;
    const auto judged = brindlet_shell::link::judge_answer(frame);
    if (!judged) {
      if (judged.error().empty()) std::abort();
      if (frame.kind == 126 && judged.error().rfind("refused: ", 0) != 0) std::abort();
      return;
    }
    if (*judged == brindlet_shell::link::Answer::Welcome) {
      if (frame.kind != 2) std::abort();
      return;
    }
    if (frame.kind != 14) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] % 2 == 0) {
    cut_units(data + 1, size - 1);
  } else {
    judge_frames(data + 1, size - 1);
  }
  return 0;
}
