// `Overloaded`: one visitor made of several lambdas, for `std::visit`.
#pragma once

namespace brindlet_player {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Spelled out: clang 16 does not deduce an aggregate's arguments by itself.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace brindlet_player
