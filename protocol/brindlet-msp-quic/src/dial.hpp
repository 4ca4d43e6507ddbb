// What the host's relay legs and the Player's race arms share to reach a QUIC
// peer: reading host texts, resolving them, and one QUIC connect up to an open
// control stream on an endpoint of its own.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "brindlet_msp_quic/quic.hpp"
#include "brindlet_msp_quic/quic_streams.hpp"
#include "brindlet_msp_quic/sockets.hpp"
#include "brindlet_reach/wire.hpp"

namespace brindlet_msp_quic::dial {

/// The host text without every leading "[" and trailing "]".
std::string_view without_brackets(std::string_view host);
/// An IPv4 or IPv6 literal, or nothing.
std::optional<boost::asio::ip::address> literal(std::string_view host);
/// The same address: family, address, port, and for IPv6 flow label and scope.
bool same_address(const boost::asio::ip::udp::endpoint& a, const boost::asio::ip::udp::endpoint& b);
/// "1.2.3.4:5" or "[::1]:5".
std::string endpoint_text(const boost::asio::ip::udp::endpoint& ep);

/// Sets the server name sent for `host` (`literal_name` for an address
/// literal) and, when the certificate is not pinned and `host` is a literal,
/// checks the certificate against that address: a fixed word sent for a literal
/// could never be named by the peer's certificate.
void name_server(quic::ClientOptions& options, std::string_view host, std::string_view literal_name);

/// A literal (brackets dropped) as it is, else the system resolver's first
/// address. Error: "cannot resolve {host without brackets}".
boost::asio::awaitable<std::expected<boost::asio::ip::udp::endpoint, std::string>> resolve(std::string host,
                                                                                          std::uint16_t port);

/// A client-only endpoint on its own UDP socket (any port, the family of the
/// peer). Error: the operating system's text.
std::expected<std::shared_ptr<quic::Endpoint>, std::string> client_endpoint(boost::asio::io_context& io, bool ipv6,
                                                                            server::BufferRule rule);

/// One connection with its control stream open.
struct Dialed {
  std::shared_ptr<quic::Endpoint> endpoint;
  std::shared_ptr<binding::QuicStreams> hub;
  std::int64_t stream = -1;
  std::shared_ptr<brindlet_reach::wire::Framed> channel;
  std::optional<std::size_t> max_datagram;  ///< none: the peer takes no datagrams
};

/// Connects through `endpoint` to `remote`, waits for the handshake and opens
/// the first bidirectional stream. Errors: the QUIC layer's text (the close's
/// text when the handshake fails), "the connection is closed: {}" when the
/// stream cannot open. With `closed`, a connection that closed before its
/// handshake completed leaves its close there.
boost::asio::awaitable<std::expected<Dialed, std::string>> connect(std::shared_ptr<quic::Endpoint> endpoint,
                                                                   boost::asio::ip::udp::endpoint remote,
                                                                   quic::ClientOptions options,
                                                                   std::optional<quic::CloseInfo>* closed = nullptr);

}  // namespace brindlet_msp_quic::dial
