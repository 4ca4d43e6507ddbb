// The Player's reassembler fed any sequence of datagrams:
//   byte 0: how many finished units the video side keeps at once (mod 8);
//   then packets, each a u16 little-endian length and that many bytes (cut
//   short by the input's end), each copied into a block of its own size so that
//   a read past it is caught.
// push must never read past a packet nor stop the process; every push counts
// exactly one packet or one refusal (a packet taken in may also be refused
// later, once); no counter but the loss estimate ever goes down; every part of
// a finished unit lies in its slot; and when the reassembler and the units
// are gone, every slot is back in the pool.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <vector>

#include "brindlet_msp/reassembly.hpp"

namespace re = brindlet_msp::reassembly;

namespace {

bool grew_or_kept(const re::Counters& a, const re::Counters& b) {
  return b.packets >= a.packets && b.bytes >= a.bytes && b.completed >= a.completed && b.abandoned >= a.abandoned &&
         b.repaired >= a.repaired && b.late >= a.late && b.duplicate >= a.duplicate && b.rejected >= a.rejected &&
         b.pool_exhausted >= a.pool_exhausted && b.too_big >= a.too_big;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t keep = data[0] % 8;
  std::size_t at = 1;
  // One pool for the whole run: making 7 × 12 MiB afresh per input would be
  // most of the run's time. Each input must leave every slot free again.
  static const std::shared_ptr<re::SlotPool> pool = re::make_slot_pool();
  std::deque<re::Unit> held;
  {
    re::Reassembler r(pool);
    std::uint64_t now = 0;
    while (at + 2 <= size) {
      const std::size_t want = data[at] | (data[at + 1] << 8);
      at += 2;
      const std::size_t n = std::min(want, size - at);
      std::vector<std::uint8_t> packet(data + at, data + at + n);
      at += n;

      const re::Counters before = r.counters();
      auto unit = r.push(packet, ++now);
      const re::Counters& after = r.counters();
      if (!grew_or_kept(before, after)) std::abort();
      const std::uint64_t taken = after.packets - before.packets;
      const std::uint64_t refused = after.rejected - before.rejected;
      if (taken > 1 || refused > 1 || taken + refused == 0) std::abort();
      if (r.newest_arrival() != now) std::abort();
      if (!unit) continue;

      // Every byte of every part is read: the sanitizer checks they lie in the slot.
      if (after.completed != before.completed + 1 || after.last_completed_unit != unit->number()) std::abort();
      std::uint64_t total = 0;
      std::uint8_t sum = 0;
      for (std::size_t i = 0; i < unit->parts(); ++i) {
        for (std::uint8_t b : unit->part(i)) sum = static_cast<std::uint8_t>(sum + b);
        total += unit->part(i).size();
      }
      if (total != unit->size()) std::abort();
      volatile std::uint8_t sink = sum;
      (void)sink;
      held.push_back(std::move(*unit));
      while (held.size() > keep) held.pop_front();
    }
  }
  if (pool->free_count() != re::slot_count - held.size()) std::abort();
  held.clear();
  if (pool->free_count() != re::slot_count) std::abort();
  return 0;
}
