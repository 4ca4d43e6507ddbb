#include "brindlet_app_host/program/seams.hpp"

#include <brindlet_pipeline/thread_name.hpp>

namespace brindlet_app_host {

namespace {
const auto g_process_start = std::chrono::steady_clock::now();
}  // namespace

std::uint64_t process_stamp_us() {
  const auto since = std::chrono::steady_clock::now() - g_process_start;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since).count()) + 1;
}

// The pipeline's naming, which also gives the thread its alternate signal stack.
void name_this_thread(const std::string& name) { brindlet_pipeline::name_this_thread(name); }

}  // namespace brindlet_app_host
