// An in-process fake relay service for the relay legs' tests: QUIC
// "msp-relay/1" for the host's legs and "msp/2" for viewers, on loopback. It
// answers each attach request as the test says and, once told, splices a
// viewer's connection to a host leg (control stream bytes and datagrams both
// ways), as the service does. Header-only: only the relay tests include it.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brindlet_msp/wire.hpp"
#include "brindlet_msp_quic/quic.hpp"
#include "brindlet_msp_quic/handshake_gate.hpp"
#include "brindlet_msp_quic/join.hpp"
#include "brindlet_msp_quic/relay_tasks.hpp"
#include "brindlet_msp_quic/sockets.hpp"
#include "support/door_client.hpp"

namespace brindlet_msp_quic::test_support {

struct RelayFrame {
  std::uint8_t kind = 0;
  std::string body;
};

// One connection the fake relay accepted, on either side.
struct Side {
  std::shared_ptr<quic::Connection> conn;
  std::int64_t stream = -1;
  Bytes in;  // control stream bytes not yet taken (or not yet spliced)
  std::size_t taken = 0;
  std::optional<std::string> attach;  // the host's attach request body
  std::optional<quic::CloseInfo> closed;
  std::shared_ptr<Side> peer;  // the spliced other side
  // Where control stream bytes go once set (a viewer on another transport).
  std::function<void(Bytes)> forward;
  std::deque<Bytes> datagrams;

  void write(const Bytes& bytes) {
    if (stream < 0) stream = *conn->open_stream(true, 0);
    (void)conn->write(stream, bytes);
  }
  void send_frame(std::uint8_t kind, std::string_view body) { write(control_frame(kind, body)); }
  std::optional<RelayFrame> take() {
    if (in.size() - taken < 4) return std::nullopt;
    const std::size_t len = brindlet_msp::load_u16(in.data() + taken);
    if (in.size() - taken < len + 2) return std::nullopt;
    RelayFrame f{in[taken + 2], std::string(in.begin() + taken + 4, in.begin() + taken + 2 + len)};
    taken += len + 2;
    return f;
  }
};

class FakeRelay {
 public:
  /// How the relay answers an attach request (body of kind 112); nothing: no answer.
  std::function<std::optional<std::string>(const std::string&)> answer = [](const std::string&) {
    return std::optional<std::string>(R"({"v":1,"peer":false})");
  };
  /// Called after each attach request on "msp-relay/1" was read and answered,
  /// with the side that sent it (a host's leg or a viewer attaching as
  /// participant), so that a test can ask the host's idle leg and splice.
  std::function<void(const std::shared_ptr<Side>&)> on_attach;

  FakeRelay(boost::asio::io_context& io, const Identity& identity, std::uint16_t port = 0) {
    legs_ = serve(io, identity, "msp-relay/1", port, [this](std::shared_ptr<Side> s) { legs.push_back(s); });
    viewers_ = serve(io, identity, "msp/2", 0, [this](std::shared_ptr<Side> s) { viewers.push_back(s); });
  }
  ~FakeRelay() {
    for (auto& s : legs) s->peer.reset();  // spliced sides hold each other
    for (auto& s : viewers) s->peer.reset();
    if (legs_) legs_->close();
    if (viewers_) viewers_->close();
  }
  std::uint16_t port() const { return legs_->local_port(); }
  std::uint16_t viewer_port() const { return viewers_->local_port(); }

  /// Joins a viewer's connection to a host leg: what each sent so far and
  /// everything after goes to the other.
  static void splice(const std::shared_ptr<Side>& leg, const std::shared_ptr<Side>& viewer) {
    leg->peer = viewer;
    viewer->peer = leg;
    if (viewer->in.size() > viewer->taken) leg->write(Bytes(viewer->in.begin() + viewer->taken, viewer->in.end()));
    if (leg->in.size() > leg->taken) viewer->write(Bytes(leg->in.begin() + leg->taken, leg->in.end()));
    viewer->taken = viewer->in.size();
    leg->taken = leg->in.size();
  }

  std::vector<std::shared_ptr<Side>> legs, viewers;

 private:
  std::shared_ptr<quic::Endpoint> serve(boost::asio::io_context& io, const Identity& identity, const char* alpn,
                                        std::uint16_t port, std::function<void(std::shared_ptr<Side>)> add) {
    quic::ServerOptions options;
    options.chain = identity.chain;
    options.key = identity.key;
    options.alpn = {alpn};
    const bool host_side = std::string_view(alpn) == "msp-relay/1";
    options.on_connection = [this, add, host_side](std::shared_ptr<quic::Connection> c) {
      auto side = std::make_shared<Side>();
      side->conn = c;
      std::weak_ptr<Side> weak = side;
      quic::ConnectionHandlers h;
      h.on_stream_data = [this, weak, host_side](std::int64_t stream, std::span<const std::uint8_t> data, bool) {
        auto s = weak.lock();
        if (!s) return;
        if (s->stream < 0) s->stream = stream;
        if (s->forward) {
          s->forward(Bytes(data.begin(), data.end()));
          return;
        }
        if (s->peer) {
          s->peer->write(Bytes(data.begin(), data.end()));
          return;
        }
        s->in.insert(s->in.end(), data.begin(), data.end());
        if (host_side && !s->attach) {
          auto f = s->take();
          if (!f) return;
          EXPECT_EQ(f->kind, 112);
          s->attach = f->body;
          if (auto a = answer(f->body)) s->send_frame(113, *a);
          if (on_attach) on_attach(s);
        }
      };
      h.on_datagram = [weak] {
        auto s = weak.lock();
        if (!s) return;
        while (auto d = s->conn->take_datagram()) {
          if (s->peer) {
            (void)s->peer->conn->send_datagram(*d);
          } else {
            s->datagrams.push_back(std::move(*d));
          }
        }
      };
      h.on_close = [weak](const quic::CloseInfo& info) {
        if (auto s = weak.lock()) s->closed = info;
      };
      c->set_handlers(std::move(h));
      add(side);
    };
    auto fd = server::bind_udp(boost::asio::ip::make_address("127.0.0.1"), port);
    EXPECT_TRUE(fd);
    if (!fd) return nullptr;
    auto ep = quic::Endpoint::serve(io, std::move(*fd), std::move(options));
    EXPECT_TRUE(ep);
    return ep ? *ep : nullptr;
  }

  std::shared_ptr<quic::Endpoint> legs_, viewers_;
};

/// The host's side of a relay test: a door for "studio" under `host`, an empty
/// session channel, gate and status, and a leg configured for the relay at
/// 127.0.0.1 pinned to `relay`, slug "studio-7" with a test token.
inline void fill_host_parts(relay_leg::RelayParts& parts, const Identity& host, const Identity& relay) {
  DoorInputs inputs;
  inputs.identity = &host;
  inputs.host_name = "studio";
  parts.door = server::door_config(inputs, 0, DoorLimits::none());
  parts.sessions = std::make_shared<server::SessionChannel>();
  parts.gate = HandshakeGate::make();
  parts.status = std::make_shared<relay_leg::RelayStatus>();
  parts.config.host = "127.0.0.1";
  parts.config.slug = "studio-7";
  parts.config.token = "host-secret-token";
  parts.config.pin = relay.fingerprint();
}

}  // namespace brindlet_msp_quic::test_support
