#include "brindlet_msp/fec.hpp"

#include "gf_rows.hpp"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

// Every allocation is counted (`allocations`, per thread), so that a test can
// show a code path allocates nothing.
#include "support/counting_alloc.hpp"

namespace brindlet_msp::fec {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A group's data payloads (each zero-padded to n) and its parity, made with
// either parity path.
struct Coded {
  Group shape;
  unsigned m = 0;
  std::vector<Bytes> packets;  // k data, then m parity, each n bytes

  std::vector<const std::uint8_t*> data_ptrs() const {
    std::vector<const std::uint8_t*> p;
    for (unsigned i = 0; i < shape.k; ++i) p.push_back(packets[i].data());
    return p;
  }
};

Coded encode(const Bytes& group_bytes, std::uint16_t payload, unsigned m, bool scalar) {
  auto groups = plan_frame(group_bytes.size(), payload);
  EXPECT_EQ(groups.size(), 1u);
  Coded c;
  c.shape = groups.at(0);
  c.m = m;
  for (unsigned i = 0; i < c.shape.k; ++i) {
    Bytes p(c.shape.n, 0);
    std::copy_n(group_bytes.begin() + i * c.shape.n, c.shape.data_len(i), p.begin());
    c.packets.push_back(std::move(p));
  }
  std::vector<std::uint8_t*> parity;
  for (unsigned p = 0; p < m; ++p) {
    c.packets.emplace_back(c.shape.n, 0xcc);
    parity.push_back(c.packets.back().data());
  }
  auto data = c.data_ptrs();
  const bool ok = scalar ? compute_parity_scalar(c.shape.n, data, parity)
                         : compute_parity(c.shape.n, data, parity);
  EXPECT_TRUE(ok);
  return c;
}

TEST(Fec, FieldTablesFollowThePolynomial) {
  const Field& f = field();
  const std::uint8_t first[] = {1, 2, 4, 8, 16, 32, 64, 128, 29, 58, 116, 232, 205};
  for (std::size_t i = 0; i < std::size(first); ++i) EXPECT_EQ(f.exp[i], first[i]) << i;
  for (unsigned a = 1; a < 256; ++a) {
    ASSERT_EQ(multiply(static_cast<std::uint8_t>(a), inverse(static_cast<std::uint8_t>(a))), 1) << a;
  }
  EXPECT_EQ(multiply(0x80, 2), 0x1d);
}

TEST(Fec, SmallMatricesByHand) {
  // k = 1: every parity packet is a copy of the data packet.
  auto m1 = matrix(1);
  ASSERT_EQ(m1.size(), 64u);
  EXPECT_TRUE(std::all_of(m1.begin(), m1.end(), [](std::uint8_t v) { return v == 1; }));
  // k = 2: V = [[1,0],[1,1]] is its own inverse, so row p (point x = 2 + p) is
  // [1 ^ x, x].
  auto m2 = matrix(2);
  ASSERT_EQ(m2.size(), 128u);
  EXPECT_EQ((Bytes{m2[0], m2[1], m2[2], m2[3]}), (Bytes{3, 2, 2, 3}));
  EXPECT_EQ(m2[2 * 63], 1 ^ 65);
  EXPECT_EQ(m2[2 * 63 + 1], 65);
  EXPECT_TRUE(matrix(0).empty());
  EXPECT_TRUE(matrix(129).empty());
  EXPECT_EQ(Bytes(matrix(77).begin(), matrix(77).end()), build_matrix(77));
}

// G_k = W × V⁻¹: data packet i is a polynomial of degree < k evaluated at the
// point i, and parity packet p is the same polynomial at the point k + p.
TEST(Fec, ParityEvaluatesTheDataPolynomialFurtherOn) {
  auto power = [](std::uint8_t x, unsigned c) {
    std::uint8_t r = 1;
    for (unsigned i = 0; i < c; ++i) r = multiply(r, x);
    return r;
  };
  std::mt19937 rng(7);
  for (unsigned k : {1u, 2u, 3u, 17u, 64u, 128u}) {
    Bytes coeffs(k);
    for (auto& c : coeffs) c = static_cast<std::uint8_t>(rng());
    auto eval = [&](unsigned x) {
      std::uint8_t sum = 0;
      for (unsigned c = 0; c < k; ++c) sum ^= multiply(coeffs[c], power(static_cast<std::uint8_t>(x), c));
      return sum;
    };
    Bytes data(k), parity(max_parity);
    for (unsigned i = 0; i < k; ++i) data[i] = eval(i);
    std::vector<const std::uint8_t*> in;
    std::vector<std::uint8_t*> out;
    for (unsigned i = 0; i < k; ++i) in.push_back(&data[i]);
    for (unsigned p = 0; p < max_parity; ++p) out.push_back(&parity[p]);
    ASSERT_TRUE(compute_parity_scalar(1, in, out));
    for (unsigned p = 0; p < max_parity; ++p) ASSERT_EQ(parity[p], eval(k + p)) << "k " << k << " p " << p;
  }
}

TEST(Fec, KOneParityCopiesTheData) {
  Bytes data = {5, 6, 7, 8, 9};
  Coded c = encode(data, 100, 3, false);
  ASSERT_EQ(c.shape.k, 1);
  for (unsigned p = 1; p <= 3; ++p) EXPECT_EQ(c.packets[p], data);
}

TEST(Fec, ParityCounts) {
  struct Case { unsigned k, f, m; };
  const Case cases[] = {
      {3, 0, 0}, {128, 0, 0}, {3, 1, 1}, {1, 1, 1}, {10, 50, 5}, {10, 80, 5},
      {10, 51, 5}, {10, 11, 2}, {128, 50, 64}, {128, 100, 64}, {7, 255, 4},
  };
  for (const auto& c : cases) EXPECT_EQ(parity_count(c.k, c.f), c.m) << c.k << " " << c.f;
}

TEST(Fec, FramePlans) {
  constexpr std::uint16_t U = 1000;
  EXPECT_TRUE(plan_frame(0, U).empty());
  EXPECT_TRUE(plan_frame(10, 0).empty());

  struct Case { std::uint64_t r; std::vector<Group> groups; };
  const Case cases[] = {
      {1, {{0, 1, 1, 1}}},
      {128u * U, {{0, 128u * U, 128, U}}},
      // 64 U + 1 bytes in 65 packets of 985 (the last 961), then 64 U in 64.
      {128u * U + 1, {{0, 64u * U + 1, 65, 985}, {64u * U + 1, 64u * U, 64, U}}},
      // Four groups; the two bytes left by the even split go to the first two.
      {3 * 128u * U + 2,
       {{0, 96001, 97, 990}, {96001, 96001, 97, 990}, {192002, 96000, 96, U}, {288002, 96000, 96, U}}},
  };
  for (const auto& c : cases) EXPECT_EQ(plan_frame(c.r, U), c.groups) << c.r;

  const Group g = plan_frame(128u * U + 1, U)[0];
  EXPECT_EQ(g.data_len(0), 985u);
  EXPECT_EQ(g.data_len(63), 985u);
  EXPECT_EQ(g.data_len(64), 64001u - 64u * 985u);
}

TEST(Fec, GroupShapeFromAHeader) {
  // B = 10 over k = 4: n = 3, packets of 3, 3, 3 and 1 bytes.
  auto g = group_shape(4, 2, 10);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->n, 3u);
  EXPECT_EQ((std::vector<std::uint32_t>{g->data_len(0), g->data_len(1), g->data_len(2), g->data_len(3)}),
            (std::vector<std::uint32_t>{3, 3, 3, 1}));
  struct Bad { std::uint16_t k, m; std::uint32_t b; };
  const Bad bad[] = {{0, 1, 10}, {129, 1, 1000}, {4, 65, 10}, {4, 1, 0}, {4, 1, 3}, {5, 0, 6}};
  auto largest = group_shape(2, 0, 0xffffffffu);
  ASSERT_TRUE(largest.has_value());
  EXPECT_EQ(largest->n, 0x80000000u);
  EXPECT_EQ(largest->data_len(1), 0x7fffffffu);
  for (const auto& b : bad) EXPECT_FALSE(group_shape(b.k, b.m, b.b).has_value()) << b.k << " " << b.b;
}

