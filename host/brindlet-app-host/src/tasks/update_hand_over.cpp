/*
 * Hands a staged update to a separate applier process. process_inputs collects what the running
 * process knows about itself; hand_over checks the staged version and the target, writes
 * plan.json, copies this executable into a private folder and starts the copy detached. Variables
 * with secret-looking names are left out of the plan on disk and reach the applier through its
 * environment instead. On failure hand_over returns a short word, the kind that not_handed_over
 * turns into a log line, a report and a failure state.
 */
#include "brindlet_app_host/tasks/update_hand_over.hpp"

#include "brindlet_app_host/log.hpp"

#include <brindlet_reports/filing.hpp>
#include <brindlet_update/trial.hpp>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace brindlet_app_host::tasks::update {

namespace fs = std::filesystem;

std::vector<std::pair<std::string, std::string>> passed_environment(const std::vector<std::string>& environment) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& entry : environment) {
    // Splits at the first equals sign, so a value may hold more of them: BRINDLET_A=b=c gives
    // BRINDLET_A and b=c. An entry without one is skipped.
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    const auto name = entry.substr(0, eq);
    if (name.size() >= 9 && name.starts_with("BRINDLET_")) out.emplace_back(name, entry.substr(eq + 1));
  }
  return out;
}

// Judges by the name alone, in any letter case and anywhere in it, and so leans towards secret:
// BRINDLET_KEYBOARD counts because it contains KEY.
bool holds_secret(std::string_view name) {
  // The file of the update keys this host trusts: public keys, and a host
  // started again without it would have no updater.
  if (name == "BRINDLET_UPDATE_KEYS") return false;
  std::string upper(name);
  // The unsigned char matters: toupper is undefined for the negative values a plain char can have.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  for (const std::string_view mark : {"TOKEN", "PASSWORD", "PASSWD", "SECRET", "KEY", "CREDENTIAL"})
    if (upper.find(mark) != std::string::npos) return true;
  return false;
}

