#include <brindlet_clips/mp4_writer.hpp>

#include "u64_max.hpp"

#include "bytes.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>
#include <numeric>
#include <optional>

namespace brindlet_clips {

using namespace bytes;

namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint32_t kRateOne = 0x00010000;

// Microseconds after the origin to ticks, half up; times before the origin count as 0.
std::uint64_t to_ticks(std::uint64_t t, std::uint64_t origin, std::uint64_t timescale) {
  if (t <= origin) return 0;
  const unsigned __int128 n = static_cast<unsigned __int128>(t - origin) * timescale + 500'000;
  const unsigned __int128 q = n / 1'000'000;
  return q > kU64Max ? kU64Max : static_cast<std::uint64_t>(q);
}

// The gap below which two frames count as one too many for their time: the
// clip's own frame interval, read from its capture times as the tenth
// shortest of the gaps between frames (a few late or doubled frames do not
// move it). Gaps under 1 ms are left out, as no screen refreshes that fast;
// at most 1/24 s, so that no frame is ever moved further than that. 1 tick
// when the clip has no such gap.
std::uint64_t frame_interval(const std::vector<std::uint64_t>& ticks, std::uint64_t timescale) {
  const std::uint64_t shortest = std::max<std::uint64_t>(timescale / 1000, 1);
  std::vector<std::uint64_t> gaps;
  for (std::size_t i = 1; i < ticks.size(); ++i) {
    if (ticks[i] >= ticks[i - 1] && ticks[i] - ticks[i - 1] >= shortest) gaps.push_back(ticks[i] - ticks[i - 1]);
  }
  if (gaps.empty()) return 1;
  const auto tenth = gaps.begin() + static_cast<std::ptrdiff_t>(gaps.size() / 10);
  std::nth_element(gaps.begin(), tenth, gaps.end());
  return std::clamp<std::uint64_t>(*tenth, 1, std::max<std::uint64_t>(timescale / 24, 1));
}

// Where each frame starts, in ticks after the origin. A frame starts at its
// capture time, except when it comes less than a frame interval after the
// frame before (a late frame just before an on-time one, or two frames whose
// capture times round to the same tick). Then the frame before moves earlier
// when that leaves it an interval after its own predecessor, or else this one
// moves later when that leaves it an interval before the next frame (or ends
// it before the clip's end): each such frame is on screen for a whole
// interval, and a player that shows the file at its frame rate does not find
// two frames in one frame's time. Where there is no such room, the frame
// keeps its time, at least one tick after the frame before. So starts always
// increase; a move is never more than an interval and never handed on to the
// frames after it; and a frame that had to wait a tick or two is back on its
// capture time as soon as the frames leave room, which keeps the clip as long
// as the capture.
std::vector<std::uint64_t> frame_starts(std::span<const ClipSample> samples, std::uint64_t timescale,
                                        std::uint64_t origin, std::uint64_t end_tick) {
  std::vector<std::uint64_t> captured(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) captured[i] = to_ticks(samples[i].time_us, origin, timescale);
  const std::uint64_t interval = frame_interval(captured, timescale);
  std::vector<std::uint64_t> starts(samples.size());
  if (samples.empty()) return starts;
  starts[0] = captured[0];
  for (std::size_t i = 1; i < samples.size(); ++i) {
    const std::uint64_t c = captured[i];
    const std::uint64_t prev = starts[i - 1];
    if (c >= prev && c - prev >= interval) {
      starts[i] = c;
      continue;
    }
    if (i >= 2 && c >= interval && c - interval >= starts[i - 2] && c - interval - starts[i - 2] >= interval) {
      starts[i - 1] = c - interval;
      starts[i] = c;
      continue;
    }
    const std::uint64_t later = prev > kU64Max - interval ? kU64Max : prev + interval;
    const bool room = i + 1 < samples.size() ? later <= captured[i + 1] && captured[i + 1] - later >= interval
                                             : later < end_tick;
    if (room && later - c <= interval) {
      starts[i] = later;
      continue;
    }
    starts[i] = std::max(c, prev == kU64Max ? prev : prev + 1);
  }
  return starts;
}

std::uint64_t sum_of(const std::vector<std::uint32_t>& durations) {
  return std::accumulate(durations.begin(), durations.end(), std::uint64_t{0});
}

// A track's length in movie time (ms): sum of durations × 1000 / timescale.
std::uint64_t length_ms(const TrackPlan& plan) {
  if (plan.timescale == 0) return 0;
  return static_cast<std::uint64_t>(static_cast<unsigned __int128>(sum_of(plan.durations)) * kMovieTimescale /
                                    plan.timescale);
}

// Reads the Exp-Golomb codes of an SPS after its first four bytes (the RBSP with
// emulation-prevention bytes removed).
class BitReader {
 public:
  explicit BitReader(std::vector<std::uint8_t> rbsp) : data_(std::move(rbsp)) {}