TEST(Fec, NonMultipleGroupIsCodedAsIfZeroPadded) {
  Bytes data(10);
  std::iota(data.begin(), data.end(), 1);
  Coded c = encode(data, 3, 2, false);  // k = 4, n = 3
  ASSERT_EQ(c.shape.k, 4);
  EXPECT_EQ(c.packets[3], (Bytes{10, 0, 0}));
  // Lose the short last packet and another: restored with its padding.
  std::vector<const std::uint8_t*> got;
  for (auto& p : c.packets) got.push_back(p.data());
  got[0] = nullptr;
  got[3] = nullptr;
  Bytes r0(3, 0xee), r3(3, 0xee);
  std::vector<std::uint8_t*> out = {r0.data(), nullptr, nullptr, r3.data()};
  ASSERT_TRUE(restore(4, 2, 3, got, out));
  EXPECT_EQ(r0, (Bytes{1, 2, 3}));
  EXPECT_EQ(r3, (Bytes{10, 0, 0}));
}

TEST(Fec, RandomGroupsRestoreFromAnyKPacketsAndPathsAgree) {
  std::mt19937 rng(20261214);
  for (int round = 0; round < 300; ++round) {
    const unsigned k = std::uniform_int_distribution<unsigned>(1, 128)(rng);
    const unsigned m = std::uniform_int_distribution<unsigned>(1, 64)(rng);
    const std::uint16_t payload = static_cast<std::uint16_t>(std::uniform_int_distribution<unsigned>(1, 300)(rng));
    // B with exactly k packets of at most `payload` bytes: (k - 1) U < B ≤ k U.
    const std::uint32_t b = std::uniform_int_distribution<std::uint32_t>((k - 1) * payload + 1, k * payload)(rng);
    Bytes group(b);
    for (auto& x : group) x = static_cast<std::uint8_t>(rng());

    Coded vec = encode(group, payload, m, false);
    Coded sca = encode(group, payload, m, true);
    ASSERT_EQ(vec.shape.k, k);
    ASSERT_EQ(vec.packets, sca.packets) << "k " << k << " m " << m << " n " << vec.shape.n;

    // Erase m packets chosen at random.
    std::vector<unsigned> order(k + m);
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<const std::uint8_t*> got;
    for (auto& p : vec.packets) got.push_back(p.data());
    for (unsigned j = 0; j < m; ++j) got[order[j]] = nullptr;

    std::vector<Bytes> restored(k, Bytes(vec.shape.n, 0xee));
    std::vector<std::uint8_t*> out;
    for (auto& r : restored) out.push_back(r.data());
    ASSERT_TRUE(restore(k, m, vec.shape.n, got, out));
    Bytes rebuilt;
    for (unsigned i = 0; i < k; ++i) {
      const Bytes& src = got[i] ? vec.packets[i] : restored[i];
      rebuilt.insert(rebuilt.end(), src.begin(), src.begin() + vec.shape.data_len(i));
    }
    ASSERT_EQ(rebuilt, group) << "k " << k << " m " << m;
  }
}

