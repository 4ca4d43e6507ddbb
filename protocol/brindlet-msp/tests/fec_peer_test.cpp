// The FEC code against an erasure coding library not written here: Jerasure
// (on GF-Complete, whose GF(2^8) uses the same polynomial 0x11d), given this
// code's parity matrix. Its encoder must write the host's parity byte for
// byte, and its decoder and `recover` must both give back the data.
#include <jerasure.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "brindlet_msp/fec.hpp"

namespace brindlet_msp::fec {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(FecPeer, JerasureEncodesAndDecodesWithOurMatrix) {
  std::mt19937 rng(8101);
  FecScratch scratch;
  for (int round = 0; round < 60; ++round) {
    const unsigned k = std::uniform_int_distribution<unsigned>(1, 128)(rng);
    const unsigned m = std::uniform_int_distribution<unsigned>(1, 64)(rng);
    // Jerasure works on whole machine words.
    const std::size_t len = 8 * std::uniform_int_distribution<std::size_t>(1, 150)(rng);
    const auto rows = matrix(k);
    std::vector<int> coding_matrix(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(m * k));

    std::vector<Bytes> data(k, Bytes(len)), ours(m, Bytes(len)), theirs(m, Bytes(len));
    for (auto& d : data) std::generate(d.begin(), d.end(), [&] { return static_cast<std::uint8_t>(rng()); });
    std::vector<const std::uint8_t*> in;
    std::vector<std::uint8_t*> out;
    std::vector<char*> data_ptrs, coding_ptrs;
    for (auto& d : data) {
      in.push_back(d.data());
      data_ptrs.push_back(reinterpret_cast<char*>(d.data()));
    }
    for (unsigned p = 0; p < m; ++p) {
      out.push_back(ours[p].data());
      coding_ptrs.push_back(reinterpret_cast<char*>(theirs[p].data()));
    }
    ASSERT_TRUE(compute_parity(len, in, out));
    jerasure_matrix_encode(static_cast<int>(k), static_cast<int>(m), 8, coding_matrix.data(), data_ptrs.data(),
                           coding_ptrs.data(), static_cast<int>(len));
    ASSERT_EQ(ours, theirs) << "k " << k << " m " << m;

    // Lose up to m data shards; both decoders restore them.
    const unsigned lost = std::uniform_int_distribution<unsigned>(1, std::min(k, m))(rng);
    std::vector<unsigned> order(k);
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<Bytes> jerasure_data = data;
    Bytes buffer((k + m) * len), present(k + m, 1);
    for (unsigned i = 0; i < k; ++i) std::copy(data[i].begin(), data[i].end(), buffer.begin() + i * len);
    for (unsigned p = 0; p < m; ++p) std::copy(ours[p].begin(), ours[p].end(), buffer.begin() + (k + p) * len);
    std::vector<int> erasures;
    for (unsigned j = 0; j < lost; ++j) {
      const unsigned i = order[j];
      erasures.push_back(static_cast<int>(i));
      present[i] = 0;
      std::fill(jerasure_data[i].begin(), jerasure_data[i].end(), 0);
      std::fill_n(buffer.begin() + i * len, len, 0);
    }
    erasures.push_back(-1);
    for (unsigned i = 0; i < k; ++i) data_ptrs[i] = reinterpret_cast<char*>(jerasure_data[i].data());
    ASSERT_EQ(jerasure_matrix_decode(static_cast<int>(k), static_cast<int>(m), 8, coding_matrix.data(), 0,
                                     erasures.data(), data_ptrs.data(), coding_ptrs.data(), static_cast<int>(len)),
              0);
    ASSERT_EQ(jerasure_data, data) << "k " << k << " m " << m << " lost " << lost;
    ASSERT_TRUE(recover(scratch, k, m, buffer, len, present));
    for (unsigned i = 0; i < k; ++i) {
      ASSERT_TRUE(std::equal(data[i].begin(), data[i].end(), buffer.begin() + i * len)) << "shard " << i;
    }
  }
}

}  // namespace
}  // namespace brindlet_msp::fec
