// The Player's join over any frames a host (or a relay in the middle) might
// send before its Welcome: the first byte picks the path (even: a door, odd: a
// relay, where the key answer is awaited first), the rest is what the host's
// side of the control channel carries, then its end. Nothing may crash or
// hang; the join ends joined, or with one of the end reasons and statuses it
// knows; no end text carries the relay ticket or the visit secret unless the
// host's own bytes did.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "brindlet_player/net/connect.hpp"

namespace {

namespace wire = brindlet_reach::wire;
namespace race = brindlet_reach::race;
namespace net = brindlet_player::net;

class BytesRecv : public wire::RecvStream {
 public:
  explicit BytesRecv(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  wire::Task<wire::StreamRead> read(std::span<std::uint8_t> out, wire::Clock::time_point) override {
    const std::size_t n = std::min(out.size(), bytes_.size() - at_);
    if (n == 0) co_return wire::StreamRead{wire::StreamRead::Status::End, 0, {}};
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), n, out.begin());
    at_ += n;
    co_return wire::StreamRead{wire::StreamRead::Status::Data, n, {}};
  }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

class NullSend : public wire::SendStream {
 public:
  wire::Task<std::expected<void, std::string>> write_all(std::span<const std::uint8_t>) override {
    co_return std::expected<void, std::string>{};
  }
};

// Every attempt gives the same scripted control channel.
race::Task<race::AttemptResult<net::Winner>> scripted_arm(std::shared_ptr<wire::Framed> control) {
  net::Winner w;
  w.control = std::move(control);
  co_return w;
}

constexpr std::string_view ticket = "relay-ticket-secret";
constexpr std::string_view visit_secret = "visit-secret-value";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool relay = data[0] & 1;
  auto control = std::make_shared<wire::Framed>(std::make_unique<NullSend>(),
                                                std::make_unique<BytesRecv>(std::vector<std::uint8_t>(data + 1, data + size)));
  net::JoinPlan plan;
  plan.pin = std::string(64, 'a');
  plan.race.relay_quic_delay = std::chrono::milliseconds(0);  // no waiting between inputs
  if (relay) {
    race::RelaySettings r;
    r.slug = "den";
    r.token = std::string(ticket);
    r.quic = race::HostPort{"relay.example", 443};
    plan.race.relay = r;
  } else {
    plan.race.doors = {{"10.0.0.2", plan.pin, 7000}};
  }
  net::ConnectHooks hooks;
  hooks.arms.door = [control](race::RaceDoor, std::string, std::optional<brindlet_reach::tls::ClientIdentity>,
                              std::shared_ptr<race::Abort>) { return scripted_arm(control); };
  hooks.arms.relay_quic = [control](race::RelaySettings, std::shared_ptr<race::Abort>) {
    return scripted_arm(control);
  };

  boost::asio::io_context io;
  std::optional<std::expected<net::Joined, brindlet_player::NetEnd>> result;
  const std::optional<net::VisitToken> visit = net::VisitToken{"v1", std::string(visit_secret)};
  boost::asio::co_spawn(io, net::connect(plan, visit, false, std::move(hooks)),
                        [&](std::exception_ptr e, std::expected<net::Joined, brindlet_player::NetEnd> r) {
                          if (e) std::abort();
                          result.emplace(std::move(r));
                        });
  io.run();
  if (!result) std::abort();
  if (*result) return 0;
  const auto& end = result->error();
  if (end.reason != "connection_lost" && end.reason != "host_ended" && end.reason != "kicked") std::abort();
  if (std::string_view("\x02\x04\x05\x06\x07\x08\x09").find(static_cast<char>(end.status)) == std::string_view::npos) {
    std::abort();
  }
  // A host may echo anything it was sent; what the join adds itself never
  // carries a secret.
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (const auto& text : {end.message.value_or(""), end.detail.value_or("")}) {
    for (const auto secret : {ticket, visit_secret}) {
      if (input.find(secret) == std::string_view::npos && text.find(secret) != std::string::npos) std::abort();
    }
  }
  return 0;
}
