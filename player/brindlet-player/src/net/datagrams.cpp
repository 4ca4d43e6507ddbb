#include "brindlet_player/net/datagrams.hpp"

#include <mutex>

#include "brindlet_player/net/session_rules.hpp"

namespace brindlet_player::net {

namespace mq = brindlet_msp_quic;
namespace wire = brindlet_reach::wire;

namespace {
// The largest plain datagram the intake opens (a QUIC datagram is smaller).
constexpr std::size_t datagram_buffer = 65536;
}  // namespace

DatagramOut::DatagramOut(std::shared_ptr<mq::binding::Link> link,
                         std::shared_ptr<wire::SealSlot<brindlet_msp::SealSender>> seal)
    : link_(std::move(link)), seal_(std::move(seal)), buffer_(own_datagram_max + brindlet_msp::seal_overhead) {}

void DatagramOut::send(std::span<const std::uint8_t> datagram) {
  if (datagram.size() > own_datagram_max) return;
  if (!seal_) {
    (void)link_->send_datagram(datagram);
    return;
  }
  std::lock_guard lock(seal_->mutex);
  if (!seal_->seal) return;
  auto sealed = seal_->seal->seal_datagram(datagram, buffer_);
  if (sealed) (void)link_->send_datagram(std::span(buffer_).first(*sealed));
}

DatagramIntake::DatagramIntake(std::shared_ptr<wire::SealSlot<brindlet_msp::SealReceiver>> seal)
    : seal_(std::move(seal)), buffer_(seal_ ? datagram_buffer : 0) {}

std::optional<std::span<const std::uint8_t>> DatagramIntake::open(std::span<const std::uint8_t> datagram) {
  if (!seal_) return datagram;
  std::lock_guard lock(seal_->mutex);
  if (!seal_->seal || datagram.size() > buffer_.size() + brindlet_msp::seal_overhead) {
    ++refused_;
    return std::nullopt;
  }
  auto opened = seal_->seal->open_datagram(datagram, buffer_);
  if (!opened) {
    ++refused_;
    return std::nullopt;
  }
  return std::span<const std::uint8_t>(buffer_).first(*opened);
}

}  // namespace brindlet_player::net
