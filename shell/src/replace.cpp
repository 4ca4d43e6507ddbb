// The replacement's steps in their order; see replace.hpp for what each
// leaves behind.
#include "brindlet_shell/replace.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "brindlet_app_host/files.hpp"
#include "replace_tools.hpp"

namespace brindlet_shell::replace {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view earlier_bundle_name = "Brindlet.app";
// A folder with the expected name is not enough: run acts on an app when its CFBundleIdentifier
// also equals the id given here, so another program under the same name is left alone.
constexpr std::string_view earlier_bundle_id = "app.ferrowind.desktop";
constexpr std::string_view earlier_label = "Brindlet";
constexpr std::string_view preview_bundle_id = "app.brindlet.preview";
constexpr std::string_view preview_label = "app.brindlet.preview.shell";

// The error_code form keeps an unreadable path from throwing; it simply counts as no file. Links
// are followed, unlike in present.
bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}
bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}
// Looks at the entry itself, so a link whose target is gone still counts as present and gets
// cleared away.
bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

/// The sibling of the data root in which the preview's data is put together
/// before it is merged: ".<root name>.carrying".
fs::path staging_folder(const fs::path& root) {
  fs::path at = root;
  // A root written with a closing slash has an empty last part: "/data/root/" is first cut to
  // "/data/root", which gives "/data/.root.carrying". Without the cut the staging folder would
  // land inside the root.
  if (at.filename().empty()) at = at.parent_path();
  std::string name = at.filename().string();
  // A root such as "/" leaves no usable name, so the fixed one stands in and the result is
  // "/.brindlet.carrying".
  if (name.empty() || name == "." || name == "..") name = "brindlet";
  return at.parent_path() / ("." + name + ".carrying");
}

std::expected<void, std::string> write_record(const fs::path& file, std::string_view text) {
  if (auto written = brindlet_app_host::files::write_file_atomically(file, text); !written) {
    return std::unexpected(written.error().message());
  }
  return {};
}

/// Step 9: carries the preview's data into the root; the outcome word.
std::expected<std::string, std::string> carry(const fs::path& preview_data, const fs::path& root,
                                              const std::optional<std::string>& version) {
  const fs::path host = root / "host";
  // This record is written after the merge, so when a later step of run fails, the next run does
  // not merge the data a second time.
  if (is_file(host / "carried.json")) return "already_carried";
  if (!is_folder(preview_data / "host")) return "nothing_to_carry";
  // An account or settings in the root mean the new installation is already in use. Nothing is
  // merged into it; the record says so with `carried` false, and run then puts the preview's data
  // in the Trash.
  if (is_file(host / "account.json") || is_file(host / "settings.json")) {
    if (auto made = brindlet_app_host::files::ensure_private_dir(host); !made) return std::unexpected(made.error());
    if (auto w = write_record(host / "carried.json", carried_text(preview_name, version, false, "none")); !w) {
      return std::unexpected(w.error());
    }
    return "release_in_use";
  }
  const fs::path staging = staging_folder(root);
  std::error_code ec;
  // Leftovers of an interrupted copy must go first, since copy_tree refuses to write over a file
  // that exists.
  fs::remove_all(staging, ec);
  if (ec) return std::unexpected(staging.string() + ": " + ec.message());
  // The long part, copying, happens beside the root and leaves the preview's data untouched. The
  // root then receives finished files by rename, so a copy that breaks off leaves no partial file
  // in it.
  if (auto copied = copy_tree(preview_data, staging); !copied) return std::unexpected(copied.error());
  if (auto merged = merge_tree(staging, root); !merged) return std::unexpected(merged.error());
  if (auto w = write_record(host / "carried.json", carried_text(preview_name, version, true, "pending")); !w) {
    return std::unexpected(w.error());
  }
  return "carried";
}

