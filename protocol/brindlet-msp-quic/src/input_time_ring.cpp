/*
 * Pushes a client stamp together with the media clock's current time in microseconds.
 */
#include "brindlet_msp_quic/input_time_ring.hpp"

#include "brindlet_media/clock.hpp"

namespace brindlet_msp_quic::session {

void InputTimeRing::push(std::uint32_t client_stamp) { push(client_stamp, brindlet_media::now_us()); }

}  // namespace brindlet_msp_quic::session
