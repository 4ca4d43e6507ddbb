/*
 * Feeds packets built in memory to the reassembler, with arrival times passed as plain numbers,
 * and compares what each push returns, the counters, the lost range and the slot pool with
 * expected values. The helpers cut groups through cut_group with repeatable data, and a packet is
 * then spoiled or renumbered by writing at its header offsets. PushCases runs a table of
 * scenarios, each on a fresh Reassembler, while the later tests take refusals, slots, reset,
 * renumbering and expiry one at a time. The last tests cover the stream form of a video unit and
 * the range that gathers lost unit numbers.
 */
#include "brindlet_msp/reassembly.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "media_packets.hpp"

namespace brindlet_msp::reassembly {
namespace {

using testing::Bytes;
using testing::cut_group;
using testing::GroupPlace;

// cut_group copies the flags it is given, so the tests set this bit themselves on the group that
// closes a unit.
constexpr std::uint8_t last_group = 1u << 2;

// Recognisable data for group `group` of unit `unit`.
Bytes data_of(std::uint32_t unit, unsigned group, std::size_t n) {
  Bytes out(n);
  // Unit and group shift the starting value and the position moves it by 7, so swapped shards or
  // groups show up as wrong bytes. Unit 2 starts at 75 in group 0 and at 86 in group 1; the cast
  // keeps the low eight bits.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(unit * 37 + group * 11 + i * 7 + 1);
  return out;
}

// The k + m packets of one group of a unit, data then parity.
std::vector<Bytes> group_of(std::uint32_t unit, std::uint8_t group, unsigned k, unsigned m, bool last,
                            std::size_t bytes = 0) {
  // Zero asks for the default length, which for most k does not divide evenly and so exercises
  // padding: k 2 gives 13 bytes, cut into 7-byte shards, the second holding 6 bytes and one zero.
  if (bytes == 0) bytes = k * 8 - 3;
  // The first sequence stays 0 here, so the packets of every group are numbered from 0 again; a
  // test that looks at loss must renumber them.
  GroupPlace at;
  at.flags = last ? last_group : 0;
  at.group = group;
  at.unit = unit;
  std::vector<Bytes> out;
  for (auto& p : cut_group(data_of(unit, group, bytes), k, m, at)) out.push_back(std::move(p.bytes));
  return out;
}

// What a scenario ends with, every counter but bytes.
struct Tally {
  // All start at 0, so a case names just the counters it expects to move and the comparison still
  // proves that the others did not.
  std::uint64_t packets = 0, lost = 0, completed = 0, abandoned = 0, repaired = 0, late = 0, duplicate = 0,
                rejected = 0, pool_exhausted = 0, too_big = 0;
  bool operator==(const Tally&) const = default;
  static Tally of(const Counters& c) {
    // Filled by position: the order here must follow the declaration order above, or two counters
    // would be swapped without a compile error, since they share one type.
    return {c.packets, c.lost,      c.completed, c.abandoned,      c.repaired,
            c.late,    c.duplicate, c.rejected,  c.pool_exhausted, c.too_big};
  }
};
// GoogleTest finds this through the namespace of Tally and prints the counters by name when a
// comparison fails.
std::ostream& operator<<(std::ostream& os, const Tally& t) {
  return os << "{packets " << t.packets << ", lost " << t.lost << ", completed " << t.completed << ", abandoned "
            << t.abandoned << ", repaired " << t.repaired << ", late " << t.late << ", duplicate " << t.duplicate
            << ", rejected " << t.rejected << ", pool_exhausted " << t.pool_exhausted << ", too_big " << t.too_big
            << "}";
}

// One push and what must follow from it. The fields are given by position in the tables, so a
// third value in braces is the sequence number and a fourth the loss estimate.
struct Step {
  Bytes packet;
  // Empty is an expectation too: the push must then return no unit.
  std::optional<std::uint32_t> finishes{};  // the unit this packet finishes, if any
  std::optional<std::uint32_t> sequence{};  // else the step's number
  std::optional<std::uint64_t> lost{};      // the loss estimate right after the step
};

// A scenario played on its own reassembler. An empty lost_range means that nothing may be pending
// at the end, and check receives the finished units while they still hold their slots.
struct ReassemblyCase {
  std::string name;
  std::vector<Step> steps;
  Tally tally;
  std::optional<Span> lost_range{};  // pending when the scenario ends
  std::function<void(const std::vector<Unit>&)> check = nullptr;
};

// Offset 14 is the packet sequence field of the header. Parity covers the shards and not the
// headers, so renumbering a packet after the cut does not disturb a repair.
void set_sequence(Bytes& packet, std::uint32_t sequence) { store_u32(packet.data() + 14, sequence); }

TEST(Reassembler, PushCases) {
  std::vector<ReassemblyCase> cases;
  {
    // The parity packet comes after its unit was handed on. It adds to packets, making 4, but to
    // neither late nor duplicate.
    auto g = group_of(1, 0, 3, 2, true);
    cases.push_back({"k3 m2 finishes on its three data packets; a later parity packet is dropped uncounted",
                     {{g[0]}, {g[1]}, {g[2], 1}, {g[3]}},
                     {.packets = 4, .completed = 1}});
  }
  {
    // 13 bytes over k 2 make 7-byte shards and 9 bytes make 5-byte ones. Group 1 completes from
    // data 0 and its parity, which is the one repair; group 0 gets both data packets, merely
    // swapped.
    auto g0 = group_of(2, 0, 2, 1, false, 13);
    auto g1 = group_of(2, 1, 2, 1, true, 9);
    cases.push_back({"group 1 before group 0 is placed first; the parts come out in group order",
                     {{g1[0]}, {g1[2]}, {g0[1]}, {g0[0], 2}},
                     {.packets = 4, .completed = 1, .repaired = 1},
                     std::nullopt,
                     [](const std::vector<Unit>& units) {
                       ASSERT_EQ(units.size(), 1u);
                       const Unit& u = units[0];
                       ASSERT_EQ(u.parts(), 2u);
                       EXPECT_EQ(Bytes(u.part(0).begin(), u.part(0).end()), data_of(2, 0, 13));
                       EXPECT_EQ(Bytes(u.part(1).begin(), u.part(1).end()), data_of(2, 1, 9));
                       EXPECT_EQ(u.lease().get().groups[1].offset, 0u);
                       // Space is reserved in order of arrival, parity included: group 1 took
                       // three shards of 5 bytes at offset 0, so group 0 starts at 15.
                       EXPECT_EQ(u.lease().get().groups[0].offset, 3u * 5u);  // after group 1's k + m shards
                       EXPECT_EQ(u.size(), 22u);
                     }});
  }
  {
    // 30 bytes make 8-byte shards, the last with two bytes of padding. Data 1 and 2 are rebuilt
    // once four packets are in, so the real data 1 arriving afterwards counts as duplicate
    // although its index is new. Group 1 keeps the unit open until then.
    auto g0 = group_of(3, 0, 4, 2, false, 30);
    auto g1 = group_of(3, 1, 1, 0, true, 5);
    cases.push_back({"k4 m2 with data 0 and 3 and both parities is repaired; a fifth packet of it is duplicate",
                     {{g0[0]}, {g0[3]}, {g0[4]}, {g0[5]}, {g0[1]}, {g1[0], 3}},
                     {.packets = 6, .completed = 1, .repaired = 1, .duplicate = 1},
                     std::nullopt,
                     [](const std::vector<Unit>& units) {
                       ASSERT_EQ(units.size(), 1u);
                       EXPECT_TRUE(units[0].repaired());
                       EXPECT_EQ(Bytes(units[0].part(0).begin(), units[0].part(0).end()), data_of(3, 0, 30));
                     }});
  }
  {
    std::vector<Step> steps;
    // One packet of two per unit leaves each of them open, so the fifth finds all four entries
    // taken. The sequence runs on, which is why lost stays 0 although a unit is abandoned.
    for (std::uint32_t u = 1; u <= 5; ++u) steps.push_back({group_of(u, 0, 2, 0, true)[0]});
    steps.push_back({group_of(1, 0, 2, 0, true)[1]});
    cases.push_back({"a fifth unit abandons the earliest, which is noted lost; its later packet is late",
                     steps,
                     {.packets = 6, .abandoned = 1, .late = 1},
                     Span{1, 1}});
  }
  {
    std::vector<Step> steps;
    // Units 5 to 8 fill the four entries. Unit 3 is older than all of them, so it is turned away
    // instead of pushing one out.
    for (std::uint32_t u = 5; u <= 8; ++u) steps.push_back({group_of(u, 0, 2, 0, true)[0]});
    steps.push_back({group_of(3, 0, 2, 0, true)[0]});
    cases.push_back({"a unit earlier than all four is late and abandons nothing", steps, {.packets = 5, .late = 1}});
  }
  {
    // The estimate is the span of sequences seen less those that arrived: 10 to 15 is six numbers
    // with 10, 11, 12 and 15 in, so 2 are lost. The number 2000 behind wraps below zero, and
    // neither it nor the repeated 15 moves the estimate.
    auto g = group_of(1, 0, 8, 0, true);
    cases.push_back({"sequences 10, 12, 11: lost 1 then 0; one 2000 behind changes nothing",
                     {{g[0], std::nullopt, 10, 0},
                      {g[1], std::nullopt, 12, 1},
                      {g[2], std::nullopt, 11, 0},
                      {g[3], std::nullopt, 15, 2},
                      {g[4], std::nullopt, 15u - 2000u, 2},
                      {g[5], std::nullopt, 15, 2}},
                     {.packets = 6, .lost = 2}});
  }
  // A jump in unit numbers alone is no loss. The sequences here are 0 and 1, so no packet is
  // missing between the two units and 5 and 6 are not reported.
  cases.push_back({"unit 7 right after unit 4 without loss notes nothing",
                   {{group_of(4, 0, 1, 0, true)[0], 4, 0}, {group_of(7, 0, 1, 0, true)[0], 7, 1}},
                   {.packets = 2, .completed = 2}});
  // Sequences 0 and 3 leave two packets missing, so the skipped units 5 and 6 may have been in
  // them and are noted.
  cases.push_back({"unit 7 right after unit 4 with a sequence gap notes 5..6",
                   {{group_of(4, 0, 1, 0, true)[0], 4, 0}, {group_of(7, 0, 1, 0, true)[0], 7, 3}},
                   {.packets = 2, .lost = 2, .completed = 2},
                   Span{5, 6}});
  {
    // The loop in the test keeps every finished unit, and each one holds a slot. Unit 8 therefore
    // finds none free and is given up on its first packet; its second is then late.
    std::vector<Step> steps;
    for (std::uint32_t u = 1; u <= 7; ++u) steps.push_back({group_of(u, 0, 1, 0, true)[0], u});
    steps.push_back({group_of(8, 0, 2, 0, true)[0]});
    steps.push_back({group_of(8, 0, 2, 0, true)[1]});
    cases.push_back({"all seven slots held: a new unit is pool exhausted, abandoned and noted lost",
                     steps,
                     {.packets = 9, .completed = 7, .abandoned = 1, .late = 1, .pool_exhausted = 1},
                     Span{8, 8}});
  }
  // Unit numbers are compared by wrapped difference: 0 is one step after 0xFFFFFFFF. A plain
  // comparison would call it late.
  cases.push_back({"unit 0 right after 0xFFFFFFFF is later",
                   {{group_of(0xFFFFFFFF, 0, 1, 0, true)[0], 0xFFFFFFFF}, {group_of(0, 0, 1, 0, true)[0], 0}},
                   {.packets = 2, .completed = 2}});
  cases.push_back({"a unit before the one just taken is late",
                   {{group_of(9, 0, 1, 0, true)[0], 9}, {group_of(8, 0, 1, 0, true)[0]}},
                   {.packets = 2, .completed = 1, .late = 1}});
  {
    // Units are handed on in rising order, so once 6 is out, 5 can no longer be used: its entry is
    // closed, its number noted as lost, and its second packet is late.
    auto five = group_of(5, 0, 2, 0, true);
    auto six = group_of(6, 0, 1, 0, true);
    cases.push_back({"finishing a unit abandons the earlier ones still open",
                     {{five[0]}, {six[0], 6}, {five[1]}},
                     {.packets = 3, .completed = 1, .abandoned = 1, .late = 1},
                     Span{5, 5}});
  }

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reassembler r;
    std::vector<Unit> units;  // held to the end of the scenario
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      Step& s = c.steps[i];
      // Without a number of its own a step takes its index, which gives an unbroken sequence and
      // so a loss count of 0.
      set_sequence(s.packet, s.sequence.value_or(static_cast<std::uint32_t>(i)));
      auto unit = r.push(s.packet, 100 + i);
      ASSERT_EQ(unit.has_value(), s.finishes.has_value());
      if (unit) {
        EXPECT_EQ(unit->number(), *s.finishes);
        units.push_back(std::move(*unit));
      }
      if (s.lost) {
        EXPECT_EQ(r.counters().lost, *s.lost);
      }
    }
    EXPECT_EQ(Tally::of(r.counters()), c.tally);
    EXPECT_EQ(r.take_lost(), c.lost_range);
    // Taking the range also clears it, so a second call finds nothing.
    EXPECT_FALSE(r.take_lost());
    if (c.check) c.check(units);
  }
}

