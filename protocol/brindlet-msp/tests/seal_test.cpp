/*
 * Seals and opens datagrams, stream records, prefixed units and control frames, and checks exact
 * sizes, byte offsets, counters and error texts. A sealed unit is an 8-byte counter, ciphertext as
 * long as the plaintext and a 16-byte tag, so seal_overhead is 24. Many tests build a Pair and
 * pass what one end's sender seals to the other end's receiver. Senders count up with each
 * successful seal and receivers remember the counters they took, so the order of calls inside a
 * test matters and a fresh Pair starts again at counter 0. Other tests use TrackSeal or a track's
 * opener directly to reach cases the senders do not produce.
 */
#include "brindlet_msp/seal.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "brindlet_msp/live_tracks.hpp"
#include "brindlet_msp/wire.hpp"

namespace brindlet_msp {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Fills the secret with consecutive bytes from seed: seed 1 gives 1 to 32 and seed 2 gives 2 to
// 33, so the two secrets differ in every byte.
SessionSecret test_secret(std::uint8_t seed = 1) {
  std::array<std::uint8_t, 32> b;
  std::iota(b.begin(), b.end(), seed);
  return SessionSecret(b);
}

// Both ends are made from the same secret. create and create_client give them opposite directions,
// so what one end sends opens at the other end and not at its own receiver.
struct Pair {
  std::unique_ptr<SessionSeal> host = SessionSeal::create(test_secret());
  std::unique_ptr<SessionSeal> client = SessionSeal::create_client(test_secret());
};

// Builds a plain datagram whose first four bytes are the track number, the kind and a zero byte.
// The header is written without a size check, so size must be at least 4.
Bytes datagram(std::uint16_t track, std::size_t size, std::uint8_t fill = 0x5a) {
  Bytes d(size, fill);
  store_u16(d.data(), track);
  d[2] = unit_kind::media_data;
  d[3] = 0;
  return d;
}

// Each successful call uses up one counter of the datagram's track, so tests that check counters
// depend on how often this was called before. The error is only read when sealing failed, because
// the streamed message is evaluated on failure alone.
Bytes seal_dgram(SealSender& s, const Bytes& plain) {
  Bytes out(plain.size() + seal_overhead);
  auto n = s.seal_datagram(plain, out);
  EXPECT_TRUE(n.has_value()) << n.error();
  return out;
}

// "" when it opened (and gave back `expect`), else the error text.
std::string open_dgram(SealReceiver& r, const Bytes& sealed, const Bytes* expect = nullptr) {
  // The plaintext is shorter than the sealed unit, so a buffer of the sealed size is large enough.
  // A successful open also records the counter in r: opening the same bytes twice gives an error
  // the second time.
  Bytes out(sealed.size());
  auto n = r.open_datagram(sealed, out);
  if (!n) return n.error().message();
  out.resize(*n);
  if (expect && out != *expect) return "opened to other bytes";
  return "";
}

// The length word counts the kind, the flags byte and the body, but not its own two bytes: a
// 10-byte body gives length 12 in a 14-byte frame.
Bytes control_frame(std::uint8_t kind, std::size_t body_len) {
  Bytes f(4 + body_len, 'x');
  store_u16(f.data(), static_cast<std::uint16_t>(body_len + 2));
  f[2] = kind;
  f[3] = 0;
  return f;
}

TEST(Seal, SmallestDatagramAndTooShort) {
  Pair p;
  const Bytes plain = datagram(9, 4);
  Bytes sealed = seal_dgram(p.client->sending, plain);
  // A header-only datagram has no bytes to encrypt: 4 header bytes, 8 of counter and 16 of tag
  // make 28. That is the smallest size that opens, so 27 bytes are refused below.
  ASSERT_EQ(sealed.size(), 28u);
  EXPECT_EQ(Bytes(sealed.begin(), sealed.begin() + 4), plain) << "the header stays plain";
  EXPECT_EQ(load_u64(sealed.data() + 4), 0u);
  EXPECT_EQ(open_dgram(p.host->receiving, sealed, &plain), "");

  Bytes out(64);
  auto three = p.client->sending.seal_datagram(Bytes{1, 2, 3}, out);
  ASSERT_FALSE(three.has_value());
  EXPECT_EQ(three.error().message(), "sealed payload shorter than the seal");
  EXPECT_EQ(open_dgram(p.host->receiving, Bytes(27, 0)), "sealed payload shorter than the seal");
  // An 8-byte datagram seals to 8 + 24 = 32 bytes, so this buffer is one byte short.
  Bytes small(31);
  EXPECT_EQ(p.client->sending.seal_datagram(datagram(9, 8), small).error().message(), "output buffer too small");
}

TEST(Seal, SealsInPlace) {
  Pair p;
  const Bytes plain = datagram(3, 1200);
  Bytes buf = plain;
  buf.resize(plain.size() + seal_overhead);
  // The plaintext is the front part of the output buffer. Its body begins at byte 4, but the
  // ciphertext belongs at byte 12 behind the counter, so sealing must not overwrite body bytes it
  // has yet to read.
  auto n = p.host->sending.seal_datagram(std::span(buf).first(plain.size()), buf);
  ASSERT_TRUE(n.has_value());
  auto m = p.client->receiving.open_datagram(buf, buf);
  ASSERT_TRUE(m.has_value()) << m.error();
  buf.resize(*m);
  EXPECT_EQ(buf, plain);
}

// Opening into the bytes the sealed unit occupies, at every kind of overlap:
// before it, on it, on its ciphertext, reaching over the tag, past its end.
// The tag must be the one that was sent wherever the plaintext lands, and a
// changed tag is refused in each layout.
TEST(Seal, OpensIntoAnyOverlapWithTheSealedUnit) {
  const auto secret = test_secret();
  constexpr std::size_t n = 300;
  Bytes plain(n);
  std::iota(plain.begin(), plain.end(), std::uint8_t{7});
  const std::array<std::uint8_t, 4> aad = {1, 0, unit_kind::media_data, 0};
  auto sealer = TrackSeal::create(secret, 1, host_to_client, Carriage::Datagrams).value();
  Bytes sealed(n + seal_overhead);
  ASSERT_TRUE(sealer.seal_to(aad, plain, sealed.data()).has_value());

  constexpr std::ptrdiff_t at = 64;  // where the sealed unit lies in the buffer
  // The unit covers bytes 64 to 387 of the buffer, and each shift places the 300 output bytes
  // relative to its start. Shift 8 decrypts exactly in place, 9 and 16 run over the tag, 308
  // starts on the tag and 324 starts just behind it.
  for (std::ptrdiff_t shift : {std::ptrdiff_t{-64}, std::ptrdiff_t{-5}, std::ptrdiff_t{0}, std::ptrdiff_t{8},
                               std::ptrdiff_t{9}, std::ptrdiff_t{16}, std::ptrdiff_t{8 + n},
                               std::ptrdiff_t{n + seal_overhead}}) {
    for (bool forged : {false, true}) {
      auto opener = TrackSeal::create(secret, 1, host_to_client, Carriage::Datagrams).value();
      // Large enough for the furthest layout: with shift 324 the output ends at 64 + 324 + 300 =
      // 688, within 776 bytes.
      Bytes buf(2 * (n + seal_overhead) + 2 * at, 0xee);
      std::copy(sealed.begin(), sealed.end(), buf.begin() + at);
      if (forged) buf[at + sealed.size() - 1] ^= 0x01;
      const std::span<std::uint8_t> out(buf.data() + at + shift, n);
      auto got = opener.unseal(aad, std::span(buf).subspan(at, sealed.size()), out);
      if (forged) {
        ASSERT_FALSE(got.has_value()) << "shift " << shift;
        EXPECT_EQ(got.error().message(), "authentication failed") << "shift " << shift;
        // After a refusal the whole output range must read as zeros, so no unauthenticated
        // plaintext is left for the caller, even where the range covered the sealed unit itself.
        EXPECT_EQ(Bytes(out.begin(), out.end()), Bytes(n, 0)) << "shift " << shift;
      } else {
        ASSERT_TRUE(got.has_value()) << "shift " << shift << ": " << got.error();
        EXPECT_EQ(*got, n);
        EXPECT_EQ(Bytes(out.begin(), out.end()), plain) << "shift " << shift;
      }
    }
  }
}

TEST(Seal, CountersAndKeysPerTrackDirectionAndCarriage) {
  Pair p;
  auto& s = p.client->sending;
  EXPECT_EQ(load_u64(seal_dgram(s, datagram(1, 10)).data() + 4), 0u);
  EXPECT_EQ(load_u64(seal_dgram(s, datagram(1, 10)).data() + 4), 1u);
  EXPECT_EQ(load_u64(seal_dgram(s, datagram(2, 10)).data() + 4), 0u) << "another track counts on its own";

  // Same track, same counter 0: a datagram and a stream unit use different keys.
  Bytes plain = datagram(7, 40);
  Bytes as_dgram = seal_dgram(s, plain);
  const std::array<std::uint8_t, 4> head = {plain[0], plain[1], plain[2], plain[3]};
  // A stream record starts with a 4-byte length word where the datagram has its header, so the
  // counter is at byte 4 and the ciphertext at byte 12 in both. That lets the comparison below
  // line up the same 36 plaintext bytes.
  Bytes as_stream(4 + 36 + seal_overhead);
  ASSERT_TRUE(s.seal_stream_record(head, std::span(plain).subspan(4), as_stream).has_value());
  EXPECT_EQ(load_u64(as_stream.data() + 4), 0u);
  EXPECT_NE(Bytes(as_dgram.begin() + 12, as_dgram.end()), Bytes(as_stream.begin() + 12, as_stream.end()));

  // The host's own receiver expects the client's direction: its own units do not open there.
  Bytes from_host = seal_dgram(p.host->sending, plain);
  EXPECT_EQ(open_dgram(p.host->receiving, from_host), "authentication failed");
  EXPECT_EQ(open_dgram(p.client->receiving, from_host, &plain), "");
  // Another session secret does not open it either.
  auto other = SessionSeal::create_client(test_secret(2));
  EXPECT_EQ(open_dgram(other->receiving, from_host), "authentication failed");
}

TEST(Seal, DatagramWindow) {
  Pair p;
  std::vector<Bytes> sealed;
  for (int c = 0; c <= 2000; ++c) sealed.push_back(seal_dgram(p.client->sending, datagram(4, 12)));
  struct Step { std::uint64_t counter; std::string result; };
  // With 2000 as the highest accepted counter, 976 is 1024 below it and refused, while 977 is 1023
  // below it and still inside the window. Replays and counters that are too old give the same
  // error text.
  const Step steps[] = {
      {2000, ""},
      {976, "counter 976 already seen or too old"},
      {977, ""},
      {977, "counter 977 already seen or too old"},
      {1500, ""},
      {1400, ""},
      {1500, "counter 1500 already seen or too old"},
      {2000, "counter 2000 already seen or too old"},
      {1999, ""},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(open_dgram(p.host->receiving, sealed[s.counter]), s.result) << s.counter;
  }
}

// Once 1030 is accepted the window reaches down to 7. Counter 5 was seen and 6 never was, yet both
// are refused, since a counter below the window can no longer be told from a replay.
TEST(Seal, WindowForgetsWhatFallsOut) {
  Pair p;
  std::vector<Bytes> sealed;
  for (int c = 0; c <= 1030; ++c) sealed.push_back(seal_dgram(p.client->sending, datagram(4, 12)));
  EXPECT_EQ(open_dgram(p.host->receiving, sealed[5]), "");
  EXPECT_EQ(open_dgram(p.host->receiving, sealed[1030]), "");
  EXPECT_EQ(open_dgram(p.host->receiving, sealed[5]), "counter 5 already seen or too old");
  EXPECT_EQ(open_dgram(p.host->receiving, sealed[6]), "counter 6 already seen or too old");
  EXPECT_EQ(open_dgram(p.host->receiving, sealed[7]), "");
}

TEST(Seal, WindowShiftsAcrossWords) {
  // Accept every third counter up to 1023 in order, then check which ones are remembered.
  TrackOpener* o = nullptr;
  auto host = SessionSeal::create(test_secret());
  o = host->receiving.opener_for(Carriage::Datagrams, 9, false).value();
  // accept records a counter, whereas check only asks. The loop below checks 79 and finds it
  // acceptable, and the later check of 79 must say the same.
  for (std::uint64_t c = 0; c < 1024; c += 3) o->accept(c);
  for (std::uint64_t c = 0; c < 1024; ++c) {
    EXPECT_EQ(o->check(c).has_value(), c % 3 != 0) << c;
  }
  o->accept(1100);  // shifts by 77: counters below 77 fall out
  // 1100 - 76 = 1024, so 76 is just outside the window. 78 is a multiple of 3 and must still be
  // remembered after the shift, 79 was never accepted, and 1099 lies in the newly opened gap,
  // which must start out empty.
  EXPECT_FALSE(o->check(76).has_value());
  EXPECT_FALSE(o->check(78).has_value());
  EXPECT_TRUE(o->check(79).has_value());
  EXPECT_TRUE(o->check(1099).has_value());
}

TEST(Seal, WindowAgreesWithASimpleModel) {
  // The model: accepted counters in a set; a counter is refused when it is 1024 or
  // more below the highest accepted, or was accepted before.
  std::mt19937_64 rng(1024);
  auto host = SessionSeal::create(test_secret());
  TrackOpener* o = host->receiving.opener_for(Carriage::Datagrams, 11, false).value();
  std::set<std::uint64_t> seen;
  std::uint64_t highest = 0;
  for (int step = 0; step < 20000; ++step) {
    // Jumps reach from below the window to slightly ahead of the highest counter. Every 500th step
    // adds 1023, 1024 or 1025, so some jumps move the window by nearly its whole width or more,
    // where all older counters drop out.
    const std::int64_t jump = std::uniform_int_distribution<std::int64_t>(-1100, 70)(rng) +
                              (step % 500 == 0 ? 1023 + step % 3 : 0);
    const std::uint64_t c = static_cast<std::uint64_t>(std::max<std::int64_t>(0, static_cast<std::int64_t>(highest) + jump));
    // c > highest is tested before the subtraction, because highest - c is unsigned and would wrap
    // for a larger c.
    const bool model = seen.empty() || c > highest || (highest - c < 1024 && !seen.contains(c));
    ASSERT_EQ(o->check(c).has_value(), model) << "step " << step << " counter " << c << " highest " << highest;
    if (model) {
      o->accept(c);
      seen.insert(c);
      highest = std::max(highest, c);
    }
  }
}

// Stream units must arrive exactly in counter order, starting at 0. A counter that is too high
// gets the same error as a repeated one. A refusal does not move the expected counter: in 0, 2, 1,
// 2 the early 2 is refused, then 1 and 2 both open.
TEST(Seal, StrictStreamOrder) {
  struct Case { std::vector<std::uint64_t> order; std::vector<std::string> results; };
  const Case cases[] = {
      {{1}, {"counter 1 already seen or too old"}},
      {{0, 1, 2, 4}, {"", "", "", "counter 4 already seen or too old"}},
      {{0, 0}, {"", "counter 0 already seen or too old"}},
      {{0, 2, 1, 2}, {"", "counter 2 already seen or too old", "", ""}},
  };
  for (const auto& c : cases) {
    Pair p;
    const std::array<std::uint8_t, 4> head = {5, 0, unit_kind::track_stream, 0};
    std::vector<Bytes> units;
    for (int i = 0; i < 5; ++i) {
      // Each record has its own length, 16 to 20 bytes, so the opened size below shows which unit
      // came out.
      Bytes record(16 + i, static_cast<std::uint8_t>(i));
      Bytes out(4 + record.size() + seal_overhead);
      ASSERT_EQ(p.client->sending.seal_stream_record(head, record, out).value(), out.size());
      EXPECT_EQ(load_u32(out.data()), record.size() + seal_overhead);
      // The leading length word is dropped because open_stream_unit takes the unit from its
      // counter on, with the header passed separately.
      units.emplace_back(out.begin() + 4, out.end());
    }
    for (std::size_t i = 0; i < c.order.size(); ++i) {
      Bytes out(64);
      auto n = p.host->receiving.open_stream_unit(head, units[c.order[i]], out);
      EXPECT_EQ(n ? std::string() : n.error().message(), c.results[i]) << "step " << i;
      if (n) {
        EXPECT_EQ(*n, 16 + c.order[i]);
      }
    }
  }
}

TEST(Seal, ABadTagChangesNothing) {
  Pair p;
  Bytes good = seal_dgram(p.client->sending, datagram(4, 100));
  // These offsets change the track number, the counter, the ciphertext and the tag in turn. The
  // header and counter travel in the clear, but changing either still makes authentication fail.
  for (std::size_t at : {std::size_t{0}, std::size_t{5}, std::size_t{40}, good.size() - 1}) {
    Bytes bad = good;
    bad[at] ^= 0x01;
    EXPECT_EQ(open_dgram(p.host->receiving, bad), "authentication failed") << at;
  }
  EXPECT_EQ(open_dgram(p.host->receiving, good), "") << "the genuine unit still opens";

  // The same for the strict control opener.
  Bytes frame = control_frame(3, 10);
  Bytes sealed = p.client->sending.seal_control(frame).value();
  Bytes forged = sealed;
  // The sealed frame has 4 header bytes, 8 of counter, 12 of ciphertext and 16 of tag, so byte 20
  // is ciphertext. The strict opener waits for counter 0, so the genuine frame opens afterwards
  // only if this failure did not advance it.
  forged[20] ^= 0x80;
  auto bad = p.host->receiving.open_control(forged[2], forged[3], std::span(forged).subspan(4));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "authentication failed");
  auto ok = p.host->receiving.open_control(sealed[2], sealed[3], std::span(sealed).subspan(4));
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->kind, 3);
  EXPECT_EQ(ok->body, Bytes(10, 'x'));
}

