/*
 * Takes the device into an account and out of it, and follows a link request until it is settled.
 * `watch_link_request` polls the request and, once it is approved, signs in, claims the request
 * under the device's lock and hands over to `finish_sign_in`, which enrolls the computer, writes
 * the account record and publishes. `sign_out` removes the keys and the record, may leave a note
 * for the next start, and restarts.
 */
#include "brindlet_app_host/device/sign_in.hpp"

#include "brindlet_app_host/account/account_file.hpp"
#include "brindlet_app_host/account/context.hpp"
#include "brindlet_app_host/account/enroll.hpp"
#include "brindlet_app_host/account/forget.hpp"
#include "brindlet_app_host/account/link_request.hpp"
#include "brindlet_app_host/account/session.hpp"
#include "brindlet_app_host/files.hpp"
#include "brindlet_app_host/log.hpp"

#include <fmt/format.h>

#include <system_error>

namespace brindlet_app_host::device {

namespace {
constexpr std::string_view target = "account";
}  // namespace

// Call it after the sign-in has succeeded. `account` is held by value so that it lives across the
// wait; `device` and `context` are references and must outlive the coroutine.
boost::asio::awaitable<void> finish_sign_in(DeviceState& device, signin::SignInContext& context, std::string account) {
  std::string computer;
  if (auto enrolled = co_await signin::enroll(context, device.computer_name()); enrolled) {
    computer = std::move(*enrolled);
  } else {
    // Not fatal: `computer` stays empty in the record and the sign-in goes on.
    log::warn(target, fmt::format("this computer was not enrolled (the next start tries again): {}",
                                  enrolled.error().fmt()));
  }
  const account::AccountFile record{context.server(), account, std::move(computer)};
  if (const auto written = record.write(device.folder()); !written) {
    log::warn(target, fmt::format("account.json not written: {}", written.error().message()));
  }
  {
    // One lock covers the new account and the clearing of the signed-out fields, so no reader sees
    // an account beside an old `lost` or `linking`.
    auto fields = device.lock();
    fields->account = account;
    fields->joins_at.reset();
    fields->lost.reset();
    fields->lost_account.reset();
    fields->suggested_name.reset();
    fields->linking.reset();
  }
  device.publish();
  log::info(target, fmt::format("signed in to #{}", account));
}

// Holds its own shares of `device` and `context`, so both live as long as the loop does.
boost::asio::awaitable<void> watch_link_request(std::shared_ptr<DeviceState> device,
                                                std::shared_ptr<signin::SignInContext> context, std::string id,
                                                WatchSleep sleep) {
  // The device keeps one request id. Another id, or none, means this watcher has been replaced or
  // stopped.
  const auto still_ours = [&device, &id] { return device->lock()->link_request == id; };
  for (;;) {
    const bool go_on = co_await sleep(link_poll_interval);
    // Tested after the sleep, so a request dropped during the wait is not polled once more.
    if (!go_on || !still_ours()) co_return;
    auto word = co_await signin::link_request_state(*context, id);
    if (!word) {
      log::info(target, fmt::format("a waiting link: {}", word.error().fmt()));
      // A failed poll settles nothing, so the same request is asked about again after the next
      // sleep.
      continue;
    }
    if (*word == "waiting") continue;
    if (*word == "approved") {
      auto signed_in = co_await signin::sign_in(*context);
      if (!signed_in) {
        log::warn(target, fmt::format("let in, but the sign-in failed: {}", signed_in.error().fmt()));
        // `link_request` is still set here, so the next round polls again and can repeat the
        // sign-in.
        continue;
      }
      // The user may have stopped linking, or entered another code, while the
      // sign-in ran: that choice holds, and the token of this sign-in goes.
      bool taken = false;
      {
        // Test and reset share one lock, so a user's change comes before the claim or after it,
        // not between.
        auto fields = device->lock();
        taken = fields->link_request == id;
        if (taken) fields->link_request.reset();
      }
      if (!taken) {
        signin::forget_token(*context);
        co_return;
      }
      co_await finish_sign_in(*device, *context, signed_in->account_id);
      // Comes last, since an earlier restart could cut off the writing of the account record.
      device->restart();
      co_return;
    }
    {
      auto fields = device->lock();
      fields->link_request.reset();
      // `linking` is kept so that its end can be shown. A word other than `denied` that gets this
      // far counts as expired.
      if (fields->linking) fields->linking->state = *word == "denied" ? "denied" : "expired";
    }
    device->publish();
    co_return;
  }
}

void sign_out(DeviceState& device, const std::optional<std::string>& reason) {
  if (const auto& context = device.signin()) {
    if (const auto forgotten = signin::forget_keys(*context); !forgotten) {
      log::warn(target, fmt::format("the keys were not taken out of the credential store: {}", forgotten.error()));
    }
  }
  std::error_code ignored;
  std::filesystem::remove(device.folder() / "account.json", ignored);
  std::optional<std::string> account;
  {
    auto fields = device.lock();
    // Copied out so that the file below is written without holding the lock.
    account = fields->account;
  }
  // Without a reason no note is written. With one, `read_signed_out` picks the note up at the next
  // start; an empty account is written as null.
  if (reason) {
    (void)files::write_file_atomically(device.folder() / "signed-out.json", signed_out_text({account, *reason}));
  }
  log::info(target, fmt::format("signed out ({}): restarting into first run", signin::debug_optional(reason)));
  device.restart();
}

}  // namespace brindlet_app_host::device
