// The host's upload of queued problem reports to the service.
//
// One task for the whole life of the host's run sends the reports the three
// programs filed into the shared queue: up to 20 reports and 61440 bytes of
// JSON per request, POST "/api/v2/reports" with {"reports": [...]}, without a
// bearer token. A queue file leaves the queue only when the service answered
// 200, 400 or 413 for its batch, when it cannot be read, parsed or checked
// (deleted without a log line), or when it is 7 days old. While the service
// cannot be reached the wait between passes doubles up to 6 hours.
//
// Log lines (target "reports", information) carry a report's id, kind, reason
// and program only, never its note.
#pragma once

#include <utility>  // Boost 1.74's awaitable.hpp uses std::exchange without including it

#include "brindlet_app_host/http/client.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brindlet_app_host::reports {

/// The service's path for reports.
inline constexpr std::string_view kReportsPath = "/api/v2/reports";
/// At most this many reports go in one request.
inline constexpr std::size_t kBatchReports = 20;
/// The JSON texts of one request's reports add up to at most this many bytes.
inline constexpr std::size_t kBatchBytes = 61440;
/// A queued report this many seconds old or older is deleted unsent.
inline constexpr std::uint64_t kMaxAgeSeconds = 604800;
/// The wait after a pass that sent or found nothing, and the first step of the backoff.
inline constexpr std::chrono::seconds kPassDelay{60};
/// The longest wait after failed passes.
inline constexpr std::chrono::seconds kMaxDelay{21600};

/// The wall clock as whole seconds since 1970-01-01 UTC; nothing when it reads
/// earlier.
using WallSeconds = std::function<std::optional<std::uint64_t>()>;
/// The system's wall clock in that form.
std::optional<std::uint64_t> wall_seconds();

/// The client reports are sent with: the service at `server` trusting
/// `extra_roots` besides the system's; none without a server. Its limits are
/// short (reports are small), so that a silent service holds the run's ending
/// back by seconds at most.
std::optional<http::Client> service_client(const std::optional<std::string>& server,
                                           const std::vector<http::Der>& extra_roots);

/// What one pass did.
struct PassOutcome {
  enum class Kind : std::uint8_t {
    nothing,  ///< reports off, or no report to send
    sent,     ///< the service took the batch (`count` reports)
    failed,   ///< the service was not reached or answered another status; the batch stays
  };
  Kind kind = Kind::nothing;
  std::size_t count = 0;
  bool operator==(const PassOutcome&) const = default;
};

/// One pass over `folder`'s queue: the switch, the listing in path order, each
/// file read, parsed, checked and aged (deleted silently when it fails), one
/// batch sent, and the batch's files deleted when the service answered 200, 400
/// or 413. Runs on the caller's runtime; file work is done inline.
boost::asio::awaitable<PassOutcome> upload_pass(std::filesystem::path folder, http::Client client,
                                                WallSeconds now = wall_seconds);

/// The wait after a pass: 60 s after one that sent or found nothing; after a
/// failure, `delay` doubled, at most 21600 s.
std::chrono::seconds next_delay(const PassOutcome& outcome, std::chrono::seconds delay);

/// Waits `delay`; false when the wait was cut short (the runtime is ending),
/// which ends the loop.
using Sleep = std::function<boost::asio::awaitable<bool>(std::chrono::seconds delay)>;
/// A steady timer on the current runtime.
boost::asio::awaitable<bool> timer_sleep(std::chrono::seconds delay);

/// The upload task: a pass at once, then a pass after each wait of
/// `next_delay`, logging "{} problem report(s) sent" after a pass that sent.
/// Ends only when `sleep` says so.
boost::asio::awaitable<void> upload_loop(std::filesystem::path folder, http::Client client,
                                         Sleep sleep = timer_sleep, WallSeconds now = wall_seconds);

}  // namespace brindlet_app_host::reports
