/*
 * Plays the server end of one WebSocket connection on the caller's io_context, with no thread of
 * its own. Constructing a WsServer already binds and listens; accept() then takes a TCP
 * connection, runs the TLS handshake if there is a certificate, answers the upgrade, and keeps the
 * stream in `plain` or `secure`. The calls that move data or end the connection use that stored
 * stream, so accept() has to come first; send_text() and send_raw() work on the plain stream only.
 * Network errors arrive as error codes and are turned into a bool or a message kind, or dropped,
 * instead of being thrown.
 */
#include "support/ws_server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

namespace reach_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {
// Makes a co_await store its error in `ec` instead of throwing. `ec` is held by reference and must
// outlive the operation, which a local of the awaiting coroutine does.
auto use_ec(boost::system::error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }
}  // namespace

struct WsServer::Impl {
  // Port 0 lets the system pick a free port. The acceptor listens from here on, so a client may
  // connect before accept() runs and waits in the backlog.
  Impl(asio::io_context& io, ServerOptions o)
      : io(io), options(std::move(o)), acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        ssl(asio::ssl::context::tls_server) {
    if (options.cert) {
      ssl.use_certificate_chain(asio::buffer(options.cert->cert_pem));
      ssl.use_private_key(asio::buffer(options.cert->key_pem), asio::ssl::context::pem);
    }
    // Set on the listening socket so the handshake's window already has it.
    if (options.receive_buffer) acceptor.set_option(asio::socket_base::receive_buffer_size(*options.receive_buffer));
  }

  template <class Ws>
  void decorate(Ws& ws) {
    // The decorator runs while the upgrade answer is being built, so it must be set before
    // async_accept. It sends the configured subprotocol whatever the client asked for, which lets
    // a test give an answer that does not match.
    ws.set_option(websocket::stream_base::decorator([this](websocket::response_type& res) {
      if (options.subprotocol) res.set(beast::http::field::sec_websocket_protocol, *options.subprotocol);
    }));
  }

  // Reads the upgrade request itself and hands it to async_accept already parsed, because that is
  // how the client's header can be recorded. `buf` is dropped on return, so the client must not
  // send frames before it has the answer, as the WebSocket protocol demands.
  template <class Ws>
  asio::awaitable<bool> accept_ws(Ws& ws) {
    decorate(ws);
    beast::flat_buffer buf;
    beast::http::request<beast::http::empty_body> req;
    boost::system::error_code ec;
    co_await beast::http::async_read(ws.next_layer(), buf, req, use_ec(ec));
    if (ec) co_return false;
    // Recorded before the upgrade is answered, so it is there even if that fails. A request
    // without the header gives an empty string.
    requested = std::string(req[beast::http::field::sec_websocket_protocol]);
    co_await ws.async_accept(req, use_ec(ec));
    co_return !ec;
  }

  asio::io_context& io;
  ServerOptions options;
  tcp::acceptor acceptor;
  asio::ssl::context ssl;
  std::string requested;
  std::unique_ptr<websocket::stream<beast::tcp_stream>> plain;
  std::unique_ptr<websocket::stream<beast::ssl_stream<beast::tcp_stream>>> secure;
};

WsServer::WsServer(asio::io_context& io, ServerOptions options)
    : impl_(std::make_unique<Impl>(io, std::move(options))) {}
WsServer::~WsServer() = default;

// Asks the socket, since the port that was passed to it was 0.
std::uint16_t WsServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string WsServer::url() const {
  return fmt::format("{}://127.0.0.1:{}/relay", impl_->options.cert ? "wss" : "ws", port());
}

const std::string& WsServer::requested_subprotocol() const { return impl_->requested; }

