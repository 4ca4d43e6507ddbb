// The cost of network impairment on a clean path: one datagram sent through an
// `ImpairedSocket` whose impairment does nothing, beside the baseline of a direct
// `sendmsg` of the same datagram on the same socket, and the plain
// `UdpSocket` in between. Datagrams go to a loopback socket that is never read
// (the kernel drops what does not fit), so every send costs the same system work.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <vector>

#include <boost/asio/io_context.hpp>

#include "brindlet_msp_quic/impair.hpp"

using namespace brindlet_msp_quic;
using boost::asio::ip::make_address;

namespace {

constexpr std::size_t datagram_size = 1200;

struct Setup {
  boost::asio::io_context io;
  OwnedFd sink;
  boost::asio::ip::udp::endpoint to;
  std::shared_ptr<UdpSocket> udp = std::make_shared<UdpSocket>(io);
  std::vector<std::uint8_t> payload = std::vector<std::uint8_t>(datagram_size, 0x5a);
  Setup() {
    sink = std::move(*server::bind_udp(make_address("127.0.0.1"), 0));
    to = {make_address("127.0.0.1"), *server::bound_port(sink.get())};
    udp->assign(std::move(*server::bind_udp(make_address("127.0.0.1"), 0)));
  }
};

void BM_Baseline_DirectSendmsg(benchmark::State& state) {
  Setup s;
  const int fd = s.udp->asio().native_handle();
  iovec iov{s.payload.data(), s.payload.size()};
  msghdr msg{};
  msg.msg_name = s.to.data();
  msg.msg_namelen = static_cast<socklen_t>(s.to.size());
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  for (auto _ : state) benchmark::DoNotOptimize(::sendmsg(fd, &msg, 0));
  state.SetItemsProcessed(state.iterations());
}

void BM_UdpSocket(benchmark::State& state) {
  Setup s;
  for (auto _ : state) benchmark::DoNotOptimize(s.udp->send(s.to, s.payload, s.payload.size()));
  state.SetItemsProcessed(state.iterations());
}

void BM_ImpairedSocket_Clean(benchmark::State& state) {
  Setup s;
  auto impaired = ImpairedSocket::make(s.io, s.udp, *impair::parse_specs("zarove:clean"));
  for (auto _ : state) benchmark::DoNotOptimize(impaired->send(s.to, s.payload, s.payload.size()));
  state.SetItemsProcessed(state.iterations());
}

// For scale: loss alone makes a decision for every datagram.
void BM_ImpairedSocket_LossDecision(benchmark::State& state) {
  Setup s;
  auto impaired = ImpairedSocket::make(s.io, s.udp, *impair::parse_specs("loss=0.0001%"));
  for (auto _ : state) benchmark::DoNotOptimize(impaired->send(s.to, s.payload, s.payload.size()));
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_Baseline_DirectSendmsg);
BENCHMARK(BM_UdpSocket);
BENCHMARK(BM_ImpairedSocket_Clean);
BENCHMARK(BM_ImpairedSocket_LossDecision);
