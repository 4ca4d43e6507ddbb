// An immutable value held once and carried by every record and view that shows it.
//
// A domain change is usually published as the same view and the same patch operations
// to many participants; `Shared` lets each of their records carry one pointer to a
// value that none of them may change, so a publish costs no copy per participant.
#pragma once

#include <initializer_list>
#include <memory>
#include <utility>

namespace brindlet_model {

/// A read-only `T` shared by whoever copies the handle. Copying copies a pointer;
/// comparing compares the values. A default handle reads as a default `T`.
template <typename T>
class Shared {
public:
    Shared() = default;
    /// Takes `value` into a new shared holder.
    Shared(T value) : held_(std::make_shared<const T>(std::move(value))) {}
    /// The elements of a container `T`, so that records can be written with braces.
    template <typename U = T>
        requires requires { typename U::value_type; }
    Shared(std::initializer_list<typename U::value_type> items) : Shared(T(items)) {}
    /// Shares a value that is already held.
    explicit Shared(std::shared_ptr<const T> held) : held_(std::move(held)) {}

    [[nodiscard]] const T& get() const noexcept { return held_ ? *held_ : empty(); }
    [[nodiscard]] const T& operator*() const noexcept { return get(); }
    [[nodiscard]] const T* operator->() const noexcept { return &get(); }
    /// The holder, or null for a default handle.
    [[nodiscard]] const std::shared_ptr<const T>& holder() const noexcept { return held_; }

    friend bool operator==(const Shared& a, const Shared& b) { return a.held_ == b.held_ || a.get() == b.get(); }

private:
    static const T& empty() noexcept {
        static const T none{};
        return none;
    }

    std::shared_ptr<const T> held_;
};

}  // namespace brindlet_model
