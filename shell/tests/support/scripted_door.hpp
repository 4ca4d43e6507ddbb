// A scripted native door for the shell link's tests: a server of our QUIC
// layer on loopback that reads the shell's Hello and then does what its test
// says, with the door records and the join helper the tests share.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <gtest/gtest.h>

#include "brindlet_admission/base64url.hpp"
#include "brindlet_model/record.hpp"
#include "brindlet_msp/record.hpp"
#include "brindlet_msp/welcome.hpp"
#include "brindlet_msp/wire.hpp"
#include "brindlet_msp_quic/sockets.hpp"
#include "brindlet_shell/link.hpp"
#include "quic/internal.hpp"
#include "support/door_client.hpp"
#include "support/quic_fixture.hpp"

namespace brindlet_shell::test_support::scripted_door {

namespace asio = boost::asio;
namespace mq = brindlet_msp_quic;
namespace msp = brindlet_msp;
using mq::test_support::Bytes;
using mq::test_support::run_until;
using std::chrono::milliseconds;

using JoinResult = std::expected<link::JoinedLink, std::string>;

// A door record with a well-formed secret and instance, for `native` and pin.
inline door::Door door_at(std::optional<std::string> native, std::optional<std::string> pin) {
  door::Door d;
  d.v = 1;
  d.url = "https://127.0.0.1:1/";
  d.cert_sha256 = std::string(64, 'a');
  d.native = std::move(native);
  d.native_cert_sha256 = std::move(pin);
  d.secret = brindlet_admission::base64url_encode(std::vector<std::uint8_t>(32, 7));
  d.instance = "run-1";
  return d;
}

inline std::string text_of(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

// A door of our QUIC layer that reads the shell's first control frame and
// then does what its test says.
class ScriptedDoor {
 public:
  struct Peer {
    std::shared_ptr<mq::quic::Connection> conn;
    std::int64_t stream = -1;
    Bytes in;  ///< the control stream's bytes
    /// What arrived on every other stream the shell opened, by stream.
    std::map<std::int64_t, Bytes> streams_in;
    std::optional<std::string> hello;
    bool handshake = false;
    std::string server_name;
    ngtcp2_transport_params params{};
    boost::asio::ip::udp::endpoint remote;
    std::optional<mq::quic::CloseInfo> closed;

    void send_frame(std::uint8_t kind, std::string_view body) {
      (void)conn->write(stream, mq::test_support::control_frame(kind, body));
    }
    void finish() { (void)conn->write(stream, {}, true); }
    // Opens a one-way stream and writes `bytes` (with its end when `fin`).
    std::int64_t open_uni(const Bytes& bytes, bool fin) {
      auto s = conn->open_stream(false, 0);
      EXPECT_TRUE(s) << s.error();
      if (!s) return -1;
      (void)conn->write(*s, bytes, fin);
      return *s;
    }
  };

  /// Called once the shell's first frame (its Hello) arrived.
  std::function<void(Peer&)> answer = [](Peer&) {};

  ScriptedDoor(asio::io_context& io, const char* address = "127.0.0.1") : identity_(mq::test_support::make_identity()) {
    mq::quic::ServerOptions options;
    options.chain = identity_.chain;
    options.key = identity_.key;
    options.alpn = {"msp/2"};
    options.on_connection = [this](std::shared_ptr<mq::quic::Connection> c) {
      auto peer = std::make_shared<Peer>();
      peer->conn = c;
      peer->remote = c->remote();
      std::weak_ptr<Peer> weak = peer;
      mq::quic::ConnectionHandlers h;
      h.on_handshake = [weak] {
        auto p = weak.lock();
        if (!p) return;
        p->handshake = true;
        p->server_name = p->conn->server_name();
        p->params = *ngtcp2_conn_get_remote_transport_params(p->conn->impl().conn);
      };
      h.on_stream_data = [this, weak](std::int64_t stream, std::span<const std::uint8_t> data, bool) {
        auto p = weak.lock();
        if (!p) return;
        if (p->stream < 0) p->stream = stream;
        if (stream != p->stream) {
          auto& kept = p->streams_in[stream];
          kept.insert(kept.end(), data.begin(), data.end());
          return;
        }
        p->in.insert(p->in.end(), data.begin(), data.end());
        if (p->hello || p->in.size() < 4) return;
        const std::size_t len = msp::load_u16(p->in.data());
        if (p->in.size() < len + 2) return;
        p->hello = std::string(p->in.begin() + 4, p->in.begin() + 2 + len);
        answer(*p);
      };
      h.on_close = [weak](const mq::quic::CloseInfo& info) {
        if (auto p = weak.lock()) p->closed = info;
      };
      c->set_handlers(std::move(h));
      peers.push_back(peer);
    };
    auto fd = mq::server::bind_udp(asio::ip::make_address(address), 0);
    EXPECT_TRUE(fd);
    auto ep = mq::quic::Endpoint::serve(io, std::move(*fd), std::move(options));
    EXPECT_TRUE(ep);
    endpoint_ = *ep;
    address_ = address;
  }
  ~ScriptedDoor() {
    if (endpoint_) endpoint_->close();
  }

  std::string pin() const { return identity_.fingerprint(); }
  std::string native() const {
    const bool v6 = address_.find(':') != std::string::npos;
    return (v6 ? "[" + address_ + "]" : address_) + ":" + std::to_string(endpoint_->local_port());
  }
  door::Door door(std::optional<std::string> pin = std::nullopt) const { return door_at(native(), pin.value_or(this->pin())); }
  mq::quic::Endpoint& endpoint() { return *endpoint_; }

  std::vector<std::shared_ptr<Peer>> peers;

 private:
  mq::Identity identity_;
  std::shared_ptr<mq::quic::Endpoint> endpoint_;
  std::string address_;
};

// A Welcome as a host writes it.
inline std::string welcome_text(std::uint8_t v = 2) {
  msp::Welcome w;
  w.v = v;
  w.session_id = "0123456789abcdef";
  w.host_name = "Box";
  w.host_version = "0.3.8";
  w.host_us = 42;
  return w.to_json_text();
}

// Runs `connect` on `io` until it ends.
inline JoinResult join(asio::io_context& io, const door::Door& d, milliseconds limit = milliseconds(20'000)) {
  std::optional<JoinResult> out;
  asio::co_spawn(io, [&]() -> link::Task<void> { out = co_await link::connect(d); }, asio::detached);
  run_until(io, [&] { return out.has_value(); }, limit);
  if (!out) return std::unexpected(std::string("test: the join did not end"));
  return std::move(*out);
}


// A host stream of records on `track`.
inline Bytes host_stream(std::uint16_t track, const std::vector<brindlet_model::ModelRecord>& records) {
  Bytes out = {static_cast<std::uint8_t>(track & 0xff), static_cast<std::uint8_t>(track >> 8), 6, 0};
  std::uint16_t seq = 0;
  for (const auto& record : records) {
    const auto encoded = record.encode();
    msp::RecordHeader h;
    h.track = track;
    h.kind = encoded.kind;
    h.schema = 1;
    h.sequence = seq++;
    const auto bytes = msp::Record::to_vec(h, encoded.body);
    const auto len = static_cast<std::uint32_t>(bytes.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

}  // namespace brindlet_shell::test_support::scripted_door