// The limit of 256 tracks holds on the sending and the receiving side. It refuses only tracks that
// would need a new entry; those already in the map go on working.
TEST(Seal, TrackLimitPerMap) {
  Pair p;
  auto& s = p.client->sending;
  for (std::uint16_t t = 1; t <= 256; ++t) seal_dgram(s, datagram(t, 8));
  Bytes out(64);
  auto over = s.seal_datagram(datagram(257, 8), out);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "more tracks than a session seals");
  EXPECT_TRUE(s.seal_datagram(datagram(256, 8), out).has_value()) << "a track already sealed is still served";
  const std::array<std::uint8_t, 4> head = {1, 1, unit_kind::track_stream, 0};
  EXPECT_TRUE(s.seal_stream_record(head, Bytes(16), out).has_value()) << "the streams map is separate";

  for (std::uint16_t t = 1; t <= 256; ++t) {
    ASSERT_TRUE(p.host->receiving.opener_for(Carriage::Datagrams, t, false).has_value());
  }
  EXPECT_EQ(p.host->receiving.opener_for(Carriage::Datagrams, 300, false).error().message(),
            "more tracks than a session seals");
}

// The 300 forged tracks exceed the limit of 256, so if a failed open kept an entry, later units
// would get the track limit error instead. Track 42 is among the forged ones, and its genuine
// counter 0 must still open.
TEST(Seal, ForgedUnitsDoNotUseUpTracks) {
  Pair p;
  Bytes junk(60, 0x11);
  for (std::uint16_t t = 1; t <= 300; ++t) {
    store_u16(junk.data(), t);
    EXPECT_EQ(open_dgram(p.host->receiving, junk), "authentication failed");
  }
  EXPECT_EQ(open_dgram(p.host->receiving, seal_dgram(p.client->sending, datagram(42, 30))), "");
}

