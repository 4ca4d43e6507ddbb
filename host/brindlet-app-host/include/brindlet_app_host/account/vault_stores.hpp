// The vault stores of this system: a private folder per scope, and an in-memory
// store for tests.
#pragma once

#include "brindlet_app_host/account/vault.hpp"

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace brindlet_app_host::vault {

/// Items as files: one folder per scope (mode 0700) under `root`, one file per
/// item (mode 0600) named by the item's name, each write going to a temporary
/// name, synced and renamed over the item. The scope's bytes outside
/// "A"-"Z", "a"-"z", "0"-"9", ".", "_", "-" are written as "%XX" in the folder
/// name, and a scope of only dots is refused, so that no scope leaves `root`.
///
/// With a password, every item is sealed with AES-256-GCM under a key derived
/// from the password by PBKDF2-HMAC-SHA-256 with a random salt kept in the
/// file ".seal" of `root` (made at the first store, beside a sealed check that
/// tells a wrong password); the item's scope and name are bound into each seal,
/// so a sealed file moved to another item does not open. Without a password the
/// files' modes are the only protection. A sealed item is not read without the
/// password, nor an unsealed one with it.
class FolderStore final : public VaultStore {
 public:
  /// Items under `root`; sealed when `password` is given. `root` and its
  /// scope folders are made at the first store.
  FolderStore(std::filesystem::path root, std::optional<std::string> password);

  std::expected<std::optional<Bytes>, std::string> get(std::string_view scope, std::string_view name) override;
  std::expected<void, std::string> set(std::string_view scope, std::string_view name,
                                       std::span<const std::uint8_t> bytes) override;
  std::expected<void, std::string> remove(std::string_view scope, std::string_view name) override;

  /// The folder of a scope's items; nothing for a refused scope.
  std::optional<std::filesystem::path> scope_folder(std::string_view scope) const;

  /// PBKDF2 rounds of the key derivation.
  static constexpr unsigned kdf_rounds = 200'000;

 private:
  /// The sealing key (creating the salt and check when `create`), or an error text.
  std::expected<std::optional<Bytes>, std::string> seal_key(bool create);

  std::filesystem::path root_;
  std::optional<std::string> password_;
};

/// Items in memory, for tests. `fail_get`/`fail_set`/`fail_remove` make the next
/// calls on one name fail with "keychain: {text}".
class MemoryStore : public VaultStore {
 public:
  std::expected<std::optional<Bytes>, std::string> get(std::string_view scope, std::string_view name) override;
  std::expected<void, std::string> set(std::string_view scope, std::string_view name,
                                       std::span<const std::uint8_t> bytes) override;
  std::expected<void, std::string> remove(std::string_view scope, std::string_view name) override;

  void fail_get(std::string name, std::string text);
  void fail_set(std::string name, std::string text);
  void fail_remove(std::string name, std::string text);
  /// The number of items held.
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Bytes> items_;
  std::map<std::string, std::string> failing_get_, failing_set_, failing_remove_;
};

}  // namespace brindlet_app_host::vault
