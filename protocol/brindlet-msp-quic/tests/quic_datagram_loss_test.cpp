// A connection that sends mostly datagrams keeps sending after a loss burst
// that took every packet it had in flight. Packets of DATAGRAM frames alone
// start no probe timeout in the QUIC library, so such a burst could leave the
// congestion window full of packets never declared lost: the media stopped for
// good while the connection stayed up. The window keeps room for stream bytes,
// and a server's datagram packets carry a token now and then that arms the
// probe timeout; either has the lost packets declared lost.
//
// Over a path that loses packets in bursts the connection keeps sending at the
// pace its user sets (the transport's window must never hold media back; the
// host's rate controller answers loss), and the bytes and events of what the
// transport declared lost reach the connection's rate record, where they stay
// 0 on a clean path.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>

#include "brindlet_msp_quic/impair.hpp"
#include "quic/internal.hpp"
#include "support/quic_fixture.hpp"

using namespace brindlet_msp_quic;
using namespace brindlet_msp_quic::test_support;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

TEST(QuicDatagramLoss, DatagramsFlowAgainAfterABurstTookAllInFlight) {
  boost::asio::io_context io;
  std::shared_ptr<quic::Connection> server;
  auto pair = connect_loopback(io, io, [&](std::shared_ptr<quic::Connection> c) { server = c; });
  auto path = put_dropping_socket(*pair.server);
  ASSERT_TRUE(run_until(io, [&] { return pair.client->handshake_complete() && server; }));
  // The server's reports go on a stream of its own, as the host's do.
  auto reports = server->open_stream(false, 0);
  ASSERT_TRUE(reports);
  ASSERT_TRUE(server->write(*reports, std::vector<std::uint8_t>(20, 1)));
  // Everything of the handshake settles first: nothing probe-eliciting stays in flight.
  ASSERT_TRUE(run_until(io, [&] { return server->unacked_bytes(*reports) == 0; }));
  run_until(io, [] { return false; }, std::chrono::milliseconds(300));

  // The burst: more datagrams than the window holds, every packet lost.
  const std::vector<std::uint8_t> payload(1000, 9);
  path->drop = true;
  for (int i = 0; i < 200; ++i) ASSERT_EQ(server->send_datagram(payload), quic::DatagramSend::Queued);
  run_until(io, [] { return false; }, std::chrono::milliseconds(500));
  ASSERT_GT(path->dropped, 0u);
  const auto during = server->stats();
  ASSERT_GT(during.bytes_in_flight, 0u);
  // The window holds all it takes of the lost packets and one packet's room.
  EXPECT_FALSE(quic::datagram_room(during.congestion_window - std::min(during.congestion_window,
                                                                       during.bytes_in_flight),
                                   during.max_udp_payload));
  EXPECT_LT(during.bytes_in_flight, during.congestion_window);

  // The path is clear again; the server reports now and then, as the host does.
  path->drop = false;
  while (pair.client->take_datagram()) {
  }
  std::size_t received = 0;
  for (int report = 0; report < 10 && received < 20; ++report) {
    ASSERT_TRUE(server->write(*reports, std::vector<std::uint8_t>(40, 2)));
    run_until(io, [&] {
      while (pair.client->take_datagram()) ++received;
      return received >= 20;
    }, std::chrono::milliseconds(300));
  }
  EXPECT_GE(received, 20u) << "the window never reopened: in flight " << server->stats().bytes_in_flight
                           << " of " << server->stats().congestion_window;
  pair.client_endpoint->close();
  pair.server->close();
}

