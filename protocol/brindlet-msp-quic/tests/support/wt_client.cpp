/*
 * Drives an HTTP/3 client step by step: handlers installed by the constructor gather stream bytes,
 * stream ends, datagrams and the close in the public members, and the other methods open streams
 * and write frames on them. No method waits for an answer, so the caller has to run the io_context
 * between steps. The usual order is the handshake, `send_settings`, `request`, `status` once bytes
 * are in, then `open_session_stream` with the stream number that `request` returned.
 */
#include "support/wt_client.hpp"

#include <stdexcept>

namespace brindlet_msp_quic::test_support {

WtClient::WtClient(std::shared_ptr<quic::Endpoint> endpoint, std::uint16_t port, const std::string& fingerprint) {
  quic::ClientOptions options;
  options.alpn = "h3";
  options.pin = fingerprint;
  options.server_name = "brindlet.local";
  auto made = endpoint->connect({boost::asio::ip::make_address("127.0.0.1"), port}, options);
  if (!made) throw std::runtime_error(made.error());
  connection = *made;
  quic::ConnectionHandlers h;
  h.on_handshake = [this] { handshake = true; };
  h.on_stream_data = [this](std::int64_t stream, std::span<const std::uint8_t> data, bool fin) {
    // Data comes in pieces of any size and is appended, so `received` holds each stream from its
    // first byte.
    auto& r = received[stream];
    r.insert(r.end(), data.begin(), data.end());
    if (fin) ended[stream] = true;
  };
  // The event carries no data, so the handler takes datagrams until none is left.
  h.on_datagram = [this] {
    while (auto d = connection->take_datagram()) datagrams.push_back(std::move(*d));
  };
  h.on_close = [this](const quic::CloseInfo& info) { close = info; };
  connection->set_handlers(std::move(h));
}

WtClient::~WtClient() {
  // The handlers capture `this`; replacing them keeps a later event from reaching a destroyed
  // object.
  if (connection) connection->set_handlers({});
}

void WtClient::send_settings() {
  auto s = connection->open_stream(false, 0);
  if (!s) throw std::runtime_error(s.error());
  std::vector<std::uint8_t> bytes;
  // The stream's type comes before its first frame, and HTTP/3 requires that frame to be SETTINGS.
  h3::put_varint(bytes, h3::stream_type::control);
  h3::put_frame(bytes, h3::frame::settings, h3::encode_settings(h3::server_settings()));
  (void)connection->write(*s, bytes);
}

// A request other than CONNECT ends its stream at once. A CONNECT stream stays open, since the
// session lives as long as it does.
std::int64_t WtClient::request(const std::string& path, const std::string& method,
                               std::optional<std::string> origin) {
  auto s = connection->open_stream(true, 0);
  if (!s) throw std::runtime_error(s.error());
  h3::Headers headers{{":method", method}, {":scheme", "https"}, {":authority", "127.0.0.1"}, {":path", path}};
  if (method == "CONNECT") {
    // Pseudo-headers must precede ordinary ones, so `:protocol` goes in right after `:method`
    // while the draft header is appended.
    headers.insert(headers.begin() + 1, {":protocol", "webtransport"});
    headers.push_back({"sec-webtransport-http3-draft02", "1"});
  }
  if (origin) headers.push_back({"origin", *origin});
  auto block = h3::encode_headers(headers);
  std::vector<std::uint8_t> bytes;
  h3::put_frame(bytes, h3::frame::headers, *block);
  (void)connection->write(*s, bytes, method != "CONNECT");
  return *s;
}

// Parses from the stream's first byte with a new reader on each call, so it can be polled. It
// gives nothing while the frame is incomplete, and also when the first frame is not HEADERS or has
// no `:status`.
std::optional<int> WtClient::status(std::int64_t stream) const {
  auto it = received.find(stream);
  if (it == received.end()) return std::nullopt;
  h3::FrameReader reader;
  reader.feed(it->second);
  auto f = reader.next();
  if (!f || !*f || (*f)->type != h3::frame::headers) return std::nullopt;
  auto headers = h3::decode_headers((*f)->payload);
  if (!headers) return std::nullopt;
  auto value = h3::find_header(*headers, ":status");
  if (!value) return std::nullopt;
  return std::stoi(std::string(*value));
}

std::int64_t WtClient::open_session_stream(std::int64_t session_stream, const std::vector<std::uint8_t>& bytes) {
  auto s = connection->open_stream(true, 0);
  if (!s) throw std::runtime_error(s.error());
  // The prefix names the session's CONNECT stream, which is how the peer ties this stream to the
  // session.
  auto all = h3::stream_prefix(true, static_cast<std::uint64_t>(session_stream));
  all.insert(all.end(), bytes.begin(), bytes.end());
  (void)connection->write(*s, all);
  return *s;
}

}  // namespace brindlet_msp_quic::test_support
