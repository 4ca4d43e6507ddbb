// The applier's run, from reading the plan to the summary line.
#include "brindlet_update/apply.hpp"

#include "paths.hpp"
#include "update_log.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brindlet_update {

namespace fs = std::filesystem;

namespace {

bool plain_absolute(const fs::path& p) {
  if (!p.is_absolute() || p.filename().empty()) return false;
  for (const auto& part : p) {
    if (part == "." || part == "..") return false;
  }
  return true;
}

bool strictly_inside(const fs::path& root, const fs::path& p) {
  return plain_absolute(p) && p != root && paths::within(root, p);
}

std::string json_line(const nlohmann::json& object) {
  // Keys of a plain object come out sorted, which is the order the lines promise.
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void print(std::ostream* stream, std::ostream& fallback, const std::string& line) {
  std::ostream& out = stream != nullptr ? *stream : fallback;
  out << line << '\n';
  out.flush();
}

// Waits at most `limit` for the old host to let go of host.lock: true when
// the lock was taken (and released at once), or when there is no lock file to
// wait for. The waiting thread is abandoned when the limit passes; it ends
// with the old host.
bool old_host_let_go(const fs::path& host_data, std::chrono::milliseconds limit) {
  const int fd = ::open((host_data / "host.lock").c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return true;
  struct Report {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<bool> taken;
  };
  auto report = std::make_shared<Report>();
  std::thread([report, fd] {
    int r = 0;
    while ((r = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (r == 0) ::flock(fd, LOCK_UN);
    ::close(fd);
    {
      std::lock_guard lock(report->mutex);
      report->taken = r == 0;
    }
    report->done.notify_one();
  }).detach();
  std::unique_lock lock(report->mutex);
  report->done.wait_for(lock, limit, [&] { return report->taken.has_value(); });
  return report->taken.value_or(false);
}

// The names of every entry of `folder`; a listing error counts as none.
std::vector<std::string> entries_of(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path().filename().string());
  }
  if (ec) out.clear();
  return out;
}

void remove_folder(const fs::path& folder) {
  std::error_code ec;
  fs::remove_all(folder, ec);
}

}  // namespace

bool plan_is_safe(const Plan& plan) {
  // The install folder is never the root or a folder right below it, so that
  // the staging folder beside it is one the applier may make and delete.
  if (!plain_absolute(plan.install) || plan.install.parent_path() == plan.install.root_path()) return false;
  if (!strictly_inside(plan.install, plan.host.path)) return false;
  return !plan.shell || strictly_inside(plan.install, plan.shell->path);
}

fs::path staging_folder_of(const fs::path& install) {
  return install.parent_path() / ("." + install.filename().string() + ".update");
}

void quit_shell(const std::optional<Program>& shell) {
  if (!shell) return;
  (void)run_and_wait(Program{shell->path, {"--quit"}, shell->env});
}

void start_shell(const std::optional<Program>& shell) {
  if (shell) (void)spawn_detached(*shell);
}

bool finish(const fs::path& update_folder, const Plan& plan, Outcome outcome, const TrialTarget& host,
            const std::optional<Program>& shell, std::chrono::milliseconds limit) {
  (void)write_last(update_folder, Last{plan.from, plan.to, outcome, plan.notes});
  const auto tried = trial(host, limit);
  start_shell(shell);
  return tried && *tried == TrialResult::confirmed;
}

std::string no_plan_line() { return json_line({{"event", "error"}, {"message", "no plan"}}); }

std::string refused_line(std::string_view why) {
  return json_line({{"event", "update_refused"}, {"why", std::string(why)}});
}

std::string applied_line(std::string_view from, bool host_serves, std::string_view outcome, std::string_view to) {
  return json_line({{"event", "applied"},
                    {"from", std::string(from)},
                    {"host_serves", host_serves},
                    {"outcome", std::string(outcome)},
                    {"to", std::string(to)}});
}

void log_applier_not_started(std::string_view error) { update_log()->warn("the applier did not start: {}", error); }

int apply(const fs::path& plan_path, const ApplyOptions& options) {
  BundleTools& tools = options.tools != nullptr ? *options.tools : system_bundle_tools();
  // 1. The plan.
  const fs::path folder = plan_path.parent_path();
  if (folder.empty()) return 2;
  const auto read = read_plan(folder);
  if (!read || !plan_is_safe(*read)) {
    print(options.out, std::cout, no_plan_line());
    return 2;
  }
  const Plan& plan = *read;
  // 2. The staging folder and the shell.
  const fs::path staging = staging_folder_of(plan.install);
  const fs::path new_bundle = staging / plan.install.filename();
  const TrialTarget host{plan.host, plan.host_data};
  quit_shell(plan.shell);

  const auto end = [&](bool host_serves, std::string_view outcome) {
    print(options.out, std::cout, applied_line(plan.from, host_serves, outcome, plan.to));
    return host_serves ? 0 : 1;
  };
  const auto fail = [&](Outcome outcome) {
    const bool serves = finish(folder, plan, outcome, host, plan.shell, options.trial_limit);
    return end(serves, outcome_word(outcome));
  };
  const auto fail_unpacked = [&](Outcome outcome) {
    remove_folder(staging);
    return fail(outcome);
  };

  // 3. The old host lets go.
  if (!old_host_let_go(plan.host_data, options.lock_limit)) {
    (void)write_last(folder, Last{plan.from, plan.to, Outcome::busy, plan.notes});
    start_shell(plan.shell);
    return end(true, outcome_word(Outcome::busy));
  }
  // 4. The package is exactly what was signed; the text is compared as it
  // stands, so a digest written in capitals is refused.
  const auto digest = sha256_file(plan.package);
  if (!digest || *digest != plan.sha256) return fail(Outcome::bad_package);
  // 5–6. The place.
  if (plan.install.native().find("/AppTranslocation/") != std::string::npos) return fail(Outcome::translocated);
  const fs::path parent = plan.install.parent_path();
  if (parent.empty() || parent == plan.install) return fail(Outcome::failed);
  if (::access(parent.c_str(), W_OK) != 0 || ::access(plan.install.c_str(), W_OK) != 0) {
    return fail(Outcome::no_write);
  }
  // 7. A fresh staging folder.
  remove_folder(staging);
  if (::mkdir(staging.c_str(), 0777) != 0) return fail(Outcome::no_write);
  // 8–10. Unpack, find and check the new build: the package holds one install
  // folder, named as the installed one, and nothing beside it.
  if (!tools.unpack(plan.package, staging)) return fail_unpacked(Outcome::bad_package);
  const auto entries = entries_of(staging);
  if (entries.size() != 1 || entries.front() != plan.install.filename().string()) {
    return fail_unpacked(Outcome::bad_package);
  }
  if (auto why = check_bundle(tools, new_bundle, plan.install, plan.to)) {
    print(options.err, std::cerr, refused_line(*why));
    return fail_unpacked(Outcome::bad_package);
  }
  tools.drop_quarantine(new_bundle);
  // 12. The one change to the installed path.
  if (!tools.swap_bundles(new_bundle, plan.install)) return fail_unpacked(Outcome::no_write);
  tools.touch(plan.install);
  (void)write_last(folder, Last{plan.from, plan.to, Outcome::trying, plan.notes});
  // 15–16. The new build, twice if need be.
  if (try_trial(host, 2, options.trial_limit)) {
    remove_folder(staging);
    start_shell(plan.shell);
    return end(true, "none");
  }
  // 17. Roll back.
  (void)write_last(folder, Last{plan.from, plan.to, Outcome::did_not_start, plan.notes});
  bool serves = false;
  if (!swap_back(tools, staging, plan.install)) serves = try_trial(host, 1, options.trial_limit);
  start_shell(plan.shell);
  return end(serves, outcome_word(Outcome::did_not_start));
}

}  // namespace brindlet_update
