// Gathering a clip from the rewind rings, and the Annex B conversion of its frames.
#include "brindlet_clips/maker.hpp"

#include <brindlet_media/annexb.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <utility>
#include <variant>

namespace brindlet_clips {

namespace {

namespace annexb = brindlet_media::annexb;
using brindlet_rewind::RewindEntry;
namespace unit_flags = brindlet_rewind::unit_flags;

constexpr unsigned kSps = 7;
constexpr unsigned kPps = 8;
constexpr unsigned kDelimiter = 9;

// Converts access units one after the other, keeping its list of NAL units between
// calls so that a long walk allocates it once.
class Converter {
 public:
  // Turns `bytes` (one access unit) into its sample in place and sets `sps` and
  // `pps` from it. A 4-byte length takes the place of each kept unit's start code,
  // so the units move towards the front and nothing is copied a second time;
  // only where 3-byte start codes leave too little room before a unit is the
  // sample built in a buffer of its own.
  void run(std::vector<std::uint8_t>& bytes, std::optional<std::vector<std::uint8_t>>& sps,
           std::vector<std::vector<std::uint8_t>>& pps) {
    sps.reset();
    pps.clear();
    kept_.clear();
    std::size_t need = 0;
    bool in_place = true;
    annexb::Nals walk(bytes);
    while (const auto nal = walk.next()) {
      const unsigned type = annexb::nal_type(annexb::NalSyntax::h264, *nal);
      if (type == kDelimiter) continue;
      if (type == kSps) {
        sps.emplace(nal->begin(), nal->end());
      } else if (type == kPps) {
        pps.emplace_back(nal->begin(), nal->end());
      } else {
        const auto at = static_cast<std::size_t>(nal->data() - bytes.data());
        if (need + 4 > at) in_place = false;
        kept_.push_back({at, nal->size()});
        need += 4 + nal->size();
      }
    }
    if (in_place) {
      std::size_t w = 0;
      for (const auto& [at, n] : kept_) {
        std::memmove(bytes.data() + w + 4, bytes.data() + at, n);
        put_length(bytes.data() + w, n);
        w += 4 + n;
      }
      bytes.resize(w);
      return;
    }
    std::vector<std::uint8_t> out(need);
    std::size_t w = 0;
    for (const auto& [at, n] : kept_) {
      put_length(out.data() + w, n);
      std::memcpy(out.data() + w + 4, bytes.data() + at, n);
      w += 4 + n;
    }
    bytes = std::move(out);
  }

 private:
  static void put_length(std::uint8_t* p, std::size_t n) {
    p[0] = static_cast<std::uint8_t>(n >> 24);
    p[1] = static_cast<std::uint8_t>(n >> 16);
    p[2] = static_cast<std::uint8_t>(n >> 8);
    p[3] = static_cast<std::uint8_t>(n);
  }

  struct Kept {
    std::size_t at;
    std::size_t size;
  };
  std::vector<Kept> kept_;
};

// What the walk has taken so far: the clip's parameter sets and samples. Frames are
// converted as soon as the next one begins, while their bytes are still warm.
struct Taking {
  ClipMedia clip;
  bool has_sps = false;
  // A keyframe with other parameter sets came: nothing more is taken.
  bool ended = false;
  // The time of the first frame gathered (taken or not): where the sound begins.
  std::optional<std::uint64_t> first_time;

  void reset() {
    clip.video.clear();
    clip.sps.clear();
    clip.pps.clear();
    has_sps = false;
    ended = false;
    first_time.reset();
  }

  // `frame` is the converted access unit, `sample` its bytes.
  void take(AnnexbSample& frame, std::uint64_t time_us, bool key) {
    if (ended) return;
    if (!has_sps) {
      // Frames before the first keyframe that carries an SPS cannot be decoded.
      if (!key || !frame.sps) return;
      clip.sps = std::move(*frame.sps);
      clip.pps = std::move(frame.pps);
      has_sps = true;
    } else if (key && ((frame.sps && *frame.sps != clip.sps) || (!frame.pps.empty() && frame.pps != clip.pps))) {
      // The encoder started again with other settings: one file holds one set.
      ended = true;
      return;
    }
    if (frame.sample.empty()) return;
    // A picture the encoder sent again carries the time of the one before it. A
    // file's samples must follow each other in time: the repeat is left out (the
    // picture it repeats is in the clip already), unless it is a keyframe, which
    // takes the place of the frame before it.
    if (!clip.video.empty() && time_us <= clip.video.back().time_us) {
      if (!key || clip.video.size() == 1) return;
      clip.video.pop_back();
    }
    clip.video.push_back(ClipSample{std::move(frame.sample), time_us, key});
  }
};

std::uint64_t seconds_us(std::uint64_t seconds) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max() / 1'000'000;
  return seconds > kMax ? std::numeric_limits<std::uint64_t>::max() : seconds * 1'000'000;
}

}  // namespace

