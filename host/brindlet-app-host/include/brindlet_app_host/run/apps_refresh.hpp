// The lists of programs (`apps` of the host domain): read from the platform only
// while some participant holds the path open, and dropped as soon as nobody does.
// Nothing is read for a host that nobody asks: the task only looks at the model's
// count of who holds the path open.
#pragma once

#include "brindlet_app_host/platform/records.hpp"
#include "brindlet_app_host/program/model_service.hpp"
#include "brindlet_app_host/run/task_set.hpp"

#include <brindlet_model/core.hpp>
#include <brindlet_model/host/sections.hpp>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace brindlet_app_host::run {

/// What one reading of the platform found: the open programs, and the installed
/// ones when they were asked for.
struct AppsReading {
  std::vector<platform::ProgramEntry> open;
  std::optional<std::vector<platform::ProgramEntry>> installed;
};

/// Reads the platform off the runtime thread (it may block); `with_installed`
/// asks for the installed programs too.
using AppsQuery = std::function<boost::asio::awaitable<AppsReading>(bool with_installed)>;

/// How often the task looks, and how often it reads each list while someone
/// looks. Open windows come and go; installed programs seldom change and cost
/// more to read.
struct AppsTiming {
  std::chrono::steady_clock::duration look = std::chrono::milliseconds(500);
  std::chrono::steady_clock::duration open_every = std::chrono::seconds(2);
  std::chrono::steady_clock::duration installed_every = std::chrono::seconds(30);
};

/// Whether some participant holds `apps` of the `host` domain open.
bool apps_watched(const brindlet_model::Model& model);

/// The platform's entries as the host state keeps them, ids unique (the first
/// of an id stays).
brindlet_model::AppLists app_lists(const std::vector<platform::ProgramEntry>& open,
                                   const std::vector<platform::ProgramEntry>& installed);

/// Looks every `timing.look` (the first time at once) until `set` is aborted.
/// While someone holds `apps` open, reads both lists at once, then the open ones
/// every `open_every` and the installed ones every `installed_every`, and writes
/// them into the host state, refreshing the model when they changed. While nobody
/// does, the lists are dropped from the host state (the model drops them too
/// when the last holder lets go).
boost::asio::awaitable<void> apps_refresh_task(std::shared_ptr<TaskSet> set, std::shared_ptr<HostModelService> service,
                                               AppsQuery query, AppsTiming timing = {});

}  // namespace brindlet_app_host::run
