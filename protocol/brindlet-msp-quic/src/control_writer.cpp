/*
 * Drains the control queue onto the channel, one frame at a time, until a close frame has gone
 * out, the queue is closed and empty, or a frame ends the writer. Each of these ways out raises
 * control_closed.
 */
#include <span>

#include "brindlet_msp/wire.hpp"
#include "brindlet_msp_quic/control.hpp"

namespace brindlet_msp_quic {

namespace wire = brindlet_reach::wire;

namespace {

constexpr std::uint8_t close_kind = 0x7F;

// Writes one queued frame; false when the writer must end.
wire::Task<bool> write_one(wire::Framed& channel, const brindlet_msp::ControlFrameBytes& frame) {
  const bool well_formed = frame.size() >= 4 && brindlet_msp::load_u16(frame.data()) >= 2 &&
                           brindlet_msp::load_u16(frame.data()) + 2u == frame.size();
  // A frame whose length field disagrees with its size is skipped on a plain channel but ends the
  // writer on a sealed one.
  if (!well_formed) co_return !channel.sealed();
  auto body = std::span(frame).subspan(4);
  auto written = co_await wire::write_control(channel, frame[2], frame[3], body);
  if (!written && written.error().kind == wire::Error::Kind::Seal) co_return false;
  co_return true;  // a write failure is passed over
}

}  // namespace

wire::Task<void> control_writer(ControlWriterParts parts) {
  for (;;) {
    auto frame = parts.queue->take();
    if (!frame) {
      // Looked at only once the queue is empty, so frames queued before it closed are still
      // written.
      if (parts.queue->is_closed()) break;
      co_await parts.wake->wait();
      continue;
    }
    const bool close = frame->size() >= 3 && (*frame)[2] == close_kind;
    if (!co_await write_one(*parts.channel, *frame)) break;
    if (close) {
      if (parts.finish) co_await parts.finish();
      break;
    }
  }
  parts.control_closed->raise();
}

}  // namespace brindlet_msp_quic
