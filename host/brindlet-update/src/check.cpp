// One check, from the signed envelope to the staged package, and the schedule
// of checks.
#include "brindlet_update/task.hpp"

#include "update_log.hpp"

#include <chrono>
#include <vector>

namespace brindlet_update {

namespace {

// The envelope's bytes, or the failure code of the fetch.
boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, std::string>> fetch_envelope(const Updater& u) {
  // A failed request, a status other than 200, a broken body and an oversized one all end in this
  // one code.
  const std::unexpected<std::string> no_connection(std::string("no_connection"));
  auto response = co_await http::get(u.http(), u.settings().manifest_address, 0);
  if (!response || response->status != 200) co_return no_connection;
  std::vector<std::uint8_t> body;
  for (;;) {
    auto piece = co_await response->body.next_chunk();
    if (!piece) co_return no_connection;
    if (!*piece) break;
    // The body never exceeds the limit, so the subtraction cannot wrap. With 65,000 bytes held, a
    // piece of 536 still fits and one of 537 ends the fetch.
    if ((*piece)->size() > max_envelope_bytes - body.size()) co_return no_connection;
    body.insert(body.end(), (*piece)->begin(), (*piece)->end());
  }
  co_return body;
}

// Nothing newer (or a skipped version): the staged package if any, else Idle.
void nothing_newer(Updater& u, const std::optional<Staged>& staged) {
  if (staged) {
    u.set_state(ready_of(*staged));
  } else {
    u.set_state(state::Idle{});
  }
}

std::string seconds_text(Duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + "s";
}

}  // namespace

// Holds `u` by reference across its waits, so the caller must keep the updater alive until the
// check ends. The stop is tested again after each wait, before any state is set.
boost::asio::awaitable<void> check_once(Updater& u, bool asked) {
  const UpdaterConfig& settings = u.settings();
  const auto log = update_log();
  const std::optional<Staged> staged = read_staged(settings.update_folder);

  // Three results are kept apart: an error code, an empty offer (nothing newer) and an offer.
  // Starting from "no_connection" covers a failed fetch without a branch of its own.
  std::expected<std::optional<Offer>, std::string> opened = std::unexpected(std::string("no_connection"));
  auto body = co_await fetch_envelope(u);
  if (u.stopped()) co_return;
  if (body) {
    const EnvelopeCheck check{settings.keys, settings.channel, settings.running_version, settings.platform,
                              settings.manifest_address};
    if (auto offer = open_envelope(*body, check)) {
      opened = std::move(*offer);
    } else {
      log->warn("the manifest is refused: {}", offer.error().text());
      opened = std::unexpected(std::string("bad_signature"));
    }
  }

  if (!opened) {
    const std::string& code = opened.error();
    log->info("check: {}", code);
    // The order decides what is shown: a refused manifest hides even a staged package, while a
    // lost connection does not. With nothing staged, a lost connection shows only if the check was
    // asked for; otherwise the state stays as it was.
    if (code == "bad_signature") {
      u.set_state(state::Failed{code, std::nullopt});
    } else if (staged) {
      u.set_state(ready_of(*staged));
    } else if (asked) {
      u.set_state(state::Failed{code, std::nullopt});
    }
    co_return;
  }
  if (!*opened) {
    nothing_newer(u, staged);
    co_return;
  }
  const Offer& offer = **opened;
  const std::string version = offer.version.text();
  if (read_skip(settings.update_folder) == version) {
    nothing_newer(u, staged);
    co_return;
  }
  // The digest must match too: a package published again under the same version with other bytes
  // is downloaded anew.
  if (staged && staged->version == version && staged->sha256 == offer.package.sha256) {
    u.set_state(ready_of(*staged));
    co_return;
  }

  log->info("{} is available: downloading {} bytes", version, offer.package.size);
  u.set_state(state::Available{version, offer.notes});
  // The captured references point into this coroutine's frame, which outlives each awaited
  // download.
  const Progress progress = [&u, &version, &offer](std::uint64_t done, std::uint64_t size) {
    u.set_state(state::Downloading{version, offer.notes, done, size});
  };
  // `retry` is never reset, so the delays bound the whole check: three delays allow at most four
  // downloads.
  for (std::size_t retry = 0;; ++retry) {
    auto file = co_await download(settings.update_folder, offer, u.http(), progress);
    // A host that ended meanwhile has no state to show; the partial file stays.
    if (u.stopped()) co_return;
    if (file) {
      stage(settings.update_folder, offer, *file);
      const Staged record = staged_record(offer, *file);
      u.set_state(state::Ready{version, offer.notes, std::nullopt, record.others_need_it});
      co_return;
    }
    const DownloadError& error = file.error();
    if (error.kind == DownloadError::Kind::Network && retry < settings.retry_delays.size()) {
      const Duration delay = settings.retry_delays[retry];
      log->info("download of {} broke ({}): resuming in {}", version, error.text(), seconds_text(delay));
      // A check request is not listened to here: it stays kept for after this check.
      co_await u.clock().wait(delay, nullptr);
      if (u.stopped()) co_return;
      continue;
    }
    log->info("download of {}: {}", version, error.text());
    u.set_state(state::Failed{std::string(error.code()), version});
    co_return;
  }
}

// Owning the pointer keeps the updater alive for the reference lent to `check_once`.
boost::asio::awaitable<void> run(std::shared_ptr<Updater> updater) {
  if (updater->settings().cannot_update) co_return;
  Duration next = updater->settings().first_delay;
  while (!updater->stopped()) {
    const bool asked = co_await updater->clock().wait(next, &updater->check_request());
    // A stop can end the wait as if its time had passed, so without this test a check would still
    // start.
    if (updater->stopped()) break;
    co_await check_once(*updater, asked);
    // Counted from the end of the check, so a long download moves the next one back. A request
    // raised meanwhile was kept and ends this wait at once.
    next = jittered(updater->settings().check_interval, 7200);
  }
}

}  // namespace brindlet_update