  std::optional<std::uint32_t> bit() {
    if (pos_ >= data_.size() * 8) return std::nullopt;
    const std::uint32_t b = (data_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
    ++pos_;
    return b;
  }

  std::optional<std::uint32_t> ue() {
    int zeros = 0;
    for (;;) {
      auto b = bit();
      if (!b) return std::nullopt;
      if (*b == 1) break;
      if (++zeros > 31) return std::nullopt;
    }
    std::uint64_t rest = 0;
    for (int i = 0; i < zeros; ++i) {
      auto b = bit();
      if (!b) return std::nullopt;
      rest = rest << 1 | *b;
    }
    return static_cast<std::uint32_t>((std::uint64_t{1} << zeros) - 1 + rest);
  }

 private:
  std::vector<std::uint8_t> data_;
  std::size_t pos_ = 0;
};

std::vector<std::uint8_t> unescape(std::span<const std::uint8_t> nal) {
  std::vector<std::uint8_t> out;
  out.reserve(nal.size());
  int zeros = 0;
  for (std::uint8_t b : nal) {
    if (b == 0x03 && zeros >= 2) {
      zeros = 0;
      continue;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    out.push_back(b);
  }
  return out;
}

// The High-profile tail of avcC: chroma format and bit depths read from the SPS.
std::optional<std::array<std::uint8_t, 4>> high_profile_extension(std::span<const std::uint8_t> sps) {
  BitReader r(unescape(sps.subspan(4)));
  if (!r.ue()) return std::nullopt;  // seq_parameter_set_id
  auto chroma = r.ue();
  if (!chroma) return std::nullopt;
  const std::uint32_t chroma_format = std::min<std::uint32_t>(*chroma, 3);
  if (chroma_format == 3 && !r.bit()) return std::nullopt;  // separate_colour_plane_flag
  auto luma = r.ue();
  if (!luma) return std::nullopt;
  auto chroma_depth = r.ue();
  if (!chroma_depth) return std::nullopt;
  return std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(0xFC | chroma_format),
                                     static_cast<std::uint8_t>(0xF8 | std::min<std::uint32_t>(*luma, 7)),
                                     static_cast<std::uint8_t>(0xF8 | std::min<std::uint32_t>(*chroma_depth, 7)), 0};
}

void write_avc1(std::vector<std::uint8_t>& out, const ClipMedia& clip) {
  const std::size_t entry = Mp4Writer::open_box(out, "avc1");
  put_zeros(out, 6);
  put_u16(out, 1);  // data_reference_index
  put_zeros(out, 16);
  put_u16(out, static_cast<std::uint16_t>(clip.width));
  put_u16(out, static_cast<std::uint16_t>(clip.height));
  put_u32(out, 0x00480000);  // 72 dpi
  put_u32(out, 0x00480000);
  put_u32(out, 0);
  put_u16(out, 1);  // frame_count
  put_zeros(out, 32);
  put_u16(out, 0x0018);
  put_u16(out, 0xFFFF);  // pre_defined −1
  const std::size_t avcc = Mp4Writer::open_box(out, "avcC");
  put_bytes(out, Mp4Writer::write_avcc(clip.sps, clip.pps));
  Mp4Writer::close_box(out, avcc);
  Mp4Writer::close_box(out, entry);
}

void write_opus_entry(std::vector<std::uint8_t>& out, std::uint8_t channels) {
  const std::size_t entry = Mp4Writer::open_box(out, "Opus");
  put_zeros(out, 6);
  put_u16(out, 1);  // data_reference_index
  put_zeros(out, 8);
  put_u16(out, channels);
  put_u16(out, 16);  // samplesize
  put_u16(out, 0);
  put_u16(out, 0);
  put_u32(out, static_cast<std::uint32_t>(kSoundTimescale << 16));
  const std::size_t dops = Mp4Writer::open_box(out, "dOps");
  put_bytes(out, Mp4Writer::write_dops(channels));
  Mp4Writer::close_box(out, dops);
  Mp4Writer::close_box(out, entry);
}

void write_sample_tables(std::vector<std::uint8_t>& out, const ClipMedia& clip, const TrackPlan& plan,
                         std::span<const std::uint64_t> offsets, bool large, bool sound) {
  const std::size_t stbl = Mp4Writer::open_box(out, "stbl");

  std::size_t box = Mp4Writer::full_box(out, "stsd", 0);
  put_u32(out, 1);
  if (sound) {
    write_opus_entry(out, clip.channels);
  } else {
    write_avc1(out, clip);
  }
  Mp4Writer::close_box(out, box);

  // Durations run-length encoded.
  box = Mp4Writer::full_box(out, "stts", 0);
  const std::size_t stts_count_at = out.size();
  put_u32(out, 0);
  std::uint32_t runs = 0;
  for (std::size_t i = 0; i < plan.durations.size();) {
    std::size_t j = i + 1;
    while (j < plan.durations.size() && plan.durations[j] == plan.durations[i]) ++j;
    put_u32(out, static_cast<std::uint32_t>(j - i));
    put_u32(out, plan.durations[i]);
    ++runs;
    i = j;
  }
  set_u32(out, stts_count_at, runs);
  Mp4Writer::close_box(out, box);

  if (!sound) {
    box = Mp4Writer::full_box(out, "stss", 0);
    const std::size_t count_at = out.size();
    put_u32(out, 0);
    std::uint32_t keys = 0;
    for (std::size_t i = 0; i < plan.samples.size(); ++i) {
      if (!plan.samples[i].key) continue;
      put_u32(out, static_cast<std::uint32_t>(i + 1));
      ++keys;
    }
    set_u32(out, count_at, keys);
    Mp4Writer::close_box(out, box);
  }

  // One entry for chunk 1 and one for each chunk whose sample count differs from the previous entry's.
  box = Mp4Writer::full_box(out, "stsc", 0);
  const std::size_t stsc_count_at = out.size();
  put_u32(out, 0);
  std::uint32_t entries = 0;
  std::size_t last_count = 0;
  for (std::size_t c = 0; c < plan.chunks.size(); ++c) {
    if (c != 0 && plan.chunks[c].count == last_count) continue;
    last_count = plan.chunks[c].count;
    put_u32(out, static_cast<std::uint32_t>(c + 1));
    put_u32(out, static_cast<std::uint32_t>(last_count));
    put_u32(out, 1);
    ++entries;
  }
  set_u32(out, stsc_count_at, entries);
  Mp4Writer::close_box(out, box);

  box = Mp4Writer::full_box(out, "stsz", 0);
  put_u32(out, 0);
  put_u32(out, static_cast<std::uint32_t>(plan.sizes.size()));
  for (std::uint64_t size : plan.sizes) put_u32(out, static_cast<std::uint32_t>(size));
  Mp4Writer::close_box(out, box);

  box = Mp4Writer::full_box(out, large ? "co64" : "stco", 0);
  put_u32(out, static_cast<std::uint32_t>(offsets.size()));
  for (std::uint64_t offset : offsets) {
    if (large) {
      put_u64(out, offset);
    } else {
      put_u32(out, static_cast<std::uint32_t>(offset));
    }
  }
  Mp4Writer::close_box(out, box);

  Mp4Writer::close_box(out, stbl);
}

}  // namespace

std::size_t Mp4Writer::open_box(std::vector<std::uint8_t>& out, std::string_view type) {
  const std::size_t at = out.size();
  put_u32(out, 0);
  put_type(out, type);
  return at;
}

void Mp4Writer::close_box(std::vector<std::uint8_t>& out, std::size_t at) {
  set_u32(out, at, static_cast<std::uint32_t>(out.size() - at));
}

std::size_t Mp4Writer::full_box(std::vector<std::uint8_t>& out, std::string_view type, std::uint32_t flags) {
  const std::size_t at = open_box(out, type);
  put_u32(out, flags & 0x00FFFFFF);  // version 0
  return at;
}

void Mp4Writer::write_matrix(std::vector<std::uint8_t>& out) {
  for (std::uint32_t v : {kRateOne, 0u, 0u, 0u, kRateOne, 0u, 0u, 0u, 0x40000000u}) put_u32(out, v);
}

std::uint32_t Mp4Writer::opus_packet_samples(std::span<const std::uint8_t> packet) {
  if (packet.empty()) return 1;
  const unsigned config = packet[0] >> 3;
  std::uint32_t per_frame;
  if (config < 12) {
    per_frame = std::array<std::uint32_t, 4>{480, 960, 1920, 2880}[config & 3];
  } else if (config < 16) {
    per_frame = std::array<std::uint32_t, 2>{480, 960}[config & 1];
  } else {
    per_frame = std::array<std::uint32_t, 4>{120, 240, 480, 960}[config & 3];
  }
  std::uint32_t frames;
  switch (packet[0] & 3) {
    case 0: frames = 1; break;
    case 1:
    case 2: frames = 2; break;
    default:
      if (packet.size() < 2) return 1;
      frames = packet[1] & 0x3F;
  }
  return std::max<std::uint32_t>(frames * per_frame, 1);
}

TrackPlan Mp4Writer::plan_track(std::span<const ClipSample> samples, std::uint64_t timescale, std::uint64_t origin,
                                std::uint64_t end_us, TrackRules rules) {
  TrackPlan plan;
  plan.samples = samples;
  plan.timescale = timescale;
  if (samples.empty()) return plan;

  plan.durations.reserve(samples.size());
  plan.sizes.reserve(samples.size());
  const std::vector<std::uint64_t> starts =
      rules == TrackRules::Video
          ? frame_starts(samples, timescale, origin, to_ticks(std::max(samples.back().time_us, end_us), origin, timescale))
          : std::vector<std::uint64_t>{};
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const bool last = i + 1 == samples.size();
    const std::uint64_t t = samples[i].time_us;
    const std::uint64_t next = last ? std::max(t, end_us) : samples[i + 1].time_us;
    std::uint64_t duration;
    if (rules == TrackRules::Video) {
      // A frame lasts until the next one starts; the last one until the clip's end.
      const std::uint64_t there = last ? to_ticks(next, origin, timescale) : starts[i + 1];
      const std::uint64_t gap = there > starts[i] ? there - starts[i] : 0;
      duration = last && gap == 0 ? kLastFrameTicks : std::clamp<std::uint64_t>(gap, 1, kU32Max);
    } else {
      const std::uint64_t here = to_ticks(t, origin, timescale);
      const std::uint64_t there = to_ticks(next, origin, timescale);
      const std::uint64_t gap = there > here ? there - here : 0;
      // A hole in the sound becomes one long packet rather than a shift of all that follows.
      const std::uint64_t own = opus_packet_samples(samples[i].data);
      duration = !last && gap > own + own / 2 ? std::min(gap, kU32Max) : own;
    }
    plan.durations.push_back(static_cast<std::uint32_t>(duration));
    plan.sizes.push_back(samples[i].data.size());
  }

