/*
 * Plays the server side of the link for tests: it listens on loopback, accepts or refuses the
 * WebSocket upgrade, and builds and reads the frames that follow. FakeModelService::accept yields
 * a Peer, which exchanges whole messages over a plain or a TLS stream, and answer_join runs the
 * opening exchange on it. Outgoing control messages and records are laid out as byte streams and
 * cut into frames of a chosen size, while LinkReader joins the payloads again. ServiceTrack and
 * LinkReader keep state between calls, so frames must be sent and fed in order.
 */
#include "fake_service.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include <brindlet_msp/refuse.hpp>
#include <brindlet_msp/track_config.hpp>
#include <brindlet_msp/welcome.hpp>
#include <brindlet_msp/wire.hpp>

namespace link_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {
auto with_ec(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }
using Plain = websocket::stream<beast::tcp_stream>;
using Secure = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
}  // namespace

// Exactly one of plain and secure is set, by FakeModelService::accept. The methods of Peer test
// plain and otherwise use secure without a check.
struct Peer::Impl {
  Upgrade upgrade;
  std::unique_ptr<Plain> plain;
  std::unique_ptr<Secure> secure;

  template <class F>
  auto with(F&& f) {
    return plain ? f(*plain) : f(*secure);
  }
};

Peer::Peer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is a complete type, as its unique_ptr needs for deletion.
Peer::~Peer() = default;

const Upgrade& Peer::upgrade() const { return impl_->upgrade; }

// The message is taken by value so that the coroutine owns the bytes while the write is pending. A
// write error is swallowed; a test notices a lost connection through recv.
asio::awaitable<void> Peer::send(Bytes message) {
  error_code ec;
  if (impl_->plain) {
    impl_->plain->binary(true);
    co_await impl_->plain->async_write(asio::buffer(message), with_ec(ec));
  } else {
    impl_->secure->binary(true);
    co_await impl_->secure->async_write(asio::buffer(message), with_ec(ec));
  }
}

// Awaits each message before the next, which keeps their order and never has two writes pending on
// the stream.
asio::awaitable<void> Peer::send_all(std::vector<Bytes> messages) {
  for (auto& m : messages) co_await send(std::move(m));
}

asio::awaitable<void> Peer::send_text(std::string text) {
  error_code ec;
  if (impl_->plain) {
    impl_->plain->text(true);
    co_await impl_->plain->async_write(asio::buffer(text), with_ec(ec));
  } else {
    impl_->secure->text(true);
    co_await impl_->secure->async_write(asio::buffer(text), with_ec(ec));
  }
}

// Turns one read into a Received and does not throw for a stream error: a close frame gives Closed
// with the peer's code, any other error gives Failed.
asio::awaitable<Received> Peer::recv() {
  beast::flat_buffer buffer;
  error_code ec;
  bool binary = false;
  if (impl_->plain) {
    co_await impl_->plain->async_read(buffer, with_ec(ec));
    binary = impl_->plain->got_binary();
  } else {
    co_await impl_->secure->async_read(buffer, with_ec(ec));
    binary = impl_->secure->got_binary();
  }
  Received r;
  if (ec == websocket::error::closed) {
    r.kind = Received::Kind::Closed;
    // reason() is filled in by the peer's close frame, so it is read only in this branch.
    r.close_code = impl_->plain ? impl_->plain->reason().code : impl_->secure->reason().code;
  } else if (ec) {
    r.kind = Received::Kind::Failed;
  } else {
    r.kind = binary ? Received::Kind::Binary : Received::Kind::Text;
    const auto* p = static_cast<const std::uint8_t*>(buffer.cdata().data());
    r.bytes.assign(p, p + buffer.cdata().size());
  }
  co_return r;
}

asio::awaitable<void> Peer::close() {
  error_code ec;
  if (impl_->plain) {
    co_await impl_->plain->async_close(websocket::close_code::normal, with_ec(ec));
  } else {
    co_await impl_->secure->async_close(websocket::close_code::normal, with_ec(ec));
  }
}