/// Step 10.3: what the system kept for the preview outside its data folder.
void remove_preview_storage(const fs::path& home) {
  const fs::path library = home / "Library";
  // The ids are the preview's own and the same with ".host" and ".player" added, each with its own
  // caches and preferences.
  const std::string ids[] = {std::string(preview_bundle_id), std::string(preview_bundle_id) + ".host",
                             std::string(preview_bundle_id) + ".player"};
  std::error_code ec;
  for (const auto& id : ids) {
    // The error is overwritten by the next call and not looked at: a leftover cache does not stop
    // the replacement.
    fs::remove_all(library / "Caches" / id, ec);
    fs::remove_all(library / "WebKit" / id, ec);
    fs::remove_all(library / "HTTPStorages" / id, ec);
    fs::remove(library / "Preferences" / (id + ".plist"), ec);
  }
  fs::remove_all(library / "Saved Application State" / (std::string(preview_bundle_id) + ".savedState"), ec);
}

}  // namespace

// Links and relative parts are resolved before comparing. A path that cannot be resolved, such as
// a missing one, makes the answer false even when both are spelled alike.
bool same_path(const fs::path& a, const fs::path& b) {
  std::error_code ea, eb;
  const fs::path ca = fs::canonical(a, ea);
  const fs::path cb = fs::canonical(b, eb);
  if (ea || eb) return false;
  return ca == cb;
}

