// The host's event lines on standard output: one compact JSON object per line
// whose key "event" names what happened. Members are written in ascending byte
// order of their keys, whatever the order of building; texts are JSON strings
// with control characters escaped (\b \f \n \r \t, else \u00xx) and everything
// else as its UTF-8 bytes. No secret ever goes into an event line.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brindlet_app_host {

/// One event line, built member by member.
class HostEvent {
 public:
  /// {"cert_sha256":…,"event":"listening","instance":…,"native":…,
  ///  "native_cert_sha256":…,"webtransport":…}
  static HostEvent listening(std::string_view webtransport, std::string_view native,
                             std::string_view native_cert_sha256, std::string_view cert_sha256,
                             std::string_view instance);
  /// `instance` null when the running host's launch file cannot be read.
  static HostEvent already_running(std::optional<std::string_view> instance);
  static HostEvent not_running();
  static HostEvent stop_requested();
  /// `outcome`: "done", "none" or "refused".
  static HostEvent carried_secrets(std::string_view outcome);
  static HostEvent error(std::string_view message);
  static HostEvent restarting(std::uint32_t pid);
  static HostEvent updating();
  static HostEvent stopped();

  /// The line without its line feed.
  std::string line() const;

  /// Writes the line and a line feed to standard output in one write, under the
  /// process's standard-output lock. A closed standard output counts as
  /// success; other write errors are ignored (nobody reads these lines back).
  void print() const;

  const nlohmann::json& members() const { return members_; }

 private:
  explicit HostEvent(std::string_view event);
  nlohmann::json members_;
};

/// The compact, byte-ordered rendering of a JSON object used by event lines and
/// the one-shot answers ("--speaks", "--preflight", "--probe-encoders").
std::string compact_json(const nlohmann::json& value);

/// Writes `text` and a line feed to standard output under the same lock as the
/// event lines.
void print_stdout_line(std::string_view text);

}  // namespace brindlet_app_host