// A well-formed first packet: data 0 of a k 2, m 1 group of 16 bytes in 8-byte shards.
Bytes base_packet() {
  // Group, index and sequence keep their defaults. Two shards of 8 bytes hold the 16 bytes
  // exactly, so a group length of 17 is already one too many.
  MediaPacketHeader h;
  h.unit = UnitHeader{1, 1, last_group};
  h.k = 2;
  h.m = 1;
  h.frame = 1;
  h.group_bytes = 16;
  return testing::media_packet(h, Bytes(8, 0xAB));
}

TEST(Reassembler, RefusalsCountRejectedAndNothingElse) {
  struct Refusal {
    std::string name;
    std::function<void(Bytes&)> spoil;
  };
  // The offsets follow the header: 2 is the kind, 5 the index, 6 k, 8 m and 18 the group length.
  // Where there is a limit the value sits just past it, such as k 129 or index 3 in a group of 2 +
  // 1 packets.
  const std::vector<Refusal> refusals = {
      {"length 3", [](Bytes& p) { p.resize(3); }},
      {"length 21", [](Bytes& p) { p.resize(21); }},
      {"kind 3", [](Bytes& p) { p[2] = 3; }},
      {"k 0", [](Bytes& p) { store_u16(p.data() + 6, 0); }},
      {"k 129", [](Bytes& p) { store_u16(p.data() + 6, 129); }},
      {"m 65", [](Bytes& p) { store_u16(p.data() + 8, 65); }},
      {"index k + m", [](Bytes& p) { p[5] = 3; }},
      {"parity index below k", [](Bytes& p) { p[2] = 2, p[5] = 1; }},
      {"data index at k", [](Bytes& p) { p[5] = 2; }},
      {"group length 0", [](Bytes& p) { store_u32(p.data() + 18, 0); }},
      {"group length above shard length × k", [](Bytes& p) { store_u32(p.data() + 18, 17); }},
      {"shard above 65535 bytes", [](Bytes& p) { p.resize(22 + 65536); }},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    Reassembler r;
    Bytes p = base_packet();
    // Written before the packet is spoiled, since some of the cases cut it shorter than this
    // field.
    store_u32(p.data() + 14, 100);
    refusal.spoil(p);
    EXPECT_FALSE(r.push(p, 5));
    EXPECT_EQ(Tally::of(r.counters()), (Tally{.rejected = 1}));
    EXPECT_EQ(r.counters().bytes, 0u);
    for (std::size_t e = 0; e < active_entries; ++e) EXPECT_FALSE(r.active_unit(e));
    // The arrival time is taken even from a refused packet, unlike its bytes, its sequence and its
    // unit.
    EXPECT_EQ(r.newest_arrival(), 5u);
    // Its sequence number was not taken in either: the next packet starts the count.
    Bytes good = base_packet();
    // Had the refused packet's 100 been recorded, 107 would show 101 to 106 as six lost; the tally
    // expects none.
    store_u32(good.data() + 14, 107);
    EXPECT_FALSE(r.push(good, 6));
    EXPECT_EQ(Tally::of(r.counters()), (Tally{.packets = 1, .rejected = 1}));
  }
}