// A step that fails returns before replaced.json is written, so the next call begins again at step
// 1. Steps that were finished then find their targets gone and pass over them.
ReplaceOutcome run(const ReplaceContext& context, const fs::path& root) {
  const fs::path host = root / "host";
  // 1. Once per data root.
  if (is_file(host / "replaced.json")) return AlreadyReplaced{};
  Replaced done;

  // 2. The earlier engine app, unless it is this very app.
  const fs::path earlier_app = context.apps_folder / earlier_bundle_name;
  const bool earlier_found = is_folder(earlier_app) && !same_path(earlier_app, context.app_bundle) &&
                             plist_value(earlier_app, "CFBundleIdentifier") == earlier_bundle_id;
  if (earlier_found) {
    // `earlier` also tells that something was found: it is set to an empty text when no version
    // can be read, and stays unset when there was no trace. Failing to write earlier.json does not
    // stop the replacement.
    done.earlier = plist_value(earlier_app, "CFBundleShortVersionString").value_or("");
    (void)write_earlier(host, *done.earlier);
  }

  // 3. Its programs, found wherever they run from inside its bundle.
  const auto ids = earlier_program_ids(process_paths(), earlier_app, ::getpid());
  // This does not depend on earlier_found, since programs can go on running after their bundle was
  // removed. It comes before the bundle is moved so that they are not left running from the Trash.
  if (const auto ended = end_programs(ids); ended > 0) {
    done.did.push_back(std::to_string(ended) + " programs of the earlier app ended");
    if (!done.earlier) done.earlier = "";
  }

  // 4. The earlier engine app itself.
  if (earlier_found) {
    lsregister(context, "-u", earlier_app);
    if (auto trashed = move_to_trash(context, earlier_app); !trashed) return Failed{trashed.error()};
    done.did.push_back(earlier_app.string() + " to the Trash");
  }

  // 5. Its login item.
  const fs::path earlier_item = context.home / "Library" / "LaunchAgents" / "Brindlet.plist";
  if (const auto text = brindlet_app_host::files::read_small_file(earlier_item)) {
    const std::string lower = detail::lower_ascii(*text);
    // Both texts must occur, so a Brindlet.plist that starts some other program stays. The search
    // words are in lower case because the file's text was lowered first.
    if (lower.find("<string>brindlet</string>") != std::string::npos &&
        lower.find("brindlet.app/contents/macos/ferrowind-app") != std::string::npos) {
      bootout(context, earlier_label);
      std::error_code ec;
      fs::remove(earlier_item, ec);
      if (ec) return Failed{earlier_item.string() + ": " + ec.message()};
      done.did.push_back("login item " + earlier_item.string());
      if (!done.earlier) done.earlier = "";
    }
  }

  // 6. The preview edition: its app, its data, or both.
  const fs::path preview_app = context.apps_folder / (std::string(preview_name) + ".app");
  const fs::path preview_data = context.home / "Library" / "Application Support" / std::string(preview_name);
  const bool preview_found =
      is_folder(preview_app) && plist_value(preview_app, "CFBundleIdentifier") == preview_bundle_id;
  // Either one is enough: data left behind by an app the user has already deleted is still carried
  // over.
  if (preview_found || present(preview_data)) {
    // 7. Ask its programs to end.
    std::optional<std::string> preview_version;
    if (preview_found) {
      preview_version = plist_value(preview_app, "CFBundleShortVersionString");
      // Each call waits for its process and tells nothing about its success; the lock in step 8
      // decides. Passing preview_data makes these programs work on the preview's folder instead of
      // one inherited from this process.
      detail::run_and_wait((preview_app / "Contents" / "MacOS" / "brindlet-shell").string(), {"--quit"}, preview_data);
      detail::run_and_wait((preview_app / "Contents" / "MacOS" / "brindlet").string(), {"--stop"}, preview_data);
    }
    // 8. Its host must have ended before its data can be read whole.
    if (!wait_for_unlock(preview_data / "host" / "host.lock", preview_lock_wait)) {
      return Failed{std::string(preview_name) + " did not end"};
    }
    // 9. Carry its data.
    const auto outcome = carry(preview_data, root, preview_version);
    // On failure the preview's app and data are both still in place, so a later run can try again.
    if (!outcome) return Failed{"carrying " + std::string(preview_name) + ": " + outcome.error()};

    // 10. Its traces.
    const fs::path preview_item = context.home / "Library" / "LaunchAgents" / (std::string(preview_label) + ".plist");
    if (is_file(preview_item)) {
      bootout(context, preview_label);
      std::error_code ec;
      fs::remove(preview_item, ec);
    }
    if (present(preview_data)) {
      if (*outcome == "release_in_use") {
        // Nothing of it was carried: its data goes where the user can still
        // find it, rather than being lost.
        if (auto trashed = move_to_trash(context, preview_data); !trashed) return Failed{trashed.error()};
      } else {
        std::error_code ec;
        fs::remove_all(preview_data, ec);
        if (ec) return Failed{preview_data.string() + ": " + ec.message()};
      }
    }
    remove_preview_storage(context.home);

    // 11. The preview app itself.
    if (preview_found) {
      // The app goes last: while an earlier step can still fail, it stays where the next run can
      // read its version and ask its programs to end.
      lsregister(context, "-u", preview_app);
      if (auto trashed = move_to_trash(context, preview_app); !trashed) return Failed{trashed.error()};
    }
    done.did.push_back(std::string(preview_name) + " removed (data " + *outcome + ")");
    done.preview = *outcome;
  }

  // 12. Done once and for all.
  lsregister(context, "-f", context.app_bundle);
  std::error_code ec;
  fs::create_directories(host, ec);
  // The return type is spelled out because the two returns have different types. Null in the
  // record means nothing was found, an empty text that something was found without a version.
  auto text_or_null = [](const std::optional<std::string>& t) -> nlohmann::json {
    if (t) return *t;
    return nullptr;
  };
  const nlohmann::json record{{"did", done.did},
                              {"earlier", text_or_null(done.earlier)},
                              {"format", "brindlet.replaced"},
                              {"preview", text_or_null(done.preview)},
                              {"v", 1}};
  // The paths and versions in the record may hold bytes that are not UTF-8; with the default
  // handler dump would throw on them.
  const std::string text = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (auto written = write_record(host / "replaced.json", text); !written) {
    return Failed{"replaced.json: " + written.error()};
  }
  return done;
}

}  // namespace brindlet_shell::replace
