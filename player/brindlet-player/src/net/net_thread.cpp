/*
 * Sets up the network thread's work and runs it: the config becomes a join plan, the channels
 * become an inbox, and a SessionRunner gets both along with ports back to the loop.
 * thread_main_on() is then given the runner, wrapped in a session function, and a closure that
 * closes the inbox.
 */
#include "brindlet_player/net/net_thread.hpp"

#include <cstdio>
#include <string>

#include "brindlet_player/net/thread.hpp"
#include "brindlet_player/net/tracks_handlers.hpp"

namespace brindlet_player::net {

JoinPlan join_plan(const NetConfig& config) {
  namespace race = brindlet_reach::race;
  JoinPlan plan;
  plan.pin = config.pin;
  plan.hello = config.hello;
  // The certificate chain holds a single certificate.
  plan.race.identity = brindlet_reach::tls::ClientIdentity{{config.identity.cert}, config.identity.key.der};
  for (const auto& door : config.doors) plan.race.doors.push_back(race::RaceDoor{door.host, door.pin, door.port});
  if (config.relay) {
    const auto& target = *config.relay;
    race::RelaySettings relay;
    relay.slug = target.slug;
    relay.token = target.ticket;
    if (target.quic) relay.quic = race::HostPort{target.quic->host, target.quic->port};
    relay.ws_url = target.websocket;
    relay.cert_sha256 = target.cert_sha256;
    if (target.local) relay.lan = race::HostPort{target.local->address.to_string(), target.local->port};
    plan.race.relay = std::move(relay);
  }
  return plan;
}

void run_net_thread(NetThreadInputs inputs, HandlersFactory handlers) {
  auto& io = *inputs.io;
  auto inbox = NetInbox::start(io.get_executor(), std::move(inputs.channels));
  JoinPlan plan = join_plan(inputs.config);
  const LoopSender to_loop = inputs.to_loop;
  const auto error_line = [](std::string_view line) {
    const std::string out = std::string(line) + "\n";
    std::fwrite(out.data(), 1, out.size(), stderr);
  };
  RunnerParts parts;
  // Captures a copy, since the original plan is moved into thread_main_on() below; every join
  // starts from the same plan.
  parts.join = [plan](std::optional<VisitToken> visit) { return connect(plan, std::move(visit), false); };
  parts.shared = inputs.shared;
  parts.inbox = inbox;
  parts.video = inputs.video;
  parts.to_loop = [to_loop](LoopMessage message) { to_loop.send(std::move(message)); };
  parts.error_line = error_line;
  // A factory passed in replaces the standard track handlers; an empty one selects them.
  parts.handlers = handlers ? std::move(handlers) : track_handlers({inputs.video, inputs.shared, {}, {}, {}});
  auto runner = std::make_shared<SessionRunner>(std::move(parts));
  // One runner serves every call, so a renewing session meets whatever state the earlier one left
  // in it.
  SessionFn session = [runner](bool renewing, VisitSlot visit) { return runner->run(renewing, std::move(visit)); };
  thread_main_on(
      io, std::move(plan), inputs.shared, std::move(session), [to_loop](LoopMessage m) { to_loop.send(std::move(m)); },
      [inbox] { inbox->close(); });
}

}  // namespace brindlet_player::net
