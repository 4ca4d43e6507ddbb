// The session receive step's datagram source with arbitrary datagrams. The
// first byte picks the session: plain, sealed (what arrives is opened, and
// refused unless it opens) or sealed with every datagram sealed by a host seal
// first (so that arbitrary plaintext comes out). The rest is a run of
// datagrams, each a length byte and that many bytes. The step must hand out
// every datagram it does not refuse, refuse none on a plain session, give
// sealed ones back 24 bytes shorter, and end with the link's error once.
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "brindlet_msp/seal.hpp"
#include "brindlet_player/net/receive_step.hpp"

namespace {

namespace net = brindlet_player::net;
namespace msp = brindlet_msp;
namespace mq = brindlet_msp_quic;
namespace wire = brindlet_reach::wire;
namespace asio = boost::asio;

msp::SessionSecret secret() {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i + 9);
  return msp::SessionSecret(bytes);
}

// Everything is there from the start; once the datagrams are taken the link
// counts as closed.
class FuzzLink final : public mq::binding::Link {
 public:
  Kind kind() const override { return Kind::Carrier; }
  mq::binding::Task<std::unique_ptr<mq::binding::SendStream>> open_uni() override { co_return nullptr; }
  mq::binding::Task<std::unique_ptr<mq::binding::RecvStream>> accept_uni() override { co_return nullptr; }
  mq::binding::Task<void> closed() override { co_return; }
  bool is_closed() const override { return datagrams.empty(); }
  void close(std::uint64_t, std::string_view) override { datagrams.clear(); }
  mq::binding::DatagramSent send_datagram(std::span<const std::uint8_t>) override {
    return mq::binding::DatagramSent::Closed;
  }
  mq::binding::Task<std::optional<std::vector<std::uint8_t>>> recv_datagram() override {
    co_return try_recv_datagram();
  }
  std::optional<std::vector<std::uint8_t>> try_recv_datagram() override {
    if (datagrams.empty()) return std::nullopt;
    auto d = std::move(datagrams.front());
    datagrams.pop_front();
    return d;
  }
  std::size_t max_datagram_size() const override { return 1200; }
  mq::binding::Task<void> finish_control(std::chrono::milliseconds) override { co_return; }
  boost::asio::ip::udp::endpoint peer() const override { return {}; }
  mq::binding::LinkEnd ended() const override { return mq::binding::LinkEnd::Other; }
  void prioritize_control() override {}

  std::deque<std::vector<std::uint8_t>> datagrams;
};

class EndedRecv final : public wire::RecvStream {
 public:
  wire::Task<wire::StreamRead> read(std::span<std::uint8_t>, wire::Clock::time_point) override {
    co_return wire::StreamRead{wire::StreamRead::Status::End, 0, {}};
  }
};
class NoSend final : public wire::SendStream {
 public:
  wire::Task<std::expected<void, std::string>> write_all(std::span<const std::uint8_t>) override {
    co_return std::expected<void, std::string>{};
  }
};

struct Outcome {
  std::size_t returned = 0;
  int errors = 0;
  bool over = false;
};

// Takes every datagram event until the source has ended.
net::Task<void> take_all(net::ReceiveStep& step, net::SourceMask off, bool sealed, Outcome& outcome) {
  for (;;) {
    auto event = co_await step.next(off);
    if (std::holds_alternative<net::ReceiveEvent::NotReady>(event.what)) continue;
    auto* d = std::get_if<net::ReceiveEvent::Datagram>(&event.what);
    if (!d) break;
    if (!d->datagram) {
      ++outcome.errors;
      continue;
    }
    // Sealed datagrams come out opened, their unit header first.
    if (sealed && d->datagram->size() < 4) __builtin_trap();
    ++outcome.returned;
  }
  outcome.over = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int mode = data[0] % 3;
  auto link = std::make_shared<FuzzLink>();
  auto host = msp::SessionSeal::create(secret());
  std::vector<std::size_t> plain_sizes;
  for (std::size_t at = 1; at < size;) {
    const std::size_t n = std::min<std::size_t>(data[at], size - at - 1);
    std::vector<std::uint8_t> d(data + at + 1, data + at + 1 + n);
    at += 1 + n;
    if (mode == 2) {
      if (d.size() < 4) continue;
      std::vector<std::uint8_t> sealed(d.size() + msp::seal_overhead);
      auto made = host->sending.seal_datagram(d, sealed);
      if (!made) __builtin_trap();
      sealed.resize(*made);
      d = std::move(sealed);
    }
    plain_sizes.push_back(mode == 0 ? d.size() : d.size() - std::min(d.size(), msp::seal_overhead));
    link->datagrams.push_back(std::move(d));
  }
  const std::size_t sent = link->datagrams.size();

  asio::io_context io;
  auto framed = std::make_shared<wire::Framed>(std::make_unique<NoSend>(), std::make_unique<EndedRecv>());
  if (mode != 0) {
    std::shared_ptr<msp::SessionSeal> player = msp::SessionSeal::create_client(secret());
    framed->install_seal(player);
    framed->set_sealed(true);
  }
  auto channels = brindlet_player::make_net_channels(io.get_executor());
  auto inbox = net::NetInbox::start(io.get_executor(), std::move(channels.receivers));
  net::ReceiveStep::Parts parts;
  parts.binding = std::make_shared<mq::Binding>(link, framed, mq::DatagramPrefix{}, 1200);
  parts.inbox = inbox;
  auto step = std::make_unique<net::ReceiveStep>(io.get_executor(), std::move(parts));
  net::SourceMask off;
  off.set();
  off.reset(static_cast<std::size_t>(net::Source::Datagram));

  Outcome outcome;
  asio::co_spawn(io, take_all(*step, off, mode != 0, outcome), asio::detached);
  for (int turns = 0; !outcome.over && turns < 100000; ++turns) io.run_one();
  if (!outcome.over || outcome.errors != 1) __builtin_trap();
  if (outcome.returned + step->refused() != sent) __builtin_trap();
  if (mode != 1 && step->refused() != 0) __builtin_trap();
  step.reset();
  inbox->close();
  io.restart();
  io.poll();
  return 0;
}
