#include "json_strict.hpp"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

namespace brindlet_app_host::json_strict {

namespace {

/// Refuses a key given twice in any object.
class DuplicateKeys {
 public:
  bool operator()(int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (event == E::object_start) {
      open_.emplace_back();
    } else if (event == E::object_end) {
      if (!open_.empty()) open_.pop_back();
    } else if (event == E::key && !open_.empty()) {
      if (!open_.back().insert(parsed.get<std::string>()).second) {
        duplicate_ = parsed.get<std::string>();
        throw std::runtime_error("duplicate");
      }
    }
    return true;
  }
  const std::optional<std::string>& duplicate() const { return duplicate_; }

 private:
  std::vector<std::set<std::string>> open_;  // the keys of each object still open
  std::optional<std::string> duplicate_;
};

/// The parser's message without the "[json.exception.parse_error.101] " prefix.
std::string plain_message(std::string_view what) {
  if (what.starts_with('[')) {
    if (const auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

}  // namespace

std::expected<nlohmann::json, std::string> parse(std::string_view text) {
  // The parser takes a NUL byte for the end of its input, so junk after one
  // would pass unseen.
  if (text.find('\0') != std::string_view::npos) return std::unexpected(std::string("a NUL byte in the text"));
  auto duplicates = std::make_shared<DuplicateKeys>();
  try {
    return nlohmann::json::parse(text.begin(), text.end(),
                                 [duplicates](int depth, nlohmann::json::parse_event_t event,
                                              nlohmann::json& parsed) { return (*duplicates)(depth, event, parsed); });
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(plain_message(e.what()));
  } catch (const std::runtime_error&) {
    return std::unexpected(fmt::format("duplicate key `{}`", duplicates->duplicate().value_or("")));
  }
}

}  // namespace brindlet_app_host::json_strict