// Every k, with one parity row and with seven (ISA-L works on up to six rows at
// a time), and some k with all 64, at a length that is no multiple of any vector
// width: the vector path (with its own way for k = 1) writes what the scalar one
// does, and nothing past n.
TEST(Fec, PathsAgreeForEveryK) {
  constexpr std::size_t n = 71;
  std::mt19937 rng(128);
  for (unsigned k = 1; k <= max_data; ++k) {
    std::vector<Bytes> data(k, Bytes(n));
    for (auto& row : data) {
      for (auto& x : row) x = static_cast<std::uint8_t>(rng());
    }
    std::vector<const std::uint8_t*> in;
    for (auto& row : data) in.push_back(row.data());
    for (unsigned m : {1u, 7u, max_parity}) {
      if (m == max_parity && k != 1 && k % 32 != 0) continue;
      std::vector<Bytes> vec(m, Bytes(n + 1, 0xcc)), sca(m, Bytes(n + 1, 0xcc));
      std::vector<std::uint8_t*> vec_out, sca_out;
      for (unsigned p = 0; p < m; ++p) {
        vec_out.push_back(vec[p].data());
        sca_out.push_back(sca[p].data());
      }
      ASSERT_TRUE(compute_parity(n, in, vec_out));
      ASSERT_TRUE(compute_parity_scalar(n, in, sca_out));
      for (unsigned p = 0; p < m; ++p) {
        ASSERT_EQ(vec[p], sca[p]) << "k " << k << " m " << m << " row " << p;
        ASSERT_EQ(vec[p][n], 0xcc) << "k " << k << " m " << m << " row " << p;
      }
    }
  }
}