  for (std::size_t first = 0; first < samples.size();) {
    const std::uint64_t t0 = samples[first].time_us;
    const std::uint64_t limit = t0 > kU64Max - kChunkSpanUs ? kU64Max : t0 + kChunkSpanUs;
    std::size_t end = first + 1;
    while (end < samples.size() && samples[end].time_us < limit) ++end;
    plan.chunks.push_back(Chunk{first, end - first, t0});
    first = end;
  }

  const std::uint64_t delay = samples.front().time_us > origin ? samples.front().time_us - origin : 0;
  plan.start_ms = delay / 1000 + (delay % 1000 >= 500 ? 1 : 0);
  return plan;
}

MdatLayout Mp4Writer::plan_mdat(const TrackPlan& video, const TrackPlan* sound) {
  MdatLayout layout;
  const TrackPlan* tracks[2] = {&video, sound};
  for (int track = 0; track < 2; ++track) {
    if (tracks[track] == nullptr) continue;
    for (std::size_t c = 0; c < tracks[track]->chunks.size(); ++c)
      layout.order.push_back({tracks[track]->chunks[c].first_time_us, track, c});
  }
  std::sort(layout.order.begin(), layout.order.end(), [](const MdatLayout::Placed& a, const MdatLayout::Placed& b) {
    if (a.first_time_us != b.first_time_us) return a.first_time_us < b.first_time_us;
    if (a.track != b.track) return a.track < b.track;
    return a.chunk < b.chunk;
  });
  layout.video_offsets.resize(video.chunks.size());
  layout.sound_offsets.resize(sound != nullptr ? sound->chunks.size() : 0);
  for (const auto& placed : layout.order) {
    const TrackPlan& plan = *tracks[placed.track];
    (placed.track == 0 ? layout.video_offsets : layout.sound_offsets)[placed.chunk] = layout.total;
    const Chunk& chunk = plan.chunks[placed.chunk];
    for (std::size_t i = chunk.first; i < chunk.first + chunk.count; ++i) layout.total += plan.sizes[i];
  }
  layout.large = layout.total >= kLargeFileThreshold;
  return layout;
}