// The same burst with no stream bytes to follow it, as on a host that sends
// only its picture and sound: the window full of lost packets used to stay
// full for good, since nothing armed the probe timeout. The token that goes
// with a write's last datagram packet arms it, and the probe's acknowledgement
// has the lost packets declared lost.
TEST(QuicDatagramLoss, DatagramsAloneFlowAgainAfterABurstTookAllInFlight) {
  boost::asio::io_context io;
  std::shared_ptr<quic::Connection> server;
  auto pair = connect_loopback(io, io, [&](std::shared_ptr<quic::Connection> c) { server = c; });
  auto path = put_dropping_socket(*pair.server);
  ASSERT_TRUE(run_until(io, [&] { return pair.client->handshake_complete() && server; }));
  run_until(io, [] { return false; }, std::chrono::milliseconds(300));

  const std::vector<std::uint8_t> picture(1000, 9), sound(120, 5);
  path->drop = true;
  for (int i = 0; i < 200; ++i) ASSERT_EQ(server->send_datagram(picture), quic::DatagramSend::Queued);
  run_until(io, [] { return false; }, std::chrono::milliseconds(500));
  ASSERT_GT(path->dropped, 0u);
  ASSERT_GT(server->stats().bytes_in_flight, 0u);

  // The path is clear again. Sound goes every 20 ms, and nothing else.
  path->drop = false;
  while (pair.client->take_datagram()) {
  }
  std::size_t received = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (received < 20 && std::chrono::steady_clock::now() < until) {
    (void)server->send_datagram(sound, quic::DatagramLane::Ahead);
    run_until(io, [&] {
      while (pair.client->take_datagram()) ++received;
      return false;
    }, std::chrono::milliseconds(20));
  }
  EXPECT_GE(received, 20u) << "the window never reopened: in flight " << server->stats().bytes_in_flight
                           << " of " << server->stats().congestion_window;
  EXPECT_GT(server->stats().probe_tokens_sent, 0u);
  pair.client_endpoint->close();
  pair.server->close();
}

