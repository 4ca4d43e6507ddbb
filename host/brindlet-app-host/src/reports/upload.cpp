/*
 * Sends queued problem reports to a server in batches and deletes them once the server has given a
 * final answer. The loop runs a pass, logs a sent batch, takes the next delay from the outcome and
 * sleeps, until the sleep yields false. The files on disk carry the pending work from pass to
 * pass: a failed pass leaves its batch there, and the next one reads the queue again.
 */
#include "brindlet_app_host/reports/upload.hpp"

#include "reports/log_target.hpp"

#include "brindlet_app_host/log.hpp"

#include <brindlet_reports/filing.hpp>
#include <brindlet_reports/folder.hpp>
#include <brindlet_reports/report.hpp>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

namespace brindlet_app_host::reports {

namespace fs = std::filesystem;

namespace {

// Yields nothing when the file cannot be opened or breaks off while read. An empty file yields an
// empty string, so it is left to the parser to judge.
std::optional<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

// The error code overload keeps a failed removal from throwing out of the pass. The file then
// stays in the queue and is met again next time.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

struct BatchEntry {
  fs::path path;
  brindlet_reports::Report report;
  std::string json;
};

}  // namespace

// A clock set before 1970 gives no value, since the cast to unsigned would turn a negative count
// into a huge time.
std::optional<std::uint64_t> wall_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::optional<http::Client> service_client(const std::optional<std::string>& server,
                                           const std::vector<http::Der>& extra_roots) {
  if (!server) return std::nullopt;
  http::Client client(*server);
  client.set_extra_roots(extra_roots);
  client.idle_limit = std::chrono::seconds(10);
  client.request_limit = std::chrono::seconds(20);
  return client;
}

boost::asio::awaitable<PassOutcome> upload_pass(fs::path folder, http::Client client, WallSeconds now) {
  // Without a clock function, or when it has no value, the age limit below is skipped and reports
  // of any age may go out.
  const std::optional<std::uint64_t> clock = now ? now() : std::nullopt;
  if (!brindlet_reports::enabled(folder)) co_return PassOutcome{};

  std::vector<BatchEntry> batch;
  std::size_t total = 0;
  for (const auto& entry : brindlet_reports::queue_files(folder / "queue")) {
    // What cannot be read, parsed or checked would fail at every pass: it goes.
    const auto text = read_whole(entry.path);
    if (!text) {
      remove_quietly(entry.path);
      continue;
    }
    auto report = brindlet_reports::Report::from_json(*text);
    if (!report || report->check()) {
      remove_quietly(entry.path);
      continue;
    }
    // A report dated after now has age 0.
    if (clock && report->at < *clock && *clock - report->at >= kMaxAgeSeconds) {
      remove_quietly(entry.path);
      continue;
    }
    // A full batch ends the pass only here, after the checks, so bad files met before the next
    // good report are still removed.
    if (batch.size() >= kBatchReports) break;
    std::string json = report->to_json();
    total += json.size();
    // The sum covers the report texts, not the wrapper or commas. The pass stops at the first
    // report that does not fit instead of looking for a smaller one, which keeps the queue's
    // order.
    if (total > kBatchBytes) break;
    batch.push_back(BatchEntry{entry.path, std::move(*report), std::move(json)});
  }
  if (batch.empty()) co_return PassOutcome{};

  // The reports' own JSON texts are spliced in as they are, so the service gets
  // exactly the bytes each file's check was run on.
  std::string body = R"({"reports":[)";
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (i > 0) body += ',';
    body += batch[i].json;
  }
  body += "]}";
  // The span only points into `body`, which lives in the coroutine frame and so outlasts the
  // awaited request.
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
  // No bearer token: reports are sent by computers that may not be signed in.
  auto answer = co_await http::request(std::move(client), "POST", std::string(kReportsPath), std::nullopt,
                                       "application/json", bytes);
  if (!answer) {
    log::info(log_target, fmt::format("the server was not reached ({}); later", answer.error()));
    co_return PassOutcome{PassOutcome::Kind::failed, 0};
  }
  const auto status = answer->status;
  // Any other status counts as passing trouble: the files stay and the delay grows.
  if (status != 200 && status != 400 && status != 413) {
    log::info(log_target, fmt::format("the server answered {}; later", status));
    co_return PassOutcome{PassOutcome::Kind::failed, 0};
  }
  // 400 and 413 also take the batch: sending it again would be refused again.
  for (const auto& sent : batch) {
    log::info(log_target, fmt::format("sent {} {}/{} ({})", sent.report.id, sent.report.kind, sent.report.reason,
                                      sent.report.program));
  }
  // Files go only after the answer, so a process that ends before this line sends the same reports
  // again.
  for (const auto& sent : batch) remove_quietly(sent.path);
  co_return PassOutcome{PassOutcome::Kind::sent, batch.size()};
}

// Failures double the delay up to kMaxDelay, so 60 s becomes 120 s if the cap allows it. A sent or
// idle pass goes back to kPassDelay.
std::chrono::seconds next_delay(const PassOutcome& outcome, std::chrono::seconds delay) {
  if (outcome.kind != PassOutcome::Kind::failed) return kPassDelay;
  return std::min(delay * 2, kMaxDelay);
}

boost::asio::awaitable<bool> timer_sleep(std::chrono::seconds delay) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
  boost::system::error_code ec;
  // A cancelled wait arrives in `ec` instead of as an exception, and the false result is what ends
  // upload_loop.
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  co_return !ec;
}

boost::asio::awaitable<void> upload_loop(fs::path folder, http::Client client, Sleep sleep, WallSeconds now) {
  std::chrono::seconds delay = kPassDelay;
  while (true) {
    // The pass moves its client into the request, so each round needs a clone.
    const PassOutcome outcome = co_await upload_pass(folder, client.clone(), now);
    if (outcome.kind == PassOutcome::Kind::sent) {
      log::info(log_target, fmt::format("{} problem report(s) sent", outcome.count));
    }
    delay = next_delay(outcome, delay);
    if (!co_await sleep(delay)) co_return;
  }
}

}  // namespace brindlet_app_host::reports
