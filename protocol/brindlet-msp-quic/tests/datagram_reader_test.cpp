// Datagrams from the client, on a session without a network: opening sealed
// ones, voice, records, receiver reports, frame acknowledgements, clock
// probes and their replies, and how the end of the link reaches the program.
#include <utility>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "brindlet_msp/clock.hpp"
#include "brindlet_msp/wire.hpp"
#include "brindlet_msp_quic/datagram_reader.hpp"
#include "support/fake_session.hpp"

using namespace brindlet_msp_quic;
using namespace brindlet_msp_quic::session;
using namespace brindlet_msp_quic::test_support;
using brindlet_msp::Direction;
using brindlet_msp::TrackClass;
using brindlet_msp::load_u16;
using brindlet_msp::load_u64;
using brindlet_msp::store_u16;
using brindlet_msp::store_u32;
using brindlet_msp::store_u64;

namespace {

// Cuts a datagram to its first `n` bytes, to get one that is just too short.
Bytes first(Bytes b, std::size_t n) {
  b.resize(n);
  return b;
}

// Builds a voice datagram: a 16-byte header with the track at 0, the number of redundant payloads
// at 3, the sequence 41 at 4, the timestamp 9000 at 6 and the primary length at 14. The primary
// payload follows, then a two-byte length and its bytes for each redundant one. `redundant` and
// `lengths` are independent, so a test can announce more payloads than it adds.
Bytes audio(std::uint16_t track, std::uint8_t redundant, const Bytes& primary, std::vector<std::uint16_t> lengths = {},
            std::size_t trailing = 0) {
  Bytes d(16);
  store_u16(d.data(), track);
  d[2] = 3;
  d[3] = redundant;
  store_u16(d.data() + 4, 41);
  store_u64(d.data() + 6, 9000);
  store_u16(d.data() + 14, static_cast<std::uint16_t>(primary.size()));
  d.insert(d.end(), primary.begin(), primary.end());
  for (auto m : lengths) {
    d.push_back(static_cast<std::uint8_t>(m));
    d.push_back(static_cast<std::uint8_t>(m >> 8));
    // A length of 2 gets its two bytes, but 9 gets only four, which makes the announced payload
    // run past the end.
    d.resize(d.size() + std::min<std::size_t>(m, 4));  // fewer bytes than said when m > 4
  }
  d.resize(d.size() + trailing);
  return d;
}

// Builds a 48-byte receiver report. Apart from the arguments the counts are fixed, so a test with
// several reports can work out the sums; bytes not written stay zero.
Bytes feedback(std::uint16_t track, std::uint16_t interval_ms, std::uint32_t received, std::uint8_t flags = 0,
               std::uint32_t rtt_us = 0) {
  Bytes d(48);
  store_u16(d.data(), track);
  d[2] = 32;
  d[3] = flags;
  store_u16(d.data() + 4, interval_ms);
  store_u32(d.data() + 8, received);
  store_u32(d.data() + 12, 90);  // packets received
  store_u32(d.data() + 16, 7);   // packets lost
  store_u32(d.data() + 24, 2);   // units abandoned
  store_u32(d.data() + 32, rtt_us);
  store_u32(d.data() + 36, 2500);  // peer delay
  return d;
}

// Builds a 16-byte clock probe; the number and the client's clock are what the reply has to carry
// back.
Bytes probe(std::uint16_t track, std::uint8_t flags, std::uint16_t number, std::uint64_t client_clock) {
  Bytes d(16);
  store_u16(d.data(), track);
  d[2] = 48;
  d[3] = flags;
  store_u16(d.data() + 4, number);
  store_u64(d.data() + 8, client_clock);
  return d;
}

// Feeds datagrams straight into the handler, or through the reader coroutine, against a fake
// session whose link records what is sent.
class Datagrams : public ::testing::Test {
 protected:
  // Replaces the whole session, so counters, slots and events start from nothing; a test calls it
  // again to change the sealing or the kind of link.
  void use(bool sealed, binding::Link::Kind kind = binding::Link::Kind::Quic) {
    s_ = std::make_unique<FakeSession>(io_, sealed, kind);
    // The four tracks differ in class and direction so that each check has a live track to refuse:
    // voice on 4 fails by direction, voice on 8 by class.
    s_->add_track("voice", 3, TrackClass::audio, Direction::client_to_host);
    s_->add_track("sound", 4, TrackClass::audio, Direction::host_to_client);
    s_->add_track("model", 8, TrackClass::records, Direction::both);
    s_->add_track("video", 1, TrackClass::video, Direction::host_to_client);
  }
  void SetUp() override { use(false); }