std::vector<std::uint8_t> Mp4Writer::mdat_header(const MdatLayout& layout) {
  std::vector<std::uint8_t> out;
  out.reserve(16);
  if (layout.large) {
    put_u32(out, 1);
    put_type(out, "mdat");
    put_u64(out, layout.total + 16);
  } else {
    put_u32(out, static_cast<std::uint32_t>(layout.total + 8));
    put_type(out, "mdat");
  }
  return out;
}

std::uint64_t Mp4Writer::movie_duration_ms(const TrackPlan& video, const TrackPlan* sound) {
  std::uint64_t longest = video.start_ms + length_ms(video);
  if (sound != nullptr) longest = std::max(longest, sound->start_ms + length_ms(*sound));
  return longest;
}

std::vector<std::uint8_t> Mp4Writer::write_avcc(std::span<const std::uint8_t> sps,
                                                std::span<const std::vector<std::uint8_t>> pps) {
  std::vector<std::uint8_t> out;
  put_u8(out, 1);
  put_u8(out, sps.size() >= 2 ? sps[1] : 66);
  put_u8(out, sps.size() >= 3 ? sps[2] : 0);
  put_u8(out, sps.size() >= 4 ? sps[3] : 30);
  put_u8(out, 0xFF);  // 4-byte NAL lengths
  put_u8(out, 0xE1);  // one SPS
  put_u16(out, static_cast<std::uint16_t>(sps.size()));
  put_bytes(out, sps);
  put_u8(out, static_cast<std::uint8_t>(pps.size()));
  for (const auto& p : pps) {
    put_u16(out, static_cast<std::uint16_t>(p.size()));
    put_bytes(out, p);
  }
  if (sps.size() >= 4) {
    const std::uint8_t profile = sps[1];
    if (profile == 100 || profile == 110 || profile == 122 || profile == 144) {
      if (auto ext = high_profile_extension(sps)) put_bytes(out, *ext);
    }
  }
  return out;
}

