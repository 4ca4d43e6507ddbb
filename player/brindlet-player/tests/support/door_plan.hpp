// The join plan of a Player that dials one door on loopback, and the join
// started on a runtime, for the end-to-end tests of the join (the Player's own
// and the host's in-process one).
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "brindlet_player/net/connect.hpp"

namespace player_test {

inline brindlet_player::net::JoinPlan door_plan(const std::string& pin, std::uint16_t port,
                                                brindlet_reach::tls::ClientIdentity identity) {
  namespace msp = brindlet_msp;
  brindlet_player::net::JoinPlan plan;
  plan.pin = pin;
  plan.race.identity = std::move(identity);
  plan.race.doors = {{"127.0.0.1", pin, port}};
  plan.hello.client = {"me", "brindlet-player", "0.3.8", "linux", std::nullopt};
  plan.hello.caps.media = {msp::MediaMode::datagram, msp::MediaMode::stream};
  plan.hello.display = {1920, 1080, 60.0f, false};
  return plan;
}

using JoinResult = std::expected<brindlet_player::net::Joined, brindlet_player::NetEnd>;

/// Starts the join with the real attempts on `io`; the slot holds its result
/// once it has ended (a failure thrown inside comes out of the runtime's turn).
inline std::shared_ptr<std::optional<JoinResult>> start_join(boost::asio::io_context& io,
                                                             brindlet_player::net::JoinPlan plan) {
  auto slot = std::make_shared<std::optional<JoinResult>>();
  boost::asio::co_spawn(io, brindlet_player::net::connect(std::move(plan), std::nullopt, false),
                        [slot](std::exception_ptr e, JoinResult r) {
                          if (e) std::rethrow_exception(e);
                          slot->emplace(std::move(r));
                        });
  return slot;
}

}  // namespace player_test
