// Plain (loopback) links of the carrier; see ws_open.hpp.
#include "ws_open.hpp"

#include <boost/beast/core.hpp>

namespace brindlet_reach::detail {
namespace {

// Connects over TCP, turns Nagle off, runs the WebSocket handshake and hands the link back as a
// Link only once opened() has run; a failed connect or handshake returns early, and the unique_ptr
// frees the half-open link.
template <class Executor>
Task<OpenedLink> open_plain(Executor ex, const Endpoints& endpoints, const WsUrl& url) {
  boost::system::error_code ec;
  auto link = std::make_unique<WsLink<PlainWsOn<Executor>>>(ex);
  auto& tcp_stream = boost::beast::get_lowest_layer(link->ws);
  co_await tcp_stream.async_connect(endpoints, use_ec(ec));
  if (ec) co_return std::unexpected(ws::CarrierError::websocket(ec.message()));
  tcp_stream.socket().set_option(tcp::no_delay(true), ec);
  auto hs = co_await handshake(link->ws, url.authority, url.target);
  if (!hs) co_return std::unexpected(hs.error());
  link->opened();
  co_return std::unique_ptr<Link>(std::move(link));
}

}  // namespace

Task<OpenedLink> open_plain_link(IoExecutor ex, const Endpoints& endpoints, const WsUrl& url) {
  // Both references must outlive the returned task, which reads them across its suspensions.
  return open_plain(ex, endpoints, url);
}

}  // namespace brindlet_reach::detail
