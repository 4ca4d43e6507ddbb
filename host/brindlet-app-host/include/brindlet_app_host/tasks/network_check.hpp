// The network check: once per run, asks a few public STUN servers from which
// address and port this computer's UDP traffic leaves its network, judges the
// answers and stores the verdict as the model's `reach.verdict`. Started by the
// run loop into its main task set unless the command line says `--no-netcheck`
// (`NetworkCheckTask::run` co_spawned on the host thread's runtime, with the
// runtime's blocking pool for the probe); ends after storing the verdict.
#pragma once

#include "brindlet_app_host/tasks/status_words.hpp"

#include <brindlet_net/netcheck.hpp>

#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without including it

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brindlet_app_host::tasks {


/// The three built-in STUN server entries, in the order they are asked.
const std::vector<std::string>& builtin_stun_entries();

/// The servers of the entries that parse, in their order; the others are skipped.
std::vector<brindlet_net::netcheck::StunServer> stun_server_list(const std::vector<std::string>& entries);

/// Judges the probe's answers (only the mapped endpoint and the IPv6 mark are read):
/// no endpoint at all → could_not_tell; IPv4 endpoints that differ in address or port
/// with no IPv6 answer → relay_likely; exactly one endpoint → direct_possible;
/// otherwise direct_likely when the IPv4 endpoints are all the same, or an IPv6
/// answer came, or there is one IPv4 endpoint; else direct_possible.
ReachVerdict judge_answers(const std::vector<brindlet_net::netcheck::ProbeResult>& answers);

/// The probe: the answers of the servers, or an exception for a failure. Blocking.
using StunProbe =
    std::function<std::vector<brindlet_net::netcheck::ProbeResult>(const std::vector<brindlet_net::netcheck::StunServer>&)>;

/// Where the verdict goes.
class VerdictSink {
 public:
  virtual ~VerdictSink() = default;
  /// Under the model service's mutex: stores `reach.verdict`, rebuilds the host
  /// domain and flushes the model service.
  virtual void store_verdict(ReachVerdict verdict) = 0;
};

class NetworkCheckTask {
 public:
  struct Config {
    std::vector<std::string> entries = builtin_stun_entries();
    StunProbe probe = [](const auto& servers) { return brindlet_net::netcheck::run(servers); };
  };

  /// `blocking` runs the probe (the runtime's blocking pool).
  NetworkCheckTask(std::shared_ptr<VerdictSink> sink, boost::asio::any_io_executor blocking, Config config);

  /// One check: the probe in the blocking pool, the judgement, the verdict stored.
  /// A failing probe counts as no answer. Nothing is logged.
  boost::asio::awaitable<void> run();

 private:
  std::shared_ptr<VerdictSink> sink_;
  boost::asio::any_io_executor blocking_;
  Config config_;
};

}  // namespace brindlet_app_host::tasks
