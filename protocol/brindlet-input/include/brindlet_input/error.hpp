// The error of every failing input operation: the injector's, the pad
// driver's and the runtime's own. Failures are logged by the caller and the
// next event goes on; nothing here is passed up to a viewer.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace brindlet_input {

class InputError {
 public:
  /// Injection of this kind cannot happen on this host at all ("input
  /// injection unavailable: {why}"); `why` is a static text.
  struct Unavailable {
    std::string_view why;
    bool operator==(const Unavailable&) const = default;
  };
  /// A pad operation named a slot that holds no pad.
  struct SlotNotAttached {
    std::uint8_t slot = 0;
    bool operator==(const SlotNotAttached&) const = default;
  };
  /// Every controller slot is taken.
  struct NoFreeController {
    bool operator==(const NoFreeController&) const = default;
  };
  /// A passing failure with its own text.
  struct Failed {
    std::string text;
    bool operator==(const Failed&) const = default;
  };
  /// The host lacks a permission that the user must give; `asked_before`
  /// tells "denied" from "not requested yet".
  struct NeedsPermission {
    bool asked_before = false;
    std::string what;
    std::string how;
    bool operator==(const NeedsPermission&) const = default;
  };

  using Variant = std::variant<Unavailable, SlotNotAttached, NoFreeController, Failed, NeedsPermission>;

  /// From any one variant.
  template <typename V>
    requires std::is_constructible_v<Variant, V&&>
  InputError(V&& v) : what_(std::forward<V>(v)) {}  // NOLINT: implicit

  const Variant& what() const { return what_; }

  /// The text for people: "input injection unavailable: {}", "virtual
  /// controller slot {} not attached", "no free virtual controller", the
  /// failure's own text, or "input injection needs {} access ({}); {}".
  std::string fmt() const;

  bool operator==(const InputError&) const = default;

 private:
  Variant what_;
};

/// What every injector and pad-driver operation answers.
using InputResult = std::expected<void, InputError>;

}  // namespace brindlet_input
