#pragma once

namespace brindlet_pipeline {

/// A visitor built from lambdas, one per alternative of a variant. The deduction
/// guide is spelled out because clang does not deduce aggregate bases by itself.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace brindlet_pipeline