TEST(Seal, ControlFrameSizes) {
  Pair p;
  Bytes full = control_frame(4, max_sealed_control_inner_body);
  auto sealed = p.host->sending.seal_control(full);
  ASSERT_TRUE(sealed.has_value()) << sealed.error();
  // The largest body is 16356 bytes: with 2 bytes of inner kind and flags, 24 of overhead and 2 of
  // outer kind and flags the length word reads 16384, and the word itself adds 2 more.
  EXPECT_EQ(sealed->size(), 16384u + 2u);
  EXPECT_EQ(load_u16(sealed->data()), 16384);
  EXPECT_EQ((*sealed)[2], 0x74);
  auto opened = p.client->receiving.open_control((*sealed)[2], (*sealed)[3], std::span(*sealed).subspan(4));
  ASSERT_TRUE(opened.has_value()) << opened.error();
  EXPECT_EQ(opened->kind, 4);
  EXPECT_EQ(opened->body.size(), max_sealed_control_inner_body);

  struct Case { Bytes frame; std::string text; };
  // The length word still says 12, but only 11 bytes follow it.
  Bytes short_len = control_frame(4, 10);
  short_len.pop_back();
  // Length 1 cannot cover the kind and flags bytes, which each frame has.
  Bytes len_one = control_frame(4, 0);
  store_u16(len_one.data(), 1);
  const Case cases[] = {
      {control_frame(4, max_sealed_control_inner_body + 1), "output buffer too small"},
      {Bytes{2, 0, 4}, "sealed control frame malformed"},
      {short_len, "sealed control frame malformed"},
      {len_one, "sealed control frame malformed"},
  };
  for (const auto& c : cases) {
    auto r = p.host->sending.seal_control(c.frame);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.text);
  }
}

