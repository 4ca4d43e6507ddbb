// Backend and codec words.
#include "brindlet_enc_vt/encoders.hpp"

#include <array>
#include <cctype>

namespace brindlet_enc_vt::encoders {

namespace {
// The position of a word is the numeric value of its Backend: backend_word indexes with it and
// backend_of_word casts back. Reorder this list and the enum together.
constexpr std::array<std::string_view, 5> kBackendWords = {"nvenc", "amdvce", "quicksync", "software", "libavcodec"};

std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The casts are needed because std::tolower is undefined for negative char values other than
    // EOF.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}
}  // namespace

// at() throws std::out_of_range for a value beyond the list instead of reading past it.
std::string_view backend_word(Backend backend) { return kBackendWords.at(static_cast<std::size_t>(backend)); }

// Blanks around the word and letter case are ignored, so " NVENC " is accepted.
std::optional<Backend> backend_of_word(std::string_view word) {
  word = trim(word);
  for (std::size_t i = 0; i < kBackendWords.size(); ++i) {
    if (equal_ignoring_case(word, kBackendWords[i])) return static_cast<Backend>(i);
  }
  return std::nullopt;
}

// Exact match, unlike backend_of_word: "HEVC" or a word with a blank gives none.
std::optional<VideoCodec> codec_of_word(std::string_view word) {
  if (word == "h264") return VideoCodec::h264;
  if (word == "hevc") return VideoCodec::hevc;
  if (word == "av1") return VideoCodec::av1;
  return std::nullopt;
}

}  // namespace brindlet_enc_vt::encoders
