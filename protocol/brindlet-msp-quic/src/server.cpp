#include "brindlet_msp_quic/server.hpp"

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "brindlet_msp_quic/log.hpp"

namespace brindlet_msp_quic::server {
namespace {

std::string socket_text(const boost::asio::ip::udp::endpoint& ep) {
  const auto a = ep.address();
  return a.is_v6() ? fmt::format("[{}]:{}", a.to_string(), ep.port()) : fmt::format("{}:{}", a.to_string(), ep.port());
}

}  // namespace

std::expected<NativeDoor, ServeError> start_endpoint(boost::asio::io_context& io,
                                                     std::shared_ptr<const DoorConfig> config,
                                                     std::shared_ptr<Acceptor> acceptor, OwnedFd socket, JoinFn join) {
  auto gate = HandshakeGate::make();
  quic::ServerOptions options;
  options.chain = config->identity.chain;
  options.key = config->identity.key;
  options.alpn = {std::string(alpn)};
  options.client_certificates = quic::ClientCertificates::Any;
  // A peer whose address is not proven holds a place only while few
  // handshakes are in progress and its address has room among the unproven;
  // past either it is asked to prove the address (a stateless Retry), never
  // refused, so that Initials forged with someone's address cannot lock that
  // someone out. Only proven peers are refused: at their address's cap, or
  // when the gate is full and no half-open handshake can give way to them.
  //
  // The connection an admitted handshake belongs to is filled in when the
  // endpoint hands it over (at once, on this thread): the handshake's give-way
  // action closes it.
  auto admitted = std::make_shared<std::shared_ptr<std::weak_ptr<quic::Connection>>>();
  options.admit = [gate, admitted, &io](const boost::asio::ip::udp::endpoint& peer, bool validated) {
    quic::Admission admission;
    const auto address = HandshakeGate::key_of(peer.address());
    std::optional<HandshakePermit> permit;
    auto target = std::make_shared<std::weak_ptr<quic::Connection>>();
    // Posted: the gate calls this from inside another connection's admission.
    auto give_way = [target, ex = io.get_executor(), peer] {
      boost::asio::post(ex, [target, peer] {
        auto connection = target->lock();
        if (!connection || connection->closed()) return;
        log::to(log::server_target)->debug("msp: {} gave way to a newer handshake", socket_text(peer));
        connection->close(5, "");
      });
    };
    if (!validated) {
      if (gate->total() + 1 < HandshakeGate::retry_from) {
        permit = gate->enter(address, AddressProof::unproven, give_way);
      }
      if (!permit) {
        admission.kind = quic::Admission::Kind::Retry;
        return admission;
      }
    } else {
      permit = gate->enter(address, AddressProof::proven, give_way);
      if (!permit) {
        log::to(log::server_target)
            ->debug("msp: {} refused: {} handshakes pending", socket_text(peer), gate->total());
        admission.kind = quic::Admission::Kind::Refuse;
        return admission;
      }
    }
    auto rate = std::make_shared<brindlet_netctl::SharedSendRate>();
    admission.kind = quic::Admission::Kind::Accept;
    admission.transport = transport_for(rate, address);
    admission.ticket = std::make_shared<HandshakePermit>(std::move(*permit));
    *admitted = std::move(target);
    return admission;
  };
  options.on_accept_failure = [admitted](const boost::asio::ip::udp::endpoint&, const std::string& reason) {
    admitted->reset();
    log::to(log::server_target)->debug("msp: refused connection: {}", reason);
  };
  options.on_connection = [config, acceptor, join, admitted](std::shared_ptr<quic::Connection> connection) {
    if (*admitted) **admitted = connection;
    admitted->reset();
    if (join) join(JoinStart{connection, connection->rate(), config, acceptor, connection->take_handshake_ticket()});
  };
  auto endpoint = quic::Endpoint::serve(io, std::move(socket), std::move(options));
  if (!endpoint) return std::unexpected(endpoint.error());
  return NativeDoor{config->identity.fingerprint(), std::move(*endpoint), gate, config};
}

std::expected<NativeDoor, ServeError> open_native_door(boost::asio::io_context& io, const NativeDoorParams& params,
                                                       std::uint16_t port) {
  auto socket = bind_udp(params.bind_address, port);
  if (!socket) return std::unexpected(socket.error());
  auto bound = bound_port(socket->get());
  if (!bound) return std::unexpected(ServeError::endpoint(bound.error()));
  auto config = door_config(params.config_inputs, *bound, DoorLimits::none());
  auto door = start_endpoint(io, std::move(config), params.acceptor, std::move(*socket), params.join);
  if (door && params.impairment) impair::impair_endpoint(io, *door->endpoint, *params.impairment);
  return door;
}

std::expected<std::tuple<NativeDoor, OwnedFd, std::uint16_t>, std::string> bind_native_door(
    boost::asio::io_context& io, std::uint16_t page_port, const boost::asio::ip::address& bind_address,
    const NativeDoorParams& params) {
  return bind_page_and_door<NativeDoor>(
      page_port, bind_address, [&](std::uint16_t port) { return open_native_door(io, params, port); });
}

}  // namespace brindlet_msp_quic::server