// A control message sealed from its parts is the unit a plain seal of the whole
// inner message gives under the same key and counter, whatever its size (one
// piece up to 2048 bytes, two pieces past it), wherever its body lies.
TEST(Seal, ControlMessageFromItsPartsMatchesTheWholeMessageSealed) {
  // The inner message is two bytes longer than the body. Sizes 13 to 15 put it just around 16
  // bytes, 2046 and 2047 put it at 2048 and 2049, on either side of the switch from one piece to
  // two, and 16356 is the largest body allowed.
  for (const std::size_t size : {0, 1, 13, 14, 15, 64, 2046, 2047, 5000, 16356}) {
    SCOPED_TRACE(size);
    Bytes body(size);
    // The factor 7 is odd, so the pattern runs through all 256 byte values before it repeats, and
    // a body moved to the wrong place shows up in the comparison.
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<std::uint8_t>(i * 7 + 3);
    Bytes inner{9, 0x40};
    inner.insert(inner.end(), body.begin(), body.end());

    // Expected: the frame header, then the whole inner message sealed in one piece.
    auto key = TrackSeal::create(test_secret(), 0, host_to_client, Carriage::Control);
    ASSERT_TRUE(key.has_value());
    Bytes expected(4 + inner.size() + seal_overhead);
    // 26 is the outer kind and flags plus the 24 bytes of overhead. The word must be written
    // before aad is copied, since the length is authenticated along with the rest of the header.
    store_u16(expected.data(), static_cast<std::uint16_t>(inner.size() + 26));
    expected[2] = 0x74;
    const std::array<std::uint8_t, 4> aad = {expected[0], expected[1], expected[2], expected[3]};
    ASSERT_TRUE(key->seal_to(aad, inner, expected.data() + 4).has_value());

    Pair p;
    Bytes out(size + 30);
    auto n = p.host->sending.seal_control_message(9, 0x40, body, out);
    ASSERT_TRUE(n.has_value()) << n.error();
    EXPECT_EQ(*n, size + 30);
    EXPECT_EQ(out, expected);

    // The body already in the output buffer, at its sealed place and at the start.
    for (const std::size_t at : {std::size_t{14}, std::size_t{0}}) {
      // A new pair is needed for each layout, because expected was sealed with counter 0.
      Pair q;
      Bytes shared(size + 30 + at);
      std::copy(body.begin(), body.end(), shared.begin() + static_cast<std::ptrdiff_t>(at));
      // Offset 14 is where the body ends up: 4 header bytes, 8 of counter and 2 of inner kind and
      // flags. From offset 0 it has to be moved there before the header and counter are written
      // over it.
      auto m = q.host->sending.seal_control_message(9, 0x40, std::span(shared).subspan(at, size), shared);
      ASSERT_TRUE(m.has_value()) << m.error();
      EXPECT_EQ(Bytes(shared.begin(), shared.begin() + static_cast<std::ptrdiff_t>(*m)), expected) << "at " << at;
    }

    auto opened = p.client->receiving.open_control(0x74, 0, std::span(out).subspan(4));
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_EQ(opened->kind, 9);
    EXPECT_EQ(opened->flags, 0x40);
    EXPECT_EQ(opened->body, body);
  }

  Pair p;
  // This buffer would hold the sealed message, so the refusal comes from the frame limit of 16356
  // body bytes, even though the text speaks of the buffer.
  Bytes out(16357 + 30);
  EXPECT_EQ(p.host->sending.seal_control_message(9, 0, Bytes(16357), out).error().message(),
            "output buffer too small");
  // A 10-byte body needs 10 + 30 = 40 bytes, so 39 is one too few.
  EXPECT_EQ(p.host->sending.seal_control_message(9, 0, Bytes(10), std::span(out).first(39)).error().message(),
            "output buffer too small");
  // Refusals use no counter: the next message still opens as the first.
  ASSERT_TRUE(p.host->sending.seal_control_message(9, 0, Bytes(10), std::span(out).first(40)).has_value());
  EXPECT_TRUE(p.client->receiving.open_control(0x74, 0, std::span(out).subspan(4, 36)).has_value());
}

