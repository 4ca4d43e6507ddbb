/*
 * Opens the store for account items and fixes the scope under which they are kept. The environment
 * decides the folder, an optional password and a suffix to the scope, all read once while opening.
 * Afterwards each read, write or removal passes straight to the store with the vault's own scope
 * added, so callers handle item names only.
 */
#include "brindlet_app_host/account/vault.hpp"

#include "brindlet_app_host/account/vault_stores.hpp"
#include "brindlet_app_host/files.hpp"

#include <cstdlib>

namespace brindlet_app_host::vault {

namespace fs = std::filesystem;

// Unset and empty stay distinct here; callers decide what an empty value means. The copy matters
// because getenv's storage can change when the environment does.
std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Allows 1 to 64 characters, starting with a lowercase letter: "device-key" passes, while "2nd",
// "Key" and "a/b" do not. Neither a dot nor a slash can occur in a valid name.
bool is_item_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() < 'a' || name.front() > 'z') return false;
  for (const char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

namespace {

/// A variable that is set, valid UTF-8 and not empty.
std::optional<std::string> usable(const Env& env, const char* name) {
  auto value = env(name);
  if (!value || value->empty() || !files::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

/// The data root: BRINDLET_DATA_DIR, else $XDG_DATA_HOME/brindlet (absolute),
/// else $HOME/.local/share/brindlet; the current folder's "brindlet" without a home.
fs::path data_root(const Env& env) {
  if (auto dir = env("BRINDLET_DATA_DIR"); dir && !dir->empty()) return fs::path(*dir);
  // A relative path is ignored rather than resolved, since its meaning would change with the
  // current folder; the search goes on to HOME.
  if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty() && fs::path(*xdg).is_absolute()) {
    return fs::path(*xdg) / "brindlet";
  }
  if (auto home = env("HOME"); home && !home->empty()) return fs::path(*home) / ".local" / "share" / "brindlet";
  return fs::path("brindlet");
}

}  // namespace

// With a default of "app" and the variable set to "test" the scope is "app.test". An unset, empty
// or non-UTF-8 value leaves the default alone.
std::string scope(std::string_view default_scope, const Env& env) {
  std::string result(default_scope);
  if (auto extra = usable(env, "BRINDLET_VAULT_SCOPE")) result += "." + *extra;
  return result;
}

Vault::Vault(std::string scope, std::shared_ptr<VaultStore> store, std::optional<std::string> keychain,
             std::optional<std::string> keychain_password)
    : scope_(std::move(scope)),
      store_(std::move(store)),
      keychain_(std::move(keychain)),
      keychain_password_(std::move(keychain_password)) {}

std::shared_ptr<Vault> Vault::open(std::string scope, const Env& env) {
  auto keychain = usable(env, "BRINDLET_KEYCHAIN");
  std::optional<std::string> password;
  if (keychain) {
    // The password is read only when a keychain is named. Unlike the keychain it may be empty,
    // which is still passed on as a given password.
    if (auto given = env("BRINDLET_KEYCHAIN_PASSWORD"); given && files::is_valid_utf8(*given)) password = given;
  }
  // A named keychain is used as the folder itself, without the "vault" subfolder.
  const fs::path root = keychain ? fs::path(*keychain) : data_root(env) / "vault";
  // The password is passed as a copy because the vault takes it too, by move, on the next line.
  auto store = std::make_shared<FolderStore>(root, password);
  return std::make_shared<Vault>(std::move(scope), std::move(store), std::move(keychain), std::move(password));
}

std::shared_ptr<Vault> Vault::open_default(const Env& env) { return open(vault::scope(default_scope, env), env); }

// Differs from open_default only in the base scope. Both use the same folder for the same
// environment, so the scope is what keeps their items apart.
std::shared_ptr<Vault> Vault::for_preview(const Env& env) { return open(vault::scope(preview_scope, env), env); }

std::expected<std::optional<Bytes>, std::string> Vault::get(std::string_view name) const {
  return store_->get(scope_, name);
}

std::expected<void, std::string> Vault::set(std::string_view name, std::span<const std::uint8_t> bytes) const {
  return store_->set(scope_, name, bytes);
}

std::expected<void, std::string> Vault::delete_item(std::string_view name) const {
  return store_->remove(scope_, name);
}

}  // namespace brindlet_app_host::vault
