#include "brindlet_msp_quic/join_trace.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

namespace brindlet_msp_quic {

bool JoinTraceSwitch::on() {
  // A child forked after its parent decided holds the parent's answer; its
  // environment may say otherwise (the Player's tests run a stream in a fork).
  const pid_t self = ::getpid();
  const std::lock_guard lock(mutex_);
  if (decided_in_ != self) {
    on_ = lookup_("BRINDLET_JOIN_TRACE") != nullptr;
    decided_in_ = self;
  }
  return on_;
}

std::string join_trace_line(std::string_view stage, std::uint64_t unix_us) {
  return fmt::format("join_trace stage={} unix_us={}\n", stage, unix_us);
}

void join_trace(std::string_view stage) {
  static JoinTraceSwitch trace([](const char* name) -> const char* { return std::getenv(name); });
  if (!trace.on()) return;
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count();
  const std::string line = join_trace_line(stage, us < 0 ? 0 : static_cast<std::uint64_t>(us));
  // One write per line keeps lines from different threads whole.
  (void)::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace brindlet_msp_quic