TEST(Seal, ControlOpenIntoTooSmallABufferChangesNothing) {
  Pair p;
  Bytes sealed = p.client->sending.seal_control(control_frame(9, 10)).value();
  const auto unit = std::span(sealed).subspan(4);
  // The opened message is inner kind, flags and 10 body bytes, 12 in all. The strict opener still
  // has to accept counter 0 after this refusal, or the caller could not retry with a larger
  // buffer.
  Bytes out(11);
  EXPECT_EQ(p.host->receiving.open_control_to(0x74, 0, unit, out).error().message(), "output buffer too small");
  out.resize(12);
  auto n = p.host->receiving.open_control_to(0x74, 0, unit, out);
  ASSERT_TRUE(n.has_value()) << n.error();
  EXPECT_EQ(*n, 12u);
  EXPECT_EQ(out[0], 9);
  EXPECT_EQ(Bytes(out.begin() + 2, out.end()), Bytes(10, 'x'));
}

TEST(Seal, ControlOpenRefusesMalformedWithoutMovingState) {
  Pair p;
  // An authentic unit on the client's control key whose plaintext is 1 byte.
  auto key = TrackSeal::create(test_secret(), 0, client_to_host, Carriage::Control);
  ASSERT_TRUE(key.has_value());
  std::array<std::uint8_t, 4> aad = {0, 0, 0x74, 0};
  store_u16(aad.data(), 1 + 24 + 2);
  Bytes body(1 + seal_overhead);
  // The plaintext byte sits behind the 8-byte counter and is sealed in place. The unit
  // authenticates, but one byte cannot hold both kind and flags, so the refusal comes after
  // decryption and must still leave counter 0 unused.
  body[8] = 'k';
  ASSERT_TRUE(key->seal(aad, body, 1).has_value());
  auto r = p.host->receiving.open_control(0x74, 0, body);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "sealed control frame malformed");

  EXPECT_EQ(p.host->receiving.open_control(0x03, 0, body).error().message(), "sealed control frame malformed");
  // 23 bytes is one less than a counter and a tag take up.
  EXPECT_EQ(p.host->receiving.open_control(0x74, 0, Bytes(23)).error().message(),
            "sealed payload shorter than the seal");

  // Counter 0 is still the one the strict opener waits for.
  Bytes sealed = p.client->sending.seal_control(control_frame(9, 3)).value();
  EXPECT_TRUE(p.host->receiving.open_control(0x74, 0, std::span(sealed).subspan(4)).has_value());
}

