// The door's first control messages as they arrive on the control stream: the
// bytes, cut into reads of a size the input chooses, go through the control
// reader; a first frame of kind 0x72 is answered as a key offer (the next frame
// must then be sealed), any other first frame is read as a Hello and its
// identity proof, if any, checked.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "brindlet_msp/hello.hpp"
#include "brindlet_msp_quic/control.hpp"
#include "brindlet_msp_quic/join_parts.hpp"
#include "brindlet_msp_quic/key_agreement.hpp"
#include "certgen.hpp"

namespace wire = brindlet_reach::wire;
using namespace brindlet_msp_quic;

namespace {

const brindlet_msp::SigningIdentity& door() {
  static const brindlet_msp::SigningIdentity identity = [] {
    auto made = certgen::make_self_signed({"door", "door", 0, 4'000'000'000});
    if (!made) std::abort();
    auto s = server::signing_identity(Identity{{made->cert_der}, {made->key_pkcs8, KeyEncoding::Pkcs8}});
    if (!s) std::abort();
    return std::move(*s);
  }();
  return identity;
}

class Sink : public wire::SendStream {
 public:
  wire::Task<std::expected<void, std::string>> write_all(std::span<const std::uint8_t>) override {
    co_return std::expected<void, std::string>{};
  }
};

class Chunks : public wire::RecvStream {
 public:
  Chunks(std::span<const std::uint8_t> bytes, std::size_t step) : bytes_(bytes), step_(step) {}
  wire::Task<wire::StreamRead> read(std::span<std::uint8_t> out, wire::Clock::time_point) override {
    std::size_t n = std::min({step_, out.size(), bytes_.size()});
    if (n == 0) co_return wire::StreamRead{wire::StreamRead::Status::End, 0, {}};
    std::copy_n(bytes_.begin(), n, out.begin());
    bytes_ = bytes_.subspan(n);
    co_return wire::StreamRead{wire::StreamRead::Status::Data, n, {}};
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t step_;
};

wire::Task<void> join_start(ControlReader& reader) {
  auto first = co_await reader.read_frame();
  if (!first || !*first) co_return;
  const auto& frame = **first;
  if (frame.kind == 0x72) {
    auto transcript = co_await server::answer_offer(reader, frame.body, door(), {});
    if (!transcript) co_return;
    (void)co_await reader.read_frame();
    co_return;
  }
  const std::string_view text(reinterpret_cast<const char*>(frame.body.data()), frame.body.size());
  auto hello = brindlet_msp::Hello::deserialize(text);
  if (hello && hello->identity) {
    const std::vector<std::uint8_t> transcript(90, 0);
    if (server::verify_identity(*hello->identity, transcript)) std::abort();  // no proof fits this transcript
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // Small reads (1 to 8 bytes) or large ones (up to 4065 bytes).
  const std::size_t step = data[0] < 128 ? 1 + data[0] % 8 : 1 + std::size_t(data[0] - 128) * 32;
  ControlReader reader(std::make_shared<wire::Framed>(std::make_unique<Sink>(),
                                                      std::make_unique<Chunks>(std::span(data + 1, size - 1), step)));
  boost::asio::io_context io;
  boost::asio::co_spawn(io, join_start(reader), boost::asio::detached);
  io.run();
  return 0;
}
