/*
 * Parses an MP4 file held in memory into a `ClipMedia`, and cuts a shorter clip out of such a
 * clip. `read` walks down the box tree from `moov`, turns each `trak` into a `ReadTrack` of sample
 * times, sizes and offsets, checks these against the file size, and only then copies sample bytes.
 * Until that copy, boxes are spans into the caller's buffer, which must stay alive and unchanged
 * during the call. Structural errors travel up as a `ClipError` and end the read. `cut` needs no
 * file: it picks a keyframe and copies the samples from there to the end time.
 */
#include <brindlet_clips/clip_reader.hpp>

#include "u64_max.hpp"

#include "bytes.hpp"

#include <brindlet_model/utf8.hpp>

#include <algorithm>
#include <limits>
#include <numeric>

namespace brindlet_clips {

using namespace bytes;

namespace {

using Bytes = std::span<const std::uint8_t>;

// One sample as the sample tables describe it.
struct ReadSample {
  std::uint64_t start = 0;     // decode time in the track's time scale
  std::uint64_t duration = 0;
  // The value `kU64Max` marks a sample that no chunk holds; `samples_in_file` then rejects the
  // track, even if the sample's size is 0.
  std::uint64_t offset = 0;    // byte offset in the file
  std::uint64_t size = 0;
  bool sync = false;
};

// One track as read.
struct ReadTrack {
  std::uint32_t handler = 0;
  std::uint32_t entry = 0;
  // A view into the file: the `avcC` or `dOps` payload, left empty for other sample entry types.
  Bytes config;
  std::vector<ReadSample> samples;
  std::uint32_t timescale = 0;
  std::uint64_t delay_us = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
};

// The box at `p` in `range`, moving `p` past it; none when fewer than a header's
// bytes remain or the box does not fit the range (the walk of that level ends there).
std::optional<BoxRef> next_box(Bytes range, std::uint64_t& p) {
  // `p` can't pass the end of the range, because a box is accepted only if it fits, so this
  // subtraction does not wrap.
  if (range.size() - p < 8) return std::nullopt;
  std::uint64_t size = get_u32(range, p);
  const std::uint32_t type = get_u32(range, p + 4);
  std::uint64_t header = 8;
  // Size 1 means that the real size follows the type as 64 bits, making the header 16 bytes; size
  // 0 means that the box runs to the end of the range.
  if (size == 1) {
    if (range.size() - p < 16) return std::nullopt;
    size = get_u64(range, p + 8);
    header = 16;
  } else if (size == 0) {
    size = range.size() - p;
  }
  // A size below the header's would make the payload length wrap, and a size too small to move `p`
  // could keep the walk from ending. Comparing with the bytes left avoids adding an untrusted size
  // to `p`.
  if (size < header || size > range.size() - p) return std::nullopt;
  const BoxRef box{type, range.subspan(p + header, size - header)};
  p += size;
  return box;
}

std::unexpected<ClipError> bad_trak() { return std::unexpected(ClipError::malformed("trak")); }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > kU64Max - a ? kU64Max : a + b; }

// value × 1 000 000 / timescale without overflow, saturating.
std::uint64_t ticks_to_us(std::uint64_t value, std::uint32_t timescale) {
  // The product can need more than 64 bits, hence the wider type. The division rounds down: 1500
  // ticks at 90000 give 16666 µs. `timescale` must not be 0, which `read_track` ensures.
  const unsigned __int128 us = static_cast<unsigned __int128>(value) * 1'000'000 / timescale;
  return us > kU64Max ? kU64Max : static_cast<std::uint64_t>(us);
}

// Whether a table of `count` entries of `width` bytes after `header` bytes fits in `payload`.
bool table_fits(Bytes payload, std::uint64_t header, std::uint64_t count, std::uint64_t width) {
  // Dividing the room by `width` avoids a product that could overflow. With 24 payload bytes, an
  // 8-byte header and 8-byte entries, at most 2 entries fit.
  return payload.size() >= header && count <= (payload.size() - header) / width;
}

std::string type_text(std::uint32_t type) {
  const char raw[4] = {static_cast<char>(type >> 24), static_cast<char>(type >> 16), static_cast<char>(type >> 8),
                       static_cast<char>(type)};
  // The four bytes come straight from the file and need not be text, so they go through `lossy`
  // before they enter an error message.
  return brindlet_model::utf8::lossy(std::string_view(raw, 4));
}

constexpr std::uint32_t kMoov = fourcc("moov"), kTrak = fourcc("trak"), kMdia = fourcc("mdia"),
                        kHdlr = fourcc("hdlr"), kMdhd = fourcc("mdhd"), kEdts = fourcc("edts"),
                        kElst = fourcc("elst"), kMinf = fourcc("minf"), kStbl = fourcc("stbl"),
                        kStsd = fourcc("stsd"), kAvc1 = fourcc("avc1"), kAvc3 = fourcc("avc3"),
                        kAvcC = fourcc("avcC"), kOpus = fourcc("Opus"), kDOps = fourcc("dOps"),
                        kStts = fourcc("stts"), kStsz = fourcc("stsz"), kStco = fourcc("stco"),
                        kCo64 = fourcc("co64"), kStsc = fourcc("stsc"), kStss = fourcc("stss"),
                        kSoun = fourcc("soun"), kVide = fourcc("vide");

// The delay of the track's media from the first edit: an empty edit (media_time −1)
// delays the track by its duration in ms.
std::expected<std::uint64_t, ClipError> read_delay(Bytes trak) {
  const auto elst = ClipReader::child_path(trak, kEdts, kElst);
  if (!elst) return 0;
  if (elst->size() < 8) return bad_trak();
  if (get_u32(*elst, 4) == 0) return 0;
  std::uint64_t duration;
  std::int64_t media_time;
  // Version 1 stores 64-bit times, other versions 32-bit ones. The length checks cover just the
  // two fields read here, and only the first edit is looked at.
  if (get_u32(*elst, 0) == 1) {
    if (elst->size() < 24) return bad_trak();
    duration = get_u64(*elst, 8);
    media_time = static_cast<std::int64_t>(get_u64(*elst, 16));
  } else {
    if (elst->size() < 16) return bad_trak();
    duration = get_u32(*elst, 8);
    // The cast to a signed 32-bit value comes first so that 0xFFFFFFFF widens to −1 and matches
    // the empty-edit test below.
    media_time = static_cast<std::int32_t>(get_u32(*elst, 12));
  }
  if (media_time != -1) return 0;
  return duration > kU64Max / 1000 ? kU64Max : duration * 1000;
}

// The sample entry's type, picture size and configuration payload.
std::expected<void, ClipError> read_entry(Bytes stbl, ReadTrack& track) {
  const auto stsd = ClipReader::child(stbl, kStsd);
  if (!stsd || stsd->size() < 8) return bad_trak();
  // The 8 bytes skipped are version, flags and entry count. The count is not used: the boxes are
  // walked instead, and the first one describes the track.
  const auto entries = ClipReader::boxes(stsd->subspan(8));
  if (entries.empty()) return bad_trak();
  const BoxRef& entry = entries.front();
  track.entry = entry.kind;
  if (entry.kind == kAvc1 || entry.kind == kAvc3) {
    // A video entry has 78 bytes of fixed fields before its child boxes, a sound entry 28; the
    // size check must precede both the field reads and the `subspan`.
    if (entry.payload.size() < 78) return bad_trak();
    track.width = get_u16(entry.payload, 24);
    track.height = get_u16(entry.payload, 26);
    const auto avcc = ClipReader::child(entry.payload.subspan(78), kAvcC);
    if (!avcc) return bad_trak();
    track.config = *avcc;
  } else if (entry.kind == kOpus) {
    if (entry.payload.size() < 28) return bad_trak();
    const auto dops = ClipReader::child(entry.payload.subspan(28), kDOps);
    if (!dops) return bad_trak();
    track.config = *dops;
  }
  // An entry of another type is no error here. `read` decides by the handler whether it matters,
  // so a track that is neither sound nor video can pass.
  return {};
}

// The sample tables into samples. Every count is checked against the bytes that
// would have to hold it before anything is allocated for it, so that a small file
// cannot ask for a huge list.
std::expected<void, ClipError> read_samples(Bytes stbl, std::uint64_t file_size, ReadTrack& track) {
  const auto stts = ClipReader::child(stbl, kStts);
  if (!stts || stts->size() < 8) return bad_trak();
  const std::uint64_t stts_entries = get_u32(*stts, 4);
  if (!table_fits(*stts, 8, stts_entries, 8)) return bad_trak();

  const auto stsz = ClipReader::child(stbl, kStsz);
  if (!stsz || stsz->size() < 12) return bad_trak();
  const std::uint64_t fixed_size = get_u32(*stsz, 4);
  const std::uint64_t sample_count = get_u32(*stsz, 8);
  // With a size per sample, the table itself must hold the count. With one fixed size there is no
  // table, so the file size bounds it: 1000 bytes at 100 per sample allow at most 10 samples.
  if (fixed_size == 0 ? !table_fits(*stsz, 12, sample_count, 4)
                      : sample_count > file_size / fixed_size) {
    return bad_trak();
  }

  Bytes offsets;
  std::uint64_t offset_width;
  if (const auto stco = ClipReader::child(stbl, kStco)) {
    offsets = *stco;
    offset_width = 4;
  } else if (const auto co64 = ClipReader::child(stbl, kCo64)) {
    offsets = *co64;
    offset_width = 8;
  } else {
    return bad_trak();
  }
  if (offsets.size() < 8) return bad_trak();
  const std::uint64_t chunk_count = get_u32(offsets, 4);
  if (!table_fits(offsets, 8, chunk_count, offset_width)) return bad_trak();

  const auto stsc = ClipReader::child(stbl, kStsc);
  if (!stsc || stsc->size() < 8) return bad_trak();
  const std::uint64_t stsc_entries = get_u32(*stsc, 4);
  if (!table_fits(*stsc, 8, stsc_entries, 12)) return bad_trak();

  // Durations expanded: never more of them than there are samples.
  std::uint64_t expanded = 0;
  for (std::uint64_t e = 0; e < stts_entries; ++e) expanded = saturating_add(expanded, get_u32(*stts, 8 + 8 * e));
  // The loop that fills in start times indexes `track.samples` without a check of its own, so this
  // test is what keeps it inside the list.
  if (expanded > sample_count) return bad_trak();

  // Without a usable `stss` table, each sample counts as a sync sample; with one, only the samples
  // it lists do.
  std::vector<bool> sync(sample_count, true);
  if (const auto stss = ClipReader::child(stbl, kStss);
      stss && stss->size() >= 8 && table_fits(*stss, 8, get_u32(*stss, 4), 4)) {
    std::fill(sync.begin(), sync.end(), false);
    const std::uint64_t n = get_u32(*stss, 4);
    for (std::uint64_t e = 0; e < n; ++e) {
      const std::uint64_t number = get_u32(*stss, 8 + 4 * e);
      // Sample numbers in the table start at 1, hence the `- 1`; numbers outside the track are
      // ignored.
      if (number >= 1 && number <= sample_count) sync[number - 1] = true;
    }
  }

  track.samples.resize(sample_count);
  {
    std::size_t i = 0;
    std::uint64_t start = 0;
    // Each entry is a run of samples with the same duration: (2, 3000) then (1, 1500) gives starts
    // 0, 3000 and 6000.
    for (std::uint64_t e = 0; e < stts_entries; ++e) {
      const std::uint64_t count = get_u32(*stts, 8 + 8 * e);
      const std::uint64_t delta = get_u32(*stts, 12 + 8 * e);
      for (std::uint64_t k = 0; k < count; ++k, ++i) {
        track.samples[i].start = start;
        track.samples[i].duration = delta;
        start = saturating_add(start, delta);
      }
    }
    // Samples the duration table does not reach last 0 ticks.
    for (; i < sample_count; ++i) track.samples[i].start = start;
  }
  for (std::uint64_t s = 0; s < sample_count; ++s) {
    track.samples[s].size = fixed_size != 0 ? fixed_size : get_u32(*stsz, 12 + 4 * s);
    track.samples[s].sync = sync[s];
  }

  // A chunk's samples-per-chunk is that of the last stsc entry (in table order)
  // whose first_chunk is at or before it: entries sorted by first_chunk are swept
  // along the chunks, keeping the latest table index seen.
  std::vector<std::uint32_t> by_first(stsc_entries);
  std::iota(by_first.begin(), by_first.end(), 0u);
  std::stable_sort(by_first.begin(), by_first.end(), [&](std::uint32_t a, std::uint32_t b) {
    return get_u32(*stsc, 8 + 12 * a) < get_u32(*stsc, 8 + 12 * b);
  });
  // With entries (first chunk 1, 3 samples) and (first chunk 3, 1 sample), chunks 1 and 2 take 3
  // samples each and chunk 3 takes 1. `swept` only moves forward, so the sweep does not rescan the
  // table for each chunk.
  std::size_t swept = 0;
  std::int64_t latest = -1;
  std::uint64_t next_sample = 0;
  for (std::uint64_t c = 1; c <= chunk_count && next_sample < sample_count; ++c) {
    while (swept < by_first.size() && get_u32(*stsc, 8 + 12 * by_first[swept]) <= c) {
      latest = std::max<std::int64_t>(latest, by_first[swept]);
      ++swept;
    }
    // Chunks before the first entry's `first_chunk` get no samples. The `min` below stops the last
    // chunk from running past the sample count.
    const std::uint64_t per_chunk = latest < 0 ? 0 : get_u32(*stsc, 12 + 12 * latest);
    const std::uint64_t take = std::min(per_chunk, sample_count - next_sample);
    std::uint64_t offset = offset_width == 4 ? get_u32(offsets, 8 + 4 * (c - 1)) : get_u64(offsets, 8 + 8 * (c - 1));
    for (std::uint64_t k = 0; k < take; ++k, ++next_sample) {
      track.samples[next_sample].offset = offset;
      // Samples of a chunk lie back to back. Saturating keeps an overflowing offset from wrapping
      // round to a place inside the file.
      offset = saturating_add(offset, track.samples[next_sample].size);
    }
  }
  // Samples no chunk holds have no bytes in the file.
  for (; next_sample < sample_count; ++next_sample) track.samples[next_sample].offset = kU64Max;
  return {};
}

std::expected<ReadTrack, ClipError> read_track(Bytes trak, std::uint64_t file_size) {
  ReadTrack track;
  const auto mdia = ClipReader::child(trak, kMdia);
  if (!mdia) return bad_trak();
  const auto hdlr = ClipReader::child(*mdia, kHdlr);
  if (!hdlr || hdlr->size() < 12) return bad_trak();
  track.handler = get_u32(*hdlr, 8);

  const auto mdhd = ClipReader::child(*mdia, kMdhd);
  if (!mdhd || mdhd->empty()) return bad_trak();
  // Version 1 has 64-bit creation and modification times, which move the time scale from byte 12
  // to byte 20.
  const std::size_t at = (*mdhd)[0] == 1 ? 20 : 12;
  if (mdhd->size() < at + 4) return bad_trak();
  track.timescale = get_u32(*mdhd, at);
  // `ticks_to_us` divides by this value.
  if (track.timescale == 0) return bad_trak();

  auto delay = read_delay(trak);
  if (!delay) return std::unexpected(delay.error());
  track.delay_us = *delay;

  const auto minf = ClipReader::child(*mdia, kMinf);
  if (!minf) return bad_trak();
  const auto stbl = ClipReader::child(*minf, kStbl);
  if (!stbl) return bad_trak();
  if (auto entry = read_entry(*stbl, track); !entry) return std::unexpected(entry.error());
  if (auto samples = read_samples(*stbl, file_size, track); !samples) return std::unexpected(samples.error());
  return track;
}

// A read track's samples as clip samples, their bytes copied out of the file
// (every sample already checked to lie inside it).
std::vector<ClipSample> to_clip_samples(const ReadTrack& track, Bytes file) {
  std::vector<ClipSample> out;
  out.reserve(track.samples.size());
  for (const ReadSample& s : track.samples) {
    // `subspan` does no check of its own, so `samples_in_file` must have passed for this track
    // first.
    const auto bytes = file.subspan(s.offset, s.size);
    out.push_back(ClipSample{std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
                             saturating_add(ticks_to_us(s.start, track.timescale), track.delay_us), s.sync});
  }
  return out;
}

std::uint64_t track_end_us(const ReadTrack& track) {
  if (track.samples.empty()) return 0;
  const ReadSample& last = track.samples.back();
  return saturating_add(track.delay_us, ticks_to_us(saturating_add(last.start, last.duration), track.timescale));
}

bool samples_in_file(const ReadTrack& track, std::uint64_t file_size) {
  return std::ranges::all_of(track.samples, [file_size](const ReadSample& s) {
    // The offset is tested first so that the subtraction can't wrap; adding offset and size
    // instead could overflow.
    return s.offset <= file_size && s.size <= file_size - s.offset;
  });
}

}  // namespace