TEST(Seal, PrefixedUnits) {
  Pair p;
  // A prefixed unit has a 12-byte head: the 4-byte header, 4 bytes that are carried unchanged and
  // the length of the payload.
  Bytes unit(12 + 50, 0x33);
  unit[0] = 8;
  unit[1] = 0;
  unit[2] = unit_kind::prefixed_stream;
  unit[3] = 0;
  for (int i = 4; i < 8; ++i) unit[i] = static_cast<std::uint8_t>(0xa0 + i);
  store_u32(unit.data() + 8, 50);
  std::vector<Bytes> sealed;
  for (int i = 0; i < 3; ++i) {
    Bytes out(unit.size() + seal_overhead);
    ASSERT_EQ(p.host->sending.seal_prefixed_unit(unit, out).value(), unit.size() + 24);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 8), Bytes(unit.begin(), unit.begin() + 8));
    // The sealed length word also counts the counter and the tag, giving 74 for a 50-byte payload.
    // Opening puts 50 back, which is why the opened bytes can be compared with the whole original
    // unit.
    EXPECT_EQ(load_u32(out.data() + 8), 8u + 50u + 16u);
    sealed.push_back(out);
  }
  Bytes out(200);
  // Kind 5 streams use a window: out of order is fine, twice is not.
  for (int i : {2, 0, 1}) {
    auto n = p.client->receiving.open_prefixed_unit(sealed[i], out);
    ASSERT_TRUE(n.has_value()) << n.error();
    EXPECT_EQ(Bytes(out.begin(), out.begin() + *n), unit);
  }
  EXPECT_EQ(p.client->receiving.open_prefixed_unit(sealed[1], out).error().message(),
            "counter 1 already seen or too old");
  EXPECT_EQ(p.host->sending.seal_prefixed_unit(Bytes(11), out).error().message(),
            "sealed payload shorter than the seal");
}