TEST(Fec, RestoreRefusesTooFewPackets) {
  Bytes data(40, 7);
  Coded c = encode(data, 10, 2, false);  // k = 4, m = 2
  std::vector<const std::uint8_t*> got;
  for (auto& p : c.packets) got.push_back(p.data());
  got[0] = got[1] = got[5] = nullptr;
  Bytes a(10), b(10);
  std::vector<std::uint8_t*> out = {a.data(), b.data(), nullptr, nullptr};
  EXPECT_FALSE(restore(4, 2, 10, got, out));
  EXPECT_EQ(a, Bytes(10, 0)) << "nothing written";
  EXPECT_FALSE(restore(4, 3, 10, got, out)) << "packet count must be k + m";
}

TEST(Fec, ConcurrentFirstUseBuildsOneMatrix) {
  std::vector<const std::uint8_t*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < seen.size(); ++t) {
    threads.emplace_back([&, t] { seen[t] = matrix(113).data(); });
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [&](auto p) { return p == seen[0]; }));
}

// A group laid out as the reassembler keeps it: k data shards then m parity
// shards of L bytes each in one buffer, the parity made by the host's writer.
struct Laid {
  unsigned k, m;
  std::size_t len;
  Bytes sent;      // every shard as sent
  Bytes buffer;    // what arrived; lost shards hold garbage
  Bytes present;   // one flag per shard

  Laid(unsigned k_, unsigned m_, std::size_t len_, std::mt19937& rng) : k(k_), m(m_), len(len_) {
    sent.assign((k + m) * len, 0);
    for (std::size_t i = 0; i < k * len; ++i) sent[i] = static_cast<std::uint8_t>(rng());
    std::vector<const std::uint8_t*> data;
    std::vector<std::uint8_t*> parity;
    for (unsigned i = 0; i < k; ++i) data.push_back(sent.data() + i * len);
    for (unsigned p = 0; p < m; ++p) parity.push_back(sent.data() + (k + p) * len);
    EXPECT_TRUE(compute_parity(len, data, parity));
    buffer = sent;
    present.assign(k + m, 1);
  }
  void lose(unsigned shard) {
    present[shard] = 0;
    std::fill_n(buffer.begin() + shard * len, len, 0xa5);
  }
  std::span<std::uint8_t> shard(unsigned i) { return std::span(buffer).subspan(i * len, len); }
};

