// The join plan of a Player that dials one door on loopback, for the end-to-end
// tests of the join (the Player's own and the host's in-process one).
#pragma once

#include <cstdint>
#include <string>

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

}  // namespace player_test
