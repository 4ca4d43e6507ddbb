#include "brindlet_msp/fec.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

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

}  // namespace
}  // namespace brindlet_msp::fec