  // Gives no arrival time, so the handler reads the clock itself.
  void take(const Bytes& d) { handle_datagram(*s_->shared, d, scratch_); }
  Bytes seal(const Bytes& plain) {
    // Sealing adds 24 bytes, so the buffer must be that much larger than the plain datagram.
    Bytes out(plain.size() + 24);
    auto n = s_->client_seal->sending.seal_datagram(plain, out);
    EXPECT_TRUE(n.has_value());
    return out;
  }
  FeedbackSlot slot() {
    // Copies the slot under the track's mutex, so the caller can look at it without holding the
    // lock.
    auto& v = *s_->shared->video.at(1);
    std::lock_guard lock(v.mutex);
    return v.feedback;
  }

  boost::asio::io_context io_;
  std::unique_ptr<FakeSession> s_;
  std::vector<std::uint8_t> scratch_;
};

TEST_F(Datagrams, AnOpenedDatagramMarksThePeerHeardAtItsTimeOrTheClocks) {
  using namespace std::chrono_literals;
  struct Case {
    bool sealed;
    bool forged;  // sealed bytes that do not open
    bool given_time;
    bool heard;
  };
  const Case cases[] = {
      {false, false, true, true},
      {true, false, true, true},
      {true, true, true, false},
      {false, false, false, true},  // no time given: the clock is read
      {true, false, false, true},
  };
  for (const auto& c : cases) {
    use(c.sealed);
    // Setting the session's base two seconds back separates the two sources of time: a given time
    // of base + 1500 ms must read 1500, and a clock reading must be at least 2000.
    const auto base = Clock::now() - 2s;
    s_->shared->base = base;
    Bytes d = c.sealed ? seal(feedback(1, 250, 1000)) : feedback(1, 250, 1000);
    // One flipped bit is enough to keep the sealed datagram from opening.
    if (c.forged) d.back() ^= 1;
    if (c.given_time) {
      handle_datagram(*s_->shared, d, scratch_, base + 1500ms);
    } else {
      take(d);
    }
    const auto heard = s_->shared->last_heard.load();
    if (!c.heard) {
      // 0 means that nobody was heard: bytes that fail to open must not make the peer look alive.
      EXPECT_EQ(heard, 0u);
    } else if (c.given_time) {
      EXPECT_EQ(heard, 1500u);
    } else {
      EXPECT_GE(heard, 2000u);
    }
  }
}

TEST_F(Datagrams, SealedDatagramsThatDoNotOpenAreCountedPlainShortOnesJustDropped) {
  // A plain datagram too short to use is dropped without touching the counter, which is for sealed
  // ones that do not open.
  take(Bytes(3));
  EXPECT_EQ(s_->shared->counters.refused_datagrams.load(), 0u);

  use(true);
  take(Bytes(27));
  EXPECT_EQ(s_->shared->counters.refused_datagrams.load(), 1u);
  Bytes spoiled = seal(record_datagram(8, 1, {1}));
  spoiled[10] ^= 1;
  take(spoiled);
  EXPECT_EQ(s_->shared->counters.refused_datagrams.load(), 2u);
  EXPECT_TRUE(s_->events().empty());

  // One that opens leaves the counter at 2 and reaches the program, so the earlier failures did
  // not spoil the seal for later datagrams.
  take(seal(record_datagram(8, 1, {1}, 3)));
  EXPECT_EQ(s_->shared->counters.refused_datagrams.load(), 2u);
  auto events = s_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<event::Record>(events[0]).header.sequence, 3u);
}

