/*
 * Builds the host's events as JSON objects and writes each as one line to standard output. The
 * static makers fill in the members, print turns them into text through compact_json, and
 * print_stdout_line sends that text out. Output from all threads passes through one mutex, so two
 * lines cannot mix.
 */
#include "brindlet_app_host/events.hpp"

#include <cerrno>
#include <mutex>
#include <unistd.h>

namespace brindlet_app_host {

namespace {

// A function-local static is built on first use and in a thread-safe way, so printing does not
// depend on the order in which static objects are set up.
std::mutex& stdout_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

HostEvent::HostEvent(std::string_view event) : members_(nlohmann::json::object()) {
  members_["event"] = event;
}

HostEvent HostEvent::listening(std::string_view webtransport, std::string_view native,
                               std::string_view native_cert_sha256, std::string_view cert_sha256,
                               std::string_view instance) {
  HostEvent e("listening");
  e.members_["webtransport"] = webtransport;
  e.members_["native"] = native;
  e.members_["native_cert_sha256"] = native_cert_sha256;
  e.members_["cert_sha256"] = cert_sha256;
  e.members_["instance"] = instance;
  return e;
}

HostEvent HostEvent::already_running(std::optional<std::string_view> instance) {
  HostEvent e("already_running");
  if (instance) {
    e.members_["instance"] = *instance;
  } else {
    // The key stays present with null when the instance is unknown, giving
    // {"event":"already_running","instance":null}.
    e.members_["instance"] = nullptr;
  }
  return e;
}

HostEvent HostEvent::not_running() { return HostEvent("not_running"); }
HostEvent HostEvent::stop_requested() { return HostEvent("stop_requested"); }

HostEvent HostEvent::carried_secrets(std::string_view outcome) {
  HostEvent e("carried_secrets");
  e.members_["outcome"] = outcome;
  return e;
}

HostEvent HostEvent::error(std::string_view message) {
  HostEvent e("error");
  e.members_["message"] = message;
  return e;
}

HostEvent HostEvent::restarting(std::uint32_t pid) {
  HostEvent e("restarting");
  e.members_["pid"] = pid;
  return e;
}

HostEvent HostEvent::updating() { return HostEvent("updating"); }
HostEvent HostEvent::stopped() { return HostEvent("stopped"); }

std::string HostEvent::line() const { return compact_json(members_); }

void HostEvent::print() const { print_stdout_line(line()); }

// An indent of -1 keeps the result on one line, and a newline inside a text is escaped, so one
// value always makes one line: {"event":"restarting","pid":42}.
std::string compact_json(const nlohmann::json& value) {
  // nlohmann's objects are ordered by std::string's comparison, which is byte
  // order; invalid UTF-8 in a text is replaced rather than thrown on.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void print_stdout_line(std::string_view text) {
  std::string buf;
  buf.reserve(text.size() + 1);
  buf.append(text);
  buf.push_back('\n');
  std::lock_guard lock(stdout_mutex());
  std::string_view rest = buf;
  // A write may take only part of the text: if 60 of 100 bytes go out, the loop sends the other 40
  // while still holding the lock. Writing to the descriptor directly leaves nothing in a stdio
  // buffer to be lost at exit.
  while (!rest.empty()) {
    ssize_t n = ::write(1, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // closed (EBADF) or unwritable: nothing to do
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace brindlet_app_host
