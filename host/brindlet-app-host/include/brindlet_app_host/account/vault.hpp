// The vault: this computer's secrets (the device's and the host's Ed25519 keys,
// the list of earlier devices), each an item named by a fixed word under a scope
// that separates one build of the host from another.
//
// The secrets live in the platform's credential store, reached through
// `VaultStore`. On this system the store is a private folder per scope
// (`FolderStore`); tests use `MemoryStore`. A vault has no state that changes
// after opening: each call goes to the store anew, so a vault may be used from
// any thread. Nothing here logs or returns the bytes of an item in a text.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace brindlet_app_host::vault {

/// The bytes of one item.
using Bytes = std::vector<std::uint8_t>;

/// Reads one environment variable: its bytes, or nothing when unset.
using Env = std::function<std::optional<std::string>(const char*)>;
/// The process environment.
std::optional<std::string> process_env(const char* name);

/// The fixed item names.
inline constexpr std::string_view device_key_item = "device-key";
inline constexpr std::string_view host_key_item = "host-key";
inline constexpr std::string_view earlier_devices_item = "earlier-devices";

/// Whether `name` has the shape of an item name: 1 to 64 bytes of "a"-"z",
/// "0"-"9" and "-", beginning with a letter. Every other name is refused by the
/// stores, so that no name can form a path or reach outside its scope.
bool is_item_name(std::string_view name);

/// The platform's credential store: items keyed by (scope, name) holding bytes.
/// Every call is synchronous and complete in itself (nothing is held open between
/// calls); implementations are safe to call from any thread. Error texts are the
/// vault's: "keychain: {}" for a failed lookup, store or removal of an item, and
/// "keychain {path}: {}" when the store itself cannot be opened or unlocked.
class VaultStore {
 public:
  virtual ~VaultStore() = default;
  /// The item's bytes; nothing when there is no such item; an error text when it
  /// cannot be read (also for a refused name).
  virtual std::expected<std::optional<Bytes>, std::string> get(std::string_view scope, std::string_view name) = 0;
  /// Stores the bytes, replacing an existing item as a whole.
  virtual std::expected<void, std::string> set(std::string_view scope, std::string_view name,
                                               std::span<const std::uint8_t> bytes) = 0;
  /// Removes the item; a missing item is no error.
  virtual std::expected<void, std::string> remove(std::string_view scope, std::string_view name) = 0;
};

/// One vault: a scope over a store.
class Vault {
 public:
  /// The default scope of the host's own vault and of the preview build's.
  static constexpr std::string_view default_scope = "app.brindlet";
  static constexpr std::string_view preview_scope = "app.brindlet.preview";

  /// A vault of `scope` over `store` (tests, and other platforms' stores).
  Vault(std::string scope, std::shared_ptr<VaultStore> store, std::optional<std::string> keychain = std::nullopt,
        std::optional<std::string> keychain_password = std::nullopt);

  /// The vault of `scope` on this system's store. `BRINDLET_KEYCHAIN`, when set,
  /// valid UTF-8 and not empty, names the store's folder, and
  /// `BRINDLET_KEYCHAIN_PASSWORD` (when set and valid UTF-8) seals its items;
  /// otherwise the folder is "vault" in the data root (`BRINDLET_DATA_DIR`, else
  /// `$XDG_DATA_HOME/brindlet`, else `$HOME/.local/share/brindlet`) and items are
  /// kept unsealed, protected by their modes alone. Never fails and touches no
  /// file: a store that cannot be reached fails each call instead.
  static std::shared_ptr<Vault> open(std::string scope, const Env& env = process_env);
  /// `open` of `scope(default_scope)` and of `scope(preview_scope)`.
  static std::shared_ptr<Vault> open_default(const Env& env = process_env);
  static std::shared_ptr<Vault> for_preview(const Env& env = process_env);

  const std::string& scope() const { return scope_; }
  const std::optional<std::string>& keychain() const { return keychain_; }
  bool has_password() const { return keychain_password_.has_value(); }

  /// The item's bytes, nothing when absent, or an error text.
  std::expected<std::optional<Bytes>, std::string> get(std::string_view name) const;
  /// Stores the item, replacing an existing one.
  std::expected<void, std::string> set(std::string_view name, std::span<const std::uint8_t> bytes) const;
  /// Removes the item; a missing item is no error.
  std::expected<void, std::string> delete_item(std::string_view name) const;

 private:
  std::string scope_;
  std::shared_ptr<VaultStore> store_;
  std::optional<std::string> keychain_;
  std::optional<std::string> keychain_password_;
};

/// The scope for a default: the default, "." and `BRINDLET_VAULT_SCOPE` when that
/// is set, valid UTF-8 and not empty; else the default.
std::string scope(std::string_view default_scope, const Env& env = process_env);

/// carried.json in the host's data folder as JSON; nothing when it cannot be read
/// or is not JSON.
std::optional<nlohmann::json> read_carried(const std::filesystem::path& data_folder);

/// Copies the keys this vault lacks from the preview's vault when carried.json
/// says "pending", writes the outcome word into carried.json and gives it:
/// "none" (nothing copied), "done" (at least one key copied, nothing failed) or
/// "refused" (reading or storing a key failed; carrying stopped there). Nothing
/// when carried.json is missing, not an object, or not "pending". Failures are
/// logged as warnings with the target "carry".
std::optional<std::string> carry_secrets(const std::filesystem::path& data_folder, const Vault& host,
                                         const Vault& preview);

}  // namespace brindlet_app_host::vault