TEST(FecRecover, RestoresAnyLostDataShardsFromThePresentParity) {
  std::mt19937 rng(61141);
  FecScratch scratch;
  for (int round = 0; round < 250; ++round) {
    const unsigned k = std::uniform_int_distribution<unsigned>(1, 128)(rng);
    const unsigned m = std::uniform_int_distribution<unsigned>(0, 64)(rng);
    const std::size_t len = std::uniform_int_distribution<std::size_t>(1, 1500)(rng);
    Laid g(k, m, len, rng);
    // Up to m data shards lost anywhere, and parity shards lost as long as as
    // many parity shards as lost data shards stay.
    const unsigned lost = std::uniform_int_distribution<unsigned>(0, std::min(k, m))(rng);
    std::vector<unsigned> order(k);
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), rng);
    for (unsigned j = 0; j < lost; ++j) g.lose(order[j]);
    std::vector<unsigned> parity(m);
    std::iota(parity.begin(), parity.end(), k);
    std::shuffle(parity.begin(), parity.end(), rng);
    for (unsigned j = 0; j < m - lost; ++j) {
      if (rng() % 2) g.lose(parity[j]);
    }
    // Flags as the reassembler may hold them: other bits beside bit 0.
    for (unsigned i = 0; i < k + m; ++i) {
      if (g.present[i]) g.present[i] = static_cast<std::uint8_t>(1 | (rng() & 0xfe));
    }
    const Bytes before = g.buffer;
    ASSERT_TRUE(recover(scratch, k, m, g.buffer, len, g.present)) << "k " << k << " m " << m << " L " << len;
    for (unsigned i = 0; i < k + m; ++i) {
      const bool kept = g.present[i] != 0;
      const Bytes& want = (i < k || kept) ? g.sent : before;
      ASSERT_TRUE(std::equal(g.buffer.begin() + i * len, g.buffer.begin() + (i + 1) * len, want.begin() + i * len))
          << "shard " << i << " of k " << k << " m " << m << " L " << len << " lost " << lost;
    }
  }
}

TEST(FecRecover, KOneIsRepairedFromOneParityShard) {
  std::mt19937 rng(1);
  FecScratch scratch;
  Laid g(1, 3, 100, rng);
  g.lose(0);
  g.lose(1);
  ASSERT_TRUE(recover(scratch, 1, 3, g.buffer, 100, g.present));
  EXPECT_TRUE(std::equal(g.buffer.begin(), g.buffer.begin() + 100, g.sent.begin()));
}

TEST(FecRecover, UsesTheFirstPresentParityShardsOnly) {
  std::mt19937 rng(2);
  FecScratch scratch;
  Laid g(10, 6, 64, rng);
  g.lose(3);
  g.lose(7);
  g.lose(10);  // parity 0
  // Parity 1 and 2 repair the loss; 3 to 5 are flagged present but damaged.
  for (unsigned p = 13; p < 16; ++p) std::fill_n(g.buffer.begin() + p * 64, 64, 0x5a);
  ASSERT_TRUE(recover(scratch, 10, 6, g.buffer, 64, g.present));
  EXPECT_TRUE(std::equal(g.buffer.begin(), g.buffer.begin() + 10 * 64, g.sent.begin()));
}

TEST(FecRecover, NothingLostLeavesTheBufferAlone) {
  std::mt19937 rng(3);
  FecScratch scratch;
  Laid g(5, 2, 33, rng);
  g.present[5] = g.present[6] = 0;
  std::fill(g.buffer.begin() + 5 * 33, g.buffer.end(), 0x11);
  const Bytes before = g.buffer;
  EXPECT_TRUE(recover(scratch, 5, 2, g.buffer, 33, g.present));
  EXPECT_EQ(g.buffer, before);
  EXPECT_TRUE(recover(scratch, 5, 0, std::span(g.buffer).first(5 * 33), 33, std::span(g.present).first(5)));
}

TEST(FecRecover, TooFewParityShardsRefusesAndWritesNothing) {
  std::mt19937 rng(4);
  FecScratch scratch;
  Laid g(8, 4, 50, rng);
  g.lose(0);
  g.lose(1);
  g.lose(2);
  g.lose(9);
  g.lose(10);  // two parity shards left for three lost data shards
  g.present[3] = 2;  // bit 0 clear: lost too
  const Bytes before = g.buffer;
  EXPECT_FALSE(recover(scratch, 8, 4, g.buffer, 50, g.present));
  EXPECT_EQ(g.buffer, before);
}

// Shapes that describe no group are refused before the buffer is read: it lies
// in memory that cannot be read at all.
TEST(FecRecover, RefusesWhatIsNoGroupWithoutReadingTheBuffer) {
  const std::size_t size = 1 << 20;
  void* region = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(region, MAP_FAILED);
  std::span<std::uint8_t> unreadable(static_cast<std::uint8_t*>(region), size);
  Bytes flags(200, 0);
  FecScratch scratch;
  struct Case {
    const char* name;
    unsigned k, m;
    std::size_t len, flags, buffer;
  };
  const Case cases[] = {
      {"m 65", 4, 65, 10, 69, 690},
      {"k 129", 129, 1, 10, 130, 1300},
      {"k 0", 0, 2, 10, 2, 20},
      {"L 0", 4, 2, 0, 6, 0},
      {"flags not k + m", 4, 2, 10, 5, 60},
      {"short buffer", 4, 2, 10, 6, 59},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(recover(scratch, c.k, c.m, unreadable.first(c.buffer), c.len, std::span(flags).first(c.flags)))
        << c.name;
  }
  munmap(region, size);
}