std::string ClipError::fmt() const {
  switch (kind_) {
    case Kind::NoKeyframe: return "no keyframe in the range";
    case Kind::Malformed: return fmt::format("malformed {}", detail_);
    case Kind::NotH264Opus: return fmt::format("not an H.264 + Opus clip: {}", detail_);
    case Kind::TooShort: return fmt::format("too short: {} ms, at least {} ms", have_ms_, min_ms_);
  }
  return {};
}

// The walk stops quietly at the first box that does not fit, and the boxes before it are still
// returned.
std::vector<BoxRef> ClipReader::boxes(Bytes range) {
  std::vector<BoxRef> out;
  std::uint64_t p = 0;
  while (auto box = next_box(range, p)) out.push_back(*box);
  return out;
}

// Looks only at direct children and returns the first match, so later boxes of the same type are
// not seen.
std::optional<Bytes> ClipReader::child(Bytes range, std::uint32_t type) {
  std::uint64_t p = 0;
  while (auto box = next_box(range, p))
    if (box->kind == type) return box->payload;
  return std::nullopt;
}

std::optional<Bytes> ClipReader::child_path(Bytes range, std::uint32_t outer, std::uint32_t inner) {
  const auto first = child(range, outer);
  if (!first) return std::nullopt;
  return child(*first, inner);
}