TEST_F(Datagrams, VoiceIsCheckedToItsLastRedundantPayloadAndOnlyThePrimaryForwarded) {
  struct Case {
    const char* what;
    Bytes datagram;
    bool forwarded;
  };
  // With three bytes, 16 + 3 = 19 is the exact size when there is no redundancy, and the row cut
  // to 18 falls one short.
  const Bytes primary = {1, 2, 3};
  // With redundant lengths 4 and 2 the datagram has 19 + 6 + 4 = 29 bytes and is forwarded. With 4
  // and 9 the second entry has only four bytes left, and the whole datagram is dropped although
  // its primary payload is intact. Three redundant payloads are refused even when all of them are
  // there.
  const Case cases[] = {
      {"no redundancy, exactly 16 + n", audio(3, 0, primary), true},
      {"no redundancy, one byte short", first(audio(3, 0, primary), 18), false},
      {"two redundant payloads", audio(3, 2, primary, {4, 2}), true},
      {"the second redundant length runs past the end", audio(3, 2, primary, {4, 9}), false},
      {"one announced, none there", audio(3, 1, primary), false},
      {"redundancy 3", audio(3, 3, primary, {1, 1, 1}), false},
      {"a host-to-client audio track", audio(4, 0, primary), false},
      {"a records track", audio(8, 0, primary), false},
      {"shorter than the header", first(audio(3, 0, {}), 15), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    take(c.datagram);
    // Taking the events also empties the list; otherwise the voice of an earlier row would show up
    // in a later one.
    auto events = s_->events();
    if (c.forwarded) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0], (SessionEvent{event::Voice{"voice", primary, 9000, 41}}));
    } else {
      EXPECT_TRUE(events.empty());
    }
  }
}

TEST_F(Datagrams, RecordDatagramsGoThroughDelivery) {
  // Of these three only the first yields an event: the second is cut to 15 bytes and the third
  // names a track that was not added.
  take(record_datagram(8, 2, {5, 6}, 12));
  take(first(record_datagram(8, 2, {}), 15));
  take(record_datagram(9, 2, {5}));  // not live
  auto events = s_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<event::Record>(events[0]).body, (Bytes{5, 6}));
}

