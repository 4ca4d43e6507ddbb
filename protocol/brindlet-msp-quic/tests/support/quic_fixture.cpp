#include "support/quic_fixture.hpp"

#include <stdexcept>

#include "brindlet_msp_quic/sockets.hpp"
#include "brindlet_msp_quic/transport.hpp"
#include "certgen.hpp"

namespace brindlet_msp_quic::test_support {

Identity make_identity(const std::string& name) {
  auto made = certgen::make_self_signed({name, name, 0, 4'000'000'000});
  if (!made) throw std::runtime_error(made.error());
  return Identity{{made->cert_der}, {made->key_pkcs8, KeyEncoding::Pkcs8}};
}

bool run_until(boost::asio::io_context& io, const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) {
    io.restart();
    io.run_for(std::chrono::milliseconds(5));
  }
  return done();
}

std::shared_ptr<quic::Endpoint> client_endpoint(boost::asio::io_context& io, const char* address) {
  auto fd = server::bind_udp(boost::asio::ip::make_address(address), 0);
  if (!fd) throw std::runtime_error(fd.error().text());
  auto ep = quic::Endpoint::client(io, std::move(*fd));
  if (!ep) throw std::runtime_error(ep.error().text());
  return *ep;
}

std::shared_ptr<DroppingSocket> put_dropping_socket(quic::Endpoint& endpoint) {
  auto path = std::make_shared<DroppingSocket>();
  endpoint.send_through([path](std::shared_ptr<DatagramSocket> plain) -> std::shared_ptr<DatagramSocket> {
    path->inner = std::move(plain);
    return path;
  });
  return path;
}

LoopbackPair connect_loopback(boost::asio::io_context& server_io, boost::asio::io_context& client_io,
                              std::function<void(std::shared_ptr<quic::Connection>)> on_connection) {
  auto id = make_identity("server");
  quic::ServerOptions options;
  options.chain = id.chain;
  options.key = id.key;
  options.alpn = {"msp/2"};
  options.on_connection = std::move(on_connection);
  auto fd = server::bind_udp(boost::asio::ip::make_address("127.0.0.1"), 0);
  if (!fd) throw std::runtime_error(fd.error().text());
  auto ep = quic::Endpoint::serve(server_io, std::move(*fd), std::move(options));
  if (!ep) throw std::runtime_error(ep.error().text());
  LoopbackPair pair;
  pair.server = *ep;
  pair.client_endpoint = client_endpoint(client_io);
  quic::ClientOptions co;
  co.alpn = "msp/2";
  co.pin = id.fingerprint();
  co.transport = server::transport_for(nullptr, std::nullopt);
  auto c = pair.client_endpoint->connect(
      boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), pair.server->local_port()), co);
  if (!c) throw std::runtime_error(c.error());
  pair.client = *c;
  return pair;
}

}  // namespace brindlet_msp_quic::test_support