// Closes the TCP socket without a closing handshake, so the client sees the connection end
// abruptly.
void Peer::drop() {
  error_code ec;
  if (impl_->plain) {
    beast::get_lowest_layer(*impl_->plain).socket().close(ec);
  } else {
    beast::get_lowest_layer(*impl_->secure).socket().close(ec);
  }
}

// Port 0 lets the system pick a free port, so tests can run side by side. The acceptor listens
// from construction on, and a client may connect before accept() is called.
struct FakeModelService::Impl {
  Impl(asio::io_context& io, ServiceOptions o)
      : options(std::move(o)),
        acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        tls(asio::ssl::context::tls_server) {
    // The certificate also selects the mode: with one, accept() speaks TLS and base() says "wss";
    // without one, both are plain.
    if (options.cert) {
      tls.use_certificate_chain(asio::buffer(options.cert->cert_pem));
      tls.use_private_key(asio::buffer(options.cert->key_pem), asio::ssl::context::pem);
    }
  }

  // Reads the upgrade request, then accepts it or answers the refusal status.
  template <class Ws>
  asio::awaitable<bool> upgrade(Ws& ws) {
    beast::flat_buffer buffer;
    http::request<http::empty_body> request;
    error_code ec;
    // The request is read as plain HTTP below the WebSocket layer, so it can be recorded and
    // refused with any status before Beast takes part.
    co_await http::async_read(ws.next_layer(), buffer, request, with_ec(ec));
    if (ec) co_return false;
    // Stored before the refusal, so last_upgrade() also shows a request that was turned away.
    last = Upgrade{std::string(request.target()), std::string(request[http::field::authorization]),
                   std::string(request[http::field::sec_websocket_protocol])};
    if (options.refuse_status) {
      http::response<http::string_body> response{static_cast<http::status>(*options.refuse_status), request.version()};
      response.body() = "no";
      response.prepare_payload();
      co_await http::async_write(ws.next_layer(), response, with_ec(ec));
      co_return false;
    }
    // Without a configured subprotocol the header is left out, which lets a test check how the
    // client treats an answer that selects none. The value is captured by copy, so the decorator
    // does not depend on options.
    ws.set_option(websocket::stream_base::decorator([sub = options.subprotocol](websocket::response_type& res) {
      if (sub) res.set(http::field::sec_websocket_protocol, *sub);
    }));
    // Passes the request already read; Beast would otherwise wait for a second one.
    co_await ws.async_accept(request, with_ec(ec));
    co_return !ec;
  }

  ServiceOptions options;
  tcp::acceptor acceptor;
  asio::ssl::context tls;
  Upgrade last;
};

FakeModelService::FakeModelService(asio::io_context& io, ServiceOptions options)
    : impl_(std::make_unique<Impl>(io, std::move(options))) {}
FakeModelService::~FakeModelService() = default;

std::uint16_t FakeModelService::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string FakeModelService::base() const {
  return fmt::format("{}://127.0.0.1:{}", impl_->options.cert ? "wss" : "ws", port());
}

const Upgrade& FakeModelService::last_upgrade() const { return impl_->last; }

// Takes one connection through TLS, if configured, and the upgrade. A null result covers each
// failure on the way, including a deliberate refusal, so callers must check it.
asio::awaitable<std::unique_ptr<Peer>> FakeModelService::accept() {
  error_code ec;
  tcp::socket socket = co_await impl_->acceptor.async_accept(with_ec(ec));
  if (ec) co_return nullptr;
  auto peer = std::make_unique<Peer::Impl>();
  if (impl_->options.cert) {
    peer->secure = std::make_unique<Secure>(beast::tcp_stream(std::move(socket)), impl_->tls);
    co_await peer->secure->next_layer().async_handshake(asio::ssl::stream_base::server, with_ec(ec));
    if (ec) co_return nullptr;
    if (!co_await impl_->upgrade(*peer->secure)) co_return nullptr;
  } else {
    peer->plain = std::make_unique<Plain>(beast::tcp_stream(std::move(socket)));
    if (!co_await impl_->upgrade(*peer->plain)) co_return nullptr;
  }
  // A copy, because the next connection overwrites last.
  peer->upgrade = impl_->last;
  co_return std::make_unique<Peer>(std::move(peer));
}

