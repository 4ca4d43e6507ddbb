// A QUIC peer on loopback for the race arms' tests, standing in for a host
// door or a relay: it asks every client for a certificate, records what each
// connection showed (server name, client certificate, control stream bytes)
// and answers the first control frame as the test says. Header-only.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brindlet_msp_quic/quic.hpp"
#include "brindlet_msp_quic/sockets.hpp"
#include "support/door_client.hpp"
#include "support/fake_relay.hpp"

namespace brindlet_msp_quic::test_support {

using PeerFrame = RelayFrame;

// One connection the peer accepted: what the relay's sides keep, and what the
// client showed in its handshake.
struct PeerSide : Side {
  bool handshake = false;
  std::string server_name;
  std::vector<std::vector<std::uint8_t>> client_chain;
  std::optional<PeerFrame> first;  // the first control frame the client sent
};

class RecordingPeer {
 public:
  /// Frames sent back after the client's first control frame (none: silence).
  std::function<std::vector<PeerFrame>(const PeerFrame&)> answer = [](const PeerFrame&) {
    return std::vector<PeerFrame>{};
  };

  RecordingPeer(boost::asio::io_context& io, const Identity& identity, std::string alpn,
                const char* address = "127.0.0.1") {
    quic::ServerOptions options;
    options.chain = identity.chain;
    options.key = identity.key;
    options.alpn = {std::move(alpn)};
    options.client_certificates = quic::ClientCertificates::Any;
    options.on_connection = [this](std::shared_ptr<quic::Connection> c) {
      auto side = std::make_shared<PeerSide>();
      side->conn = c;
      std::weak_ptr<PeerSide> weak = side;
      quic::ConnectionHandlers h;
      h.on_handshake = [weak] {
        auto s = weak.lock();
        if (!s) return;
        s->handshake = true;
        s->server_name = s->conn->server_name();
        s->client_chain = s->conn->peer_certificates();
      };
      h.on_stream_data = [this, weak](std::int64_t stream, std::span<const std::uint8_t> data, bool) {
        auto s = weak.lock();
        if (!s) return;
        if (s->stream < 0) s->stream = stream;
        s->in.insert(s->in.end(), data.begin(), data.end());
        if (s->first) return;
        s->first = s->take();
        if (s->first) {
          for (const auto& f : answer(*s->first)) s->send_frame(f.kind, f.body);
        }
      };
      h.on_close = [weak](const quic::CloseInfo& info) {
        if (auto s = weak.lock()) s->closed = info;
      };
      c->set_handlers(std::move(h));
      sides.push_back(side);
    };
    auto fd = server::bind_udp(boost::asio::ip::make_address(address), 0);
    EXPECT_TRUE(fd);
    if (!fd) return;
    auto ep = quic::Endpoint::serve(io, std::move(*fd), std::move(options));
    EXPECT_TRUE(ep);
    if (ep) endpoint_ = *ep;
  }
  ~RecordingPeer() {
    if (endpoint_) endpoint_->close();
  }
  std::uint16_t port() const { return endpoint_->local_port(); }

  std::vector<std::shared_ptr<PeerSide>> sides;

 private:
  std::shared_ptr<quic::Endpoint> endpoint_;
};

}  // namespace brindlet_msp_quic::test_support