std::vector<std::uint8_t> Mp4Writer::write_dops(std::uint8_t channels) {
  std::vector<std::uint8_t> out;
  put_u8(out, 0);  // Version
  put_u8(out, channels);
  put_u16(out, 0);  // PreSkip
  put_u32(out, static_cast<std::uint32_t>(kSoundTimescale));
  put_u16(out, 0);  // OutputGain
  const bool family1 = channels > 2;
  put_u8(out, family1 ? 1 : 0);
  if (family1) {
    put_u8(out, static_cast<std::uint8_t>(channels - channels / 2));  // StreamCount
    put_u8(out, static_cast<std::uint8_t>(channels / 2));             // CoupledCount
    for (std::uint8_t c = 0; c < channels; ++c) put_u8(out, c);
  }
  return out;
}

void Mp4Writer::write_trak(std::vector<std::uint8_t>& out, const ClipMedia& clip, std::uint32_t track_id,
                           const TrackPlan& plan, std::span<const std::uint64_t> offsets, bool large, bool sound) {
  const std::size_t trak = open_box(out, "trak");
  const std::uint64_t length = length_ms(plan);

  std::size_t box = full_box(out, "tkhd", 3);  // enabled, in movie
  put_u32(out, 0);
  put_u32(out, 0);
  put_u32(out, track_id);
  put_u32(out, 0);
  put_u32(out, static_cast<std::uint32_t>(plan.start_ms + length));
  put_zeros(out, 8);
  put_u16(out, 0);                     // layer
  put_u16(out, sound ? 1 : 0);         // alternate_group
  put_u16(out, sound ? 0x0100 : 0);    // volume
  put_u16(out, 0);
  write_matrix(out);
  put_u32(out, sound ? 0 : clip.width << 16);
  put_u32(out, sound ? 0 : clip.height << 16);
  close_box(out, box);

  // A late first sound packet is an empty edit followed by the media.
  const std::size_t edts = open_box(out, "edts");
  box = full_box(out, "elst", 0);
  put_u32(out, plan.start_ms > 0 ? 2 : 1);
  if (plan.start_ms > 0) {
    put_u32(out, static_cast<std::uint32_t>(plan.start_ms));
    put_u32(out, 0xFFFFFFFF);  // media_time −1
    put_u32(out, kRateOne);
  }
  put_u32(out, static_cast<std::uint32_t>(length));
  put_u32(out, 0);
  put_u32(out, kRateOne);
  close_box(out, box);
  close_box(out, edts);

  const std::size_t mdia = open_box(out, "mdia");
  box = full_box(out, "mdhd", 0);
  put_u32(out, 0);
  put_u32(out, 0);
  put_u32(out, static_cast<std::uint32_t>(plan.timescale));
  std::uint32_t wrapped = 0;
  for (std::uint32_t d : plan.durations) wrapped += d;
  put_u32(out, wrapped);
  put_u16(out, 0x55C4);  // "und"
  put_u16(out, 0);
  close_box(out, box);

  box = full_box(out, "hdlr", 0);
  put_u32(out, 0);
  put_type(out, sound ? "soun" : "vide");
  put_zeros(out, 12);
  put_type(out, sound ? "brindlet sound" : "brindlet video");
  put_u8(out, 0);
  close_box(out, box);

  const std::size_t minf = open_box(out, "minf");
  if (sound) {
    box = full_box(out, "smhd", 0);
    put_zeros(out, 4);
  } else {
    box = full_box(out, "vmhd", 1);
    put_zeros(out, 8);
  }
  close_box(out, box);

  const std::size_t dinf = open_box(out, "dinf");
  box = full_box(out, "dref", 0);
  put_u32(out, 1);
  close_box(out, full_box(out, "url ", 1));  // media in this file
  close_box(out, box);
  close_box(out, dinf);

  write_sample_tables(out, clip, plan, offsets, large, sound);
  close_box(out, minf);
  close_box(out, mdia);
  close_box(out, trak);
}

