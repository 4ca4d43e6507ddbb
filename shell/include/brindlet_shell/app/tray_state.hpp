// The tray's and the pill's view of the host's model, as the model link posts
// it, and the result of a model command's answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "brindlet_model/value.hpp"

namespace brindlet_shell::app {

/// One row of the host's `people`.
struct TrayPerson {
  std::string id;
  std::string name;  ///< empty when missing or not a text
  std::string came_by;
  std::optional<std::string> level;
  std::optional<std::string> ask;
  bool controls_off = false;

  bool operator==(const TrayPerson&) const = default;
  /// Whether both lists have the same rows in the same order.
  static bool eq(const std::vector<TrayPerson>& a, const std::vector<TrayPerson>& b) { return a == b; }
};

/// The tray's and the pill's view of the host's model.
struct TrayState {
  bool linked = false;
  std::vector<TrayPerson> people;
  std::optional<std::string> scope;
  std::optional<std::string> because_kind;
  std::optional<std::string> because_name;
  std::optional<std::string> sign_mode;
  std::int64_t held_s = 0;
  bool paused = false;
  bool rewind_on = false;
  std::optional<std::uint64_t> host_rev;
  bool may_set = false;
  bool may_step_down = false;
  bool may_copy = false;
  bool may_clip = false;
  bool may_clear = false;

  /// Every field equal (what the link compares before posting).
  bool operator==(const TrayState&) const = default;

  /// Whether the view changed in what the loop compares: the three optional
  /// texts and the people.
  [[nodiscard]] bool differs_from(const TrayState& other) const {
    return scope != other.scope || because_kind != other.because_kind || because_name != other.because_name ||
           !TrayPerson::eq(people, other.people);
  }
};

/// A model answer's result: the answer's value, or an error code.
using AnswerResult = std::variant<brindlet_model::Value, std::string>;

}  // namespace brindlet_shell::app
