/*
 * Makes pictures for encoder tests and looks into what the encoder produced. A test creates a
 * pool, has draw() lease a slot and paint a numbered pattern into it, and encodes it under a
 * matching config_for(). The output is then checked in memory with nal_types() or as a file with
 * probe_keys(), which goes through run() to ffprobe.
 */
#include "support/pictures.hpp"

#include <brindlet_enc_vt/annexb.hpp>
#include <brindlet_pipeline/pattern.hpp>

#include <array>
#include <cstdio>
#include <cstdlib>

namespace brindlet_enc_vt::testing {

std::shared_ptr<brindlet_media::Pool<Picture>> picture_pool(std::uint32_t width, std::uint32_t height,
                                                            std::size_t slots) {
  std::vector<Picture> pictures(slots);
  for (auto& p : pictures) {
    p.width = width;
    p.height = height;
    // Black in limited-range NV12. The interleaved chroma plane is half the size of luma: 160x96
    // takes 15360 and 7680 bytes.
    p.luma.assign(std::size_t{width} * height, 16);
    p.chroma.assign(std::size_t{width} * height / 2, 128);
  }
  return brindlet_media::Pool<Picture>::create(std::move(pictures));
}

PictureLease draw(const std::shared_ptr<brindlet_media::Pool<Picture>>& pool, std::uint32_t c, bool drag) {
  auto lease = pool->take();
  // An empty pool ends the test program, so a caller must give leases back before it has taken
  // every slot.
  if (!lease) std::abort();
  // The seed depends on c alone, so the same picture number starts from the same noise on each
  // run.
  std::uint64_t noise = 0x9e3779b97f4a7c15ull + c;
  brindlet_pipeline::draw_pattern(*lease->get_mut(), c, drag, noise);
  return std::move(*lease);
}

EncoderConfig config_for(VideoCodec codec, std::uint32_t width, std::uint32_t height, std::uint32_t kbps) {
  EncoderConfig c;
  c.codec = codec;
  c.width = width;
  c.height = height;
  c.fps_num = 60;
  c.fps_den = 1;
  c.bitrate_kbps = kbps;
  return c;
}

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
  ::pclose(pipe);
  return out;
}

std::vector<bool> probe_keys(const std::filesystem::path& file, VideoCodec codec) {
  const std::string format = codec == VideoCodec::hevc ? "hevc" : "h264";
  const std::string text = run("ffprobe -v error -f " + format +
                               " -show_frames -show_entries frame=key_frame -of csv=p=0 '" + file.native() + "'");
  std::vector<bool> keys;
  for (char c : text)
    if (c == '0' || c == '1') keys.push_back(c == '1');
  return keys;
}

bool have_ffmpeg() { return std::system("ffprobe -version >/dev/null 2>&1") == 0; }

std::vector<int> nal_types(std::span<const std::uint8_t> unit, VideoCodec codec) {
  std::vector<int> types;
  const auto starts = find_start_codes(unit);
  for (std::size_t s : starts) {
    // Each offset points at the three bytes 00 00 01, with the NAL header right after. A start
    // code that ends the unit has no header and is skipped.
    if (s + 3 >= unit.size()) continue;
    const std::uint8_t b = unit[s + 3];
    // H.264 0x65 gives 5, and HEVC 0x26 gives 19.
    types.push_back(codec == VideoCodec::hevc ? (b >> 1) & 0x3f : b & 0x1f);
  }
  return types;
}

}  // namespace brindlet_enc_vt::testing
