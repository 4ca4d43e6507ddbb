// Opening the carrier's WebSocket link: TCP (Nagle off), TLS when asked, then
// the WebSocket handshake. Each kind of link instantiates Beast's stream on its
// own, the heaviest code of the library to compile, so the plain links and the
// TLS links are opened from files of their own (ws_open_plain.cpp,
// ws_open_tls.cpp), compiled apart: together they took one unit to 3.2 GB.
#pragma once

#include <memory>
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket.hpp>

#include "brindlet_reach/tls.hpp"
#include "brindlet_reach/ws.hpp"
#include "url.hpp"
#include "ws_link.hpp"

namespace brindlet_reach::detail {

using OpenedLink = std::expected<std::unique_ptr<Link>, ws::CarrierError>;
using Endpoints = std::vector<boost::asio::ip::tcp::endpoint>;

// A plain link, loopback only (the caller has kept only such endpoints). A
// link is only ever opened on an io_context's own executor (see `TcpStreamOn`):
// each other executor type would instantiate the stream once more.
Task<OpenedLink> open_plain_link(IoExecutor ex, const Endpoints& endpoints, const WsUrl& url);
// A link over TLS with `config`.
Task<OpenedLink> open_tls_link(IoExecutor ex, const Endpoints& endpoints, const tls::ClientConfig& config,
                               const WsUrl& url);

inline constexpr auto use_ec = [](boost::system::error_code& ec) {
  return boost::asio::redirect_error(boost::asio::use_awaitable, ec);
};

inline bool visible_ascii(std::string_view s) {
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u <= 0x7e))) return false;
  }
  return true;
}

// Runs the WebSocket handshake with the carrier's settings and checks the
// subprotocol of the answer.
template <class Ws>
Task<std::expected<void, ws::CarrierError>> handshake(Ws& stream, const std::string& host, const std::string& target) {
  namespace beast = boost::beast;
  namespace websocket = boost::beast::websocket;
  stream.read_message_max(ws::message_limit);
  stream.binary(true);
  stream.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.set(beast::http::field::sec_websocket_protocol,
                                                      beast::string_view(ws::subprotocol.data(), ws::subprotocol.size())); }));
  websocket::response_type res;
  boost::system::error_code ec;
  co_await stream.async_handshake(res, host, target, use_ec(ec));
  if (ec) co_return std::unexpected(ws::CarrierError::websocket(ec.message()));
  const auto it = res.find(beast::http::field::sec_websocket_protocol);
  const std::string_view answered =
      it == res.end() ? std::string_view{} : std::string_view(it->value().data(), it->value().size());
  if (it == res.end() || !visible_ascii(answered) || answered != ws::subprotocol) {
    co_return std::unexpected(ws::CarrierError::subprotocol_refused());
  }
  co_return std::expected<void, ws::CarrierError>{};
}

}  // namespace brindlet_reach::detail
