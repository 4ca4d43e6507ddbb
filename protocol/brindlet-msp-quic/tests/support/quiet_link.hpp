// Links and streams that do nothing: a link that takes every datagram and
// receives nothing, and one-way streams that swallow writes and read end of
// stream. Header-only, so benchmarks and fuzz targets can use them too; tests
// derive from `QuietLink` to record or report what they need.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "brindlet_msp_quic/binding.hpp"

namespace brindlet_msp_quic::test_support {

/// A link that is always open, takes every datagram, receives none and opens
/// or accepts no streams.
class QuietLink : public binding::Link {
 public:
  explicit QuietLink(Kind kind = Kind::Quic, std::size_t max_datagram = 1200) : kind_(kind), max_(max_datagram) {}

  Kind kind() const override { return kind_; }
  binding::Task<std::unique_ptr<binding::SendStream>> open_uni() override { co_return nullptr; }
  binding::Task<std::unique_ptr<binding::RecvStream>> accept_uni() override { co_return nullptr; }
  binding::Task<void> closed() override { co_return; }
  bool is_closed() const override { return false; }
  void close(std::uint64_t, std::string_view) override {}
  binding::DatagramSent send_datagram(std::span<const std::uint8_t>) override { return binding::DatagramSent::Queued; }
  binding::Task<std::optional<std::vector<std::uint8_t>>> recv_datagram() override { co_return std::nullopt; }
  std::size_t max_datagram_size() const override { return max_; }
  binding::Task<void> finish_control(std::chrono::milliseconds) override { co_return; }
  boost::asio::ip::udp::endpoint peer() const override { return {}; }
  binding::LinkEnd ended() const override { return binding::LinkEnd::Open; }
  void prioritize_control() override {}

 private:
  Kind kind_;
  std::size_t max_;
};

/// A one-way stream that accepts and discards every write.
class NullSend final : public brindlet_reach::wire::SendStream {
 public:
  brindlet_reach::wire::Task<std::expected<void, std::string>> write_all(std::span<const std::uint8_t>) override {
    co_return std::expected<void, std::string>{};
  }
};

/// A one-way stream whose every read is an empty one.
class NullRecv final : public brindlet_reach::wire::RecvStream {
 public:
  brindlet_reach::wire::Task<brindlet_reach::wire::StreamRead> read(std::span<std::uint8_t>,
                                                                    brindlet_reach::wire::Clock::time_point) override {
    co_return brindlet_reach::wire::StreamRead{};
  }
};

}  // namespace brindlet_msp_quic::test_support
