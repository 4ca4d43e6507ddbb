// The idle-leg supervisor's timing rules: the pause series and when QUIC is
// tried again after it failed.
#include <algorithm>

#include "brindlet_msp_quic/relay_leg.hpp"

namespace brindlet_msp_quic::relay_leg {

bool AttachPlan::quic_this_attempt(Clock::time_point now) const {
  if (!last_quic_failure_) return true;
  // Whole seconds of the elapsed time, as the pause series counts.
  return std::chrono::duration_cast<std::chrono::seconds>(now - *last_quic_failure_) >=
         std::chrono::duration_cast<std::chrono::seconds>(quic_retry_);
}

std::chrono::seconds AttachPlan::failed() {
  const auto pause = wait_;
  wait_ = std::min(wait_ * 2, std::chrono::seconds(max_wait));
  return pause;
}

void AttachPlan::attached(bool over_tcp, bool quic_tried, Clock::time_point now) {
  if (over_tcp && quic_tried) last_quic_failure_ = now;
  wait_ = first_wait;
}

}  // namespace brindlet_msp_quic::relay_leg