asio::awaitable<bool> WsServer::accept() {
  boost::system::error_code ec;
  tcp::socket socket = co_await impl_->acceptor.async_accept(use_ec(ec));
  if (ec) co_return false;
  if (impl_->options.cert) {
    // Stored before the handshake, so drop() has a socket to close even when the client refuses
    // the certificate.
    impl_->secure = std::make_unique<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>(
        beast::tcp_stream(std::move(socket)), impl_->ssl);
    co_await impl_->secure->next_layer().async_handshake(asio::ssl::stream_base::server, use_ec(ec));
    if (ec) co_return false;
    co_return co_await impl_->accept_ws(*impl_->secure);
  }
  impl_->plain = std::make_unique<websocket::stream<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)));
  co_return co_await impl_->accept_ws(*impl_->plain);
}

asio::awaitable<void> WsServer::send(std::vector<std::uint8_t> message) {
  // Tests that send without caring whether the peer is still there.
  [[maybe_unused]] const bool sent = co_await send_checked(std::move(message));
}

// `message` is taken by value so that its bytes live in the coroutine frame until the write is
// done.
asio::awaitable<bool> WsServer::send_checked(std::vector<std::uint8_t> message) {
  boost::system::error_code ec;
  if (impl_->secure) {
    impl_->secure->binary(true);
    co_await impl_->secure->async_write(asio::buffer(message), use_ec(ec));
  } else {
    impl_->plain->binary(true);
    co_await impl_->plain->async_write(asio::buffer(message), use_ec(ec));
  }
  co_return !ec;
}

asio::awaitable<void> WsServer::send_text(std::string text) {
  boost::system::error_code ec;
  impl_->plain->text(true);
  co_await impl_->plain->async_write(asio::buffer(text), use_ec(ec));
  // Reached after a failed write too, because the error goes to `ec` and is not thrown.
  impl_->plain->binary(true);
}

// Writes below the WebSocket layer, so the caller supplies complete frames, header included. It
// must not overlap with another send, or the bytes of the two would mix.
asio::awaitable<void> WsServer::send_raw(std::vector<std::uint8_t> bytes) {
  boost::system::error_code ec;
  co_await asio::async_write(impl_->plain->next_layer(), asio::buffer(bytes), use_ec(ec));
}

asio::awaitable<Message> WsServer::recv() {
  beast::flat_buffer buf;
  boost::system::error_code ec;
  bool binary = false;
  if (impl_->secure) {
    co_await impl_->secure->async_read(buf, use_ec(ec));
    binary = impl_->secure->got_binary();
  } else {
    co_await impl_->plain->async_read(buf, use_ec(ec));
    binary = impl_->plain->got_binary();
  }
  Message m;
  // `closed` means that the peer's close frame arrived. A TCP connection that ends without one
  // comes out as Failed.
  if (ec == websocket::error::closed) {
    m.kind = Message::Kind::Closed;
  } else if (ec) {
    m.kind = Message::Kind::Failed;
  } else {
    m.kind = binary ? Message::Kind::Binary : Message::Kind::Text;
    // A flat_buffer keeps its bytes in one piece, so a single pointer and size cover the whole
    // message.
    const auto* p = static_cast<const std::uint8_t*>(buf.cdata().data());
    m.bytes.assign(p, p + buf.cdata().size());
  }
  co_return m;
}

// async_close sends the close frame and then waits for the peer's, so it finishes only if the peer
// reads and answers or the connection fails.
asio::awaitable<void> WsServer::close() {
  boost::system::error_code ec;
  if (impl_->secure) {
    co_await impl_->secure->async_close(websocket::close_code::normal, use_ec(ec));
  } else {
    co_await impl_->plain->async_close(websocket::close_code::normal, use_ec(ec));
  }
}

void WsServer::drop() {
  boost::system::error_code ignored;
  // Goes straight to the TCP socket, so over TLS no closing alert is sent either.
  auto& socket = impl_->secure ? beast::get_lowest_layer(*impl_->secure).socket()
                               : beast::get_lowest_layer(*impl_->plain).socket();
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace reach_test
