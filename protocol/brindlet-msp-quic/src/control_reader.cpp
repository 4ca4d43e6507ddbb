/*
 * Reads control frames from one framed channel and turns the wire layer's errors into plain text.
 * The awaiting reads and the buffered one share that channel, and attach_seal changes how it is
 * treated from then on.
 */
#include "brindlet_msp_quic/control.hpp"

namespace brindlet_msp_quic {

namespace wire = brindlet_reach::wire;

std::string ControlReader::error_text(const wire::Error& error) {
  switch (error.kind) {
    // Only a seal failure gets a prefix, since its text comes from the seal's own error; the other
    // kinds already carry theirs.
    case wire::Error::Kind::Seal: return "sealed control: " + error.seal.message();
    case wire::Error::Kind::Protocol:
    case wire::Error::Kind::Closed:
    case wire::Error::Kind::Io: return error.text;
  }
  return error.text;
}

wire::Task<std::expected<std::optional<wire::ControlFrame>, std::string>> ControlReader::read_frame() {
  auto got = co_await wire::read_control(*channel_);
  if (!got) co_return std::unexpected(error_text(got.error()));
  co_return std::move(*got);
}

std::expected<std::optional<wire::FrameView>, std::string> ControlReader::take_buffered() {
  auto got = wire::take_buffered(*channel_);
  if (!got) return std::unexpected(error_text(got.error()));
  return *got;
}

wire::Task<std::expected<wire::Read, std::string>> ControlReader::read_frame_until(
    std::chrono::steady_clock::time_point deadline) {
  auto got = co_await wire::read_control_until(*channel_, deadline);
  if (!got) co_return std::unexpected(error_text(got.error()));
  co_return std::move(*got);
}

void ControlReader::attach_seal(std::shared_ptr<brindlet_msp::SessionSeal> seal) {
  // The seal goes in before the channel is marked sealed, so the channel is never marked sealed
  // without one.
  channel_->install_seal(std::move(seal));
  channel_->set_sealed(true);
}

}  // namespace brindlet_msp_quic