TEST(Seal, PrefixedUnitWhoseLengthWordWasRewrittenIsRefusedBeforeOpening) {
  // The length word travels outside the seal; the receiver holds it against
  // the unit it got. A refusal leaves the replay state alone.
  Pair p;
  Bytes unit(12 + 30, 0x3c);
  unit[0] = 4;
  unit[1] = 0;
  unit[2] = unit_kind::prefixed_stream;
  unit[3] = 0;
  store_u32(unit.data() + 8, 30);
  Bytes sealed(unit.size() + seal_overhead);
  ASSERT_TRUE(p.host->sending.seal_prefixed_unit(unit, sealed));
  const std::uint32_t right = load_u32(sealed.data() + 8);
  ASSERT_EQ(right, sealed.size() - 12);
  Bytes out(200);
  // The correct value is 54. Besides its neighbours and zero this tries 30, the length before
  // sealing, and the largest 32-bit value, to which adding the 12-byte head in 32 bits would wrap
  // around to 11.
  for (std::uint32_t wrong : {right - 1, right + 1, 0u, 30u, 0xffffffffu}) {
    Bytes altered = sealed;
    store_u32(altered.data() + 8, wrong);
    auto n = p.client->receiving.open_prefixed_unit(altered, out);
    ASSERT_FALSE(n.has_value()) << wrong;
    EXPECT_EQ(n.error().message(), "sealed unit length does not match the unit") << wrong;
  }
  auto n = p.client->receiving.open_prefixed_unit(sealed, out);
  ASSERT_TRUE(n.has_value()) << n.error();
  EXPECT_EQ(Bytes(out.begin(), out.begin() + *n), unit);
}

