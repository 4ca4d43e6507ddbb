// The file side of the replacement: the records it leaves, carrying a data
// folder over, the Trash, and the system tools it may run.
#include "brindlet_shell/replace.hpp"

#include "replace_tools.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "brindlet_app_host/files.hpp"
#include "brindlet_app_host/store/settings_earlier.hpp"
#include "brindlet_update/bundle.hpp"

namespace brindlet_shell::replace {

namespace fs = std::filesystem;

namespace {

/// "<path>: <system error>".
std::string path_error(const fs::path& path, const std::error_code& ec) { return path.string() + ": " + ec.message(); }

/// Longest version kept in `earlier.json`; the host reads no longer one.
constexpr std::size_t earlier_version_max = 16;

/// What the preview's data holds that belongs to its running programs or to
/// its own install, never to a new one.
constexpr std::array<std::string_view, 8> not_carried = {
    "host/host.lock",    "host/shell.launch", "host/restart.json", "host/updates",
    "host/carried.json", "host/earlier.json", "shell/shell.lock",  "shell/shell.sock"};

/// Makes `folder` (and its missing parents) with mode 0700 when it is not
/// there; a folder that is there keeps its mode.
std::expected<void, std::string> make_folder(const fs::path& folder) {
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return {};
  fs::create_directories(folder, ec);
  if (!ec) fs::permissions(folder, fs::perms::owner_all, ec);
  if (ec) return std::unexpected(path_error(folder, ec));
  return {};
}

// The dot in front is required: ".account.json.tmp" matches, "account.tmp" does not and is carried
// like other files.
bool is_temporary_name(std::string_view name) {
  return name.size() > 3 && name.starts_with('.') && name.ends_with(".tmp");
}

}  // namespace

namespace detail {

// Changes A to Z and leaves other bytes alone, whatever the locale. The length stays the same, so
// an offset found in the result also fits the original.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Reports neither a failed start nor the exit status, so a caller that depends on the effect has
// to check it another way, as run does with the host's lock. There is no time limit: the call
// returns when the program ends.
void run_and_wait(const std::string& program, const std::vector<std::string>& args,
                  const std::optional<fs::path>& data_dir) {
  std::vector<std::string> texts{program};
  texts.insert(texts.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into `texts`, which must be complete by now and stay unchanged until the
  // spawn, since growing it could move the strings. `env` and `envp` below follow the same rule.
  for (auto& t : texts) argv.push_back(t.data());
  argv.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    // An inherited entry is left out when a new one will be added, so the child does not find the
    // name twice. Without `data_dir` the environment is passed on as it is.
    if (!data_dir || !std::string_view(*e).starts_with("BRINDLET_DATA_DIR=")) env.emplace_back(*e);
  }
  if (data_dir) env.push_back("BRINDLET_DATA_DIR=" + data_dir->string());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The child's input, output and error output are tied to /dev/null, so it neither waits for
  // input from this process's terminal nor writes there.
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  // A non-zero result means there is no child, so there is nothing to wait for.
  if (rc != 0) return;
  // A signal can interrupt the wait; giving up then would return too early and leave the ended
  // child unreaped.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace detail

std::optional<std::string> plist_value(const fs::path& app, std::string_view key) {
  return brindlet_update::system_bundle_tools().plutil_extract(app, key);
}

// Success does not mean that a file was written: a version that is not valid is passed over
// without an error.
std::expected<void, std::string> write_earlier(const fs::path& host_folder, std::string_view version) {
  if (!brindlet_app_host::store::is_valid_earlier_version(version, earlier_version_max)) return {};
  const fs::path file = host_folder / "earlier.json";
  std::error_code ec;
  // The first record stays: a repeated run does not replace the version noted earlier.
  if (fs::is_regular_file(file, ec)) return {};
  if (auto made = brindlet_app_host::files::ensure_private_dir(host_folder); !made) {
    return std::unexpected(made.error());
  }
  const nlohmann::json record{{"format", "brindlet.earlier"}, {"v", 1}, {"version", version}};
  if (auto written = brindlet_app_host::files::write_file_atomically(file, record.dump()); !written) {
    return std::unexpected(path_error(file, written.error()));
  }
  return {};
}

std::string carried_text(std::string_view from_name, const std::optional<std::string>& version, bool carried,
                         std::string_view secrets) {
  nlohmann::json record{{"carried", carried},
                        {"format", "brindlet.carried"},
                        {"from", from_name},
                        {"secrets", secrets},
                        {"v", 1},
                        {"version", nullptr}};
  // The key is present either way; it keeps the null from above when no version is known.
  if (version) record["version"] = *version;
  // A version read from another app's files need not be UTF-8.
  return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Copies regular files and folders. The status is taken without following links, so links, sockets
// and other special entries are left out. `relative` is the way from the top of the tree, which
// not_carried is matched against at each depth.
std::expected<void, std::string> copy_tree(const fs::path& from, const fs::path& to, const fs::path& relative) {
  if (auto made = make_folder(to); !made) return made;
  std::error_code ec;
  fs::directory_iterator entries(from, ec);
  if (ec) return std::unexpected(path_error(from, ec));
  for (const fs::directory_iterator end; entries != end; entries.increment(ec)) {
    const fs::path name = entries->path().filename();
    std::string rel = (relative / name).string();
    std::replace(rel.begin(), rel.end(), '\\', '/');
    // The whole relative path must match, so "host/updates" is skipped with everything below it,
    // while an "updates" folder elsewhere is copied.
    if (std::ranges::find(not_carried, rel) != not_carried.end() || is_temporary_name(name.string())) continue;
    const fs::file_status status = entries->symlink_status(ec);
    if (ec) return std::unexpected(path_error(entries->path(), ec));
    if (fs::is_regular_file(status)) {
      // With no overwrite option an existing target is an error, which is why carry empties the
      // staging folder first.
      fs::copy_file(entries->path(), to / name, fs::copy_options::none, ec);
      if (ec) return std::unexpected(path_error(entries->path(), ec));
    } else if (fs::is_directory(status)) {
      if (auto copied = copy_tree(entries->path(), to / name, relative / name); !copied) return copied;
    }
  }
  // A failed increment also ends the loop, because it turns the iterator into the end one. Without
  // this check a listing that broke off would pass for a complete copy.
  if (ec) return std::unexpected(path_error(from, ec));
  return {};
}

// What is already in `to` wins. With "a" and "b" in `from` and "a" in `to`, "b" is moved over and
// the existing "a" stays; when both are folders, the same rule applies inside them.
std::expected<void, std::string> merge_tree(const fs::path& from, const fs::path& to) {
  if (auto made = make_folder(to); !made) return made;
  std::error_code ec;
  fs::directory_iterator entries(from, ec);
  if (ec) return std::unexpected(path_error(from, ec));
  for (const fs::directory_iterator end; entries != end; entries.increment(ec)) {
    const fs::path target = to / entries->path().filename();
    const fs::file_status there = fs::symlink_status(target, ec);
    // A missing target is the ordinary case and leads to the move below; other errors leave it
    // unclear whether something is there, so they stop the merge.
    if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(path_error(target, ec));
    if (!fs::exists(there)) {
      // A folder moves in one step with all it holds. A rename cannot cross file systems, so
      // `from` and `to` have to be on the same one.
      fs::rename(entries->path(), target, ec);
      if (ec) return std::unexpected(path_error(entries->path(), ec));
    } else if (fs::is_directory(there) && fs::is_directory(entries->symlink_status(ec))) {
      if (auto merged = merge_tree(entries->path(), target); !merged) return merged;
    }
    ec.clear();
  }
  if (ec) return std::unexpected(path_error(from, ec));
  // What is left in `from` lost to an entry in `to` and is deleted here, at each level for its own
  // folder. The check above must come first, or entries not yet listed would be deleted unmerged.
  fs::remove_all(from, ec);
  if (ec) return std::unexpected(path_error(from, ec));
  return {};
}

std::expected<void, std::string> move_to_trash(const ReplaceContext& context, const fs::path& path) {
  // No file manager here offers programs a Trash call: both cases use the
  // home's ".Trash" folder, where the user finds what was put aside.
  const fs::path trash = context.home / ".Trash";
  std::error_code ec;
  fs::create_directories(trash, ec);
  if (ec) return std::unexpected(ec.message());
  fs::path name = path.filename();
  // A path with a closing slash has an empty last part, so the name is taken from its parent path.
  if (name.empty()) name = path.parent_path().filename();
  fs::path target = trash / name;
  // Names already taken get a number: "Brindlet.app", then "Brindlet.app 2", then "Brindlet.app
  // 3". A broken link also counts as taken, since the rename would otherwise replace it.
  for (int n = 2; fs::exists(fs::symlink_status(target, ec)); ++n) {
    target = trash / (name.string() + " " + std::to_string(n));
  }
  // Nothing is copied: if the Trash is on another file system the rename fails, the error is
  // returned and the item stays where it was.
  fs::rename(path, target, ec);
  if (ec) return std::unexpected(path_error(path, ec));
  return {};
}

// Does nothing when the context allows no system tools. The flag "-u" takes an app out of the
// system's register and "-f" enters it anew; run gives "-u" while the app is still at its path.
void lsregister(const ReplaceContext& context, std::string_view flag, const fs::path& path) {
  if (!context.system_tools) return;
  detail::run_and_wait(
      "/System/Library/Frameworks/CoreServices.framework/Frameworks/LaunchServices.framework/Support/lsregister",
      {std::string(flag), path.string()});
}

// The service is named within the user's login session: for user id 501 and label "x" the argument
// is "gui/501/x". The result is not reported, so a job that was not loaded does not hinder the
// caller.
void bootout(const ReplaceContext& context, std::string_view label) {
  if (!context.system_tools) return;
  detail::run_and_wait("/bin/launchctl", {"bootout", "gui/" + std::to_string(::getuid()) + "/" + std::string(label)});
}

}  // namespace brindlet_shell::replace