TEST(Reassembler, PacketsThatDisagreeWithTheirGroupAreRejected) {
  struct Disagreement {
    std::string name;
    std::function<void(Bytes&)> spoil;
  };
  // Each change leaves a packet that would pass alone, with a group length still within shard
  // length × k: 16 of 24 for k 3, 15 of 16, 16 of 18 for the longer shard. The refusal comes from
  // comparing it with the group's first packet.
  const std::vector<Disagreement> cases = {
      {"k", [](Bytes& p) { store_u16(p.data() + 6, 3); }},
      {"m", [](Bytes& p) { store_u16(p.data() + 8, 2); }},
      {"group length", [](Bytes& p) { store_u32(p.data() + 18, 15); }},
      {"shard length", [](Bytes& p) { p.push_back(0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reassembler r;
    Bytes first = base_packet();
    Bytes second = base_packet();
    second[5] = 1;
    Bytes odd = second;
    c.spoil(odd);
    EXPECT_FALSE(r.push(first, 1));
    EXPECT_FALSE(r.push(odd, 2));
    EXPECT_EQ(r.counters().rejected, 1u);
    // The group is intact: its real second packet still finishes the unit.
    auto unit = r.push(second, 3);
    ASSERT_TRUE(unit);
    EXPECT_EQ(unit->size(), 16u);
  }
}

TEST(Reassembler, AGroupThatWouldPassTheSlotIsTooBigAndItsUnitAbandoned) {
  // Two groups of 128 + 64 shards of 65535 bytes reserve more than 12 MiB.
  MediaPacketHeader h;
  // One group reserves 192 × 65535 = 12,582,720 bytes, 192 short of 12 MiB, so the first fits and
  // the second cannot. No last-group flag is set, so the unit stays open in between.
  h.unit = UnitHeader{1, 1, 0};
  h.k = 128;
  h.m = 64;
  h.frame = 40;
  h.group_bytes = 128u * 65535u;
  const Bytes shard(65535, 0x5A);
  Reassembler r;
  EXPECT_FALSE(r.push(testing::media_packet(h, shard), 1));
  EXPECT_EQ(r.counters().too_big, 0u);
  h.group = 1;
  h.packet = 1;
  EXPECT_FALSE(r.push(testing::media_packet(h, shard), 2));
  EXPECT_EQ(Tally::of(r.counters()), (Tally{.packets = 2, .abandoned = 1, .too_big = 1}));
  EXPECT_EQ(r.take_lost(), (Span{40, 40}));
  EXPECT_FALSE(r.active_unit(0));
  EXPECT_EQ(r.pool()->free_count(), slot_count);
  // Unit 40 is remembered as abandoned: even a packet of the group that did fit is late and does
  // not open the unit again.
  h.group = 0;
  h.index = 1;
  h.packet = 2;
  EXPECT_FALSE(r.push(testing::media_packet(h, shard), 3));
  EXPECT_EQ(r.counters().late, 1u);
}

TEST(Reassembler, GroupsBeyondTheLastGroupKeepTheUnitOpen) {
  // A unit whose complete groups are not exactly 0 .. last group is never
  // handed on with a hole in it.
  Reassembler r;
  // Groups 0 and 2 complete while group 1, marked last, still lacks a packet. Two complete groups
  // is the number a unit ending at group 1 needs, so counting them is not enough; their numbers
  // matter as well.
  auto g0 = group_of(3, 0, 1, 0, false);
  auto g1 = group_of(3, 1, 2, 0, true);
  auto g2 = group_of(3, 2, 1, 0, false);
  EXPECT_FALSE(r.push(g1[0], 1));  // the last group is 1, still collecting
  EXPECT_FALSE(r.push(g2[0], 2));
  EXPECT_FALSE(r.push(g0[0], 3));  // two complete groups, but not 0 and 1
  EXPECT_EQ(r.active_unit(0), 3u);
  EXPECT_EQ(r.counters().completed, 0u);
}

TEST(Reassembler, AFinishedUnitCarriesItsSlotFieldsAndGivesTheSlotBackWhenDropped) {
  Reassembler r;
  GroupPlace at;
  // Bit 0 marks a key frame and bits 4-5 hold the layer, here 2. The second cut below clears the
  // key bit and says layer 3, over the same data so that its shards still belong to the group.
  at.flags = static_cast<std::uint8_t>(last_group | 1u | (2u << 4));
  at.unit = 12;
  auto packets = cut_group(data_of(12, 0, 20), 2, 1, at);
  EXPECT_FALSE(r.push(packets[0].bytes, 1000));
  at.flags = last_group | (3u << 4);
  auto late_flags = cut_group(data_of(12, 0, 20), 2, 1, at);
  auto unit = r.push(late_flags[1].bytes, 1500);
  ASSERT_TRUE(unit);
  EXPECT_EQ(unit->number(), 12u);
  EXPECT_TRUE(unit->key_frame());   // or-ed over the unit's packets
  EXPECT_EQ(unit->layer(), 3u);     // the latest packet's
  EXPECT_FALSE(unit->repaired());
  EXPECT_EQ(unit->first_arrival(), 1000u);
  EXPECT_EQ(unit->last_arrival(), 1500u);
  EXPECT_EQ(r.counters().last_completed_unit, 12u);
  EXPECT_EQ(r.counters().keyframes, 1u);
  EXPECT_EQ(r.pool()->free_count(), slot_count - 1);

  // The slot travels with the unit through each move and goes back when the last holder drops it.
  VideoUnit video{Unit(std::move(*unit))};
  EXPECT_EQ(video.number(), 12u);
  video.drop();
  EXPECT_EQ(r.pool()->free_count(), slot_count);
}

TEST(Reassembler, TheFirstSlotTakenIsSlotZeroAndAReleasedSlotIsReusedNext) {
  Reassembler r;
  auto a = r.push(group_of(1, 0, 1, 0, true)[0], 1);
  auto b = r.push(group_of(2, 0, 1, 0, true)[0], 2);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->lease().index(), 0u);
  EXPECT_EQ(b->lease().index(), 1u);
  // Slot 0 comes back while slots from 2 up have not been used yet; the next unit must still get
  // 0, so the pool hands out the most recently returned slot first.
  a->drop();
  auto c = r.push(group_of(3, 0, 1, 0, true)[0], 3);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->lease().index(), 0u);
}

TEST(Reassembler, ResetForgetsUnitsSlotsAndHistoryButKeepsCounters) {
  Reassembler r;
  auto taken = r.push(group_of(20, 0, 1, 0, true)[0], 1);
  ASSERT_TRUE(taken);
  taken->drop();
  EXPECT_FALSE(r.push(group_of(20, 0, 1, 0, true)[0], 2));  // the unit just taken: a straggler
  EXPECT_FALSE(r.push(group_of(21, 0, 2, 0, true)[0], 3));  // half a unit, holding a slot
  // The argument is an entry index, not a unit number; 21 is the one open unit and sits in entry
  // 0. Its slot returns at once, so the count below is one short for unit 22 alone.
  r.abandon(0);                                              // 21 remembered as abandoned and lost
  EXPECT_FALSE(r.push(group_of(22, 0, 2, 0, true)[0], 4));
  EXPECT_EQ(r.pool()->free_count(), slot_count - 1);
  const Tally before = Tally::of(r.counters());

  // Unit 22 is dropped without being counted as abandoned, which is why the tally must equal the
  // one taken before.
  r.reset();
  EXPECT_EQ(r.pool()->free_count(), slot_count);
  EXPECT_FALSE(r.active_unit(0));
  EXPECT_FALSE(r.take_lost());
  EXPECT_EQ(Tally::of(r.counters()), before);
  // The unit taken last and the abandoned one are new units again.
  auto again = r.push(group_of(20, 0, 1, 0, true)[0], 5);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->number(), 20u);
  auto abandoned = r.push(group_of(21, 0, 1, 0, true)[0], 6);
  ASSERT_TRUE(abandoned);
  EXPECT_EQ(r.counters().late, before.late);
}

