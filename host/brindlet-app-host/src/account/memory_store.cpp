/*
 * Keeps vault items in memory, in a map keyed by scope and name, with one mutex over the items and
 * the planted failures. Each read, write or removal first checks the name, then looks for a
 * planted failure, and only then touches the items. Failures are keyed by name alone, so one
 * applies in every scope.
 */
#include "brindlet_app_host/account/vault_stores.hpp"

#include <fmt/format.h>

namespace brindlet_app_host::vault {

namespace {
std::string refused_name() { return "keychain: not an item name"; }
}  // namespace

// A missing item is a success holding an empty optional, so callers must test both the expected
// and the optional. The bytes are returned as a copy.
std::expected<std::optional<Bytes>, std::string> MemoryStore::get(std::string_view scope, std::string_view name) {
  if (!is_item_name(name)) return std::unexpected(refused_name());
  std::lock_guard lock(mutex_);
  if (auto failing = failing_get_.find(std::string(name)); failing != failing_get_.end()) {
    return std::unexpected(fmt::format("keychain: {}", failing->second));
  }
  const auto found = items_.find({std::string(scope), std::string(name)});
  if (found == items_.end()) return std::optional<Bytes>();
  return std::optional<Bytes>(found->second);
}

std::expected<void, std::string> MemoryStore::set(std::string_view scope, std::string_view name,
                                                  std::span<const std::uint8_t> bytes) {
  if (!is_item_name(name)) return std::unexpected(refused_name());
  std::lock_guard lock(mutex_);
  // The check comes before the write, so a planted failure leaves the earlier value in place.
  // Reporting it does not erase it, and the next set fails too.
  if (auto failing = failing_set_.find(std::string(name)); failing != failing_set_.end()) {
    return std::unexpected(fmt::format("keychain: {}", failing->second));
  }
  items_[{std::string(scope), std::string(name)}] = Bytes(bytes.begin(), bytes.end());
  return {};
}

std::expected<void, std::string> MemoryStore::remove(std::string_view scope, std::string_view name) {
  if (!is_item_name(name)) return std::unexpected(refused_name());
  std::lock_guard lock(mutex_);
  if (auto failing = failing_remove_.find(std::string(name)); failing != failing_remove_.end()) {
    return std::unexpected(fmt::format("keychain: {}", failing->second));
  }
  // Erasing an absent key does nothing, so removing an item twice succeeds both times.
  items_.erase({std::string(scope), std::string(name)});
  return {};
}

void MemoryStore::fail_get(std::string name, std::string text) {
  std::lock_guard lock(mutex_);
  failing_get_[std::move(name)] = std::move(text);
}

void MemoryStore::fail_set(std::string name, std::string text) {
  std::lock_guard lock(mutex_);
  failing_set_[std::move(name)] = std::move(text);
}

void MemoryStore::fail_remove(std::string name, std::string text) {
  std::lock_guard lock(mutex_);
  failing_remove_[std::move(name)] = std::move(text);
}

// Counts items across all scopes; planted failures are not included.
std::size_t MemoryStore::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

}  // namespace brindlet_app_host::vault
