// The video thread's reading of one unit from the network: the slot shape a
// reassembled unit claims (last group, group offsets and lengths, states,
// total) and the unit header, for both unit forms.
//
// Input: byte 0 picks the form (even: stream, odd: reassembled). A stream unit
// is the rest as its data. A reassembled unit: byte 1 last group known (bit 0),
// byte 2 the last group, then per group 0 .. last: offset u32, length u32,
// state u8 (little-endian); then the total u32; what is left is copied to the
// slot's buffer at every group's offset (as far as it fits).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "brindlet_player/video.hpp"

namespace {

namespace ra = brindlet_msp::reassembly;

std::uint32_t u32(std::span<const std::uint8_t>& in) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4 && !in.empty(); ++i) {
    v |= std::uint32_t{in.front()} << (8 * i);
    in = in.subspan(1);
  }
  return v;
}

std::uint8_t u8(std::span<const std::uint8_t>& in) {
  if (in.empty()) return 0;
  const auto v = in.front();
  in = in.subspan(1);
  return v;
}

void check(const std::optional<brindlet_player::video::ReadUnit>& read) {
  if (!read) return;
  if (read->header.header_length < 24 || read->data.size() < read->header.header_length) std::abort();
  if (read->header.codec < 1 || read->header.codec > 3) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::vector<std::uint8_t> scratch;
  std::span<const std::uint8_t> in(data, size);
  const auto form = u8(in);
  if (form % 2 == 0) {
    static auto pool = ra::StreamPool::create(std::vector<ra::StreamBuffer>(1));
    auto lease = pool->take();
    if (!lease) std::abort();
    std::memcpy(lease->get_mut()->bytes.get(), in.data(), std::min(in.size(), ra::stream_buffer_bytes));
    ra::VideoUnit unit{ra::StreamUnit{1, in.size(), 1, 2, std::move(*lease)}};
    check(brindlet_player::video::read_unit(unit, scratch));
    return 0;
  }
  static auto slots = ra::SlotPool::create(std::vector<ra::Slot>(1));
  auto lease = slots->take();
  if (!lease) std::abort();
  auto* slot = lease->get_mut();
  slot->reset(7, 1);
  slot->last_group_known = (u8(in) & 1) != 0;
  slot->last_group = u8(in);
  for (std::size_t g = 0; g <= slot->last_group; ++g) {
    auto& group = slot->groups[g];
    group.offset = u32(in);
    group.group_length = u32(in);
    group.state = static_cast<ra::GroupState>(u8(in) % 3);
  }
  slot->groups_seen = static_cast<std::uint16_t>(slot->last_group + 1);
  slot->total = u32(in);
  for (std::size_t g = 0; g <= slot->last_group; ++g) {
    const auto offset = slot->groups[g].offset;
    if (offset >= ra::slot_bytes) continue;
    std::memcpy(slot->buffer.get() + offset, in.data(), std::min<std::size_t>(in.size(), ra::slot_bytes - offset));
  }
  ra::VideoUnit unit{ra::Unit(std::move(*lease))};
  check(brindlet_player::video::read_unit(unit, scratch));
  return 0;
}
