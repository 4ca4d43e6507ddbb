// The Beast WebSocket client: the only file of the link that includes Beast.
#include "ws_socket.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace brindlet_link::detail {

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Makes an awaited operation store its failure in ec instead of throwing. The token holds ec by
// reference, so ec must live until the operation completes.
auto with_ec(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// How long the closing handshake may wait for the peer's answer before the
// connection is simply dropped: a peer that keeps the connection open must not
// keep a closing link alive.
constexpr std::chrono::seconds close_limit{5};

// Owns one upgraded stream, plain or TLS, and turns Beast's error codes into SocketItem kinds and
// texts, so users of Socket need no Beast type.
template <class Ws>
class BeastSocket final : public Socket {
 public:
  BeastSocket(std::unique_ptr<Ws> ws, std::shared_ptr<ssl::context> tls) : tls_(std::move(tls)), ws_(std::move(ws)) {}

  asio::awaitable<SocketItem> read() override {
    SocketItem item;
    // After the first failed read, later calls return a default item and leave the stream alone.
    if (ended_) co_return item;
    beast::flat_buffer buffer;
    error_code ec;
    co_await ws_->async_read(buffer, with_ec(ec));
    if (!ec) {
      // got_binary describes the message just read. A text message is passed on as Other with its
      // bytes, not as an error.
      item.kind = ws_->got_binary() ? SocketItem::Kind::Binary : SocketItem::Kind::Other;
      const auto* p = static_cast<const std::uint8_t*>(buffer.cdata().data());
      item.bytes.assign(p, p + buffer.cdata().size());
      co_return item;
    }
    ended_ = true;
    if (ec == websocket::error::closed) {
      item.kind = SocketItem::Kind::Close;
    } else if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
      // The connection ended without a WebSocket close frame; stream_truncated is the TLS form,
      // where the peer left without close_notify.
      item.kind = SocketItem::Kind::End;
    } else {
      item.kind = SocketItem::Kind::Error;
      item.error = ec.message();
    }
    co_return item;
  }

  // Sends the span as one binary message. The buffer only refers to the caller's bytes, so they
  // must stay alive until the awaitable completes. Beast allows one outstanding write per stream,
  // so sends must not overlap.
  asio::awaitable<std::expected<void, std::string>> send(std::span<const std::uint8_t> message) override {
    error_code ec;
    ws_->binary(true);
    co_await ws_->async_write(asio::buffer(message.data(), message.size()), with_ec(ec));
    if (ec) co_return std::unexpected(ec.message());
    co_return std::expected<void, std::string>{};
  }

  // Runs the closing handshake, bounded by the timeout that upgrade sets. A failure stays in ec
  // and is not reported.
  asio::awaitable<void> close() override {
    error_code ec;
    co_await ws_->async_close(websocket::close_reason{}, with_ec(ec));
  }

  // Closes the TCP socket at once, with no close frame and no TLS shutdown; a read still pending
  // then completes with an error.
  void drop() override {
    error_code ec;
    beast::get_lowest_layer(*ws_).socket().close(ec);
  }

 private:
  std::shared_ptr<ssl::context> tls_;  // outlives the stream that uses it
  std::unique_ptr<Ws> ws_;
  bool ended_ = false;
};

// One address outside loopback is enough to fail, because the connect that follows may try each
// entry in turn.
bool all_loopback(const tcp::resolver::results_type& addresses) {
  for (const auto& entry : addresses) {
    if (!entry.endpoint().address().is_loopback()) return false;
  }
  return true;
}

// Starts from the system's roots and adds extra_roots to the same store, so they extend the
// system's set and do not replace it.
std::shared_ptr<ssl::context> tls_context(const ConnectOptions& options) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  context->set_default_verify_paths();
  X509_STORE* store = SSL_CTX_get_cert_store(context->native_handle());
  for (const auto& der : options.extra_roots) {
    // d2i_X509 advances the pointer it is given, hence a separate variable.
    const unsigned char* p = der.data();
    X509* certificate = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (certificate == nullptr) continue;  // a root that does not parse is skipped
    X509_STORE_add_cert(store, certificate);
    // The store holds its own reference, so this releases only the one from d2i_X509.
    X509_free(certificate);
  }
  // A skipped root leaves entries in OpenSSL's per-thread error queue, which a later TLS call on
  // this thread could take for its own failure.
  ERR_clear_error();
  context->set_verify_mode(ssl::verify_peer);
  return context;
}

