// Every thread the host starts through the pipeline's naming gets an alternate
// signal stack, so a stack overflow there still reaches the crash handler.
#include "brindlet_pipeline/thread_name.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <future>
#include <thread>

namespace brindlet_pipeline {
namespace {

TEST(ThreadNaming, ANamedThreadHasItsAlternateSignalStack) {
  std::promise<stack_t> seen;
  auto result = seen.get_future();
  ASSERT_TRUE(start_named_thread("naming-probe", [&seen] {
    stack_t before{};
    ::sigaltstack(nullptr, &before);
    seen.set_value(before);
  }));
  const stack_t stack = result.get();
  EXPECT_EQ(stack.ss_flags & SS_DISABLE, 0);
  EXPECT_EQ(stack.ss_size, 131072u);  // the crash capture's own size
}

TEST(ThreadNaming, AThreadNotNamedHasNoneOfItsOwn) {
  std::promise<stack_t> seen;
  auto result = seen.get_future();
  std::thread([&seen] {
    stack_t stack{};
    ::sigaltstack(nullptr, &stack);
    seen.set_value(stack);
  }).join();
  // A thread gets none by itself (under AddressSanitizer, one of the
  // sanitizer's own size), so the check above is not vacuous.
  const stack_t stack = result.get();
  EXPECT_TRUE((stack.ss_flags & SS_DISABLE) != 0 || stack.ss_size != 131072u) << stack.ss_size;
}

}  // namespace
}  // namespace brindlet_pipeline