// Tells whether another holder has the shell's lock by trying to take it without waiting. A lock
// gained by the attempt is given back at once.
bool shell_running(const fs::path& shell_lock) {
  // Opened without creating it, so a missing lock file means that no shell is running.
  const int fd = ::open(shell_lock.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const bool locked_by_another = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  if (!locked_by_another) ::flock(fd, LOCK_UN);
  ::close(fd);
  return locked_by_another;
}

namespace {

// The applier starts in a session of its own with nothing of this process but
// its environment: no descriptor beyond the null standard streams.
std::expected<void, std::string> spawn_real(const Program& program) {
  if (auto started = brindlet_update::spawn_detached(program); !started) {
    return std::unexpected(started.error().message);
  }
  return {};
}

std::vector<std::string> read_cmdline_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> out;
  std::string item;
  while (std::getline(in, item, '\0')) out.push_back(item);
  // The first item is the program's own name. The plan carries the executable's path separately,
  // so it is dropped here.
  if (!out.empty()) out.erase(out.begin());
  return out;
}

/// Copies `from` to `to`, which is created anew (exclusively, never through a link)
/// with mode 0700, so nobody else can have put or opened a file there first.
std::expected<void, std::string> copy_exclusive(const fs::path& from, const fs::path& to) {
  // An older copy has to go first, because the exclusive create below refuses an existing file.
  // Having none is fine.
  if (::unlink(to.c_str()) != 0 && errno != ENOENT) return std::unexpected(std::string(std::strerror(errno)));
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected(std::string(std::strerror(errno)));
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (out < 0) {
    // Kept before the close, which may overwrite errno.
    const int e = errno;
    ::close(in);
    return std::unexpected(std::string(std::strerror(e)));
  }
  char buffer[1 << 16];
  bool ok = true;
  for (;;) {
    const auto n = ::read(in, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    // A write may take fewer bytes than asked, so it continues from where the last one ended until
    // the block is out.
    for (ssize_t done = 0; done < n;) {
      const auto w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      done += w;
    }
    if (!ok) break;
  }
  // Errors that appear only when the data reaches the disk are caught here, before the copy is
  // started as a program.
  ok = ok && ::fsync(out) == 0;
  ::close(in);
  // The close stands first so that it runs even after a failed copy; the other way round the
  // descriptor would leak.
  ok = ::close(out) == 0 && ok;
  if (!ok) {
    ::unlink(to.c_str());
    return std::unexpected(std::string("the copy was not written"));
  }
  return {};
}

/// The applier's folder: made private (0700) whatever existed, and never a link.
bool private_applier_folder(const fs::path& folder) {
  std::error_code ec;
  // The error is not looked at, since the check below decides on whatever is there now.
  fs::create_directories(folder, ec);
  struct stat st {};
  // lstat does not follow links, so a link to a folder fails the test. The owner must be this
  // process's effective user before the mode is changed.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  return ::chmod(folder.c_str(), 0700) == 0;
}

}  // namespace

HandOverInputs process_inputs(fs::path install_path, fs::path updater_folder, fs::path host_data,
                              std::string running_version) {
  HandOverInputs inputs;
  inputs.install_path = std::move(install_path);
  inputs.updater_folder = std::move(updater_folder);
  inputs.host_data = std::move(host_data);
  inputs.running_version = std::move(running_version);
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  // If the link cannot be read the path stays empty, and hand_over then fails with "failed".
  if (!ec) inputs.current_executable = std::move(exe);
  inputs.arguments = read_cmdline_arguments();
  // Taken whole; hand_over picks the variables to pass on.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) inputs.environment.emplace_back(*e);
  inputs.spawn_detached = spawn_real;
  return inputs;
}

std::string not_handed_over_line(std::string_view version, std::string_view word) {
  return fmt::format("{} was not handed over: {}", version, word);
}

// Each sink is optional: without one the line goes to the log and the report is filed directly,
// while the failure state is simply not set. The report gets the word after clean_word, the other
// two get it as given.
void not_handed_over(std::string_view version, std::string_view word, const NotHandedOverSinks& sinks) {
  const auto line = not_handed_over_line(version, word);
  if (sinks.warn) {
    sinks.warn(line);
  } else {
    log::warn("update", line);
  }
  const std::string reason = brindlet_reports::clean_word(word);
  if (sinks.file_report) {
    sinks.file_report("update_failed", reason, "hand_over");
  } else if (auto filed = brindlet_reports::new_report(brindlet_reports::ReportDraft{
                 "update_failed", reason, std::string("hand_over"), std::nullopt, {}, std::nullopt, std::nullopt});
             !filed) {
    log::debug("reports", filed.error().message());
  }
  if (sinks.set_update_failure) sinks.set_update_failure(word, version);
}

// Success means that the applier was started, not that the update is in place. The checks come
// before the first write, so an early failure leaves the updater folder as it was.
std::expected<void, std::string> hand_over(const HandOverInputs& inputs, std::string_view version) {
  const auto info = inputs.info ? inputs.info : [](std::string_view line) { log::info("update", line); };
  const auto warn = inputs.warn ? inputs.warn : [](std::string_view line) { log::warn("update", line); };
  const auto fail = [](std::string word) { return std::unexpected(std::move(word)); };

  // 1. The staged update, for exactly this version.
  const auto staged = read_staged(inputs.updater_folder);
  // The staged files may belong to another version than the one asked for, and that one must not
  // be installed in its place.
  if (!staged || staged->version != version) return fail("failed");
  // 2–3. Where it goes.
  const auto& install = inputs.install_path.native();
  // macOS can run a downloaded app from a temporary read-only location with this folder in its
  // path; replacing it there would not update the installed app.
  if (install.find("/AppTranslocation/") != std::string::npos) return fail("translocated");
  const auto parent = inputs.install_path.parent_path();
  // Turns away paths without a usable folder above them, such as "/" or a bare file name.
  if (!inputs.install_path.has_relative_path() || parent.empty() || parent == inputs.install_path)
    return fail("failed");
  // A NUL would cut the path short of what the system is asked about.
  if (install.find('\0') != std::string::npos) return fail("no_write");
  // Asks about the folder, because putting a new entry in place needs write permission there.
  if (::access(parent.c_str(), W_OK) != 0) return fail("no_write");
  // 4. This executable.
  if (!inputs.current_executable) return fail("failed");
  const auto exe = *inputs.current_executable;
  // 5–6. The environment passed on, and the shell.
  const auto passed = passed_environment(inputs.environment);
  // Two lists from here on: written goes into the plan file, passed goes to the applier process.
  std::vector<std::pair<std::string, std::string>> written;
  for (const auto& entry : passed)
    if (!holds_secret(entry.first)) written.push_back(entry);
  // The shell's folder lies beside the host's: with host data in /data/host the lock is
  // /data/shell/shell.lock.
  const auto data_root = inputs.host_data.parent_path();
  std::optional<Program> shell;
  // The plan names the shell only if it is running now. Its program is expected next to this
  // executable.
  if (shell_running(data_root / "shell" / "shell.lock")) {
    shell = Program{(exe.parent_path() / "brindlet-shell").string(), {"--login"}, written};
  }
  // 7–8. The plan.
  const Plan plan{inputs.running_version,
                  std::string(version),
                  staged->notes,
                  inputs.updater_folder / staged->file,
                  staged->sha256,
                  inputs.install_path,
                  inputs.host_data,
                  Program{exe.string(), inputs.arguments, written},
                  shell};
  const auto plan_path = inputs.updater_folder / "plan.json";
  if (!brindlet_update::write_plan(inputs.updater_folder, plan)) return fail("failed");
  // Failures after the plan is written leave through here, so that no plan stays behind without an
  // applier. A failed removal is ignored, as the hand-over has failed already.
  const auto failed_after_plan = [&plan_path] {
    std::error_code ec;
    fs::remove(plan_path, ec);
    return std::unexpected(std::string("failed"));
  };
  // 9. The applier: a fresh private copy of this executable.
  const auto folder = inputs.updater_folder / "applier";
  if (!private_applier_folder(folder)) return failed_after_plan();
  const auto applier = folder / "brindlet";
  if (!copy_exclusive(exe, applier)) return failed_after_plan();
  // 10. Started detached; the secrets kept out of the plan reach it in its environment.
  const auto started = inputs.spawn_detached(Program{applier.string(), {"--apply-update", plan_path.string()}, passed});
  if (!started) {
    warn(fmt::format("the applier did not start: {}", started.error()));
    return failed_after_plan();
  }
  info(fmt::format("handed over to the applier for {}", version));
  return {};
}

}  // namespace brindlet_app_host::tasks::update