TEST(FecRecover, AllocatesNothingOnceTheScratchHasGrown) {
  std::mt19937 rng(5);
  FecScratch scratch;
  Laid g(32, 8, 1154, rng);
  for (unsigned i = 0; i < 8; ++i) g.lose(i * 4);
  Bytes lost_state = g.buffer;
  ASSERT_TRUE(recover(scratch, 32, 8, g.buffer, 1154, g.present));
  const std::uint64_t before = allocations;
  for (int i = 0; i < 10; ++i) {
    g.buffer = lost_state;  // same size: no allocation
    ASSERT_TRUE(recover(scratch, 32, 8, g.buffer, 1154, g.present));
  }
  EXPECT_EQ(allocations, before);
  EXPECT_TRUE(std::equal(g.buffer.begin(), g.buffer.begin() + 32 * 1154, g.sent.begin()));
}

TEST(FecRecover, InvertFindsTheInverseOrRefusesASingularMatrix) {
  // [[2, 3], [1, 1]]: determinant 2 ^ 3 = 1, inverse [[1, 3], [1, 2]].
  Bytes a = {2, 3, 1, 1};
  Bytes b(4, 0xff);
  ASSERT_TRUE(invert(a, b, 2));
  EXPECT_EQ(b, (Bytes{1, 3, 1, 2}));
  Bytes singular = {1, 2, 2, 4};  // the second row is twice the first
  EXPECT_FALSE(invert(singular, b, 2));
  Bytes empty;
  EXPECT_TRUE(invert(empty, empty, 0));
}

// The decoder's row step in its vector form and in the byte form other
// processors run, against the field's product, at lengths around the vector
// width, and in place (a row scaled by itself).
TEST(FecRecover, RowMultiplyAddAgreesInBothForms) {
  std::mt19937 rng(16);
  for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 31u, 48u, 100u}) {
    for (int round = 0; round < 20; ++round) {
      const auto a = static_cast<std::uint8_t>(rng());
      Bytes src(n), dst(n);
      for (auto& x : src) x = static_cast<std::uint8_t>(rng());
      for (auto& x : dst) x = static_cast<std::uint8_t>(rng());
      Bytes want = dst;
      for (std::size_t i = 0; i < n; ++i) want[i] ^= multiply(a, src[i]);
      Bytes vector_form = dst, byte_form = dst;
      detail::mul_add(vector_form.data(), src.data(), a, n);
      detail::mul_add_bytes(byte_form.data(), src.data(), a, 0, n);
      ASSERT_EQ(vector_form, want) << "n " << n << " a " << int{a};
      ASSERT_EQ(byte_form, want) << "n " << n << " a " << int{a};
      Bytes in_place = src, in_place_bytes = src, scaled(n);
      for (std::size_t i = 0; i < n; ++i) scaled[i] = multiply(static_cast<std::uint8_t>(a ^ 1), src[i]);
      detail::mul_add(in_place.data(), in_place.data(), a, n);
      detail::mul_add_bytes(in_place_bytes.data(), in_place_bytes.data(), a, 0, n);
      ASSERT_EQ(in_place, scaled) << "n " << n;
      ASSERT_EQ(in_place_bytes, scaled) << "n " << n;
    }
  }
}

TEST(FecRecoverDeathTest, InvertStopsOnAShortOutput) {
  Bytes a = {1, 0, 0, 1};
  Bytes b(3);
  EXPECT_DEATH(invert(a, b, 2), "shorter than n x n");
}

}  // namespace
}  // namespace brindlet_msp::fec
