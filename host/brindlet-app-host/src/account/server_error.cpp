/*
 * Turns failed server exchanges into one variant-based error with two renderings. Replies enter
 * through from_answer, which reads the body defensively and falls back to a general code. From
 * there code() maps the error onto a small fixed set of words, while fmt() keeps the status and
 * the server's own text.
 */
#include "brindlet_app_host/account/server_error.hpp"

#include <fmt/format.h>

#include "brindlet_msp/debug_text.hpp"

#include <limits>

namespace brindlet_app_host::signin {

namespace {

// Joins several lambdas into one visitor for std::visit. The using line is needed because call
// operators inherited from different bases do not overload each other by themselves.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

// Clamps instead of overflowing, which would be undefined for a signed type. The limit is tested
// by division beforehand: 9223372036854775 seconds still fits, one more gives the maximum.
std::int64_t saturated_ms(std::int64_t seconds) {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  constexpr auto min = std::numeric_limits<std::int64_t>::min();
  if (seconds > max / 1000) return max;
  if (seconds < min / 1000) return min;
  return seconds * 1000;
}

ServerError ServerError::from_answer(std::uint16_t status, const nlohmann::json& body) {
  std::string code = "server";
  std::optional<std::int64_t> until;
  if (body.is_object()) {
    if (auto error = body.find("error"); error != body.end() && error->is_string()) code = error->get<std::string>();
    if (auto at = body.find("until"); at != body.end()) {
      // Unsigned is tested first because nlohmann's is_number_integer is also true for unsigned
      // values. A value above the int64 maximum is ignored, as is a fraction or text.
      if (at->is_number_unsigned()) {
        const auto value = at->get<std::uint64_t>();
        if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          until = static_cast<std::int64_t>(value);
        }
      } else if (at->is_number_integer()) {
        until = at->get<std::int64_t>();
      }
    }
  }
  // All three conditions are needed. Without a usable "until" the reply stays an Answered, and
  // code() then reports "server" rather than "device_too_new".
  if (until && status == 403 && code == "device_too_new") return ServerError(DeviceTooNew{saturated_ms(*until)});
  return ServerError(Answered{std::move(code), status});
}

std::string ServerError::code() const {
  return std::visit(
      Overloaded{[](const Unreached&) -> std::string { return "no_server"; },
                 [](const Answered& a) -> std::string {
                   // The status alone is enough, so a 429 with any body becomes "rate_limited".
                   // The order matters: a 429 carrying "bad_name" is still a rate limit.
                   if (a.status == 429 || a.code == "rate_limited") return "rate_limited";
                   if (a.code == "invalid_name" || a.code == "bad_name") return "invalid_name";
                   if (a.code == "invalid_code" || a.code == "invalid_recovery") return "no_such_id";
                   return "server";
                 },
                 [](const DeviceTooNew&) -> std::string { return "device_too_new"; },
                 [](const NoAccount&) -> std::string { return "signed_out"; },
                 [](const Other&) -> std::string { return "server"; }},
      value_);
}

// Keeps a missing text (None) distinct from an empty one, which prints as Some with empty quotes.
std::string debug_optional(const std::optional<std::string>& text) {
  return text ? fmt::format("Some({})", brindlet_msp::debug_quoted(*text)) : std::string("None");
}

std::string ServerError::fmt() const {
  return std::visit(
      Overloaded{[](const Unreached& u) { return fmt::format("server not reached: {}", u.text); },
                 [](const Answered& a) { return fmt::format("the server answered {} {}", a.status, a.code); },
                 [](const DeviceTooNew& d) {
                   return fmt::format("the server answered 403 device_too_new (until {} ms)", d.until_ms);
                 },
                 [](const NoAccount& n) {
                   return fmt::format("this device is on no account ({})", debug_optional(n.reason));
                 },
                 [](const Other& o) { return o.text; }},
      value_);
}

}  // namespace brindlet_app_host::signin
