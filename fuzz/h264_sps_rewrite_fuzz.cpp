// The SPS rewrite on arbitrary NAL units: a rewritten SPS parses again, equal to
// the received one but for a bitstream restriction that asks for no reordering,
// carries no start code, and needs no second rewrite.
#include <brindlet_player_decode/h264.hpp>

#include <algorithm>
#include <cstdlib>

using namespace brindlet_player_decode;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::span<const std::uint8_t> nal(bytes, size);
  const auto out = h264::sps_without_reordering(nal);
  if (!out) return 0;
  if (out->size() < 2 || out->front() != bytes[0]) std::abort();
  for (std::size_t i = 1; i + 2 < out->size(); ++i)
    if ((*out)[i] == 0 && (*out)[i + 1] == 0 && (*out)[i + 2] <= 2) std::abort();

  auto before = h264::parse_sps(nal.subspan(1));
  auto after = h264::parse_sps(std::span(*out).subspan(1));
  if (!before || !after || !after->vui) std::abort();
  const std::uint32_t target = std::max<std::uint32_t>(before->max_num_ref_frames, 1);
  H264Vui expected = before->vui.value_or(H264Vui{});
  expected.bitstream_restriction_flag = true;
  expected.max_num_reorder_frames = 0;
  expected.max_dec_frame_buffering = target;
  if (*after->vui != expected) std::abort();
  before->vui.reset();
  after->vui.reset();
  if (*before != *after) std::abort();
  if (h264::sps_without_reordering(*out).has_value()) std::abort();
  return 0;
}
