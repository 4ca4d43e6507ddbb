#pragma once
// Annex B file replay: a recorded .h264/.h265 file played in a loop at the
// chain's picture rate, one access unit per tick copied into a pooled buffer,
// whatever timing it was recorded with.

#include <brindlet_enc_vt/annexb.hpp>
#include <brindlet_pipeline/frame_clock.hpp>
#include <brindlet_pipeline/worker_loop.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace brindlet_pipeline {

/// One access unit played from the file, in a slot of the index's pool.
struct ReplayUnit {
  brindlet_media::Lease<std::vector<std::uint8_t>> lease;
  std::size_t length = 0;
  std::uint32_t frame = 0;
  std::uint64_t capture_us = 0;  ///< also the submit and output time
  bool key = false;
  bool has_parameter_sets = false;  ///< holds an SPS
  std::uint32_t unit_flags = 0;     ///< 0x101, plus bit 16 for a key unit answering a refresh
};

/// A file being replayed: its index, a clock at the chain's rate and a cursor that
/// starts at the first (key) access unit for every new worker.
class Replay {
 public:
  /// Indexes `path` (the error texts of `brindlet_enc_vt::build_index`) for `fps`.
  static std::expected<Replay, std::string> open(const std::filesystem::path& path, std::uint32_t fps);
  Replay(brindlet_enc_vt::FileIndex index, std::uint32_t fps);

  /// One tick after the clock's wait: on a key wish or pending range, moves the
  /// cursor forward (wrapping) to the next key unit; takes a slot (none free, or
  /// shared: nullopt, the pool-empty case, cursor unchanged); writes the unit with
  /// 4-byte start codes; then moves the cursor on by one, wrapping.
  std::optional<ReplayUnit> produce(const TickRequest& request);

  std::size_t cursor() const { return cursor_; }
  const brindlet_enc_vt::FileIndex& index() const { return index_; }
  /// The paced clock the chain waits on before each `produce`.
  FrameClock& clock() { return clock_; }

 private:
  brindlet_enc_vt::FileIndex index_;
  FrameClock clock_;
  std::size_t cursor_ = 0;
};

}  // namespace brindlet_pipeline
