#include "support/quic_fixture.hpp"

#include <stdexcept>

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

}  // namespace brindlet_msp_quic::test_support
