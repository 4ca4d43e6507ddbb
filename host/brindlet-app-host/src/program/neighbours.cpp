#include "brindlet_app_host/program/neighbours.hpp"

#include <array>

namespace brindlet_app_host::update {

namespace {
constexpr std::array<std::string_view, 8> kWords = {"trying",   "updated",      "did_not_start", "busy",
                                                    "no_write", "translocated", "bad_package",   "no_space"};
}  // namespace

std::string_view outcome_word(Outcome outcome) { return kWords.at(static_cast<std::size_t>(outcome)); }

std::optional<Outcome> outcome_of_word(std::string_view word) {
  for (std::size_t i = 0; i < kWords.size(); ++i) {
    if (kWords[i] == word) return static_cast<Outcome>(i);
  }
  return std::nullopt;
}

std::string_view version_text() { return "0.3.8"; }

}  // namespace brindlet_app_host::update
