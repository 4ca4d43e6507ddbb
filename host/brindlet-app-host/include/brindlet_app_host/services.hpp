// What the host's entry needs of other subsystems, some not part of this build
// yet: the encoder inventory, the update applier, the
// crash reporter, the impairment parser and the reading of extra CA roots. Each
// is the interface the entry calls; where the subsystem is missing it says so
// (an error naming what is missing, or an honest empty answer), never a made-up
// result.
#pragma once

#include "brindlet_app_host/account/account_file.hpp"
#include "brindlet_app_host/account/vault.hpp"

#include <brindlet_reports/folder.hpp>
#include <brindlet_update/task.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindlet_app_host {

namespace encoders {
/// The encoder inventory of this computer as one JSON value (the `probed` answer
/// of --probe-encoders), for the adapter named by BRINDLET_ENCODE_ADAPTER (none
/// when unset); never fails.
std::expected<nlohmann::json, std::string> probe_report();
}  // namespace encoders

namespace permissions {
/// This process's own screen-recording and accessibility grants as the platform
/// reports them, read without ever asking ({"screen_recording":S,
/// "accessibility":A}); an error text when no platform object can be made.
struct Grants {
  bool screen_recording = false;
  bool accessibility = false;
};
std::expected<Grants, std::string> preflight();
}  // namespace permissions

namespace update {
/// Runs the update applier with a plan file and gives the process's exit status;
/// an error text while the applier is not part of the build.
std::expected<int, std::string> apply(const std::filesystem::path& plan);
/// Whether `apply` installs updates in this build. The host never hands itself
/// over to an applier that cannot: the new build would not be installed and
/// the host, ended for it, would not be started again.
bool applier_built();

/// The updater's settings.
using UpdaterConfig = brindlet_update::UpdaterConfig;
/// The updater's settings for the data folder and the address override; none
/// when the host has no updater: no trusted key for the build's channel (the
/// keys come from the file `BRINDLET_UPDATE_KEYS` names; none are built in), an
/// empty address, or a program that is not inside an application bundle.
std::optional<UpdaterConfig> updater_config(const std::filesystem::path& data_folder,
                                            const std::optional<std::string>& address);
}  // namespace update

/// The signed-in account of this device: the record of account.json.
using Account = account::AccountFile;

namespace crash {
/// Sets up problem reports and crash capture for this process (the folder
/// `reports_folder`, the program word "host"): reports can be filed, a fatal
/// signal leaves "crash-host-<pid>.txt", a panic files a crash report before the
/// hooks installed earlier run, and the thread "reports" files the crash files
/// other processes left. The host's own fatal-signal handler stays first on the
/// signals it handles and writes the crash file itself. Once per process.
void install(const std::filesystem::path& reports_folder);
}  // namespace crash

namespace reports {
/// The text itself when it has 1 to 64 characters of a-z, 0-9, "_", ".", "+",
/// "-"; otherwise "other".
using brindlet_reports::clean_word;
}  // namespace reports

namespace impair {
/// What the WebTransport door does to what it sends.
struct Impairment {
  std::string text;
};
/// Parses an --impair text; an error text (shown after "--impair: ").
std::expected<Impairment, std::string> parse_specs(std::string_view text);
}  // namespace impair

namespace http {
/// One DER-encoded certificate.
using Der = std::vector<std::uint8_t>;
/// The extra certificate authorities of --server-ca, trusted beside the system's.
using ExtraRoots = std::vector<Der>;
/// Reads the certificates of a PEM file (defined with the HTTP client, see
/// http/client.hpp); an error text when it cannot be read or holds none.
std::expected<ExtraRoots, std::string> read_server_ca(const std::filesystem::path& path);
}  // namespace http

}  // namespace brindlet_app_host
