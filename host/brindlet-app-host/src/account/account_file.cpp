/*
 * Turns the signed-in account record into JSON text and back, and keeps it in account.json inside
 * a given folder. Reading goes from the file's bytes through a strict parse and a field check to
 * the record, and every way it can fail except a missing file logs one warning. The caller gets an
 * empty result in each of those cases and so can't tell them apart.
 */
#include "brindlet_app_host/account/account_file.hpp"

#include "brindlet_app_host/files.hpp"
#include "brindlet_app_host/log.hpp"
#include "json_strict.hpp"
#include "brindlet_host/data_files.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <set>

namespace brindlet_app_host::account {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view target = "account";
// The order matters: `fields` returns its pointers in this order and `from_text` picks them by
// index, so `f[1]` is `v` and `f[4]` is `computer`.
constexpr std::array<std::string_view, 5> keys{"format", "v", "server", "account", "computer"};

/// The five keys with their types, or the reader's complaint.
std::expected<std::array<const nlohmann::json*, 5>, std::string> fields(const nlohmann::json& value) {
  if (!value.is_object()) return std::unexpected(std::string("not a JSON object"));
  std::array<const nlohmann::json*, 5> found{};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const auto at = value.find(std::string(keys[i]));
    if (at == value.end()) return std::unexpected(fmt::format("missing field `{}`", keys[i]));
    // A version written as 2.0 is parsed as a float and refused here, as is -1.
    const bool typed = keys[i] == "v" ? at->is_number_unsigned() || (at->is_number_integer() && *at >= 0)
                                      : at->is_string();
    if (!typed) return std::unexpected(fmt::format("field `{}` has the wrong type", keys[i]));
    // 4294967295 passes here and is turned down later for not being 2, while 4294967296 gets this
    // complaint.
    if (keys[i] == "v" && at->get<std::uint64_t>() > 4294967295ULL) {
      return std::unexpected(std::string("field `v` is out of range"));
    }
    // Points into `value`, so the caller must keep the parsed document alive while it uses the
    // result.
    found[i] = &*at;
  }
  return found;
}

}  // namespace

std::expected<AccountFile, AccountFile::Refusal> AccountFile::from_text(std::string_view text) {
  auto value = json_strict::parse(text);
  std::expected<std::array<const nlohmann::json*, 5>, std::string> found =
      value ? fields(*value) : std::unexpected(value.error());
  if (!found) return std::unexpected(Refusal{found.error()});
  const auto& f = *found;
  auto format = f[0]->get<std::string>();
  auto server = f[2]->get<std::string>();
  auto account = f[3]->get<std::string>();
  // An empty `computer` is accepted. The refusal carries no text, which makes `read` log its
  // general line.
  if (format != "brindlet.account" || f[1]->get<std::uint64_t>() != 2 || server.empty() || account.empty()) {
    return std::unexpected(Refusal{});
  }
  return AccountFile{std::move(server), std::move(account), f[4]->get<std::string>()};
}

std::optional<AccountFile> AccountFile::read(const fs::path& folder) {
  const fs::path path = folder / "account.json";
  auto text = brindlet_host::data_files::read(path, files::small_file_limit, folder);
  if (!text) {
    using Kind = brindlet_host::data_files::Refusal::Kind;
    const auto& refusal = text.error();
    // No file is the ordinary signed-out state, so nothing is logged.
    if (refusal.kind == Kind::absent) return std::nullopt;
    // The file stays where it is, so a later read can still succeed.
    if (refusal.kind == Kind::folder || refusal.kind == Kind::failed) {
      log::warn(target, fmt::format("account.json: {}; signed out", refusal.text));
      return std::nullopt;
    }
    // Not a file this host wrote: out of the way, so that the next sign-in
    // writes a clean one and nothing is lost.
    const auto aside = brindlet_host::data_files::put_aside(path);
    log::warn(target, fmt::format("account.json: {}; {}; signed out", refusal.text,
                                  aside.outcome == brindlet_host::data_files::PutAside::Outcome::moved
                                      ? "put aside as " + aside.name.string()
                                      : std::string("could not be put aside")));
    return std::nullopt;
  }
  // Text that was read but is refused here is not put aside; it stays until `write` replaces it.
  auto record = from_text(*text);
  if (record) return std::move(*record);
  if (record.error().malformed) {
    log::warn(target, fmt::format("account.json: {}; signed out", *record.error().malformed));
  } else {
    log::warn(target, "account.json: not a brindlet.account v2 file; signed out");
  }
  return std::nullopt;
}

std::string AccountFile::text() const {
  // Adds the surrounding quotes and escapes. Invalid UTF-8 becomes the replacement character,
  // where the default handler would throw.
  auto quoted = [](const std::string& s) { return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); };
  return fmt::format("{{\n  \"format\": \"brindlet.account\",\n  \"v\": 2,\n  \"server\": {},\n  \"account\": {},\n"
                     "  \"computer\": {}\n}}",
                     quoted(server), quoted(account), quoted(computer));
}

std::expected<void, std::error_code> AccountFile::write(const fs::path& folder) const {
  return files::write_file_atomically(folder / "account.json", text());
}

std::optional<AccountFile> read(const fs::path& folder) { return AccountFile::read(folder); }

}  // namespace brindlet_app_host::account
