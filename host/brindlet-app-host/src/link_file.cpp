/*
 * Keeps the current view link in a file so that it can be taken up again after a restart. keep
 * writes or removes the file, and read brings it back through parse, which accepts only what
 * render produces in format and version. A file that does not parse is put aside and an expired
 * one is removed, so the caller of read gets a link that has not run out or nothing. Failures to
 * store are logged and not returned.
 */
#include "brindlet_app_host/link_file.hpp"

#include "brindlet_app_host/files.hpp"
#include "brindlet_app_host/log.hpp"
#include "brindlet_host/data_files.hpp"
#include "brindlet_netctl/strict_json.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <system_error>

namespace brindlet_app_host::link_file {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view log_target = "host";
// Written by render and demanded by parse; changing it makes files already kept unreadable.
constexpr std::string_view format_word = "brindlet.view-link";

}  // namespace

// The hash and the reach are written as words whose decoders parse calls, so both directions must
// change together.
std::string render(const brindlet_admission::ViewLink& link) {
  nlohmann::ordered_json j;
  j["format"] = format_word;
  j["v"] = 1;
  j["id"] = link.id;
  j["secret_hash"] = restart::encode_secret_hash(link.secret_hash);
  j["expires_at"] = link.expires_at;
  j["reach"] = restart::reach_word(link.reach);
  j["max_viewers"] = link.max_viewers;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Needs all seven keys, while further ones are ignored. Nothing is filled in by default: one
// missing or mistyped value refuses the file.
std::optional<restart::KeptLink> parse(std::string_view text) {
  const auto parsed = brindlet_netctl::parse_strict_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  static constexpr std::array<const char*, 7> keys = {"format", "v",     "id",         "secret_hash",
                                                       "expires_at", "reach", "max_viewers"};
  std::array<const nlohmann::json*, 7> v{};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const auto it = parsed->find(keys[i]);
    if (it == parsed->end()) return std::nullopt;
    v[i] = &*it;
  }
  const auto format = brindlet_netctl::json_text(*v[0]);
  const auto version = brindlet_netctl::json_integer<std::uint32_t>(*v[1]);
  const auto id = brindlet_netctl::json_text(*v[2]);
  const auto hash_text = brindlet_netctl::json_text(*v[3]);
  const auto expires = brindlet_netctl::json_integer<std::int64_t>(*v[4]);
  const auto reach_text = brindlet_netctl::json_text(*v[5]);
  const auto max = brindlet_netctl::json_integer<std::int64_t>(*v[6]);
  // Format and version must match exactly and the id must not be empty; only then are the hash and
  // the reach decoded.
  if (!format || *format != format_word || !version || *version != 1 || !id || id->empty() || !hash_text ||
      !expires || !reach_text || !max) {
    return std::nullopt;
  }
  const auto hash = restart::decode_secret_hash(*hash_text);
  const auto reach = restart::reach_from_word(*reach_text);
  if (!hash || !reach) return std::nullopt;
  return restart::KeptLink{*id, *hash, *expires, *max, *reach, {}};
}

// Without a link the kept file is removed, and a file that was not there is no error.
void keep(const fs::path& folder, const std::optional<brindlet_admission::ViewLink>& link) {
  const fs::path path = folder / file_name;
  if (!link) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) log::warn(log_target, fmt::format("{}: not removed: {}", path.string(), ec.message()));
    return;
  }
  if (auto written = files::write_file_atomically(path, render(*link)); !written) {
    log::warn(log_target, fmt::format("{}: the view link was not kept: {}", path.string(), written.error().message()));
  }
}

std::optional<restart::KeptLink> read(const fs::path& folder, std::int64_t now_ms) {
  const fs::path path = folder / file_name;
  const auto text = files::read_data_file(path, folder, files::small_file_limit, log_target);
  if (!text) return std::nullopt;
  auto link = parse(*text);
  if (!link) {
    // Moved away instead of deleted, so its content remains and the next read does not meet it
    // again.
    const auto aside = brindlet_host::data_files::put_aside(path);
    log::warn(log_target, fmt::format("{}: not a view link file of this version; {}", path.string(),
                                      aside.outcome == brindlet_host::data_files::PutAside::Outcome::moved
                                          ? "put aside as " + aside.name.string()
                                          : std::string("could not be put aside")));
    return std::nullopt;
  }
  // The moment of expiry already counts as expired: with expires_at 1000, a link is returned at
  // 999 and dropped at 1000. A failed removal goes unreported, as the next read repeats this
  // check.
  if (now_ms >= link->expires_at) {
    std::error_code ec;
    fs::remove(path, ec);
    return std::nullopt;
  }
  return link;
}

}  // namespace brindlet_app_host::link_file
