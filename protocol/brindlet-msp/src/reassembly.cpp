#include "brindlet_msp/reassembly.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "brindlet_msp/wire.hpp"

namespace brindlet_msp::reassembly {
namespace {

constexpr std::uint8_t flag_key_frame = 1u << 0;
constexpr std::uint8_t flag_last_group = 1u << 2;
constexpr unsigned layer_shift = 4;
constexpr std::uint8_t layer_mask = 0x3;
// A packet this far behind the newest sequence is not taken as a late arrival
// of one counted lost: it says nothing about loss.
constexpr std::int32_t reorder_reach = 1024;
// A unit this far behind the last one taken is no late arrival (a unit that
// old was given up long before: slots are kept 250 ms) but a new numbering:
// the host numbers its units anew when it rebuilds its capture chain, at a
// change of the picture's size. A second of pictures at 60 per second.
constexpr std::int32_t renumber_reach = 60;

// A broken ownership rule of the pool: no packet can cause one, and nothing
// safe can follow it.
[[noreturn]] void breach(const char* what) {
  std::fprintf(stderr, "brindlet reassembly: %s\n", what);
  std::abort();
}

}  // namespace

Slot::Slot() : buffer(std::make_unique_for_overwrite<std::uint8_t[]>(slot_bytes)) {}

void Slot::reset(std::uint32_t unit_number, std::uint64_t now) {
  if (groups_seen > groups.size()) breach("groups seen beyond the group table");
  std::fill_n(groups.begin(), groups_seen, Group{});
  unit = unit_number;
  groups_seen = 0;
  groups_complete = 0;
  layer = 0;
  last_group_known = false;
  last_group = 0;
  key_frame = false;
  repaired = false;
  fill = 0;
  total = 0;
  first_arrival = now;
  last_arrival = now;
}

std::shared_ptr<SlotPool> make_slot_pool() {
  std::vector<Slot> slots(slot_count);
  return SlotPool::create(std::move(slots));
}

Reassembler::Reassembler() : pool_(make_slot_pool()) {}

Reassembler::Reassembler(std::shared_ptr<SlotPool> pool) : pool_(std::move(pool)) {}

std::optional<std::uint32_t> Reassembler::active_unit(std::size_t entry) const {
  if (entry >= active_.size() || !active_[entry]) return std::nullopt;
  return active_[entry].get().unit;
}

Slot& Reassembler::owned(std::size_t entry) {
  Slot* slot = active_[entry].get_mut();
  if (slot == nullptr) breach("active frames are exclusively owned");
  return *slot;
}

void Reassembler::remember_abandoned(std::uint32_t unit) {
  abandoned_[abandoned_at_] = unit;
  abandoned_at_ = (abandoned_at_ + 1) % abandoned_.size();
  pending_lost_.widen(unit, unit);
}

bool Reassembler::is_abandoned(std::uint32_t unit) const {
  return std::ranges::any_of(abandoned_, [unit](const auto& a) { return a && *a == unit; });
}

void Reassembler::note_sequence(std::uint32_t sequence) {
  if (!has_last_sequence_) {
    has_last_sequence_ = true;
    last_sequence_ = sequence;
    return;
  }
  const auto d = static_cast<std::int32_t>(sequence - last_sequence_);
  auto& lost = counters_.lost;
  if (d > 0) {
    last_sequence_ = sequence;
    const auto gap = static_cast<std::uint64_t>(d) - 1;
    lost = gap > std::numeric_limits<std::uint64_t>::max() - lost ? std::numeric_limits<std::uint64_t>::max()
                                                                    : lost + gap;
  } else if (sequence != last_sequence_ && d > -reorder_reach) {
    if (lost > 0) --lost;  // one counted lost has arrived after all
  }
}

std::optional<std::size_t> Reassembler::open_entry(std::uint32_t unit, std::uint64_t now) {
  std::optional<std::size_t> chosen;
  for (std::size_t i = 0; i < active_.size(); ++i) {
    if (!active_[i]) {
      chosen = i;
      break;
    }
  }
  if (!chosen) {
    std::size_t oldest = 0;
    for (std::size_t i = 1; i < active_.size(); ++i) {
      if (earlier(active_[i].get().unit, active_[oldest].get().unit)) oldest = i;
    }
    if (earlier(unit, active_[oldest].get().unit)) {
      ++counters_.late;
      return std::nullopt;
    }
    abandon(oldest);
    chosen = oldest;
  }
  auto lease = pool_->take();
  if (!lease) {
    ++counters_.pool_exhausted;
    ++counters_.abandoned;
    remember_abandoned(unit);
    return std::nullopt;
  }
  Slot* slot = lease->get_mut();
  if (slot == nullptr) breach("fresh pool item");
  slot->reset(unit, now);
  active_[*chosen] = std::move(*lease);
  return chosen;
}

std::optional<Unit> Reassembler::push(std::span<const std::uint8_t> packet, std::uint64_t now) {
  newest_arrival_ = std::max(newest_arrival_, now);

  // Every field is checked before it sizes or indexes anything.
  const std::size_t length = packet.size();
  if (length < UnitHeader::size || (packet[2] != unit_kind::media_data && packet[2] != unit_kind::media_parity) ||
      length < header_bytes) {
    ++counters_.rejected;
    return std::nullopt;
  }
  const MediaPacketHeader h = *MediaPacketHeader::read(packet);
  const std::size_t shard = length - header_bytes;
  const bool parity = h.unit.kind == unit_kind::media_parity;
  const unsigned k = h.k;
  const unsigned m = h.m;
  if (m > fec::max_parity || k < 1 || k > fec::max_data || h.index >= k + m || (h.index >= k) != parity ||
      h.group_bytes == 0 || h.group_bytes > std::uint64_t{shard} * k || shard < 1 ||
      shard > std::numeric_limits<std::uint16_t>::max()) {
    ++counters_.rejected;
    return std::nullopt;
  }

  ++counters_.packets;
  counters_.bytes += length;
  note_sequence(h.packet);

  const std::uint32_t unit = h.frame;
  if (has_last_taken_) {
    const auto d = static_cast<std::int32_t>(unit - last_taken_);
    if (d == 0) return std::nullopt;  // a straggler of the unit just finished, parity most likely
    if (d < -renumber_reach) {
      // Taken for late, every unit of the new numbering would be dropped
      // until its numbers passed the old ones, seconds of pictures.
      forget_units();
    } else if (d < 0) {
      ++counters_.late;
      return std::nullopt;
    }
  }
  if (is_abandoned(unit)) {
    ++counters_.late;
    return std::nullopt;
  }

  std::optional<std::size_t> entry;
  for (std::size_t i = 0; i < active_.size(); ++i) {
    if (active_[i] && active_[i].get().unit == unit) {
      entry = i;
      break;
    }
  }
  if (!entry) {
    entry = open_entry(unit, now);
    if (!entry) return std::nullopt;
  }

  Slot& slot = owned(*entry);
  const std::uint8_t flags = h.unit.flags;
  slot.last_arrival = now;
  slot.key_frame = slot.key_frame || (flags & flag_key_frame) != 0;
  slot.layer = static_cast<std::uint8_t>((flags >> layer_shift) & layer_mask);
  if ((flags & flag_last_group) != 0) {
    slot.last_group_known = true;
    slot.last_group = h.group;
  }

  Group& g = slot.groups[h.group];
  switch (g.state) {
    case GroupState::Empty: {
      const std::uint64_t reserve = std::uint64_t{k + m} * shard;
      if (slot.fill + reserve > slot_bytes) {
        ++counters_.too_big;
        abandon(*entry);
        return std::nullopt;
      }
      g = Group{};
      g.offset = static_cast<std::uint32_t>(slot.fill);
      g.group_length = h.group_bytes;
      g.shard_length = static_cast<std::uint16_t>(shard);
      g.k = h.k;
      g.m = h.m;
      g.state = GroupState::Collecting;
      slot.fill += reserve;
      slot.groups_seen = std::max<std::uint16_t>(slot.groups_seen, std::uint16_t{h.group} + 1);
      break;
    }
    case GroupState::Collecting:
      if (g.k != h.k || g.m != h.m || g.shard_length != shard || g.group_length != h.group_bytes) {
        ++counters_.rejected;
        return std::nullopt;
      }
      break;
    case GroupState::Complete:
      ++counters_.duplicate;
      return std::nullopt;
  }

  if (g.has(h.index)) {
    ++counters_.duplicate;
    return std::nullopt;
  }
  g.mark(h.index);
  ++g.received;
  if (h.index < k) ++g.data_received;
  std::memcpy(slot.buffer.get() + g.offset + std::size_t{h.index} * shard, packet.data() + header_bytes, shard);

  bool completed = g.data_received == k;
  if (!completed && g.received >= k) {
    for (unsigned i = 0; i < k + m; ++i) presence_[i] = g.has(i) ? 1 : 0;
    const std::span<std::uint8_t> shards(slot.buffer.get() + g.offset, std::size_t{k + m} * shard);
    if (!fec::recover(repair_, k, m, shards, shard, std::span<const std::uint8_t>(presence_.data(), k + m))) {
      ++counters_.rejected;
      abandon(*entry);
      return std::nullopt;
    }
    slot.repaired = true;
    completed = true;
  }
  if (completed) {
    g.state = GroupState::Complete;
    ++slot.groups_complete;
    slot.total += g.group_length;
  }

  // Finished when every group 0 .. last group is complete: as many complete
  // groups as the last group's number plus one, and none seen beyond it.
  if (slot.last_group_known && slot.groups_complete == slot.last_group + 1 &&
      slot.groups_seen == slot.last_group + 1) {
    return take(*entry);
  }
  return std::nullopt;
}

std::optional<Unit> Reassembler::take(std::size_t entry) {
  if (entry >= active_.size() || !active_[entry]) return std::nullopt;
  SlotLease lease = std::move(active_[entry]);
  const Slot& slot = lease.get();
  const std::uint32_t unit = slot.unit;
  for (std::size_t i = 0; i < active_.size(); ++i) {
    if (i != entry && active_[i] && earlier(active_[i].get().unit, unit)) abandon(i);
  }
  // Units skipped while no packet went missing were never sent (the host drops
  // frames before packetising them); only a gap with loss is worth asking for.
  if (has_last_taken_ && unit != last_taken_ + 1 && counters_.lost > lost_at_last_take_) {
    pending_lost_.widen(last_taken_ + 1, unit - 1);
  }
  has_last_taken_ = true;
  last_taken_ = unit;
  lost_at_last_take_ = counters_.lost;
  ++counters_.completed;
  if (slot.repaired) ++counters_.repaired;
  if (slot.key_frame) ++counters_.keyframes;
  counters_.last_completed_unit = unit;
  return Unit(std::move(lease));
}

void Reassembler::abandon(std::size_t entry) {
  if (entry >= active_.size() || !active_[entry]) return;
  SlotLease lease = std::move(active_[entry]);
  ++counters_.abandoned;
  remember_abandoned(lease.get().unit);
}  // the lease goes here: the slot returns to the free list

void Reassembler::expire(std::uint64_t now) {
  const auto less = [](std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; };
  const std::uint64_t limit = std::min(less(now, keep_while_newer_us),
                                       std::max(less(newest_arrival_, keep_while_newer_us),
                                                less(now, keep_when_silent_us)));
  for (std::size_t i = 0; i < active_.size(); ++i) {
    if (active_[i] && active_[i].get().first_arrival < limit) abandon(i);
  }
}

void Reassembler::reset() {
  forget_units();
  has_last_sequence_ = false;
}

void Reassembler::forget_units() {
  for (auto& lease : active_) lease.reset();
  has_last_taken_ = false;
  for (auto& unit : abandoned_) unit.reset();
  (void)pending_lost_.take();
  lost_at_last_take_ = counters_.lost;
}

}  // namespace brindlet_msp::reassembly
