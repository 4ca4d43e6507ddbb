// Playing an indexed Annex B file one access unit per tick.
#include <brindlet_pipeline/replay.hpp>

#include <brindlet_media/clock.hpp>

#include <cstring>

namespace brindlet_pipeline {

using brindlet_enc_vt::NalClass;

std::expected<Replay, std::string> Replay::open(const std::filesystem::path& path, std::uint32_t fps) {
  auto index = brindlet_enc_vt::build_index(path, fps);
  if (!index) return std::unexpected(index.error());
  return Replay(std::move(*index), fps);
}

Replay::Replay(brindlet_enc_vt::FileIndex index, std::uint32_t fps) : index_(std::move(index)), clock_(fps) {}

// Needs at least one unit in the index, since cursor_ selects a unit and wraps by their number.
std::optional<ReplayUnit> Replay::produce(const TickRequest& request) {
  const auto& units = index_.units;
  const bool refresh = request.key || request.range_pending;
  // A refresh skips forward to the nearest key unit, wrapping at the end: with ten units, keys at
  // 0 and 5 and the cursor at 7, it tries 8 and 9 and lands on 0. Without any key unit it restarts
  // at 0.
  if (refresh && !units[cursor_].key) {
    std::size_t next = 0;
    for (std::size_t step = 1; step < units.size(); ++step) {
      const std::size_t k = (cursor_ + step) % units.size();
      if (units[k].key) {
        next = k;
        break;
      }
    }
    cursor_ = next;
  }
  auto lease = index_.pool->take();
  // The cursor hasn't moved past the unit yet, so a tick without a free buffer delays that unit
  // instead of dropping it.
  if (!lease) return std::nullopt;
  std::vector<std::uint8_t>* buffer = lease->get_mut();
  if (buffer == nullptr) return std::nullopt;

  ReplayUnit unit;
  unit.capture_us = brindlet_media::now_us();
  const auto& au = units[cursor_];
  std::size_t at = 0;
  // Each NAL takes its length plus 4 bytes for the start code, so the buffer must hold that sum
  // for the whole unit.
  for (const auto& r : au.nal_ranges) {
    std::memcpy(buffer->data() + at, brindlet_enc_vt::kStartCode, 4);
    std::memcpy(buffer->data() + at + 4, index_.data.data() + r.start, r.end - r.start);
    at += 4 + (r.end - r.start);
    const auto nal = std::span(index_.data).subspan(r.start, r.end - r.start);
    if (brindlet_enc_vt::classify(index_.codec, nal) == NalClass::sps) unit.has_parameter_sets = true;
  }
  unit.length = at;
  unit.frame = request.frame;
  unit.key = au.key;
  // Bit 16 marks a key unit that answers a refresh; a key reached in normal play doesn't get it.
  unit.unit_flags = 0x101u | ((refresh && au.key) ? 0x10000u : 0u);
  unit.lease = std::move(*lease);
  cursor_ = (cursor_ + 1) % units.size();
  return unit;
}

}  // namespace brindlet_pipeline
