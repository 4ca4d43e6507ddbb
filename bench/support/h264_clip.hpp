#pragma once
// A 1080p H.264 clip for the Player's decoding benches: 60 pictures of ffmpeg's
// testsrc2 at 60 fps, a key unit every 30, no B-frames, made once per process
// by Debian's ffmpeg with libx264 and split into access units at the
// delimiters libx264 writes with aud=1 (each NAL unit behind a 4-byte start
// code).

#include <brindlet_media/annexb.hpp>

#include <fmt/format.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace brindlet_bench {

inline const std::vector<std::vector<std::uint8_t>>& h264_clip_1080p() {
  namespace annexb = brindlet_media::annexb;
  static const std::vector<std::vector<std::uint8_t>> list = [] {
    const auto file = std::filesystem::temp_directory_path() / fmt::format("brindlet-h264-clip-{}.h264", ::getpid());
    const std::string command = fmt::format(
        "ffmpeg -y -hide_banner -nostdin -loglevel error -f lavfi -i testsrc2=size=1920x1080:rate=60 -frames:v 60 "
        "-c:v libx264 -preset veryfast -pix_fmt yuv420p -bf 0 -g 30 -b:v 12M -x264-params aud=1 -f h264 '{}'",
        file.native());
    if (std::system(command.c_str()) != 0) std::abort();
    std::ifstream in(file, std::ios::binary);
    const std::vector<std::uint8_t> stream((std::istreambuf_iterator<char>(in)), {});
    std::filesystem::remove(file);
    std::vector<std::vector<std::uint8_t>> out;
    annexb::Nals nals(stream);
    while (auto nal = nals.next()) {
      if (annexb::nal_type(annexb::NalSyntax::h264, *nal) == 9 || out.empty()) out.emplace_back();
      out.back().insert(out.back().end(), {0, 0, 0, 1});
      out.back().insert(out.back().end(), nal->begin(), nal->end());
    }
    return out;
  }();
  return list;
}

}  // namespace brindlet_bench