std::vector<std::uint8_t> Mp4Writer::write_moov(const ClipMedia& clip, const TrackPlan& video, const TrackPlan* sound,
                                                const MdatLayout& layout, std::uint64_t base) {
  std::vector<std::uint8_t> out;
  const std::size_t moov = open_box(out, "moov");

  const std::size_t mvhd = full_box(out, "mvhd", 0);
  put_u32(out, 0);
  put_u32(out, 0);
  put_u32(out, static_cast<std::uint32_t>(kMovieTimescale));
  put_u32(out, static_cast<std::uint32_t>(movie_duration_ms(video, sound)));
  put_u32(out, kRateOne);
  put_u16(out, 0x0100);
  put_zeros(out, 10);
  write_matrix(out);
  put_zeros(out, 24);
  put_u32(out, sound != nullptr ? 3 : 2);  // next_track_ID
  close_box(out, mvhd);

  auto absolute = [base](const std::vector<std::uint64_t>& relative) {
    std::vector<std::uint64_t> offsets(relative.size());
    std::transform(relative.begin(), relative.end(), offsets.begin(), [base](std::uint64_t r) { return base + r; });
    return offsets;
  };
  write_trak(out, clip, 1, video, absolute(layout.video_offsets), layout.large, false);
  if (sound != nullptr) write_trak(out, clip, 2, *sound, absolute(layout.sound_offsets), layout.large, true);

  close_box(out, moov);
  return out;
}