// Upgrades a connected stream, then moves it into a BeastSocket together with its TLS context,
// which is null for a plain connection. url and token are references and must outlive the call;
// open_socket ensures this by awaiting it.
template <class Ws>
asio::awaitable<std::expected<std::shared_ptr<Socket>, std::string>> upgrade(std::unique_ptr<Ws> ws, const Url& url,
                                                                             const std::string& token,
                                                                             std::shared_ptr<ssl::context> tls) {
  ws->set_option(websocket::stream_base::decorator([&token](websocket::request_type& request) {
    request.set(beast::http::field::authorization, "Bearer " + token);
    request.set(beast::http::field::sec_websocket_protocol, std::string(subprotocol));
  }));
  websocket::response_type response;
  error_code ec;
  co_await ws->async_handshake(response, url.authority, url.target, with_ec(ec));
  if (ec) co_return std::unexpected(ec.message());
  // Beast leaves the choice of subprotocol to its user, so the answer is compared here. A missing
  // header reads as an empty string and fails the same way.
  const auto selected = response[beast::http::field::sec_websocket_protocol];
  if (std::string_view(selected.data(), selected.size()) != subprotocol) {
    co_return std::unexpected(std::string("the server did not select the subprotocol msp-tcp.1"));
  }
  // The decorator holds the token by reference: replace it before it goes away.
  ws->set_option(websocket::stream_base::decorator([](websocket::request_type&) {}));
  // Set after the opening handshake, so on this stream close_limit bounds the closing one. With no
  // idle timeout and no pings, a quiet connection is not cut.
  ws->set_option(websocket::stream_base::timeout{close_limit, websocket::stream_base::none(), false});
  co_return std::make_shared<BeastSocket<Ws>>(std::move(ws), std::move(tls));
}

}  // namespace

// The order of steps carries the guarantees: addresses are checked before any connection is made,
// the certificate checks are set before the TLS handshake, and the token goes out only in the
// upgrade at the end.
asio::awaitable<std::expected<std::shared_ptr<Socket>, std::string>> open_socket(const Url& url,
                                                                                const std::string& token,
                                                                                const ConnectOptions& options) {
  const auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  error_code ec;
  const auto addresses = co_await resolver.async_resolve(url.host, url.port, with_ec(ec));
  if (ec) co_return std::unexpected(ec.message());
  // The connect below uses this same list, so the addresses checked are the ones tried.
  if (!url.tls && !all_loopback(addresses)) {
    co_return std::unexpected(std::string("refused: a bearer token is sent over plain ws only to this computer; use wss"));
  }

  if (!url.tls) {
    auto ws = std::make_unique<websocket::stream<beast::tcp_stream>>(executor);
    co_await beast::get_lowest_layer(*ws).async_connect(addresses, with_ec(ec));
    if (ec) co_return std::unexpected(ec.message());
    beast::get_lowest_layer(*ws).socket().set_option(tcp::no_delay(true), ec);
    co_return co_await upgrade(std::move(ws), url, token, nullptr);
  }

  auto context = tls_context(options);
  using Secure = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
  auto ws = std::make_unique<Secure>(executor, *context);
  co_await beast::get_lowest_layer(*ws).async_connect(addresses, with_ec(ec));
  if (ec) co_return std::unexpected(ec.message());
  beast::get_lowest_layer(*ws).socket().set_option(tcp::no_delay(true), ec);
  SSL* handle = ws->next_layer().native_handle();
  error_code address_ec;
  // Parsed only to tell a literal address from a name; the address itself is not used.
  asio::ip::make_address(url.host, address_ec);
  if (!address_ec) {
    // A literal address is matched against the certificate's IP entries. No server name is sent,
    // since SNI carries host names only.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), url.host.c_str());
  } else {
    // The first call tells the server which name is wanted, the second makes verification compare
    // the certificate with it. verify_peer alone checks the chain but not the name.
    SSL_set_tlsext_host_name(handle, url.host.c_str());
    SSL_set1_host(handle, url.host.c_str());
  }
  co_await ws->next_layer().async_handshake(ssl::stream_base::client, with_ec(ec));
  if (ec) co_return std::unexpected(ec.message());
  co_return co_await upgrade(std::move(ws), url, token, std::move(context));
}

}  // namespace brindlet_link::detail