std::expected<ClipReader::AvcConfig, ClipError> ClipReader::read_avcc(Bytes payload) {
  const auto bad = [] { return std::unexpected(ClipError::malformed("avcC")); };
  // The sixth byte holds the SPS count, and the first parameter set starts right after it.
  if (payload.size() < 6) return bad();
  AvcConfig config;
  std::size_t p = 6;
  // One parameter set: a u16 length and its bytes.
  const auto take = [&](std::vector<std::uint8_t>* into) {
    if (payload.size() - p < 2) return false;
    const std::size_t length = get_u16(payload, p);
    p += 2;
    if (payload.size() - p < length) return false;
    if (into != nullptr) into->assign(payload.begin() + p, payload.begin() + p + length);
    p += length;
    return true;
  };
  // The count is in the low 5 bits. Only the first SPS is kept, but the others must still be
  // stepped over to reach the PPS count.
  const unsigned sps_count = payload[5] & 0x1F;
  for (unsigned i = 0; i < sps_count; ++i)
    if (!take(i == 0 ? &config.sps : nullptr)) return bad();
  if (sps_count == 0) return bad();
  if (p >= payload.size()) return bad();
  const unsigned pps_count = payload[p++];
  config.pps.resize(pps_count);
  for (unsigned i = 0; i < pps_count; ++i)
    if (!take(&config.pps[i])) return bad();
  // Bytes after the last PPS, such as the High profile extension, are ignored.
  return config;
}

