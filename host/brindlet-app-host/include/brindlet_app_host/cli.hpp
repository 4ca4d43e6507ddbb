// The host's command line (29 long options, -h/--help, -V/--version), its
// environment fallbacks, and HostOptions, the start options of one run built
// from them.
#pragma once

#include "brindlet_app_host/services.hpp"

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brindlet_app_host {

namespace signin {
class SignInContext;
}  // namespace signin

/// The command line as parsed, in the order of the help output.
struct Cli {
  bool stop = false;
  std::optional<std::filesystem::path> data;
  bool local = false;
  std::uint16_t native_port = 48302;
  std::uint16_t wt_port = 48301;
  std::uint16_t page_port = 48300;
  std::optional<std::filesystem::path> page_dir;
  bool fixture = false;
  bool fixture_audio = false;
  std::string input = "real";
  bool test_sign = false;
  bool no_netcheck = false;
  std::optional<boost::asio::ip::address> advertise;
  std::optional<std::string> impair;
  std::optional<std::string> relay;
  std::optional<std::string> relay_cert_sha256;
  std::optional<std::string> relay_ws;
  std::optional<std::string> slug;
  std::optional<std::string> relay_token;  // a secret: never logged
  std::optional<std::string> server;
  std::optional<std::filesystem::path> server_ca;
  std::optional<std::string> clip_server;
  std::optional<std::string> update_url;
  std::optional<std::filesystem::path> apply_update;
  bool speaks = false;
  bool probe_encoders = false;
  bool preflight = false;
  std::string skip_encoders;
  bool after_panic = false;
};

/// What parsing ended with when it gave no Cli.
struct CliExit {
  int status;           // 0 for help and version, 2 for a usage error
  std::string out;      // for standard output (help, version)
  std::string err;      // for standard error (the parser's message and a usage hint)
};

/// The parser's version text for -V/--version.
inline constexpr std::string_view cli_version = "0.4.3";

/// Parses the arguments after the program name. A flag given a joined value
/// ("--stop=0", "--stop=true") and an option whose joined value is empty
/// ("--data=") are usage errors: a flag takes no value, and an empty joined value
/// never takes the next argument in its place.
std::expected<Cli, CliExit> parse_cli(const std::vector<std::string>& args);

/// The full help text (as -h prints it).
std::string cli_help();

/// How guests' input reaches this computer.
enum class InputMode { real, log, off };
/// "real", "log" or "off", byte for byte.
std::optional<InputMode> input_mode_from(std::string_view text);

/// Where the relay is and how the host signs in to it. The token is a secret.
struct RelayOptions {
  std::string host;
  std::uint16_t port = 0;
  std::string slug;
  std::string token;
  std::optional<std::string> cert_sha256;
  std::optional<std::string> ws;
};

/// A server clip links are made on, and its session token (a secret).
struct ClipServer {
  std::string address;
  http::ExtraRoots roots;
  std::string token;
};

/// The service the device signs in to, shared by the program's tasks.
struct SignInState {
  std::optional<std::string> server;
  http::ExtraRoots roots;
  std::shared_ptr<vault::Vault> vault;
  /// The sign-in context over `server`, `roots` and `vault`, shared by every
  /// task that signs in (one token cache); none without a server or a vault.
  std::shared_ptr<signin::SignInContext> context;
};

/// Reads one environment variable: its bytes, or nothing when unset.
using EnvReader = std::function<std::optional<std::string>(const char*)>;
/// The process environment.
std::optional<std::string> process_env(const char* name);

/// --server, else BRINDLET_SERVER when set, valid UTF-8 and not empty.
std::optional<std::string> server_from_env(const std::optional<std::string>& flag,
                                           const EnvReader& env = process_env);
/// The result, else the build's default service address.
std::string server_default(const std::optional<std::string>& server);
/// --update-url, else BRINDLET_UPDATE_URL when set and valid UTF-8 (even empty).
std::optional<std::string> update_url_from_env(const std::optional<std::string>& flag,
                                               const EnvReader& env = process_env);

/// --page-dir unchanged; else "<program>/../../Resources/ui" when its
/// next/watch.html is a regular file; else nothing.
std::optional<std::filesystem::path> page_dir_default(
    const std::optional<std::filesystem::path>& flag,
    const std::optional<std::filesystem::path>& program);

/// RelayOptions from --relay and its companions, or one of the texts "--relay
/// takes host:port", "--relay needs --slug", "--relay needs --relay-token (or
/// BRINDLET_RELAY_TOKEN)".
std::expected<RelayOptions, std::string> relay_options(const Cli& cli,
                                                       const EnvReader& env = process_env);

/// The start options of one host run.
struct HostOptions {
  std::filesystem::path data_folder;
  boost::asio::ip::address_v4 bind_address;
  std::uint16_t native_port = 48302;
  std::uint16_t wt_port = 48301;
  std::uint16_t page_port = 48300;
  std::optional<std::filesystem::path> page_folder;
  bool fixture = false;
  bool fixture_audio = false;
  InputMode input = InputMode::real;
  bool net_check = true;
  std::optional<boost::asio::ip::address> advertise;
  std::optional<impair::Impairment> impairment;
  std::optional<RelayOptions> relay;
  std::optional<ClipServer> clip_server;
  std::shared_ptr<SignInState> sign_in;
  /// Where problem reports go: the service this host was given (`--server`,
  /// else BRINDLET_SERVER) or the one its account signed in to. None when the
  /// host knows only the build's default service, which it offers for signing
  /// in but never sends anything to unasked: its reports then stay queued.
  std::optional<std::string> reports_server;
  std::optional<update::UpdaterConfig> updater;
  std::shared_ptr<vault::Vault> vault;
  std::optional<Account> account;
  bool test_sign = false;
  std::chrono::milliseconds leave_delay{60'000};
  std::chrono::milliseconds share_retry_delay{2'000};
};

/// Builds HostOptions in the fixed order of the checks (--server-ca, service,
/// bind address, page folder, --impair, --clip-server, --relay, updater); the
/// first failing check gives its text ("--server-ca: {e}", "--impair: {e}", or
/// a relay text). `input` was checked before.
std::expected<HostOptions, std::string> build_host_options(
    const Cli& cli, const std::filesystem::path& data_folder, InputMode input,
    std::shared_ptr<vault::Vault> vault, std::optional<Account> account,
    const std::optional<std::filesystem::path>& program, const EnvReader& env = process_env);

}  // namespace brindlet_app_host