TEST_F(Datagrams, ReceiverReportsAddUpInTheVideoTracksSlot) {
  take(feedback(1, 0, 1000));
  EXPECT_FALSE(slot().latest.has_value()) << "interval_ms 0 changes nothing";
  take(first(feedback(1, 100, 1000), 47));
  // Track 8 is live but carries records, so the report changes no slot.
  take(feedback(8, 100, 1000));  // not a video track
  EXPECT_FALSE(slot().latest.has_value());

  // The two reports add up: 1000 + 2500 = 3500 bytes, 100 + 150 = 250 ms, twice 90 + 7 = 194
  // packets, 14 of them lost, and 4 units abandoned. `latest` is replaced instead, so it holds
  // 2500. Bit 0x02 is set in the first alone, which gives one such report.
  take(feedback(1, 100, 1000, 0x02, 30'000));
  take(feedback(1, 150, 2500, 0x00, 30'000));
  const auto got = slot();
  ASSERT_TRUE(got.latest.has_value());
  EXPECT_EQ(got.latest->received_bytes, 2500u);
  EXPECT_EQ(got.received_bytes, 3500u);
  EXPECT_EQ(got.interval_ms, 250u);
  EXPECT_EQ(got.feedback_total, 194u) << "received and lost, twice";
  EXPECT_EQ(got.feedback_count, 14u) << "lost";
  EXPECT_EQ(got.unrepaired, 4u);
  EXPECT_EQ(got.second_flag_reports, 1u);
  // The report carries microseconds and the slot milliseconds: 2500 becomes 2.5.
  EXPECT_EQ(got.peer_delay_ms, 2.5);
  EXPECT_FALSE(got.client_rtt_ms.has_value()) << "QUIC measures its own round trip";
  EXPECT_TRUE(got.arrived.has_value());

  // On a carrier link the client's round trip is used: 30'000 µs becomes 30.0 ms.
  use(false, binding::Link::Kind::Carrier);
  take(feedback(1, 100, 1, 0, 0));
  EXPECT_FALSE(slot().client_rtt_ms.has_value()) << "0 is no measurement";
  take(feedback(1, 100, 1, 0, 30'000));
  EXPECT_EQ(slot().client_rtt_ms, 30.0);
}

TEST_F(Datagrams, FrameAcksAreForwardedOnlyWhenNegotiated) {
  Bytes ack(32);
  store_u16(ack.data(), 1);
  ack[2] = 33;
  // The two low bits become the two booleans at the end of the event.
  ack[3] = 0x03;
  store_u32(ack.data() + 4, 11);
  store_u64(ack.data() + 8, 22);
  store_u64(ack.data() + 16, 33);
  store_u32(ack.data() + 24, 44);
  store_u32(ack.data() + 28, 55);
  take(ack);
  EXPECT_TRUE(s_->events().empty());

  // The same bytes that were ignored above are forwarded once this is set, so the earlier silence
  // came from the negotiation and not from the format.
  s_->shared->frame_acks = true;
  take(Bytes(ack.begin(), ack.end() - 1));
  Bytes other = ack;
  other[0] = 8;  // not a video track
  take(other);
  EXPECT_TRUE(s_->events().empty());
  take(ack);
  EXPECT_EQ(s_->events(), (std::vector<SessionEvent>{event::FrameAck{"video", 1, 11, 22, 33, 44, 55, true, true}}));
}

TEST_F(Datagrams, ValidClockProbesAreAnsweredOthersAreNot) {
  // Each of these breaks one condition: the flag is missing, the track is not 0, or a byte is
  // missing.
  take(probe(0, 0, 1, 77));
  take(probe(5, 1, 1, 77));
  take(first(probe(0, 1, 1, 77), 15));
  EXPECT_TRUE(s_->link->sent.empty());

  // Both numbers have distinct bytes, so a swapped byte order would show: 0xBEEF must come back as
  // EF BE.
  take(probe(0, 1, 0xBEEF, 0x0102030405060708));
  ASSERT_EQ(s_->link->sent.size(), 1u);
  const Bytes& r = s_->link->sent[0];
  ASSERT_EQ(r.size(), 32u);
  // The reply repeats the probe's number in its header and the client's clock at 8, then adds the
  // host's two times at 16 and 24. The second may equal the first but never precede it.
  EXPECT_EQ(Bytes(r.begin(), r.begin() + 8), (Bytes{0, 0, 0x31, 0x01, 0xEF, 0xBE, 0, 0}));
  EXPECT_EQ(load_u64(r.data() + 8), 0x0102030405060708u);
  const auto t_rx = load_u64(r.data() + 16);
  const auto t_tx = load_u64(r.data() + 24);
  EXPECT_GT(t_rx, 0u);
  EXPECT_GE(t_tx, t_rx);
}

// The Player's own ping is a probe the host answers, and its answer a pong the
// Player reads.
TEST_F(Datagrams, APlayersPingIsAnsweredWithAPongThePlayerReads) {
  const auto ping = brindlet_msp::ClockPing{0x0203, 0x1122334455667788}.bytes();
  take(Bytes(ping.begin(), ping.end()));
  ASSERT_EQ(s_->link->sent.size(), 1u);
  // Parsing with the Player's own type checks that both sides agree on the layout, not only on the
  // offsets written out in this file.
  auto pong = brindlet_msp::ClockPong::parse(s_->link->sent[0]);
  ASSERT_TRUE(pong) << pong.error().message();
  EXPECT_EQ(pong->sequence, 0x0203);
  EXPECT_EQ(pong->t0, 0x1122334455667788u);
  EXPECT_GT(pong->t1, 0u);
  EXPECT_GE(pong->t2, pong->t1);
}

TEST_F(Datagrams, ASealedReplyIsThePrefixAndFiftySixBytesTheClientOpens) {
  use(true);
  // 300 is above 63, the largest value that fits in one byte of a QUIC variable-length integer, so
  // the prefix takes two.
  const auto prefix = DatagramPrefix::quarter_stream_id(4 * 300);  // two bytes
  // The new binding must be in place before the probe is taken, since the reply is sent during
  // that call. It keeps the same link, so the reply still lands in `sent`.
  s_->shared->binding = std::make_shared<Binding>(s_->link, s_->shared->binding->control(), prefix, 1200, true);
  take(seal(probe(0, 1, 9, 1234)));
  ASSERT_EQ(s_->link->sent.size(), 1u);
  const Bytes& r = s_->link->sent[0];
  ASSERT_EQ(r.size(), 2u + 56u);
  EXPECT_EQ(Bytes(r.begin(), r.begin() + 2), Bytes(prefix.view().begin(), prefix.view().end()));
  Bytes opened(32);
  // The prefix stands outside the seal and has to be skipped before opening; the remaining 56
  // bytes are the 32 of the reply and 24 of sealing.
  auto n = s_->client_seal->receiving.open_datagram(std::span(r).subspan(2), opened);
  ASSERT_TRUE(n.has_value());
  ASSERT_EQ(*n, 32u);
  EXPECT_EQ(load_u16(opened.data() + 4), 9u);
  EXPECT_EQ(load_u64(opened.data() + 8), 1234u);
}

TEST(EndReason, HowTheLinkEndedIsWhyTheSessionEnded) {
  using K = binding::Link::Kind;
  using E = binding::LinkEnd;
  struct Case {
    K kind;
    E end;
    EndReason reason;
  };
  // The same end can mean different things: an application close is the client quitting on QUIC,
  // but a lost transport on a carrier.
  const Case cases[] = {
      {K::Quic, E::Application, EndReason::ClientQuit},  {K::Quic, E::IdleTimeout, EndReason::Timeout},
      {K::Quic, E::SessionError, EndReason::ProtocolError}, {K::Quic, E::Other, EndReason::TransportLost},
      {K::Carrier, E::Application, EndReason::TransportLost}, {K::Carrier, E::Other, EndReason::TransportLost},
  };
  for (const auto& c : cases) EXPECT_EQ(end_reason(c.kind, c.end), c.reason) << static_cast<int>(c.end);
}

TEST_F(Datagrams, TheReaderHandlesWhatArrivesAndTellsTheEndOnce) {
  boost::asio::co_spawn(io_, datagram_reader(s_->shared), boost::asio::detached);
  s_->link->datagrams.push_back(probe(0, 1, 1, 1));
  ASSERT_TRUE(run_for(io_, [&] { return !s_->link->sent.empty(); }));
  // The first reason told wins: the idle timeout that follows still closes the session, but adds
  // no second event.
  s_->shared->tell_end(EndReason::Kicked);  // told first by someone else
  s_->link->end = binding::LinkEnd::IdleTimeout;
  ASSERT_TRUE(run_for(io_, [&] { return s_->shared->closing.load(); }));
  EXPECT_EQ(s_->events(), (std::vector<SessionEvent>{event::Signal{{SessionSignal::Kind::Ended, EndReason::Kicked}}}));

  // A fresh session is needed, because the old one has already told its end; here the reader is
  // the first to tell it, and the timeout comes through.
  use(false);
  boost::asio::co_spawn(io_, datagram_reader(s_->shared), boost::asio::detached);
  s_->link->end = binding::LinkEnd::IdleTimeout;
  ASSERT_TRUE(run_for(io_, [&] { return s_->shared->closing.load(); }));
  EXPECT_EQ(s_->events(), (std::vector<SessionEvent>{event::Signal{{SessionSignal::Kind::Ended, EndReason::Timeout}}}));
}

TEST_F(Datagrams, TheReaderTakesEveryDatagramWaitingTogetherInOrder) {
  // More than the reader handles at one reading of the clock, so the batches
  // join up: every probe is answered once, in the order it came.
  constexpr std::uint16_t count = 70;
  // The queue is filled before the reader starts, so all 70 wait together; number and clock both
  // grow with `i`, which ties each reply to its probe.
  for (std::uint16_t i = 0; i < count; ++i) s_->link->datagrams.push_back(probe(0, 1, i, 1000 + i));
  boost::asio::co_spawn(io_, datagram_reader(s_->shared), boost::asio::detached);
  ASSERT_TRUE(run_for(io_, [&] { return s_->link->sent.size() >= count; }));
  // The wait stops at 70 or more, so this exact check is what catches a probe answered twice by
  // then.
  ASSERT_EQ(s_->link->sent.size(), count);
  for (std::uint16_t i = 0; i < count; ++i) {
    EXPECT_EQ(load_u16(s_->link->sent[i].data() + 4), i);
    EXPECT_EQ(load_u64(s_->link->sent[i].data() + 8), 1000u + i);
  }
  // Ending the link lets the reader coroutine finish before the fixture is torn down.
  s_->link->end = binding::LinkEnd::Application;
  ASSERT_TRUE(run_for(io_, [&] { return s_->shared->closing.load(); }));
}

}  // namespace
