#include "brindlet_msp_quic/bounded_channel.hpp"

#include <gtest/gtest.h>

#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace brindlet_msp_quic {
namespace {

// A receiver that let the channel go may take its runtime with it: a sender
// dropped afterwards must not post anything there (under AddressSanitizer
// this was a use after free).
TEST(BoundedChannel, LastSenderDroppedAfterTheReceiverAndItsRuntimeWent) {
  auto io = std::make_unique<boost::asio::io_context>();
  auto [tx, rx] = BoundedChannel<int>::make(io->get_executor(), 4);
  auto late = std::make_unique<BoundedChannel<int>::Sender>(std::move(tx));
  rx.close();
  io.reset();
  EXPECT_EQ(late->try_send(1), TrySend::Closed);
  late.reset();
}

// With the receiver there, the last sender's going ends its wait.
TEST(BoundedChannel, ReceiverSeesTheEndOnceEverySenderWent) {
  boost::asio::io_context io;
  auto [tx, rx] = BoundedChannel<int>::make(io.get_executor(), 4);
  ASSERT_EQ(tx.try_send(7), TrySend::Sent);
  std::vector<std::optional<int>> got;
  boost::asio::co_spawn(
      io,
      [&rx = rx, &got]() -> boost::asio::awaitable<void> {
        got.push_back(co_await rx.recv());
        got.push_back(co_await rx.recv());
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run_for(std::chrono::milliseconds(20));
  ASSERT_EQ(got.size(), 1u);
  { auto gone = std::move(tx); }
  io.restart();
  io.run_for(std::chrono::milliseconds(100));
  EXPECT_EQ(got, (std::vector<std::optional<int>>{7, std::nullopt}));
}

}  // namespace
}  // namespace brindlet_msp_quic
