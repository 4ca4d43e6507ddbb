// The pacer's datagram path over a session's binding. The binding's link
// belongs to the host's runtime, so the pacer's sends are posted there; the
// bytes in flight between the two threads count as queued in the transport,
// with what the link itself still holds unsent. The link's queue is the one
// that matters: behind a small congestion window it can hold seconds of
// picture, and a pacer that does not see it keeps filling it.
#include <atomic>

#include <boost/asio/post.hpp>

#include "brindlet_msp_quic/pacer.hpp"

namespace brindlet_msp_quic::pacer {

namespace {

class BindingPath final : public DatagramPath, public std::enable_shared_from_this<BindingPath> {
 public:
  BindingPath(std::shared_ptr<Binding> binding, boost::asio::any_io_executor executor,
              std::shared_ptr<session::VideoTrackState> track)
      : binding_(std::move(binding)),
        executor_(std::move(executor)),
        track_(std::move(track)),
        kind_(binding_->kind() == binding::Link::Kind::Carrier ? Kind::Carrier : Kind::Quic) {}

  Kind kind() const override { return kind_; }
  std::uint64_t queued_bytes() const override {
    return pending_.load(std::memory_order_acquire) + binding_->link()->queued_datagram_bytes();
  }

  binding::DatagramSent send(const ring::SharedBytes& batch, std::size_t offset, std::size_t length) override {
    if (closed_.load(std::memory_order_acquire)) return binding::DatagramSent::Closed;
    pending_.fetch_add(length, std::memory_order_acq_rel);
    boost::asio::post(executor_, [self = shared_from_this(), batch, offset, length] {
      const auto sent = self->binding_->link()->send_datagram(batch.bytes().subspan(offset, length));
      self->pending_.fetch_sub(length, std::memory_order_acq_rel);
      if (sent == binding::DatagramSent::Closed) self->closed_.store(true, std::memory_order_release);
      if (sent != binding::DatagramSent::Queued)
        self->track_->stats.dropped_packets.fetch_add(1, std::memory_order_relaxed);
    });
    return binding::DatagramSent::Queued;
  }

 private:
  std::shared_ptr<Binding> binding_;
  boost::asio::any_io_executor executor_;
  std::shared_ptr<session::VideoTrackState> track_;
  Kind kind_;
  std::atomic<std::uint64_t> pending_{0};
  std::atomic<bool> closed_{false};
};

}  // namespace

std::shared_ptr<DatagramPath> binding_path(std::shared_ptr<Binding> binding, boost::asio::any_io_executor executor,
                                           std::shared_ptr<session::VideoTrackState> track) {
  return std::make_shared<BindingPath>(std::move(binding), std::move(executor), std::move(track));
}

}  // namespace brindlet_msp_quic::pacer
