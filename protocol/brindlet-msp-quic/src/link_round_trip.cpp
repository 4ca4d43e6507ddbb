// The round-trip time a link reports from its QUIC connection's figures.
#include "brindlet_msp_quic/binding.hpp"

namespace brindlet_msp_quic::binding {

std::optional<std::chrono::nanoseconds> quic_round_trip(std::chrono::nanoseconds smoothed,
                                                        std::chrono::nanoseconds latest) {
  if (smoothed > std::chrono::nanoseconds::zero()) return smoothed;
  if (latest > std::chrono::nanoseconds::zero()) return latest;
  return std::nullopt;
}

}  // namespace brindlet_msp_quic::binding