// The rule itself: a datagram packet only while a full packet's room stays
// after it, which the library's smallest window (two full packets) allows.
TEST(QuicDatagramLoss, DatagramPacketsLeaveOnePacketsRoom) {
  const std::tuple<std::uint64_t, std::size_t, bool> cases[] = {
      {2 * 1200, 1200, true}, {2 * 1200 - 1, 1200, false}, {0, 1200, false}, {100'000, 1452, true}, {1452, 1452, false}};
  for (const auto& [left, mtu, room] : cases) EXPECT_EQ(quic::datagram_room(left, mtu), room) << left << " " << mtu;
}

// A small datagram (a sound packet) needs only its own packet's room besides
// the full packet kept free: it still leaves where the window is too full for
// a picture's datagram, as during a loss burst's wait for its acknowledgements.
TEST(QuicDatagramLoss, ASmallDatagramNeedsOnlyItsOwnPacketsRoomBesideTheKeptOne) {
  struct Case {
    std::uint64_t left;
    std::size_t mtu;
    std::size_t size;
    bool room;
  };
  const Case cases[] = {
      {2183, 1452, 300, true},    // a window too full for a picture's datagram
      {2183, 1452, 1200, false},  // the picture's datagram waits
      {1452 + 300 + quic::datagram_packet_overhead, 1452, 300, true},
      {1452 + 300 + quic::datagram_packet_overhead - 1, 1452, 300, false},
      {2 * 1200, 1200, 1200 - quic::datagram_packet_overhead, true},  // a full packet: as before
      {2 * 1200 - 1, 1200, 1200 - quic::datagram_packet_overhead, false},
      {2 * 1200 - 1, 1200, 1150, false},  // near full size: counted as a full packet
      {1200, 1200, 10, false},            // the kept packet's room alone
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quic::datagram_room(c.left, c.mtu, c.size), c.room) << c.left << " " << c.mtu << " " << c.size;
  }
}

namespace {

// What one run of paced media over an impaired server path showed.
struct MediaRun {
  std::size_t pictures_sent = 0, pictures_received = 0;
  std::size_t sounds_received = 0;
  Clock::duration longest_hold{};        // queued datagrams not leaving, the longest time
  Clock::duration longest_sound_gap{};   // between two sound datagrams at the client
  std::uint64_t lost_bytes = 0, loss_events = 0;
};

// Sends a picture of `per_frame` datagrams of `size` bytes every 1/60 s and a
// small sound datagram every 20 ms for `length`, over a server path impaired
// by `impairment`, then lets the path settle for `settle` with sound alone.
MediaRun run_media(const char* impairment, Clock::duration length, std::size_t per_frame = 12,
                   std::size_t size = 1100, Clock::duration settle = milliseconds(400)) {
  MediaRun run;
  boost::asio::io_context io;
  std::shared_ptr<quic::Connection> server;
  auto pair = connect_loopback(io, io, [&](std::shared_ptr<quic::Connection> c) { server = c; });
  impair::impair_endpoint(io, *pair.server, *impair::parse_specs(impairment));
  EXPECT_TRUE(run_until(io, [&] { return pair.client->handshake_complete() && server; }));
  if (!server) return run;
  run_until(io, [] { return false; }, milliseconds(300));

  const std::vector<std::uint8_t> picture(size, 9), sound(160, 5);
  const auto start = Clock::now();
  const auto frame = std::chrono::duration_cast<Clock::duration>(std::chrono::microseconds(16'667));
  auto next_frame = start, next_sound = start;
  std::optional<Clock::time_point> held_since, last_sound;
  for (auto now = start; now - start < length + settle; now = Clock::now()) {
    const bool media = now - start < length;
    if (media && now >= next_frame) {
      for (std::size_t i = 0; i < per_frame; ++i) {
        if (server->send_datagram(picture) == quic::DatagramSend::Queued) ++run.pictures_sent;
      }
      next_frame += frame;
    }
    if (now >= next_sound) {
      (void)server->send_datagram(sound, quic::DatagramLane::Ahead);
      next_sound += milliseconds(20);
    }
    io.restart();
    io.run_for(milliseconds(1));
    while (auto d = pair.client->take_datagram()) {
      if (d->size() == sound.size()) {
        const auto at = Clock::now();
        if (last_sound && media) run.longest_sound_gap = std::max(run.longest_sound_gap, at - *last_sound);
        last_sound = at;
        ++run.sounds_received;
      } else {
        ++run.pictures_received;
      }
    }
    // Datagrams still queued in the connection after its writes: held back.
    if (server->impl().datagrams_out_bytes > 0) {
      if (!held_since) held_since = now;
      run.longest_hold = std::max(run.longest_hold, Clock::now() - *held_since);
    } else {
      held_since.reset();
    }
  }
  run.lost_bytes = server->rate()->lost_bytes.load();
  run.loss_events = server->rate()->loss_events.load();
  pair.client_endpoint->close();
  pair.server->close();
  return run;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void print(const char* name, const MediaRun& r) {
  std::cout << name << ": pictures " << r.pictures_received << "/" << r.pictures_sent << ", sounds "
            << r.sounds_received << ", longest hold " << ms(r.longest_hold) << " ms, longest sound gap "
            << ms(r.longest_sound_gap) << " ms, lost " << r.lost_bytes << " bytes in " << r.loss_events
            << " events\n";
}

}  // namespace

// 3 % of the packets lost in bursts (10 packets on average), 40 ms round trip,
// some 6 Mbit/s of pictures at 60 per second: whatever the path loses, what is
// queued leaves within a few round trips (the library keeps its window at
// what is in flight for one round trip after a loss), and the sound keeps
// coming. The library's CUBIC held pictures back for seconds here. (A guard
// with room for a loaded machine, not a measurement.)
TEST(QuicDatagramLoss, MediaKeepsLeavingThroughLossBursts) {
  const auto run = run_media("delay=40,loss=3%,burst=10", std::chrono::seconds(6));
  print("bursty loss", run);
  ASSERT_GT(run.pictures_sent, 4000u);
  ASSERT_LT(run.pictures_received, run.pictures_sent) << "the path lost nothing";
  EXPECT_LE(run.longest_hold, milliseconds(250)) << "the window held media back";
  // Sound datagrams the path itself lost leave gaps of their own (a few in a
  // row in a burst); no more than that.
  EXPECT_LE(run.longest_sound_gap, milliseconds(250));
}

// The rate record counts what the transport declared lost: the bytes of the
// lost datagrams and the events, none on a clean path.
TEST(QuicDatagramLoss, LostBytesAndEventsAreCountedOnlyWhenThePathLoses) {
  struct Case {
    const char* impairment;
    bool lossy;
  };
  const Case cases[] = {{"delay=10", false}, {"delay=10,loss=3%,burst=4", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.impairment);
    const auto run = run_media(c.impairment, std::chrono::seconds(2), 10, 1000);
    print(c.impairment, run);
    ASSERT_GT(run.pictures_sent, 1000u);
    if (!c.lossy) {
      EXPECT_EQ(run.pictures_received, run.pictures_sent);
      EXPECT_EQ(run.lost_bytes, 0u);
      EXPECT_EQ(run.loss_events, 0u);
      continue;
    }
    const std::size_t missing = run.pictures_sent - run.pictures_received;
    ASSERT_GT(missing, 0u);
    EXPECT_GT(run.loss_events, 0u);
    // Whole pictures' bytes (the sound lost beside them adds its own 160s),
    // at most what did not arrive and at least half of it.
    EXPECT_GE(run.lost_bytes, missing * 1000 / 2);
    EXPECT_LE(run.lost_bytes, missing * 1000 + 160 * 100);
  }
}

// The room a connection may fill: the library's window room, within the bound
// on bytes in flight, whichever is less.
TEST(QuicDatagramLoss, SendRoomIsTheWindowsRoomWithinTheBound) {
  struct Case {
    std::uint64_t cwnd_left, in_flight, bound, room;
  };
  const Case cases[] = {
      {50'000, 10'000, 2'097'152, 50'000},       // the library's window is the smaller
      {5'000'000, 1'000'000, 2'097'152, 1'097'152},  // a window grown past the bound
      {5'000'000, 2'097'152, 2'097'152, 0},      // at the bound
      {5'000'000, 3'000'000, 2'097'152, 0},      // past it (the bound fell with the rate)
      {0, 10'000, 2'097'152, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quic::send_room(c.cwnd_left, c.in_flight, c.bound), c.room)
        << c.cwnd_left << " " << c.in_flight << " " << c.bound;
  }
}

// Each datagram's fate counts once: bytes of those declared lost, nothing for
// those acknowledged, nothing for a fate told twice or for an unknown id.
TEST(QuicDatagramLoss, TheLedgerCountsEachLostDatagramOnce) {
  quic::DatagramLedger ledger;
  const auto a = ledger.sent(1000), b = ledger.sent(300), c = ledger.sent(0), d = ledger.sent(1200);
  EXPECT_EQ(ledger.in_flight(), 4u);
  ledger.acked(a);
  ledger.lost(b);
  ledger.lost(c);
  ledger.lost(b);      // told twice
  ledger.lost(a);      // acknowledged before, a spurious loss
  ledger.lost(d + 7);  // never sent
  auto lost = ledger.take_lost();
  EXPECT_EQ(lost.bytes, 300u);
  EXPECT_EQ(lost.datagrams, 2u);
  EXPECT_EQ(ledger.in_flight(), 1u);
  lost = ledger.take_lost();
  EXPECT_EQ(lost.datagrams, 0u);
  ledger.lost(d);
  EXPECT_EQ(ledger.take_lost().bytes, 1200u);
  EXPECT_EQ(ledger.in_flight(), 0u);
}

// A fate that never comes is forgotten once the ledger's limit of later
// datagrams was sent: the ledger stays bounded.
TEST(QuicDatagramLoss, TheLedgerForgetsFatesThatNeverCome) {
  quic::DatagramLedger ledger;
  const auto first = ledger.sent(500);
  for (std::size_t i = 0; i < quic::DatagramLedger::limit; ++i) ledger.acked(ledger.sent(100));
  EXPECT_EQ(ledger.in_flight(), 0u);
  ledger.lost(first);
  EXPECT_EQ(ledger.take_lost().datagrams, 0u);
}
