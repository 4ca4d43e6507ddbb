// Feeds one input to the carrier's frame reader and, as the bytes of a primary
// stream, to the control-frame reader (with and without its buffered fast path). A frame the reader accepts must be exactly
// its header and `len` payload bytes, and building it again must give the same bytes
// (apart from the zero byte, which is not looked at).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "brindlet_reach/wire.hpp"
#include "brindlet_reach/ws.hpp"

namespace ws = brindlet_reach::ws;
namespace wire = brindlet_reach::wire;

namespace {

// The input as a stream, handed out in reads of varying size.
class InputStream : public wire::RecvStream {
 public:
  InputStream(const std::uint8_t* data, std::size_t size) : data_(data, data + size) {}
  wire::Task<wire::StreamRead> read(std::span<std::uint8_t> out, wire::Clock::time_point) override {
    if (at_ >= data_.size()) co_return wire::StreamRead{wire::StreamRead::Status::End, 0, {}};
    const std::size_t n = std::min({out.size(), data_.size() - at_, std::size_t{1} + (data_[at_] % 97)});
    std::copy(data_.begin() + static_cast<std::ptrdiff_t>(at_), data_.begin() + static_cast<std::ptrdiff_t>(at_ + n),
              out.begin());
    at_ += n;
    co_return wire::StreamRead{wire::StreamRead::Status::Data, n, {}};
  }

 private:
  std::vector<std::uint8_t> data_;
  std::size_t at_ = 0;
};

class NullSend : public wire::SendStream {
 public:
  wire::Task<std::expected<void, std::string>> write_all(std::span<const std::uint8_t>) override {
    co_return std::expected<void, std::string>{};
  }
};

// The whole check lives outside the C entry point: g++ gives the coroutine
// lambda below the same assembler name twice when it sits in an extern "C"
// function.
int check(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  if (auto frame = ws::parse_frame(input)) {
    if (frame->payload.size() > ws::max_frame_payload || frame->payload.size() + 6 != size) std::abort();
    auto again = ws::build_frame(frame->id, frame->kind, frame->payload);
    again[3] = input[3];
    if (!std::equal(again.begin(), again.end(), input.begin())) std::abort();
  }
  if (auto d = ws::datagram_frame(input)) {
    if (d->size() != size + 6 || (*d)[2] != input[2]) std::abort();
  }

  // The same stream read twice: once frame by frame with read_control, once
  // draining what is already buffered with take_buffered between reads. Both
  // must see the same frames and end the same way.
  struct Seen {
    std::vector<wire::ControlFrame> frames;
    std::string end;  // the error's text, or empty at the stream's end
  };
  auto read_all = [&](bool fast) {
    Seen seen;
    boost::asio::io_context io;
    wire::Framed channel(std::make_unique<NullSend>(), std::make_unique<InputStream>(data, size));
    boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
      while (seen.frames.size() < 10000) {
        if (fast) {
          auto taken = wire::take_buffered(channel);
          if (!taken) {
            seen.end = taken.error().message();
            break;
          }
          if (*taken) {
            const auto& v = **taken;
            seen.frames.push_back({v.kind, v.flags, {v.body.begin(), v.body.end()}});
            continue;
          }
        }
        auto got = co_await wire::read_control(channel);
        if (!got) seen.end = got.error().message();
        if (!got || !*got) break;
        if ((*got)->body.size() > wire::max_plain_body) std::abort();
        seen.frames.push_back(std::move(**got));
      }
    }, boost::asio::detached);
    io.run();
    return seen;
  };
  const Seen slow = read_all(false);
  const Seen fast = read_all(true);
  if (slow.frames != fast.frames || slow.end != fast.end) std::abort();
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return check(data, size); }
