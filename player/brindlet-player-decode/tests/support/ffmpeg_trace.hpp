#pragma once
// Running FFmpeg from the tests and reading what its trace_headers filter prints,
// so that the parameter-set readers can be compared with FFmpeg's own reading.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace brindlet_player_decode::testing {

/// The standard output of a shell command (empty when it cannot be started).
std::string run(const std::string& command);

/// A new empty folder under /tmp whose name starts with `prefix`; empty when it
/// cannot be made.
std::filesystem::path make_temp_dir(const std::string& prefix);

/// "{width},{height}\n" of the first video stream, as ffprobe reports it.
std::string probed_size(const std::filesystem::path& file);

std::vector<std::uint8_t> read_file(const std::filesystem::path& path);

/// The md5 of `bytes` in lower-case hex.
std::string md5_hex(std::span<const std::uint8_t> bytes);

/// The md5 of each picture ffmpeg decodes from `file`, as `-f framemd5` hashes
/// it in the layout `pix_fmt` (planes one after another, 10-bit samples as two
/// little-endian bytes).
std::vector<std::string> framemd5s(const std::filesystem::path& file, const std::string& pix_fmt);
void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

/// One syntax element as trace_headers prints it: "<bit> <name> <bits> = <value>".
struct Element {
  std::uint64_t position = 0;
  std::string name;
  std::int64_t value = 0;
  bool operator==(const Element&) const = default;
};

void PrintTo(const Element& e, std::ostream* os);

/// The elements of the first section titled `title` (for instance "Sequence
/// Parameter Set") that trace_headers prints for `file`, up to the first line
/// that is not an element with a value.
std::vector<Element> trace_section(const std::filesystem::path& file, const std::string& title);

/// Every element of every section that trace_headers prints for `file`.
std::vector<Element> trace_all(const std::filesystem::path& file);

/// The elements by name; the first of each name is kept.
std::map<std::string, std::int64_t> by_name(const std::vector<Element>& elements);

/// A traced element's value by name, or `absent` when FFmpeg did not print it.
using Traced = std::function<std::int64_t(const std::string& name, std::int64_t absent)>;

/// Expects the colour fields an H.264 or HEVC VUI keeps to be the traced ones.
template <typename Vui>
void expect_vui_colour(const Vui& v, const Traced& get) {
  EXPECT_EQ(v.video_signal_type_present_flag, get("video_signal_type_present_flag", 0));
  EXPECT_EQ(v.video_full_range_flag, get("video_full_range_flag", 0));
  EXPECT_EQ(v.colour_description_present_flag, get("colour_description_present_flag", 0));
  EXPECT_EQ(v.colour_primaries, get("colour_primaries", 2));
  EXPECT_EQ(v.transfer_characteristics, get("transfer_characteristics", 2));
  EXPECT_EQ(v.matrix_coefficients, get("matrix_coefficients", 2));
  EXPECT_EQ(v.chroma_loc_info_present_flag, get("chroma_loc_info_present_flag", 0));
  EXPECT_EQ(v.chroma_sample_loc_type_top_field, get("chroma_sample_loc_type_top_field", 0));
}

}  // namespace brindlet_player_decode::testing