std::expected<ClipMedia, ClipError> ClipReader::read(Bytes file) {
  const auto moov = child(file, kMoov);
  if (!moov) return std::unexpected(ClipError::malformed("moov"));

  std::vector<ReadTrack> tracks;
  for (const BoxRef& box : boxes(*moov)) {
    if (box.kind != kTrak) continue;
    auto track = read_track(box.payload, file.size());
    // One malformed `trak` fails the whole read, whatever kind of track it is.
    if (!track) return std::unexpected(track.error());
    tracks.push_back(std::move(*track));
  }

  ClipMedia clip;
  // These point into `tracks`, which must not grow from here on. If there are several tracks of a
  // kind, the last one is used.
  const ReadTrack* video = nullptr;
  const ReadTrack* sound = nullptr;
  for (const ReadTrack& track : tracks) {
    if (!samples_in_file(track, file.size())) return std::unexpected(ClipError::malformed("sample offset"));
    if (track.handler == kSoun) {
      if (track.entry != kOpus) return std::unexpected(ClipError::not_h264_opus(type_text(track.entry)));
      sound = &track;
    } else if (track.handler == kVide) {
      if (track.entry != kAvc1 && track.entry != kAvc3)
        return std::unexpected(ClipError::not_h264_opus(type_text(track.entry)));
      auto config = read_avcc(track.config);
      if (!config) return std::unexpected(config.error());
      clip.sps = std::move(config->sps);
      clip.pps = std::move(config->pps);
      video = &track;
    }
  }
  if (video == nullptr) return std::unexpected(ClipError::not_h264_opus("no video track"));
  // The first frame must be a sync sample, since decoding can't start on a frame that depends on
  // earlier ones.
  if (video->samples.empty() || !video->samples.front().sync) return std::unexpected(ClipError::no_keyframe());

  // Bytes are copied only for the tracks the clip keeps.
  clip.video = to_clip_samples(*video, file);
  clip.width = video->width;
  clip.height = video->height;
  clip.end_us = track_end_us(*video);
  if (sound != nullptr) {
    clip.audio = to_clip_samples(*sound, file);
    // The second byte of `dOps` is the channel count; a payload too short to hold it counts as
    // stereo.
    clip.channels = sound->config.size() >= 2 ? sound->config[1] : 2;
    clip.end_us = std::max(clip.end_us, track_end_us(*sound));
  }
  return clip;
}