// ---- Frames

namespace {
// Offsets and the 6-byte header are written out instead of using the link's own constants, so a
// change to those shows up as a mismatch in tests. The byte at 3 stays 0 from the vector's
// initialization.
Bytes frame(std::uint16_t id, std::uint8_t kind, std::span<const std::uint8_t> payload) {
  Bytes f(6 + payload.size());
  brindlet_msp::store_u16(f.data(), id);
  f[2] = kind;
  brindlet_msp::store_u16(f.data() + 4, static_cast<std::uint16_t>(payload.size()));
  std::copy(payload.begin(), payload.end(), f.begin() + 6);
  return f;
}

// Cuts at every chunk bytes wherever that falls: 9 bytes with a chunk of 4 give payloads of 4, 4
// and 1. chunk must not be 0, or the loop would not advance; empty input gives no frames.
std::vector<Bytes> cut(std::uint16_t id, std::uint8_t kind, const Bytes& bytes, std::size_t chunk) {
  std::vector<Bytes> out;
  for (std::size_t pos = 0; pos < bytes.size(); pos += chunk) {
    out.push_back(frame(id, kind, std::span(bytes).subspan(pos, std::min(chunk, bytes.size() - pos))));
  }
  return out;
}
}  // namespace

std::vector<Bytes> control_frames(std::uint8_t kind, std::string_view body, std::size_t chunk) {
  Bytes control(4 + body.size());
  // The length counts the two bytes after it and the body, but not itself: a 5-byte body gives 7,
  // in a message of 9 bytes.
  brindlet_msp::store_u16(control.data(), static_cast<std::uint16_t>(body.size() + 2));
  control[2] = kind;
  std::copy(body.begin(), body.end(), control.begin() + 4);
  // Control messages travel on id 0 with kind 0, the pair LinkReader::feed looks for.
  return cut(0, 0, control, chunk);
}

std::string welcome_json(std::string_view session_id) {
  brindlet_msp::Welcome w;
  w.session_id = std::string(session_id);
  w.host_name = "model service";
  w.host_version = "1.0";
  w.media = brindlet_msp::MediaMode::tcp;
  return w.to_json_text();
}

std::string track_config_json(std::string_view track, std::uint16_t id) {
  brindlet_msp::TrackConfig c;
  c.track = std::string(track);
  c.id = id;
  c.track_class = brindlet_msp::TrackClass::records;
  c.direction = brindlet_msp::Direction::both;
  c.reliability = brindlet_msp::Reliability::reliable_ordered;
  c.records = brindlet_msp::RecordsConfig{262144, 0};
  return c.serialize();
}

std::string refuse_json(std::uint16_t status, std::string_view error, std::string_view message) {
  return brindlet_msp::Refuse{status, std::string(error), std::string(message)}.to_json_text();
}

// Returns the next bytes of the track's stream, with the 4-byte unit header in front on the first
// call only. Each call uses up a sequence number, so bytes that are built but not sent leave a
// gap.
Bytes ServiceTrack::stream_bytes(std::uint8_t kind, const Bytes& body) {
  Bytes bytes;
  if (!opened_) {
    // The track id goes in low byte first.
    bytes = {static_cast<std::uint8_t>(track_), static_cast<std::uint8_t>(track_ >> 8), 6, 0};
    opened_ = true;
  }
  const std::size_t at = bytes.size();
  bytes.resize(at + 4 + 16 + body.size());
  // The prefix covers the 16-byte record header and the body: a 10-byte body gives 26 and adds 30
  // bytes, or 34 on the first call with the unit header.
  brindlet_msp::store_u32(bytes.data() + at, static_cast<std::uint32_t>(16 + body.size()));
  brindlet_msp::RecordHeader h;
  h.track = track_;
  h.sequence = sequence_++;
  h.kind = kind;
  h.schema = 1;
  (void)brindlet_msp::Record::encode(h, body, std::span(bytes).subspan(at + 4));
  return bytes;
}

