#pragma once
// A 1080p H.264 clip for the Player's decoding benches, and their baseline loop: 60 pictures of ffmpeg's
// testsrc2 at 60 fps, a key unit every 30, no B-frames, made once per process
// by Debian's ffmpeg with libx264 and split into access units at the
// delimiters libx264 writes with aud=1 (each NAL unit behind a 4-byte start
// code).

#include <brindlet_media/annexb.hpp>
#include <brindlet_player_decode/vt.hpp>

#include <benchmark/benchmark.h>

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

/// The baseline of the decoding benches: each unit of the clip straight into
/// VtDecoder::decode, round after round (a round starts on its key unit), with
/// the pictures counted per second.
inline void decode_clip_units(benchmark::State& state) {
  namespace decode = brindlet_player_decode;
  const auto& list = h264_clip_1080p();
  decode::VtDecoder decoder(decode::Codec::h264);
  std::size_t i = 0, pictures = 0;
  for (auto _ : state) {
    decode::DecodeInput input;
    input.data = list[i];
    input.received_us = 1;
    input.frame_seq = static_cast<std::uint32_t>(i);
    auto frame = decoder.decode(input);
    if (!frame) {
      state.SkipWithError(frame.error().text().c_str());
      break;
    }
    pictures += frame->has_value();
    benchmark::DoNotOptimize(frame);
    i = (i + 1) % list.size();
  }
  state.counters["pictures/s"] = benchmark::Counter(static_cast<double>(pictures), benchmark::Counter::kIsRate);
}

}  // namespace brindlet_bench
