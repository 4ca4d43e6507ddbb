// `Overloaded`: one visitor made of several lambdas, for `std::visit`.
#pragma once

namespace brindlet_player {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace brindlet_player
