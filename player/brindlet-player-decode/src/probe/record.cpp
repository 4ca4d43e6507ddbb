// decoder-probe.json: written compactly, read by a strict reader of the two
// shapes it may have. The file only tells what to advertise, so anything that is
// not exactly a record is treated as no record.
#include "brindlet_player_decode/probe.hpp"

namespace brindlet_player_decode {
namespace {

// A cursor over borrowed text. A failed string() may already have moved past the opening quote, so
// callers give up on it; a failed punct() skips only white space, which lets read_cached try '['
// and then '{'.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool punct(char c) {
    skip_space();
    if (at_ >= text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }

  // A string without escapes (the record never needs one).
  std::optional<std::string_view> string() {
    if (!punct('"')) return std::nullopt;
    const std::size_t start = at_;
    while (at_ < text_.size() && text_[at_] != '"') {
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '\\' || c < 0x20) return std::nullopt;
      ++at_;
    }
    if (at_ >= text_.size()) return std::nullopt;
    // The closing quote is consumed but left out of the result, which is a view into the text and
    // not a copy.
    return text_.substr(start, at_++ - start);
  }

  std::optional<bool> boolean() {
    skip_space();
    for (auto [word, value] : {std::pair{std::string_view("true"), true}, std::pair{std::string_view("false"), false}}) {
      // A longer word such as "truex" passes here but fails at the punctuation the caller expects
      // next.
      if (text_.substr(at_, word.size()) == word) {
        at_ += word.size();
        return value;
      }
    }
    return std::nullopt;
  }

  bool at_end() {
    skip_space();
    return at_ == text_.size();
  }

 private:
  void skip_space() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
      ++at_;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

bool is_key(std::string_view key) {
  if (key.size() != 64) return false;
  for (char c : key)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::optional<std::string> read_key(Reader& r) {
  auto key = r.string();
  if (!key || !is_key(*key)) return std::nullopt;
  return std::string(*key);
}

std::optional<std::array<bool, 10>> read_hardware(Reader& r) {
  if (!r.punct('[')) return std::nullopt;
  std::array<bool, 10> out{};
  // Exactly ten values are accepted: a shorter list fails at a missing comma, a longer one at the
  // closing bracket.
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i > 0 && !r.punct(',')) return std::nullopt;
    auto b = r.boolean();
    if (!b) return std::nullopt;
    out[i] = *b;
  }
  if (!r.punct(']')) return std::nullopt;
  return out;
}

}  // namespace

// The key is written without escaping, so it must hold no quote or backslash; the hex from
// probe_key has neither.
std::string write_cached(const Cached& cached) {
  std::string out = R"({"key":")" + cached.key + R"(","hardware":[)";
  for (std::size_t i = 0; i < cached.hardware.size(); ++i) {
    if (i > 0) out += ',';
    out += cached.hardware[i] ? "true" : "false";
  }
  return out + "]}";
}

// Accepts the array [key, [ten booleans]] or the object that write_cached produces, whose two
// members may come in either order.
std::optional<Cached> read_cached(std::string_view text) {
  Reader r(text);
  Cached out;
  if (r.punct('[')) {
    auto key = read_key(r);
    if (!key || !r.punct(',')) return std::nullopt;
    auto hardware = read_hardware(r);
    if (!hardware || !r.punct(']')) return std::nullopt;
    out = {std::move(*key), *hardware};
  } else if (r.punct('{')) {
    std::optional<std::string> key;
    std::optional<std::array<bool, 10>> hardware;
    // Two rounds that refuse a repeated name leave both values set, which the dereferences after
    // the loop rely on.
    for (int i = 0; i < 2; ++i) {
      if (i > 0 && !r.punct(',')) return std::nullopt;
      auto name = r.string();
      if (!name || !r.punct(':')) return std::nullopt;
      if (*name == "key" && !key) {
        key = read_key(r);
        if (!key) return std::nullopt;
      } else if (*name == "hardware" && !hardware) {
        hardware = read_hardware(r);
        if (!hardware) return std::nullopt;
      } else {
        return std::nullopt;  // a repeated or unknown key
      }
    }
    if (!r.punct('}')) return std::nullopt;
    out = {std::move(*key), *hardware};
  } else {
    return std::nullopt;
  }
  // Anything but white space after the record makes the whole text invalid.
  if (!r.at_end()) return std::nullopt;
  return out;
}

}  // namespace brindlet_player_decode
