// The synthetic test stream's unit sizes and bytes.
#include <brindlet_pipeline/test_stream.hpp>

#include <brindlet_media/clock.hpp>

#include <algorithm>
#include <cstring>

namespace brindlet_pipeline {

std::uint32_t test_unit_flags(bool key, bool range_pending) {
  // A pending range on a unit that isn't a key sets bit 16 too, which gives the same 0x10101 as a
  // key unit.
  return key ? 0x10101u : 0x101u | (static_cast<std::uint32_t>(range_pending) << 16);
}

// Start code, H.264 NAL header (0x65 for an IDR slice, 0x41 for a non-IDR one), frame number at 5,
// total length at 9, filler from 13; out needs at least 13 bytes. The content follows from frame,
// length and key alone, so a reader can recompute it.
void write_test_unit(std::span<std::uint8_t> out, std::uint32_t frame, bool key) {
  auto le32 = [&](std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) out[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
  };
  out[0] = 0, out[1] = 0, out[2] = 0, out[3] = 1;
  out[4] = key ? 0x65 : 0x41;
  le32(5, frame);
  le32(9, static_cast<std::uint32_t>(out.size()));
  const std::uint32_t base = frame * 433u;
  // Adding 13 to i, rather than taking it from the size, avoids unsigned wraparound. Frame 1
  // starts its filler with 433 >> 3 = 54, then 440 >> 3 = 55.
  for (std::size_t i = 0; i + 13 < out.size(); ++i) {
    out[13 + i] = static_cast<std::uint8_t>((base + 7u * static_cast<std::uint32_t>(i)) >> 3);
  }
}

namespace {

std::size_t buffer_bytes(std::uint32_t fps, std::uint32_t kbps) {
  // Room for eight average frames, but at least 1 MiB: 200000 kbps at 30 fps gives 6666666 bytes.
  return std::max<std::uint64_t>(1u << 20, 8ull * kbps * 125 / std::max<std::uint32_t>(fps, 1));
}

}  // namespace

TestStream::TestStream(std::uint32_t fps, std::uint32_t kbps)
    : pool_(brindlet_media::Pool<std::vector<std::uint8_t>>::create(
          std::vector<std::vector<std::uint8_t>>(6, std::vector<std::uint8_t>(buffer_bytes(fps, kbps), 0)))),
      clock_(fps),
      fps_(fps),
      kbps_(kbps) {}

std::size_t TestStream::next_size(bool key, std::size_t limit) {
  // The generator steps for key units as well, so later sizes depend on the number of calls and
  // not on which of them were keys.
  rng_ ^= rng_ << 13;
  rng_ ^= rng_ >> 7;
  rng_ ^= rng_ << 17;
  const double u = static_cast<double>(rng_ >> 11) / 9007199254740992.0;  // 2^53
  const double factor = key ? key_factor_ : 0.75 + 0.5 * u;
  const double size = kbps_ * 1000.0 * 0.125 / std::max(static_cast<double>(fps_), 1.0) * factor;
  // The limit is applied last, so a unit never outgrows its buffer even when the target rate has
  // risen since the pool was built. At 20000 kbps and 60 fps, ordinary units run from 31250 to
  // about 52083 bytes.
  return std::min(std::max<std::size_t>(static_cast<std::size_t>(size), kTestUnitMin), limit);
}

std::optional<TestUnit> TestStream::produce(const TickRequest& request, std::uint64_t capture_us) {
  // A nonzero target stays in force for later ticks, and it's stored even when no buffer is free.
  if (request.target_kbps != 0) kbps_ = request.target_kbps;
  auto lease = pool_->take();
  if (!lease) return std::nullopt;
  std::vector<std::uint8_t>* buffer = lease->get_mut();
  if (buffer == nullptr) return std::nullopt;
  const std::size_t length = next_size(request.key, buffer->size());
  write_test_unit(std::span(buffer->data(), length), request.frame, request.key);
  TestUnit unit;
  unit.lease = std::move(*lease);
  unit.length = length;
  unit.frame = request.frame;
  unit.capture_us = capture_us;
  unit.output_us = brindlet_media::now_us();
  unit.key = request.key;
  unit.unit_flags = test_unit_flags(request.key, request.range_pending);
  return unit;
}

}  // namespace brindlet_pipeline
