/*
 * Remembers which permissions were already asked for, and finds those that a freshly started
 * process holds but this one does not. Asks loads the names from a JSON file, and ask adds to them
 * under the mutex and rewrites the file. For the comparison, preflight_with takes the text from
 * run_child, parses it strictly and compares it with the caller's own state; run_preflight_child
 * fits that role by running this program again with --preflight. A failure along that path yields
 * an empty list.
 */
#include "brindlet_app_host/platform/asks.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "brindlet_app_host/files.hpp"

extern char** environ;

namespace brindlet_app_host::platform {

// A file that is absent, does not parse or is not an array counts as nothing asked yet. It is
// taken whole or not at all: ["a", 1] loads as empty, not as {"a"}.
std::shared_ptr<Asks> Asks::load(std::optional<std::filesystem::path> path,
                                 std::optional<std::string> never_reason) {
  std::set<std::string> asked;
  if (path) {
    std::ifstream in(*path, std::ios::binary);
    if (in) {
      std::stringstream ss;
      ss << in.rdbuf();
      // The false turns exceptions off; bad text then gives a discarded value, tested below.
      auto doc = nlohmann::json::parse(ss.str(), nullptr, false);
      if (!doc.is_discarded() && doc.is_array()) {
        std::set<std::string> names;
        bool texts = true;
        for (auto& v : doc) {
          if (!v.is_string()) {
            texts = false;
            break;
          }
          names.insert(v.get<std::string>());
        }
        if (texts) asked = std::move(names);
      }
    }
  }
  return std::shared_ptr<Asks>(new Asks(std::move(path), std::move(never_reason), std::move(asked)));
}

bool Asks::was_asked(Permission p) const {
  std::lock_guard lock(mutex_);
  return asked_.contains(permission_name(p));
}

std::vector<std::string> Asks::asked() const {
  std::lock_guard lock(mutex_);
  return {asked_.begin(), asked_.end()};
}

// A set iterates in sorted order, so the same names always give the same text; dump adds the
// quotes and escapes.
std::string asked_json(const std::set<std::string>& names) {
  std::string out = "[";
  bool first = true;
  for (auto& n : names) {
    if (!first) out += ",";
    first = false;
    out += nlohmann::json(n).dump();
  }
  out += "]";
  return out;
}

// Returns true only when `p` was not yet recorded, which makes it the caller's signal to go on and
// ask. `quiet` silences just the message for a repeat.
bool Asks::ask(Permission p, bool quiet) {
  std::string name = permission_name(p);
  // Comes before the insert, so a refusal here leaves no trace in the set or the file.
  if (never_reason_) {
    spdlog::warn("{}: not asked ({}: a test build never asks the system)", name, *never_reason_);
    return false;
  }
  std::lock_guard lock(mutex_);
  // Test and insert are one step under the lock: of two threads asking for the same permission,
  // one gets true.
  if (!asked_.insert(name).second) {
    if (!quiet) spdlog::info("{}: this system has no settings page to open for it", name);
    return false;
  }
  if (path_) {
    // A failed write only warns. The name stays in memory, so this process does not ask again, but
    // a later one that loads the old file may.
    if (auto r = files::write_file_atomically(*path_, asked_json(asked_)); !r)
      spdlog::warn("{}: {}", path_->string(), r.error().message());
  }
  spdlog::info("{}: asked (the one time on this install)", name);
  return true;
}

namespace {

// A parser callback that notes a key repeated within one object.
struct DuplicateKeys {
  // One set of keys for each object still open, so {"a":{"a":1}} is fine while {"a":1,"a":2} sets
  // `found`.
  std::vector<std::set<std::string>> open;
  bool found = false;
};

}  // namespace

// Accepts [true,false], in the order screen recording, accessibility, or an object with both keys
// as booleans. Other keys in the object are ignored; a missing or repeated key gives nullopt.
std::optional<Grants> parse_grants(std::string_view text) {
  DuplicateKeys dup;
  auto cb = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (event == E::object_start) dup.open.emplace_back();
    else if (event == E::object_end && !dup.open.empty()) dup.open.pop_back();
    else if (event == E::key && !dup.open.empty() &&
             !dup.open.back().insert(parsed.get<std::string>()).second)
      dup.found = true;
    return true;
  };
  // The parsed document keeps just one value for a repeated key, so repeats have to be caught by
  // the callback during the parse.
  auto doc = nlohmann::json::parse(text.begin(), text.end(), cb, false);
  if (doc.is_discarded() || dup.found) return std::nullopt;
  if (doc.is_array()) {
    if (doc.size() != 2 || !doc[0].is_boolean() || !doc[1].is_boolean()) return std::nullopt;
    return Grants{doc[0].get<bool>(), doc[1].get<bool>()};
  }
  if (!doc.is_object()) return std::nullopt;
  auto s = doc.find("screen_recording");
  auto a = doc.find("accessibility");
  if (s == doc.end() || a == doc.end() || !s->is_boolean() || !a->is_boolean()) return std::nullopt;
  return Grants{s->get<bool>(), a->get<bool>()};
}

// With both granted to the child and only accessibility here, the result is {ScreenRecording}. A
// grant held here but not by the child is not reported.
std::vector<Permission> preflight_result(const Grants& child, bool screen_recording_here,
                                         bool accessibility_here) {
  std::vector<Permission> out;
  if (child.screen_recording && !screen_recording_here) out.push_back(Permission::ScreenRecording);
  if (child.accessibility && !accessibility_here) out.push_back(Permission::Accessibility);
  return out;
}

std::optional<std::string> run_preflight_child() {
  char exe[4096];
  // readlink adds no terminator; the byte held back leaves room for the one written below.
  auto n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return std::nullopt;
  exe[n] = 0;
  int out[2];
  // O_CLOEXEC closes both original ends in the child. The copy that dup2 makes at descriptor 1
  // does not carry the flag and stays open as its stdout.
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  char arg[] = "--preflight";
  char* argv[] = {exe, arg, nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, exe, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return std::nullopt;
  }
  std::string text;
  bool read_ok = true;
  char buf[4096];
  // End of file arrives only once no write end is open, which is why the parent closed its own
  // copy first.
  for (;;) {
    auto got = ::read(out[0], buf, sizeof buf);
    if (got > 0) text.append(buf, static_cast<std::size_t>(got));
    else if (got == 0) break;
    else if (errno != EINTR) {
      read_ok = false;
      break;
    }
  }
  ::close(out[0]);
  int status = 0;
  // Reaps the child even after a failed read, so no zombie is left; a wait cut short by a signal
  // is started again.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!read_ok) return std::nullopt;
  return text;
}

std::vector<Permission> preflight_with(const Asks& asks, bool screen_recording_here,
                                       bool accessibility_here,
                                       const std::function<std::optional<std::string>()>& run_child) {
  // Checked before run_child, so no process is started when asking is ruled out.
  if (asks.never_reason()) return {};
  auto out = run_child();
  if (!out) return {};
  auto grants = parse_grants(*out);
  if (!grants) return {};
  return preflight_result(*grants, screen_recording_here, accessibility_here);
}

}  // namespace brindlet_app_host::platform