// The host numbers its units anew when it rebuilds its capture chain (at a
// change of the picture's size). A unit far behind the last one taken is that
// new numbering, taken at once with what follows it, where it used to count
// as late until its numbers passed the old: seconds without a picture. A unit
// just behind is still a late one.
TEST(Reassembler, AUnitFarBehindTheLastTakenStartsANewNumbering) {
  Reassembler r;
  std::uint32_t sequence = 0;
  // Numbers the packets on from the previous call, so a jump in unit numbers never comes with a
  // sequence gap. The unit returned is a temporary at most call sites, and its slot is free again
  // right after.
  const auto push = [&](std::uint32_t unit, unsigned k) {
    auto packets = group_of(unit, 0, k, 0, true);
    std::optional<Unit> out;
    for (auto& p : packets) {
      set_sequence(p, sequence++);
      if (auto u = r.push(p, 1'000 + sequence)) out = std::move(u);
    }
    return out;
  };
  for (std::uint32_t unit : {900u, 901u}) ASSERT_TRUE(push(unit, 2));
  EXPECT_FALSE(push(901 - 60, 1)) << "sixty behind: late";
  EXPECT_EQ(r.counters().late, 1u);
  // Unit 0 is 901 behind the last one taken and starts the new numbering, where 841, only 60
  // behind, was late.
  for (std::uint32_t unit : {0u, 1u, 2u}) {
    auto u = push(unit, 2);
    ASSERT_TRUE(u) << unit;
    EXPECT_EQ(u->number(), unit);
  }
  EXPECT_EQ(r.counters().late, 1u);
  EXPECT_EQ(r.counters().lost, 0u) << "the packet sequence ran on";
  EXPECT_FALSE(r.take_lost());
  EXPECT_FALSE(push(1, 1)) << "behind the new numbering's last: late";
  EXPECT_EQ(r.counters().late, 2u);
}

// The expiry limit min(now - 50 ms, max(newest - 50 ms, now - 250 ms)), each
// subtraction stopping at 0, against units opened at given times (µs).
TEST(Reassembler, ExpiryKeepsAUnitUntilItsLimit) {
  struct Case {
    std::string name;
    std::uint64_t opened, newest, now;
    bool abandoned;
  };
  // Opened exactly at the limit still counts as in time. Silent for 250 ms gives max(950,000,
  // 1,000,000) = 1,000,000, equal to the opening, so the unit stays; at 260 ms the limit is
  // 1,010,000 and it goes. In the last row now - 50 ms = 990,000 holds the limit down although
  // newest is far ahead.
  const std::vector<Case> cases = {
      {"a clock that has just started", 0, 0, 10'000, false},
      {"newer packets 40 ms on", 1'000'000, 1'040'000, 1'060'000, false},
      {"newer packets 60 ms on", 1'000'000, 1'060'000, 1'060'000, true},
      {"silent for 250 ms", 1'000'000, 1'000'000, 1'250'000, false},
      {"silent for 260 ms", 1'000'000, 1'000'000, 1'260'000, true},
      {"a newer packet is no reason before 50 ms", 1'000'000, 1'200'000, 1'040'000, false},
  };
  for (const auto& c : cases) {
    Reassembler r;
    EXPECT_FALSE(r.push(group_of(5, 0, 2, 0, true)[0], c.opened)) << c.name;
    // Unit 6 is there to move the newest arrival. It must stay half received, because finishing it
    // would abandon unit 5 before expire runs.
    if (c.newest != c.opened) {
      EXPECT_FALSE(r.push(group_of(6, 0, 2, 0, true)[0], c.newest)) << c.name;
    }
    r.expire(c.now);
    EXPECT_EQ(!r.active_unit(0).has_value(), c.abandoned) << c.name;
    EXPECT_EQ(r.take_lost().has_value(), c.abandoned) << c.name;
  }
}

TEST(VideoUnit, TheStreamFormGivesItsBufferBackToTheStreamPool) {
  auto pool = make_stream_pool();
  EXPECT_EQ(pool->size(), stream_buffer_count);
  auto lease = pool->take();
  ASSERT_TRUE(lease);
  std::fill_n(lease->get_mut()->bytes.get(), 5, std::uint8_t{9});
  // The lease moves into the unit, so the buffer stays out of the pool until drop. The length of 5
  // bounds what data() shows of it.
  VideoUnit video{StreamUnit{.unit = 77, .length = 5, .began_us = 1, .complete_us = 2, .lease = std::move(*lease)}};
  EXPECT_EQ(video.number(), 77u);
  EXPECT_EQ(Bytes(std::get<StreamUnit>(video.form).data().begin(), std::get<StreamUnit>(video.form).data().end()),
            Bytes(5, 9));
  EXPECT_EQ(pool->free_count(), stream_buffer_count - 1);
  video.drop();
  EXPECT_EQ(pool->free_count(), stream_buffer_count);
}

TEST(LostRange, NoteWidensInWrappingOrder) {
  struct Note {
    std::vector<Span> notes;
    Span expected;
  };
  // A single range is kept, so a gap between two notes is swallowed: 5..6 and 9..12 become 5..12.
  // Order wraps, so 0xFFFFFFF0 lies before 1 and becomes the low end.
  const std::vector<Note> table = {
      {{{5, 6}}, {5, 6}},
      {{{5, 6}, {3, 3}}, {3, 6}},
      {{{5, 6}, {9, 12}}, {5, 12}},
      {{{5, 6}, {4, 5}, {6, 8}}, {4, 8}},
      {{{0xFFFFFFFE, 0xFFFFFFFF}, {1, 2}}, {0xFFFFFFFE, 2}},
      {{{1, 2}, {0xFFFFFFF0, 0xFFFFFFF0}}, {0xFFFFFFF0, 2}},
  };
  for (const auto& row : table) {
    LostRange range;
    EXPECT_FALSE(range.peek());
    for (const auto& n : row.notes) range.note(n.lo, n.hi);
    EXPECT_EQ(range.peek(), row.expected);
  }
}

TEST(LostRange, AFailedForwardKeepsTheRangeAndASuccessfulOneClearsIt) {
  LostRange range;
  int calls = 0;
  // With nothing pending forward reports success without calling the function, which the counter
  // in the lambda proves.
  EXPECT_TRUE(range.forward([&](Span) { return ++calls, true; }));
  EXPECT_EQ(calls, 0);  // nothing pending, nothing sent
  range.note(3, 4);
  // A false result means that the range was not delivered, so it must stay pending for the next
  // attempt.
  EXPECT_FALSE(range.forward([](Span) { return false; }));
  EXPECT_EQ(range.peek(), (Span{3, 4}));
  Span sent;
  EXPECT_TRUE(range.forward([&](Span s) { return sent = s, true; }));
  EXPECT_EQ(sent, (Span{3, 4}));
  EXPECT_FALSE(range.peek());
}

}  // namespace
}  // namespace brindlet_msp::reassembly
