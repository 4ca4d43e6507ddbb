#pragma once
// Evidence of what the Player decoded, for automated runs: DIR/decoded holds the
// first N decoded pictures as raw planes ("000000.yuv", "000001.yuv", …: all
// luma, then Cb, then Cr, one byte per sample at 8 bits, two little-endian
// bytes at 10) and frames.jsonl one compact JSON line per picture. Owned and
// called by the video thread; any failure is meant to end it, so that a run
// never passes with evidence missing.

#include <brindlet_player_decode/probe.hpp>
#include <brindlet_player_decode/vt.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace brindlet_player_decode {

/// A failure of the evidence output. `text()` is what the video thread puts
/// after "decoded evidence: ".
struct EvidenceError {
  std::string message;
  const std::string& text() const { return message; }
  /// "decoded evidence: {text}", the video thread's error message.
  std::string report() const { return "decoded evidence: " + message; }
};

/// What frames.jsonl says of the unit a picture came from, read from its
/// video unit header.
struct EvidenceUnit {
  std::uint64_t encode_us = 0;  // the unit's host time
  std::uint32_t frame_seq = 0;  // the unit number
  bool keyframe = false;
};

class DecodedEvidence {
 public:
  /// Makes DIR/decoded with its missing parents (0777 before the umask) and
  /// creates or truncates frames.jsonl there (0666 before the umask). `frames`
  /// is how many pictures to keep; 0 still makes the folder and the file.
  static std::expected<DecodedEvidence, EvidenceError> open(const std::filesystem::path& dir, std::uint32_t frames);

  DecodedEvidence(DecodedEvidence&&) noexcept;
  DecodedEvidence& operator=(DecodedEvidence&&) noexcept;
  ~DecodedEvidence();

  /// Writes one picture's file and line while pictures remain; nothing once
  /// they are all written. `encoded_bytes` is the unit's length without its
  /// header. Fails with "quality evidence requires the decoder's own pictures"
  /// for any other picture, "decoded picture readback failed" when its planes
  /// cannot be read, or the text of the I/O error.
  std::expected<void, EvidenceError> write(const DecodedFrame& frame, const EvidenceUnit& unit,
                                           std::uint64_t encoded_bytes);

  std::uint32_t remaining() const { return remaining_; }
  std::uint32_t index() const { return index_; }
  const std::filesystem::path& folder() const { return folder_; }

 private:
  class File;
  DecodedEvidence(std::filesystem::path folder, std::unique_ptr<File> lines, std::uint32_t frames);

  std::filesystem::path folder_;
  std::unique_ptr<File> lines_;
  std::vector<std::uint8_t> scratch_;  // one plane's bytes, reused
  std::uint32_t remaining_ = 0;
  std::uint32_t index_ = 0;
};

}  // namespace brindlet_player_decode
