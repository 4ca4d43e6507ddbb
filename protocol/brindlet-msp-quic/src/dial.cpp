/*
 * Gets from a host text to an open control stream on a QUIC connection. A caller resolves the
 * host, makes an endpoint of the matching address family, names the server in the options and then
 * connects. Failures come back as text at each step.
 */
#include "dial.hpp"

#include <netinet/in.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "brindlet_msp_quic/race.hpp"
#include "brindlet_msp_quic/signal.hpp"

namespace brindlet_msp_quic::dial {

namespace asio = boost::asio;
using asio::ip::udp;

// Strips repeated brackets and does not need them to pair up: "[::1]" and "[[::1" both give "::1".
std::string_view without_brackets(std::string_view host) {
  while (host.starts_with('[')) host.remove_prefix(1);
  while (host.ends_with(']')) host.remove_suffix(1);
  return host;
}

std::optional<asio::ip::address> literal(std::string_view host) {
  boost::system::error_code ec;
  // The overload with an error code is used because a host name is an ordinary input here, not an
  // exception.
  auto a = asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return a;
}

bool same_address(const udp::endpoint& a, const udp::endpoint& b) {
  if (a.protocol() != b.protocol() || a.port() != b.port() || a.address() != b.address()) return false;
  if (a.address().is_v6()) {
    // Asio's address type has no flow label, so it is read from the raw socket address.
    const auto* x = reinterpret_cast<const sockaddr_in6*>(a.data());
    const auto* y = reinterpret_cast<const sockaddr_in6*>(b.data());
    return x->sin6_flowinfo == y->sin6_flowinfo && x->sin6_scope_id == y->sin6_scope_id;
  }
  return true;
}

std::string endpoint_text(const udp::endpoint& ep) {
  if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
  return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

void name_server(quic::ClientOptions& options, std::string_view host, std::string_view literal_name) {
  options.server_name = race::server_name_for(host, literal_name);
  // With a pin the name to verify is left as it was. Without one, a literal is written in Asio's
  // own form, so "[0:0:0:0:0:0:0:1]" is checked as "::1".
  if (options.pin) return;
  if (auto a = literal(without_brackets(host))) options.verify_name = a->to_string();
}

asio::awaitable<std::expected<udp::endpoint, std::string>> resolve(std::string host, std::uint16_t port) {
  const std::string bare(without_brackets(host));
  if (auto a = literal(bare)) co_return udp::endpoint(*a, port);
  // Asio resolves on a worker thread of its own; a dropped task abandons the lookup.
  udp::resolver resolver(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  auto found = co_await resolver.async_resolve(bare, std::to_string(port), asio::redirect_error(asio::use_awaitable, ec));
  if (ec || found.empty()) co_return std::unexpected(fmt::format("cannot resolve {}", bare));
  co_return found.begin()->endpoint();
}

std::expected<std::shared_ptr<quic::Endpoint>, std::string> client_endpoint(asio::io_context& io, bool ipv6,
                                                                            server::BufferRule rule) {
  const auto any = ipv6 ? asio::ip::address(asio::ip::address_v6::any()) : asio::ip::address(asio::ip::address_v4::any());
  auto fd = server::bind_udp(any, 0, rule);
  if (!fd) {
    // An endpoint cause gives its bare reason; other causes give the error's full text.
    if (const auto* e = std::get_if<ServeError::Endpoint>(&fd.error().cause)) return std::unexpected(e->reason);
    return std::unexpected(fd.error().text());
  }
  auto endpoint = quic::Endpoint::client(io, std::move(*fd));
  if (!endpoint) return std::unexpected(endpoint.error().text());
  return std::move(*endpoint);
}

asio::awaitable<std::expected<Dialed, std::string>> connect(std::shared_ptr<quic::Endpoint> endpoint,
                                                            udp::endpoint remote, quic::ClientOptions options,
                                                            std::optional<quic::CloseInfo>* closed) {
  auto connection = endpoint->connect(remote, std::move(options));
  if (!connection) co_return std::unexpected(connection.error());
  // One signal serves both outcomes, handshake done or connection closed. The handlers share its
  // ownership, so it outlives this coroutine if they fire later.
  auto settled = std::make_shared<Signal>();
  quic::ConnectionHandlers others;
  others.on_handshake = [settled] { settled->raise(); };
  others.on_close = [settled](const quic::CloseInfo&) { settled->raise(); };
  auto hub = binding::QuicStreams::attach(*connection, std::move(others));
  // Either outcome may have come before the handlers were attached, and they would then not report
  // it; without this check the wait could last forever.
  if ((*connection)->handshake_complete() || (*connection)->closed()) settled->raise();
  co_await settled->wait();
  // The signal does not tell which outcome came, so both are checked. A connection that finished
  // its handshake and closed straight after also fails here, and `closed` is filled in that case
  // too.
  if (!(*connection)->handshake_complete() || hub->closed()) {
    if (closed) *closed = hub->close_info();
    co_return std::unexpected(hub->close_text().empty() ? std::string("the handshake failed") : hub->close_text());
  }
  auto opened = race::open_control(hub);
  if (!opened) co_return std::unexpected(opened.error());
  Dialed d;
  // The result takes over the endpoint and the hub along with the channel, so the caller holds all
  // that the connection was built from.
  d.endpoint = std::move(endpoint);
  d.hub = std::move(hub);
  d.stream = opened->stream;
  d.channel = std::move(opened->control);
  d.max_datagram = opened->max_datagram;
  co_return d;
}

}  // namespace brindlet_msp_quic::dial
