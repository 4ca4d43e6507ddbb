// The door's first control messages as they arrive on the control stream: the
// bytes, cut into reads of a size the input chooses, go through the control
// reader and the whole join handshake (key offer, sealed or plain Hello,
// versions, identity proof, capabilities, media mode, admission and Welcome),
// as on a door or on a relay leg, over a QUIC-like or a carrier link, with an
// admission that the input chooses too.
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
#include "brindlet_msp_quic/handshake.hpp"
#include "brindlet_msp_quic/join_parts.hpp"
#include "brindlet_msp_quic/key_agreement.hpp"
#include "certgen.hpp"

namespace wire = brindlet_reach::wire;
using namespace brindlet_msp_quic;

namespace {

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

const Identity& door_identity() {
  static const Identity identity = [] {
    auto made = certgen::make_self_signed({"door", "door", 0, 4'000'000'000});
    if (!made) std::abort();
    return Identity{{made->cert_der}, {made->key_pkcs8, KeyEncoding::Pkcs8}};
  }();
  return identity;
}

std::shared_ptr<const DoorConfig> config() {
  static const std::shared_ptr<const DoorConfig> made = [] {
    DoorInputs inputs;
    inputs.identity = &door_identity();
    inputs.host_name = "fuzz";
    inputs.encoder.codecs = {{CodecId::h264, {{false, false}}}};
    return server::door_config(inputs, 0, DoorLimits::none());
  }();
  return made;
}

// A link that carries nothing and is closed: the handshake's closes and waits
// end at once.
class NullLink : public binding::Link {
 public:
  explicit NullLink(bool carrier) : carrier_(carrier) {}
  Kind kind() const override { return carrier_ ? Kind::Carrier : Kind::Quic; }
  wire::Task<std::unique_ptr<binding::SendStream>> open_uni() override { co_return nullptr; }
  wire::Task<std::unique_ptr<binding::RecvStream>> accept_uni() override { co_return nullptr; }
  wire::Task<void> closed() override { co_return; }
  bool is_closed() const override { return true; }
  void close(std::uint64_t, std::string_view) override {}
  binding::DatagramSent send_datagram(std::span<const std::uint8_t>) override { return binding::DatagramSent::Closed; }
  wire::Task<std::optional<std::vector<std::uint8_t>>> recv_datagram() override { co_return std::nullopt; }
  std::size_t max_datagram_size() const override { return 1200; }
  wire::Task<void> finish_control(std::chrono::milliseconds) override { co_return; }
  boost::asio::ip::udp::endpoint peer() const override { return {}; }
  binding::LinkEnd ended() const override { return binding::LinkEnd::Open; }
  void prioritize_control() override {}

 private:
  bool carrier_;
};

// Admits, refuses or leaves the answer pending (with no time to wait), as the
// input says.
class ChoosingAcceptor : public Acceptor {
 public:
  explicit ChoosingAcceptor(std::uint8_t choice) : choice_(choice) {}
  JoinOutcome admit(const JoinRequest&) override {
    switch (choice_ % 3) {
      case 0: return Admitted{std::nullopt, std::nullopt, 1, 0x3C, true, brindlet_msp::Role::player};
      case 1: return brindlet_msp::Refuse::starting();
      default: return pending_answer(std::chrono::nanoseconds(0)).second;
    }
  }

 private:
  std::uint8_t choice_;
};

wire::Task<void> join(std::shared_ptr<wire::Framed> channel, std::uint8_t flags) {
  ControlReader reader(channel);
  auto first = co_await reader.read_frame();
  const bool relay = (flags & 1) != 0;
  const bool carrier = (flags & 2) != 0;
  auto bound = std::make_shared<Binding>(std::make_shared<NullLink>(carrier), channel, DatagramPrefix{},
                                         (flags & 4) ? 1200 : 0);
  std::optional<server::RelayLegJoin> leg;
  if (relay) leg = server::RelayLegJoin{{1, 2, 3}, std::nullopt, nullptr};
  server::HandshakeInput input{bound,
                               std::move(reader),
                               std::nullopt,
                               std::nullopt,
                               std::move(leg),
                               nullptr,
                               std::move(first),
                               config(),
                               std::make_shared<ChoosingAcceptor>(static_cast<std::uint8_t>(flags >> 3)),
                               {std::chrono::seconds(5), std::chrono::milliseconds(0), 1}};
  auto outcome = co_await server::handshake(std::move(input));
  if (auto* joined = std::get_if<server::JoinedSession>(&outcome)) {
    // No identity without a proof over a transcript the input cannot sign.
    if (joined->identity) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // Small reads (1 to 8 bytes) or large ones (up to 4065 bytes).
  const std::size_t step = data[0] < 128 ? 1 + data[0] % 8 : 1 + std::size_t(data[0] - 128) * 32;
  auto channel = std::make_shared<wire::Framed>(std::make_unique<Sink>(),
                                                std::make_unique<Chunks>(std::span(data + 2, size - 2), step));
  boost::asio::io_context io;
  boost::asio::co_spawn(io, join(channel, data[1]), boost::asio::detached);
  io.run();
  return 0;
}
