// The reassembler against the sender's own rules: units of random sizes cut as
// the host's video sink cuts them, some packets of each group lost (never more
// than its parity can repair) and the rest reordered within a window. Every
// unit must come back byte for byte, marked repaired exactly when parity was
// needed, and every slot must go back to the pool.
#include "brindlet_msp/reassembly.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "media_packets.hpp"

// Every allocation is counted (`allocations`, per thread), so that a test can
// show the packet path allocates nothing.
#include "support/counting_alloc.hpp"

namespace brindlet_msp::reassembly {
namespace {

using testing::Bytes;
using testing::CutOptions;
using testing::SentPacket;

struct Arrival {
  std::uint32_t unit = 0;
  Bytes data;                    // what the unit carried
  std::vector<SentPacket> sent;  // in arrival order, the lost ones left out
  bool repaired = false;         // parity among the first k arrivals of some group
  CutOptions options;
};

// One unit sent and damaged: at most m packets of each group lost, the rest
// shuffled within windows of `window` packets.
Arrival send_unit(std::mt19937& rng, std::uint32_t unit, std::uint32_t& sequence) {
  Arrival a;
  a.unit = unit;
  const std::size_t sizes[] = {1, 40, 1500, 20'000, 150'000, 400'000};
  const std::size_t top = sizes[rng() % std::size(sizes)];
  a.data.resize(1 + rng() % top);
  for (auto& b : a.data) b = static_cast<std::uint8_t>(rng());
  const unsigned percents[] = {0, 5, 20, 50};
  a.options.payload = static_cast<std::uint16_t>(64 + rng() % 1137);
  a.options.percent = percents[rng() % std::size(percents)];
  a.options.key = rng() % 4 == 0;
  a.options.layer = static_cast<std::uint8_t>(rng() % 4);
  auto cut = testing::cut_unit(a.data, unit, sequence, a.options);

  std::vector<SentPacket> kept;
  std::size_t at = 0;
  for (std::size_t g = 0; g < cut.k.size(); ++g) {
    const unsigned n = cut.k[g] + cut.m[g];
    std::vector<unsigned> order(n);
    for (unsigned i = 0; i < n; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    const unsigned lose = cut.m[g] == 0 ? 0 : rng() % (cut.m[g] + 1);
    std::vector<bool> lost(n, false);
    for (unsigned i = 0; i < lose; ++i) lost[order[i]] = true;
    for (unsigned i = 0; i < n; ++i) {
      if (!lost[i]) kept.push_back(std::move(cut.packets[at + i]));
    }
    at += n;
  }
  const std::size_t window = 1 + rng() % 32;
  for (std::size_t from = 0; from < kept.size(); from += window) {
    std::shuffle(kept.begin() + from, kept.begin() + std::min(kept.size(), from + window), rng);
  }
  // Parity was needed for a group when a parity packet is among its first k arrivals.
  std::vector<unsigned> seen(cut.k.size(), 0);
  for (const auto& p : kept) {
    if (seen[p.group]++ < p.k && p.index >= p.k) a.repaired = true;
  }
  a.sent = std::move(kept);
  return a;
}

Bytes joined(const Unit& u) {
  Bytes out;
  for (std::size_t i = 0; i < u.parts(); ++i) out.insert(out.end(), u.part(i).begin(), u.part(i).end());
  return out;
}

TEST(ReassemblerProperty, EveryUnitComesBackExactlyAndEverySlotGoesBack) {
  struct Run {
    std::uint32_t seed;
    std::uint32_t first_unit;
  };
  for (const Run run : {Run{1, 0}, Run{2, 0xFFFFFFF0}, Run{3, 1000}}) {
    SCOPED_TRACE(run.seed);
    std::mt19937 rng(run.seed);
    std::shared_ptr<SlotPool> pool;
    std::vector<Unit> held;  // still with the video side when the reassembler goes
    std::uint64_t repaired_units = 0;
    {
      Reassembler r;
      pool = r.pool();
      std::uint32_t sequence = rng();
      constexpr unsigned units = 40;
      for (unsigned i = 0; i < units; ++i) {
        const std::uint32_t number = run.first_unit + i;
        const Arrival a = send_unit(rng, number, sequence);
        std::optional<Unit> finished;
        std::uint64_t now = 1000 * (i + 1);
        for (const auto& p : a.sent) {
          auto out = r.push(p.bytes, ++now);
          if (out) {
            ASSERT_FALSE(finished) << "unit " << number << " finished twice";
            finished = std::move(out);
          }
        }
        ASSERT_TRUE(finished) << "unit " << number << " did not finish";
        EXPECT_EQ(finished->number(), number);
        EXPECT_EQ(joined(*finished), a.data) << "unit " << number;
        EXPECT_EQ(finished->repaired(), a.repaired) << "unit " << number;
        EXPECT_EQ(finished->key_frame(), a.options.key);
        EXPECT_EQ(finished->layer(), a.options.layer);
        repaired_units += a.repaired ? 1 : 0;
        if (i + 2 >= units) held.push_back(std::move(*finished));
      }
      const Counters& c = r.counters();
      EXPECT_EQ(c.completed, units);
      EXPECT_EQ(c.repaired, repaired_units);
      EXPECT_GT(repaired_units, 0u);  // the losses did call for parity
      EXPECT_EQ(c.late + c.rejected + c.abandoned + c.pool_exhausted + c.too_big, 0u);
      EXPECT_FALSE(r.take_lost());
    }
    EXPECT_EQ(pool->free_count(), slot_count - held.size());
    held.clear();
    EXPECT_EQ(pool->free_count(), slot_count);
  }
}

TEST(ReassemblerProperty, PushAllocatesNothingOnceTheRepairScratchHasGrown) {
  // Units of four groups of k 32, m 8 with up to 8 losses per group.
  std::mt19937 rng(7);
  std::uint32_t sequence = 0;
  std::vector<Arrival> sent;
  for (std::uint32_t u = 0; u < 12; ++u) {
    Arrival a;
    a.unit = u;
    a.data.resize(4 * 32 * 1200);
    for (auto& b : a.data) b = static_cast<std::uint8_t>(rng());
    a.options.payload = 1200;
    a.options.percent = 25;
    auto cut = testing::cut_unit(a.data, u, sequence, a.options);
    for (auto& p : cut.packets) {
      if (rng() % 20 != 0 || p.index < p.k) a.sent.push_back(std::move(p));  // some parity lost
    }
    // Lose data packets too, spread over the groups.
    for (std::size_t i = 5; i < a.sent.size(); i += 37) a.sent.erase(a.sent.begin() + static_cast<long>(i));
    sent.push_back(std::move(a));
  }
  Reassembler r;
  const auto pass = [&](std::uint32_t base) {
    std::uint64_t finished = 0;
    for (auto& a : sent) {
      for (auto& p : a.sent) {
        store_u32(p.bytes.data() + 10, base + a.unit);
        if (r.push(p.bytes, 1)) ++finished;
      }
    }
    return finished;
  };
  ASSERT_EQ(pass(0), sent.size());  // the scratch grows here
  const std::uint64_t before = allocations;
  const std::uint64_t finished = pass(100);
  const std::uint64_t made = allocations - before;
  EXPECT_EQ(finished, sent.size());
  EXPECT_EQ(made, 0u);
  EXPECT_GT(r.counters().repaired, 0u);
}

}  // namespace
}  // namespace brindlet_msp::reassembly