std::expected<ClipMedia, ClipError> ClipReader::cut(const ClipMedia& clip, std::int64_t from_ms, std::int64_t to_ms) {
  if (clip.video.empty()) return std::unexpected(ClipError::no_keyframe());
  const std::uint64_t t0 = clip.video.front().time_us;
  const auto ms_to_us = [](std::int64_t ms) {
    // Negative positions count as 0, the time of the first frame.
    const auto v = static_cast<std::uint64_t>(std::max<std::int64_t>(ms, 0));
    return v > kU64Max / 1000 ? kU64Max : v * 1000;
  };
  const std::uint64_t target = saturating_add(t0, ms_to_us(from_ms));
  const std::uint64_t cut_end = std::min(clip.end_us, saturating_add(t0, ms_to_us(to_ms)));

  auto cut_point = clip.video.end();
  // Searches backwards for the last keyframe at or before the target, so the cut may start earlier
  // than asked: with keyframes at 0, 2 and 4 s, a start of 3.5 s gives 2 s.
  for (auto it = clip.video.end(); it != clip.video.begin();) {
    --it;
    if (it->key && it->time_us <= target) {
      cut_point = it;
      break;
    }
  }
  if (cut_point == clip.video.end()) return std::unexpected(ClipError::no_keyframe());

  const std::uint64_t from = cut_point->time_us;
  // The length counts from the keyframe, not from the requested start. An end at or before the
  // keyframe gives 0 instead of wrapping, and so fails as too short.
  const std::uint64_t length = cut_end > from ? cut_end - from : 0;
  if (length < kMinClipUs) return std::unexpected(ClipError::too_short(length / 1000, kMinClipUs / 1000));

  ClipMedia out;
  out.sps = clip.sps;
  out.pps = clip.pps;
  out.width = clip.width;
  out.height = clip.height;
  out.channels = clip.channels;
  out.end_us = cut_end;
  // The end is exclusive, and the loop stops at the first frame that reaches it, which relies on
  // frames being in time order. Samples keep their original times, so the new clip need not start
  // at 0.
  for (auto it = cut_point; it != clip.video.end() && it->time_us < cut_end; ++it) out.video.push_back(*it);
  if (clip.audio) {
    // Set even if no packet falls in the span, so a clip with sound stays distinct from one
    // without.
    out.audio.emplace();
    for (const ClipSample& packet : *clip.audio)
      if (packet.time_us >= from && packet.time_us < cut_end) out.audio->push_back(packet);
  }
  return out;
}

}  // namespace brindlet_clips
