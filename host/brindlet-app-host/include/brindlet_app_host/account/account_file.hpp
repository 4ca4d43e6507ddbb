// account.json in the host's data folder: that this installation is signed in,
// to which service, which account, and which computer identifier the service
// gave this computer (empty while it is not enrolled).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace brindlet_app_host::account {

/// The record of account.json. The file also carries `format`
/// "brindlet.account" and `v` 2, checked when reading and not kept.
struct AccountFile {
  std::string server;    ///< the service address, as the sign-in context holds it
  std::string account;   ///< the account identifier
  std::string computer;  ///< the computer identifier; empty while not enrolled

  /// Reads account.json in `folder`: nothing when it is absent (silently),
  /// cannot be read ("account.json: {why}; signed out", target `account`), is
  /// not JSON with each of the five keys once and of its type (warning
  /// "account.json: {}; signed out"), or is not a brindlet.account v2 file with
  /// a server and an account (warning "account.json: not a brindlet.account v2
  /// file; signed out"). Never fails, and never waits on what stands there. A
  /// FIFO, a device, a link out of the data folder or a file over
  /// `files::small_file_limit` is put aside ("account.json: {what}; put aside
  /// as {name}; signed out"); any other file is left in place.
  static std::optional<AccountFile> read(const std::filesystem::path& folder);

  /// The record of a file's text, or why it is refused: `malformed` holds the
  /// reader's complaint (not JSON, a key missing, twice or of another type);
  /// otherwise it is not a brindlet.account v2 file with a server and an account.
  struct Refusal {
    std::optional<std::string> malformed;
  };
  static std::expected<AccountFile, Refusal> from_text(std::string_view text);

  /// Writes account.json into `folder` atomically (owner-only), in the fixed
  /// layout; the I/O error when it fails (the earlier file then stays).
  std::expected<void, std::error_code> write(const std::filesystem::path& folder) const;

  /// The file's text: "{", one key per line indented by two spaces in the order
  /// format, v, server, account, computer, then "}" without a final line break.
  std::string text() const;

  bool operator==(const AccountFile&) const = default;
};

/// `AccountFile::read`, for the start.
std::optional<AccountFile> read(const std::filesystem::path& folder);

}  // namespace brindlet_app_host::account