AnnexbSample ClipMaker::annexb_to_sample(std::span<const std::uint8_t> access_unit) {
  AnnexbSample out;
  out.sample.assign(access_unit.begin(), access_unit.end());
  Converter converter;
  converter.run(out.sample, out.sps, out.pps);
  return out;
}

std::expected<ClipMedia, GatherError> ClipMaker::gather(const brindlet_rewind::Rewind& keeper, std::uint64_t seconds,
                                                        const WalkHook& hook) {
  seconds = std::max<std::uint64_t>(seconds, 1);
  const std::optional<std::string> track = keeper.settings().track;
  if (!track) return std::unexpected(GatherError::NothingKept);
  const auto video = keeper.ring(*track);
  if (!video) return std::unexpected(GatherError::NothingKept);
  const auto audio = keeper.ring("audio");

  // The snapshot: the newest time, where the walk starts, and the picture.
  std::uint64_t latest = 0;
  std::uint64_t start = 0;
  std::uint64_t cuts = 0;
  double fps = 1.0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  {
    const auto r = video->read();
    if (r->empty()) return std::unexpected(GatherError::NothingKept);
    latest = r->entry(r->end() - 1)->time_us;
    const std::uint64_t back = seconds_us(seconds);
    const std::uint64_t target = latest > back ? latest - back : 0;
    const auto anchor = r->find_anchor(target, 0);
    if (!anchor) return std::unexpected(GatherError::NothingKept);
    start = *anchor;
    // A clip never reaches back across a gap.
    for (std::uint64_t s = r->end(); s-- > r->first();) {
      if ((r->entry(s)->flags & unit_flags::after_gap) != 0) {
        start = std::max(start, s);
        break;
      }
    }
    const brindlet_pipeline::TrackMedia media = video->media();
    const auto* v = std::get_if<brindlet_pipeline::VideoMedia>(&media.value);
    if (v == nullptr) return std::unexpected(GatherError::NothingKept);
    fps = std::max(1.0, static_cast<double>(v->fps.num) / static_cast<double>(std::max<std::uint32_t>(v->fps.den, 1)));
    width = v->size.width;
    height = v->size.height;
    cuts = r->cuts();
  }

  Taking taking;
  Converter converter;
  // The access unit being gathered; converted in place, it becomes the sample.
  AnnexbSample frame;
  std::vector<std::uint8_t> scratch;  // each unit's payload on its way out of the ring
  std::uint64_t frame_time = 0;
  bool frame_key = false;
  bool frame_open = false;
  const auto finish_frame = [&] {
    if (!frame_open) return;
    frame_open = false;
    if (taking.ended) return;
    converter.run(frame.sample, frame.sps, frame.pps);
    taking.take(frame, frame_time, frame_key);
    frame.sample = {};
  };

  for (std::uint64_t seq = start; !taking.ended; ++seq) {
    std::optional<RewindEntry> e;
    bool gone = false;
    bool past_end = false;
    {
      const auto r = video->read();
      // A cut takes units back (a private spell may have begun): what was gathered
      // may hold some of them, so it goes like overwritten units do.
      if (r->cuts() != cuts) {
        cuts = r->cuts();
        gone = true;
      }
      if (seq >= r->end()) {
        past_end = true;
      } else if (seq < r->first()) {
        gone = true;
      } else if (!gone) {
        e = r->read(seq, scratch);
      }
    }
    if (hook) hook(seq);
    if (gone) {
      frame_open = false;
      taking.reset();
    }
    if (past_end) break;
    if (gone) continue;
    if (e->time_us > latest) break;
    const bool first = !taking.first_time.has_value();
    if (first && !e->usable_anchor()) continue;
    if (first || (e->flags & unit_flags::counted) != 0) {
      // The unit's buffer becomes the frame's (and, converted in place, the
      // sample's): a frame taken leaves a fresh buffer behind for the next read.
      finish_frame();
      frame.sample.swap(scratch);
      frame_time = e->time_us;
      frame_key = (e->flags & unit_flags::anchor) != 0;
      frame_open = true;
      if (first) taking.first_time = e->time_us;
    } else {
      frame.sample.insert(frame.sample.end(), scratch.begin(), scratch.end());
    }
  }
  finish_frame();

  if (taking.clip.video.empty()) return std::unexpected(GatherError::NoKeyframe);
  ClipMedia clip = std::move(taking.clip);
  clip.width = width;
  clip.height = height;
  clip.end_us = latest + static_cast<std::uint64_t>(1'000'000.0 / fps);
  if (audio) {
    auto kept = audio->packets(*taking.first_time, clip.end_us, scratch);
    std::vector<ClipSample> sound;
    sound.reserve(kept.packets.size());
    for (auto& p : kept.packets) sound.push_back(ClipSample{std::move(p.payload), p.time_us, p.flags != 0});
    clip.audio = std::move(sound);
    clip.channels = kept.channels;
  }
  return clip;
}

}  // namespace brindlet_clips
