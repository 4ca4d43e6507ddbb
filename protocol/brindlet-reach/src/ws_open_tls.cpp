// Links of the carrier over TLS; see ws_open.hpp.
#include "ws_open.hpp"

#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace brindlet_reach::detail {
namespace {

// Opens a link in layers, each resting on the one below: TCP connect, TLS handshake, then the
// WebSocket handshake inside the encrypted stream. A failure in any of these ends the attempt with
// a CarrierError and frees the link, so a caller gets only links on which opened() has run.
template <class Executor>
Task<OpenedLink> open_tls(Executor ex, const Endpoints& endpoints, const tls::ClientConfig& config,
                          const WsUrl& url) {
  boost::system::error_code ec;
  auto link = std::make_unique<TlsLink<Executor>>(ex, config);
  auto& tcp_stream = boost::beast::get_lowest_layer(link->inner.ws);
  co_await tcp_stream.async_connect(endpoints, use_ec(ec));
  if (ec) co_return std::unexpected(ws::CarrierError::websocket(ec.message()));
  tcp_stream.socket().set_option(tcp::no_delay(true), ec);
  auto& ssl = link->inner.ws.next_layer().next_layer();
  // Has to come before the handshake, whose first message is built from the settings of this
  // handle; a false return ends the attempt with nothing of TLS sent.
  if (!config.prepare(ssl.native_handle(), url.host)) {
    co_return std::unexpected(ws::CarrierError::websocket("the server name is not usable for TLS"));
  }
  co_await ssl.async_handshake(boost::asio::ssl::stream_base::client, use_ec(ec));
  if (ec) co_return std::unexpected(ws::CarrierError::websocket(ec.message()));
  auto hs = co_await handshake(link->inner.ws, url.authority, url.target);
  if (!hs) co_return std::unexpected(hs.error());
  link->opened();
  co_return std::unique_ptr<Link>(std::move(link));
}

}  // namespace

Task<OpenedLink> open_tls_link(IoExecutor ex, const Endpoints& endpoints, const tls::ClientConfig& config,
                               const WsUrl& url) {
  return open_tls(ex, endpoints, config, url);
}

}  // namespace brindlet_reach::detail