std::vector<std::uint8_t> Mp4Writer::write(const ClipMedia& clip) {
  const std::uint64_t origin = clip.video.empty() ? clip.end_us : clip.video.front().time_us;
  const TrackPlan video = plan_track(clip.video, kVideoTimescale, origin, clip.end_us, TrackRules::Video);

  // Sound before the first frame has no place in the clip. Packets in time order
  // leave a tail that is used where it lies; only packets out of order are copied,
  // and those copies are zeroed once written.
  std::vector<ClipSample> kept;
  const struct ZeroKept {
    std::vector<ClipSample>& packets;
    ~ZeroKept() {
      for (ClipSample& p : packets) std::fill(p.data.begin(), p.data.end(), 0);
    }
  } zero_kept{kept};
  std::optional<TrackPlan> sound;
  if (clip.audio && !clip.audio->empty()) {
    const std::vector<ClipSample>& all = *clip.audio;
    const auto first = std::find_if(all.begin(), all.end(), [origin](const ClipSample& p) { return p.time_us >= origin; });
    std::span<const ClipSample> packets(first, all.end());
    if (!std::all_of(first, all.end(), [origin](const ClipSample& p) { return p.time_us >= origin; })) {
      std::copy_if(first, all.end(), std::back_inserter(kept), [origin](const ClipSample& p) { return p.time_us >= origin; });
      packets = kept;
    }
    sound = plan_track(packets, kSoundTimescale, origin, clip.end_us, TrackRules::Sound);
  }
  const TrackPlan* sound_plan = sound ? &*sound : nullptr;

  const MdatLayout layout = plan_mdat(video, sound_plan);
  constexpr std::uint64_t kFtypSize = 32;
  const std::uint64_t moov_size = write_moov(clip, video, sound_plan, layout, 0).size();
  const std::vector<std::uint8_t> moov =
      write_moov(clip, video, sound_plan, layout, kFtypSize + moov_size + layout.header_size());
  const std::vector<std::uint8_t> header = mdat_header(layout);

  std::vector<std::uint8_t> out;
  out.reserve(kFtypSize + moov.size() + header.size() + layout.total);
  put_u32(out, static_cast<std::uint32_t>(kFtypSize));
  put_type(out, "ftyp");
  put_type(out, "isom");
  put_u32(out, 512);
  for (std::string_view brand : {"isom", "iso2", "avc1", "mp41"}) put_type(out, brand);
  put_bytes(out, moov);
  put_bytes(out, header);

  const TrackPlan* tracks[2] = {&video, sound_plan};
  for (const auto& placed : layout.order) {
    const TrackPlan& plan = *tracks[placed.track];
    const Chunk& chunk = plan.chunks[placed.chunk];
    for (std::size_t i = chunk.first; i < chunk.first + chunk.count; ++i) put_bytes(out, plan.samples[i].data);
  }
  return out;
}

}  // namespace brindlet_clips