std::vector<Bytes> ServiceTrack::frames(const brindlet_model::ModelRecord& record, std::size_t chunk) {
  const auto encoded = record.encode();
  return cut(track_, 6, stream_bytes(encoded.kind, Bytes(encoded.body.begin(), encoded.body.end())), chunk);
}

// Takes one message as one frame and sorts its payload into control messages or track records.
// False means a malformed frame or a record stream that the reader rejects; a frame of another
// kind is only noted in frames.
bool LinkReader::feed(const Bytes& message) {
  if (message.size() < 6) return false;
  const std::uint16_t id = brindlet_msp::load_u16(message.data());
  const std::uint8_t kind = message[2];
  const std::size_t len = brindlet_msp::load_u16(message.data() + 4);
  if (message.size() != 6 + len) return false;
  // Noted before the payload is examined, so a frame whose record stream then fails is still
  // listed.
  frames.push_back({id, kind, len});
  const std::span<const std::uint8_t> payload(message.data() + 6, len);
  if (id == 0 && kind == 0) {
    control_buffer_.insert(control_buffer_.end(), payload.begin(), payload.end());
    // One frame may complete several control messages or none; an incomplete one stays in the
    // buffer for the next call.
    while (control_buffer_.size() >= 4) {
      const std::size_t l = brindlet_msp::load_u16(control_buffer_.data());
      if (control_buffer_.size() < l + 2) break;
      // The length l starts counting after its own two bytes, so the message ends at 2 + l: for l
      // = 7 the body is bytes 4 to 8.
      control.push_back({control_buffer_[2], std::string(control_buffer_.begin() + 4, control_buffer_.begin() + 2 + l)});
      control_buffer_.erase(control_buffer_.begin(), control_buffer_.begin() + 2 + static_cast<std::ptrdiff_t>(l));
    }
    return true;
  }
  if (kind != 6) return true;
  auto& reader = readers_[id];
  // The first frame of a track creates its reader and saves up to 4 leading bytes, so a test can
  // inspect the unit header itself. A first payload shorter than 4 bytes leaves a shorter entry.
  if (!reader) {
    reader = std::make_unique<brindlet_msp::RecordStreamReader>(id, 262144);
    stream_starts[id] = Bytes(payload.begin(), payload.begin() + std::min<std::size_t>(4, payload.size()));
  }
  auto records = reader->push(payload);
  if (!records) return false;
  for (const auto& r : *records) {
    auto decoded = brindlet_model::ModelRecord::decode(r.kind, r.body);
    // The header is kept even when the body does not decode; record then stays empty, so tests can
    // still see such records.
    SeenRecord seen{static_cast<const brindlet_msp::RecordHeader&>(r), std::nullopt};
    if (decoded) seen.record.emplace(std::move(*decoded));
    tracks[id].push_back(std::move(seen));
  }
  return true;
}

// Looks through the messages already collected before it waits, so it returns at once if the
// reader holds one of kind 1. Whatever else arrives meanwhile stays in the caller's reader. A text
// message, a close or a failure gives nullopt.
asio::awaitable<std::optional<std::string>> read_hello(Peer& peer, LinkReader& reader) {
  for (;;) {
    for (const auto& c : reader.control) {
      if (c.kind == 1) co_return c.body;
    }
    auto got = co_await peer.recv();
    if (got.kind != Received::Kind::Binary) co_return std::nullopt;
    reader.feed(got.bytes);
  }
}

// Waits for the peer's first message, then sends the welcome followed by the two track
// configurations, state before commands. Returns the body received, or nullopt with nothing sent.
// The reader is local, so a test that needs the frames themselves should call read_hello with its
// own.
asio::awaitable<std::optional<std::string>> answer_join(Peer& peer, std::uint16_t state, std::uint16_t commands) {
  LinkReader reader;
  auto hello = co_await read_hello(peer, reader);
  if (!hello) co_return std::nullopt;
  co_await peer.send_all(control_frames(2, welcome_json()));
  co_await peer.send_all(control_frames(4, track_config_json("model.state", state)));
  co_await peer.send_all(control_frames(4, track_config_json("model.commands", commands)));
  co_return hello;
}

}  // namespace link_test
