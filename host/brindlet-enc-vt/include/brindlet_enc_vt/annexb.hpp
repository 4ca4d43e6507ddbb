#pragma once
// Annex B byte streams: every NAL unit preceded by a start code.
//
// The writer turns an encoder's length-prefixed sample into one Annex B access
// unit inside a caller's buffer. The reader indexes a recorded .h264/.h265 file
// into access units (byte ranges into the file's bytes, never copies) so that a
// replay can play it from pooled buffers.

#include <brindlet_media/pool.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brindlet_enc_vt {

/// The codecs an Annex B stream can carry here (numbers as everywhere else in
/// the host: 1 "h264", 2 "hevc").
enum class Codec : std::uint8_t { h264 = 1, hevc = 2 };

/// "h264" or "hevc".
std::string_view codec_name(Codec codec);

/// The 4-byte start code written before every NAL unit.
inline constexpr std::uint8_t kStartCode[4] = {0, 0, 0, 1};

/// A write did not fit: `needed` bytes were needed where `had` were available.
struct NoSpace {
  std::size_t needed = 0;
  std::size_t had = 0;
  bool operator==(const NoSpace&) const = default;
};

/// What the writer produced: `parameter_bytes` bytes of parameter sets (with their
/// start codes) at the front, `total` bytes in all.
struct Written {
  std::size_t parameter_bytes = 0;
  std::size_t total = 0;
  bool operator==(const Written&) const = default;
};

/// Writes one access unit from byte 0 of `out`.
///
/// For a key sample, each of `parameter_sets` (in order; the caller leaves out any
/// it could not read) is written as a start code and its bytes. Then `sample`, a
/// sequence of NAL units each preceded by a 4-byte big-endian length, is copied
/// and its length prefixes are turned into start codes in place. Every write
/// checks the room left first and fails with `NoSpace`; the buffer is never grown.
/// On failure the contents of `out` are unspecified.
std::expected<Written, NoSpace> write_access_unit(
    std::span<const std::span<const std::uint8_t>> parameter_sets, bool key,
    std::span<const std::uint8_t> sample, std::span<std::uint8_t> out);

/// The codec of an Annex B file from its name's extension, compared without ASCII
/// case: "264", "avc", "h264" give H.264; "265", "h265", "hevc" give HEVC. The
/// extension is what follows the last dot of the last path component; a dot in the
/// component's first position does not count. Anything else is the text
/// "<path>: extension must be .h264 or .h265/.hevc".
std::expected<Codec, std::string> codec_of_path(const std::filesystem::path& path);

/// How the index sees one NAL unit, by its header's type.
enum class NalClass : std::uint8_t { vps, sps, pps, delimiter, key_slice, slice, other };

/// The class of a non-empty NAL unit (first header byte(s) read; an HEVC unit of
/// one byte is classified from that byte).
NalClass classify(Codec codec, std::span<const std::uint8_t> nal);

/// One NAL unit as a byte range [start, end) into the file's bytes, without its
/// start code and without trailing zero bytes.
struct NalRange {
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const NalRange&) const = default;
};

/// One access unit of a file: its NAL units in order, and whether it holds a key
/// slice (IDR for H.264, IRAP for HEVC).
struct AccessUnit {
  std::vector<NalRange> nal_ranges;
  bool key = false;
  /// Its size written with 4-byte start codes: the sum of (length + 4).
  std::size_t written_size() const;
};

/// Positions i of every start code 00 00 01 in `data` (the NAL unit begins at
/// i + 3), ascending, by the walk the Player uses too (brindlet_media::annexb).
std::vector<std::size_t> find_start_codes(std::span<const std::uint8_t> data);

/// Cuts `data` into access units: NAL units as brindlet_media::annexb::Nals walks
/// them (bytes before the first start code ignored, trailing zeros cut, empty ones
/// skipped); a new access unit starts after a slice at a parameter set, a
/// delimiter, or a slice whose first-slice bit is set; non-slice NAL units at the
/// end of the data are dropped. Nothing is dropped before the first key unit here.
std::vector<AccessUnit> split_access_units(Codec codec, std::span<const std::uint8_t> data);

/// The largest file the reader loads: 512 MiB. A recorded clip to loop is far
/// smaller; anything larger is refused rather than held in memory.
inline constexpr std::uintmax_t kMaxFileBytes = 512ull << 20;

/// Number of output buffers of a file index's pool.
inline constexpr std::size_t kReplayBuffers = 6;

/// A recorded file cut into access units, ready to replay.
struct FileIndex {
  Codec codec = Codec::h264;
  /// The whole file.
  std::vector<std::uint8_t> data;
  /// Access units, the first one key.
  std::vector<AccessUnit> units;
  /// The largest `AccessUnit::written_size`.
  std::size_t largest = 0;
  /// `kReplayBuffers` zero-filled buffers of `largest` bytes each.
  std::shared_ptr<brindlet_media::Pool<std::vector<std::uint8_t>>> pool;
  /// 1 / max(fps, 1) seconds.
  std::chrono::nanoseconds interval{0};
};

/// Builds the index of `data` (the file's bytes, named `path` in texts) for
/// playing at `fps`: "<path>: no access units" when none is found, "no keyframe in
/// the file" when none is key; units before the first key unit are dropped.
std::expected<FileIndex, std::string> index_bytes(const std::filesystem::path& path, Codec codec,
                                                  std::vector<std::uint8_t> data, std::uint32_t fps);

/// Reads the file at `path` (chosen by the host's owner as the picture source) and
/// builds its index: the codec comes from `codec_of_path`; a file that cannot be
/// read gives "<path>: <the system's error text>"; something other than a regular
/// file gives "<path>: not a regular file"; a file above `kMaxFileBytes` gives
/// "<path>: file is larger than 512 MiB"; then as `index_bytes`.
std::expected<FileIndex, std::string> build_index(const std::filesystem::path& path, std::uint32_t fps);

}  // namespace brindlet_enc_vt
