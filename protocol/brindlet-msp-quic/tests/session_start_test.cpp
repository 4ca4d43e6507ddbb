// What `start` sets going, on a session without a network: the control
// stream's priority and the datagram and stream readers.
#include <utility>
#include <gtest/gtest.h>

#include "brindlet_msp_quic/control_sender.hpp"
#include "support/fake_session.hpp"

using namespace brindlet_msp_quic;
using namespace brindlet_msp_quic::session;
using namespace brindlet_msp_quic::test_support;

namespace {

TEST(SessionStart, TheControlStreamGoesFirstUnlessOnACarrier) {
  for (auto kind : {binding::Link::Kind::Quic, binding::Link::Kind::Carrier}) {
    boost::asio::io_context io;
    FakeSession fake(io, false, kind);
    server::JoinedSession join;
    join.session_id = 1;
    join.binding = fake.shared->binding;
    join.reader = ControlReader(join.binding->control());
    auto handle = start(std::move(join), io.get_executor());
    EXPECT_EQ(fake.link->control_prioritized, kind == binding::Link::Kind::Quic ? 1 : 0);

    // The datagram reader answers a clock probe; the stream acceptor reads
    // (and here stops) an incoming stream.
    fake.link->datagrams.push_back({0, 0, 48, 1, 3, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0});
    auto stream = fake.link->incoming_stream();
    stream->chunks.push_back({9, 0, 5, 0});
    EXPECT_TRUE(run_for(io, [&] { return !fake.link->sent.empty() && stream->stopped.has_value(); }));
    EXPECT_EQ(stream->stopped, 1u);

    fake.link->end = binding::LinkEnd::Other;
    run_for(io, [] { return false; }, std::chrono::milliseconds(20));
  }
}

}  // namespace