TEST(Seal, ReopenedTrackContinuesItsCounter) {
  // Closing a track ends it in the session's table, never in the seal state: a
  // reopened track number must not start its counter again under the same key.
  Pair p;
  LiveTracks live;
  ASSERT_TRUE(live.add(5, "video").has_value());
  EXPECT_EQ(load_u64(seal_dgram(p.host->sending, datagram(5, 10)).data() + 4), 0u);
  EXPECT_EQ(load_u64(seal_dgram(p.host->sending, datagram(5, 10)).data() + 4), 1u);
  ASSERT_TRUE(live.remove(5));
  ASSERT_TRUE(live.add(5, "video").has_value());
  // The counter goes on to 2 after the track was removed and added again. The client has opened
  // nothing on this track so far and still accepts 2 as its first unit, because datagrams use a
  // window and not strict order.
  Bytes again = seal_dgram(p.host->sending, datagram(5, 10));
  EXPECT_EQ(load_u64(again.data() + 4), 2u);
  EXPECT_EQ(open_dgram(p.client->receiving, again), "");
}

// Both ends must derive the same secret from the same shared value and transcript, while a
// different transcript with the same shared value must give a different secret.
TEST(Seal, SessionSecretFromTheAgreement) {
  std::array<std::uint8_t, 32> shared{};
  shared.fill(7);
  const Bytes t1(90, 1), t2(90, 2);
  auto a = e2e::derive_session_secret(shared, t1);
  auto b = e2e::derive_session_secret(shared, t1);
  auto c = e2e::derive_session_secret(shared, t2);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *c) << "the transcript is bound into the secret";
}

}  // namespace
}  // namespace brindlet_msp
