#include "brindlet_app_host/run/update_folder.hpp"

#include "brindlet_netctl/strict_json.hpp"

#include <fstream>
#include <iterator>
#include <sstream>

namespace brindlet_app_host::run {

namespace fs = std::filesystem;

namespace {

// A record is at most a few kilobytes of release notes; a larger file is not one.
constexpr std::uintmax_t max_record_bytes = 1 << 20;

std::optional<update::Last> from_members(const nlohmann::json& from, const nlohmann::json& to,
                                         const nlohmann::json& outcome, const nlohmann::json& notes) {
  auto f = brindlet_netctl::json_text(from);
  auto t = brindlet_netctl::json_text(to);
  auto o = brindlet_netctl::json_text(outcome);
  auto n = brindlet_netctl::json_text(notes);
  if (!f || !t || !o || !n) return std::nullopt;
  auto word = update::outcome_of_word(*o);
  if (!word) return std::nullopt;
  return update::Last{std::move(*f), std::move(*t), *word, std::move(*n)};
}

}  // namespace

fs::path update_folder(const fs::path& data_folder) { return data_folder / "updates"; }

std::optional<update::Last> parse_last(std::string_view text) {
  if (brindlet_netctl::starts_with_byte_order_mark(text)) return std::nullopt;
  auto json = brindlet_netctl::parse_strict_json(text);
  if (!json) return std::nullopt;
  if (json->is_array()) {
    if (json->size() != 4) return std::nullopt;
    return from_members((*json)[0], (*json)[1], (*json)[2], (*json)[3]);
  }
  if (!json->is_object()) return std::nullopt;
  for (const char* key : {"from", "to", "outcome", "notes"}) {
    if (!json->contains(key)) return std::nullopt;
  }
  return from_members(json->at("from"), json->at("to"), json->at("outcome"), json->at("notes"));
}

std::optional<update::Last> UpdateFolder::read_last(const fs::path& folder) {
  const auto path = folder / "last.json";
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  const auto size = fs::file_size(path, ec);
  if (ec || size > max_record_bytes) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return parse_last(text);
}

std::optional<update::Last> UpdateFolder::take_last(const fs::path& folder) {
  auto last = read_last(folder);
  std::error_code ignored;
  fs::remove(folder / "last.json", ignored);
  return last;
}

void UpdateFolder::remove_staged(const fs::path& folder) {
  std::error_code ec;
  fs::remove(folder / "staged.json", ec);
  // The packages: only names beginning with a digit are ever downloads, so the
  // records, temporary files and anything hidden stay.
  std::vector<fs::path> packages;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (name.empty() || name[0] < '0' || name[0] > '9') continue;
    std::error_code kind;
    if (fs::is_regular_file(it->path(), kind)) packages.push_back(it->path());
  }
  for (const auto& p : packages) {
    std::error_code ignored;
    fs::remove(p, ignored);
  }
}

}  // namespace brindlet_app_host::run
