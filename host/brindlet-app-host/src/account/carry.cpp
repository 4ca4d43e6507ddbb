// Carrying the preview build's keys into this build's vault.
#include "brindlet_app_host/account/vault.hpp"
#include "brindlet_app_host/files.hpp"
#include "brindlet_app_host/log.hpp"

#include <fmt/format.h>

namespace brindlet_app_host::vault {

namespace fs = std::filesystem;

namespace {

// Log target shared by the warnings in this file.
constexpr std::string_view carry_target = "carry";

/// Whether this vault holds `name`; a failed lookup counts as missing.
bool holds(const Vault& vault, std::string_view name) {
  auto found = vault.get(name);
  return found && found->has_value();
}

// `absent` is no failure: the carrying goes on past it, while `refused`, from a failed read or a
// failed write, ends it.
enum class Step { copied, absent, refused };

/// Copies one item from the preview's vault into this one.
Step carry_one(const Vault& host, const Vault& preview, std::string_view name) {
  auto read = preview.get(name);
  if (!read) {
    log::warn(carry_target, fmt::format("reading the preview's {}: {}", name, read.error()));
    return Step::refused;
  }
  if (!*read) return Step::absent;
  if (auto kept = host.set(name, **read); !kept) {
    log::warn(carry_target, fmt::format("keeping {}: {}", name, kept.error()));
    return Step::refused;
  }
  return Step::copied;
}

// Starts from what this vault lacks: with both keys here nothing is carried, with only the device
// key here just the host key is, and otherwise the device key goes first. The answer is "done"
// once at least one item was copied, "none" when the preview had nothing to give, and "refused" at
// the first failure.
std::string outcome_of_keys(const Vault& host, const Vault& preview) {
  std::string_view name = device_key_item;
  if (holds(host, device_key_item)) {
    if (holds(host, host_key_item)) return "none";
    name = host_key_item;
  }
  std::string outcome = "none";
  // Carries one item; false when it was refused, which stops the carrying.
  const auto carry = [&](std::string_view item) {
    switch (carry_one(host, preview, item)) {
      case Step::refused:
        return false;
      case Step::copied:
        outcome = "done";
        break;
      case Step::absent:
        break;
    }
    return true;
  };
  if (!carry(name)) return "refused";
  // Reached with `name` still the device key, whether that was copied or absent from the preview.
  // A host key already in this vault is left as it is. If this second item is refused, the first
  // copy stays.
  if (name == device_key_item && !holds(host, host_key_item) && !carry(host_key_item)) return "refused";
  return outcome;
}

}  // namespace

std::optional<nlohmann::json> read_carried(const fs::path& data_folder) {
  const auto text = files::read_small_file(data_folder / "carried.json");
  if (!text) return std::nullopt;
  // The `false` turns exceptions off, so bad JSON comes back as a discarded value. Valid JSON of
  // another type still passes, which is why the callers check for an object.
  auto value = nlohmann::json::parse(*text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// Acts only while "secrets" is "pending"; otherwise it returns nothing and touches neither vault.
// Writing the outcome over "pending" is what keeps a later call from carrying again. A failed
// write is logged and the outcome still returned.
std::optional<std::string> carry_secrets(const fs::path& data_folder, const Vault& host, const Vault& preview) {
  const auto carried = read_carried(data_folder);
  if (!carried || !carried->is_object()) return std::nullopt;
  const auto secrets = carried->find("secrets");
  if (secrets == carried->end() || !secrets->is_string() || secrets->get<std::string>() != "pending") {
    return std::nullopt;
  }
  const std::string outcome = outcome_of_keys(host, preview);

  // Read afresh after the vault work, so that the write below keeps fields changed in the
  // meantime.
  auto again = read_carried(data_folder);
  if (!again) {
    log::warn(carry_target, "carried.json: no carried.json");
    return outcome;
  }
  if (!again->is_object()) {
    log::warn(carry_target, "carried.json: not a JSON object");
    return outcome;
  }
  (*again)["secrets"] = outcome;
  // nlohmann keeps an object's keys in byte order, as the file wants them.
  if (auto written = files::write_file_atomically(data_folder / "carried.json", again->dump()); !written) {
    log::warn(carry_target, fmt::format("carried.json: {}", written.error().message()));
  }
  return outcome;
}

}  // namespace brindlet_app_host::vault
