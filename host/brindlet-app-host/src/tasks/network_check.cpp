/*
 * Judges from STUN answers how likely a direct connection is and hands the verdict to a sink. The
 * configured entries are parsed, the probe runs on a separate executor because it may block, and
 * its answers are reduced to one verdict. A failed probe counts as no answers, so a verdict is
 * stored then too.
 */
#include "brindlet_app_host/tasks/network_check.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <set>

namespace brindlet_app_host::tasks {

namespace asio = boost::asio;
namespace netcheck = brindlet_net::netcheck;

std::string_view verdict_word(ReachVerdict verdict) {
  switch (verdict) {
    case ReachVerdict::direct_likely: return "direct_likely";
    case ReachVerdict::direct_possible: return "direct_possible";
    case ReachVerdict::relay_likely: return "relay_likely";
    case ReachVerdict::could_not_tell: return "could_not_tell";
  }
  return "could_not_tell";
}

const std::vector<std::string>& builtin_stun_entries() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::vector<std::string> entries{"stun:stun.l.google.com:19302", "stun:stun.cloudflare.com:3478",
                                                "stun:stun1.l.google.com:19302"};
  return entries;
}

std::vector<netcheck::StunServer> stun_server_list(const std::vector<std::string>& entries) {
  std::vector<netcheck::StunServer> servers;
  // An entry that does not parse is skipped and the rest keep their order; the result can be
  // empty.
  for (const auto& entry : entries)
    if (auto server = netcheck::parse_servers(entry)) servers.push_back(std::move(*server));
  return servers;
}

// Compares the outside endpoints that the servers saw. Two equal IPv4 endpoints give
// direct_likely; the same address with ports 4000 and 4001 gives relay_likely, unless an IPv6
// answer came too. A single endpoint of either family gives just direct_possible.
ReachVerdict judge_answers(const std::vector<netcheck::ProbeResult>& answers) {
  std::vector<std::pair<std::array<std::uint8_t, 16>, std::uint16_t>> v4;  // in answer order
  std::set<std::array<std::uint8_t, 16>> v6;
  std::size_t with_endpoint = 0;
  for (const auto& answer : answers) {
    if (!answer.mapped) continue;
    ++with_endpoint;
    if (answer.ipv6) {
      v6.insert(answer.mapped->ip);
    } else {
      v4.emplace_back(answer.mapped->ip, answer.mapped->port);
    }
  }
  enum class Ports { undecided, stable, changing };
  Ports ports = Ports::undecided;
  // One IPv4 answer has nothing to be compared with, so the ports stay undecided. Address and port
  // must both match for stable.
  if (v4.size() >= 2) {
    ports = std::all_of(v4.begin(), v4.end(), [&](const auto& e) { return e == v4.front(); }) ? Ports::stable
                                                                                              : Ports::changing;
  }
  bool direct = false;
  if (ports == Ports::stable) {
    direct = true;
  } else if (!v6.empty()) {
    direct = true;
  } else if (ports == Ports::changing) {
    direct = false;
  } else {
    direct = v4.size() == 1;
  }
  // The order matters: no endpoint comes first, then changing ports without IPv6, and the single
  // endpoint before the general case, since direct is already true for it.
  if (with_endpoint == 0) return ReachVerdict::could_not_tell;
  if (ports == Ports::changing && v6.empty()) return ReachVerdict::relay_likely;
  if (with_endpoint == 1) return ReachVerdict::direct_possible;
  return direct ? ReachVerdict::direct_likely : ReachVerdict::direct_possible;
}

namespace {

// A coroutine of its own whose arguments live in its frame: a capturing lambda
// would leave the frame pointing into a lambda object already gone.
asio::awaitable<std::vector<netcheck::ProbeResult>> probe_in_pool(StunProbe probe,
                                                                    std::vector<netcheck::StunServer> servers) {
  co_return probe(servers);
}

}  // namespace

NetworkCheckTask::NetworkCheckTask(std::shared_ptr<VerdictSink> sink, asio::any_io_executor blocking, Config config)
    : sink_(std::move(sink)), blocking_(std::move(blocking)), config_(std::move(config)) {}

asio::awaitable<void> NetworkCheckTask::run() {
  auto servers = stun_server_list(config_.entries);
  std::vector<netcheck::ProbeResult> answers;
  try {
    // The probe runs on blocking_, while this coroutine is suspended and resumes on its own
    // executor. The servers are moved into the other coroutine's frame.
    answers = co_await asio::co_spawn(blocking_, probe_in_pool(config_.probe, std::move(servers)), asio::use_awaitable);
  } catch (const std::exception&) {
    answers.clear();  // a failing probe is no answer
  }
  sink_->store_verdict(judge_answers(answers));
}

}  // namespace brindlet_app_host::tasks
