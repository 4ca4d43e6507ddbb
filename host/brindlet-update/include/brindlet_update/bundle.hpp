// The install-folder tools: the only operations through which the applier
// changes an install folder.
//
// An installed build is one install folder (normally "<prefix>/brindlet")
// holding its programs in `bin/` (the host `brindlet`, `brindlet-player`,
// `brindlet-shell`, `brindlet-view-link`) and in `share/` the shell's
// interface folder and the identity file `share/install.json`, which names
// the product and the version the folder holds. The applier unpacks a package
// beside it, checks the unpacked folder against the installed one, and
// exchanges the two in one system call, so that the installed path always
// holds one whole build; the old folder is kept until the new build has
// started.
//
// `BundleTools` is the system's side of this: each system has its own
// implementation in its own files, chosen by `system_bundle_tools`. The checks
// built on top of it (`check_bundle`, `swap_back`) are the same everywhere.
//
// On this system there is no code signature or signing team to check: trust
// rests on the SHA-256 that the signed manifest named, which the download and
// the applier both check, exactly, before anything is unpacked.
#pragma once

#include "brindlet_update/files.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brindlet_update {

/// The identity file of an install folder, relative to the folder: a JSON
/// object with the text members "identifier" (the product) and "version".
inline constexpr std::string_view identity_file = "share/install.json";

/// The members of the identity file.
namespace identity_key {
inline constexpr std::string_view identifier = "identifier";
inline constexpr std::string_view version = "version";
}  // namespace identity_key

/// The identity file's text for a product and a version.
std::string identity_text(std::string_view identifier, std::string_view version);

/// The install folder that holds `program`: the folder F when `program` is
/// "F/bin/<name>" (absolute, without "." or ".." parts) and F's identity file
/// is a regular file; nothing for a program run from anywhere else (the build
/// tree, a folder of loose programs).
std::optional<std::filesystem::path> install_folder_of(const std::filesystem::path& program);

/// The system's operations on install folders. Called by the applier on
/// its one thread; every call blocks until it is done. None of them runs a
/// command through a shell or looks a program up through PATH.
class BundleTools {
 public:
  virtual ~BundleTools() = default;

  /// Unpacks the zip package `package` into the existing folder `folder`.
  /// False when the package cannot be read, or holds an entry that would land
  /// outside `folder` (an absolute path, a ".." part, a link whose target
  /// leaves the folder, a path through a link) or one that is not a file,
  /// folder or link (a device, a pipe); what was unpacked before the refusal
  /// stays in `folder`, which the caller deletes.
  virtual bool unpack(const std::filesystem::path& package, const std::filesystem::path& folder) = 0;

  /// The text of `key` in the top dictionary of `bundle`/Contents/Info.plist,
  /// trimmed at both ends (it may be empty); nothing when the file cannot be
  /// read, is not a property list, or has no string under that key. Install
  /// folders have no such file: this reads the application folders of an
  /// earlier product, which the shell takes the place of.
  virtual std::optional<std::string> plutil_extract(const std::filesystem::path& bundle, std::string_view key) = 0;

  /// The text of the member `key` (an `identity_key`) of the identity file of
  /// the folder `bundle`, trimmed at both ends (it may be empty); nothing when
  /// the file cannot be read, is not a JSON object, or has no text under that
  /// key.
  virtual std::optional<std::string> identity_value(const std::filesystem::path& bundle, std::string_view key) = 0;

  /// Verifies the code signature of `bundle`, deeply and strictly: nothing
  /// when it holds, else the reason ("signature: ..." or the system's text when
  /// the check could not run). A system without code signatures accepts.
  virtual std::optional<std::string> verify_signature(const std::filesystem::path& bundle) = 0;

  /// The signing team of `bundle`; nothing when it has none (or an ad hoc
  /// signature, or the system has no signing teams).
  virtual std::optional<std::string> codesign_team(const std::filesystem::path& bundle) = 0;

  /// Removes the mark that a downloaded file carries; every result ignored.
  virtual void drop_quarantine(const std::filesystem::path& bundle) = 0;

  /// Sets the folder's access and change times to now, so that the system
  /// notices the new build; every result ignored.
  virtual void touch(const std::filesystem::path& bundle) = 0;

  /// Exchanges the two existing paths in one system call: afterwards each
  /// holds what the other held. The system's error is returned unchanged; no
  /// partial state can arise. A file system that cannot exchange fails.
  virtual std::expected<void, IoError> swap_bundles(const std::filesystem::path& new_bundle,
                                                    const std::filesystem::path& installed) = 0;
};

/// This system's tools (a process-wide object that holds no state).
BundleTools& system_bundle_tools();

/// The string under `key` in the top dictionary of an XML property list
/// (`<plist><dict>...`), with the five XML entities and character references
/// decoded and white space trimmed at both ends; nothing for another kind of
/// value, a missing key, or a text that is not such a property list. Values
/// nested in inner dictionaries or arrays never answer.
std::optional<std::string> plist_value(std::string_view plist, std::string_view key);

/// Whether `new_bundle` may replace `installed` as version `expected`;
/// nothing when accepted, else the reason, from the first failing check:
/// "no bundle identifier"; "another app: {new identifier}"; "no version";
/// "version {found}, signed for {expected}" (versions compared as text, byte
/// for byte); the signature's own reason; "not signed by team {installed
/// team}" when the installed build has a team and the new one another or none.
std::optional<std::string> check_bundle(BundleTools& tools, const std::filesystem::path& new_bundle,
                                        const std::filesystem::path& installed, std::string_view expected);

/// Undoes `swap_bundles`: exchanges `staging`/<installed's name> with
/// `installed`. On failure answers the system's text and changes nothing
/// else; on success touches the installed folder and deletes `staging` with
/// everything in it (errors ignored).
std::optional<std::string> swap_back(BundleTools& tools, const std::filesystem::path& staging,
                                     const std::filesystem::path& installed);

}  // namespace brindlet_update
