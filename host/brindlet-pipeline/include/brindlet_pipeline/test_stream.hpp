#pragma once
// The synthetic test stream: access units sized like real ones for a bitrate and
// picture rate, with a recognisable byte pattern, so that the network path can be
// exercised without a capture or an encoder.
//
// Layout of one unit (integers little-endian): start code 00 00 00 01; an H.264
// NAL header byte, 0x65 (IDR slice) for a key frame and 0x41 (non-IDR slice)
// otherwise; the frame number (4 bytes); the unit's total length (4 bytes); then
// byte 13 + i = ((frame * 433 + 7 * i) >> 3) mod 256 in wrapping 32-bit arithmetic.
// The units carry H.264 NAL headers and are labelled H.264.

#include <brindlet_media/pool.hpp>
#include <brindlet_pipeline/frame_clock.hpp>
#include <brindlet_pipeline/worker_loop.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace brindlet_pipeline {

/// Smallest test unit: the 13-byte head and 16 pattern bytes.
inline constexpr std::size_t kTestUnitMin = 29;

/// Unit flags handed to the fan-out: a key frame, or an ordinary frame with the
/// refresh bit (bit 16) when a refresh range is pending.
std::uint32_t test_unit_flags(bool key, bool range_pending);

/// Writes a test unit of `out.size()` bytes (at least 13) for `frame`.
void write_test_unit(std::span<std::uint8_t> out, std::uint32_t frame, bool key);

/// One unit produced by the test stream, in a slot of its pool.
struct TestUnit {
  brindlet_media::Lease<std::vector<std::uint8_t>> lease;
  std::size_t length = 0;
  std::uint32_t frame = 0;
  std::uint64_t capture_us = 0;  ///< also the submit time
  std::uint64_t output_us = 0;
  bool key = false;              ///< also "carries parameter sets"
  std::uint32_t unit_flags = 0;
};

/// The test stream's state: its sizes jitter by a xorshift generator that starts
/// at 0x5eed for every new worker.
class TestStream {
 public:
  /// A stream at `fps` and `kbps` with a pool of 6 zero-filled buffers of
  /// max(1 MiB, 8 * kbps * 125 / max(fps, 1)) bytes.
  TestStream(std::uint32_t fps, std::uint32_t kbps);

  /// Size of the next unit (advances the generator): kbps * 125 / max(fps, 1)
  /// times 6 for a key frame, else times 0.75 + 0.5 u with u uniform in [0, 1);
  /// at least `kTestUnitMin`, at most `limit`.
  std::size_t next_size(bool key, std::size_t limit);

  /// One tick after the clock's wait: follows a non-zero target bitrate, takes a
  /// slot (none free, or shared: nullopt, the pool-empty case), writes the unit
  /// for `request.frame` at capture time `capture_us`.
  std::optional<TestUnit> produce(const TickRequest& request, std::uint64_t capture_us);

  std::uint32_t fps() const { return fps_; }
  std::uint32_t kbps() const { return kbps_; }
  const std::shared_ptr<brindlet_media::Pool<std::vector<std::uint8_t>>>& pool() const { return pool_; }
  /// The paced clock the chain waits on before each `produce`.
  FrameClock& clock() { return clock_; }

 private:
  std::uint64_t rng_ = 0x5eed;
  double key_factor_ = 6.0;
  std::shared_ptr<brindlet_media::Pool<std::vector<std::uint8_t>>> pool_;
  FrameClock clock_;
  std::uint32_t fps_;
  std::uint32_t kbps_;
};

}  // namespace brindlet_pipeline
