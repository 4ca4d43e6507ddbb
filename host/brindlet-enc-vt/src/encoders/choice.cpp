// The encoder choice: which codecs to offer, in which order, on which backend.
#include "brindlet_enc_vt/encoders.hpp"

#include <algorithm>

namespace brindlet_enc_vt::encoders {

namespace {

// The entry of largest area for a codec, codecs then alternates, the later one
// winning on equal areas.
const CodecEntry* largest(const EncoderReport& report, VideoCodec codec) {
  // Stays null when neither list holds the codec. Callers take that as "not offered": probe_size
  // answers nullopt and choose_encoder lists no limit.
  const CodecEntry* best = nullptr;
  auto visit = [&](const std::vector<CodecEntry>& list) {
    for (const CodecEntry& e : list) {
      if (e.codec != codec) continue;
      // One factor is widened to 64 bits before the product, since a 32-bit area would wrap:
      // 65536x65536 would count as 0.
      if (best == nullptr || std::uint64_t{e.w} * e.h >= std::uint64_t{best->w} * best->h) best = &e;
    }
  };
  visit(report.codecs);
  visit(report.alternates);
  return best;
}

// Backend classes: lower is better.
int backend_class(Backend b) {
  // Quick Sync is 1, software 2 and the rest 0, the best class. choose_encoder compares these
  // classes to find the failures that explain a lesser first backend.
  if (b == Backend::quicksync) return 1;
  if (b == Backend::software) return 2;
  return 0;
}

// The first backend at the codec's probe size, when it may serve the codec: any
// backend for H.264, a backend other than software for the others.
bool usable(const EncoderReport& report, VideoCodec codec, std::uint32_t w, std::uint32_t h) {
  auto size = probe_size(report, codec, w, h);
  if (!size) return false;
  auto backends = backends_at(report, codec, *size);
  if (backends.empty()) return false;
  return codec == VideoCodec::h264 || backends.front() != Backend::software;
}

}  // namespace

// Gives the wished size when the codec's largest entry holds it in both directions, otherwise that
// size scaled down into the entry with its aspect ratio kept. Either way both sides are made even,
// and nullopt means the codec has no entry.
std::optional<Size> probe_size(const EncoderReport& report, VideoCodec codec, std::uint32_t w, std::uint32_t h) {
  const CodecEntry* e = largest(report, codec);
  if (e == nullptr) return std::nullopt;
  std::uint64_t sw = w, sh = h;
  if (!(e->w >= w && e->h >= h)) {
    // At least 1 on each side, as W and H are divisors below and a wish may have a zero side.
    const std::uint64_t W = std::max<std::uint32_t>(w, 1), H = std::max<std::uint32_t>(h, 1);
    // Cross products compare the aspect ratios without division. With an entry of 4096x2160, a
    // wish of 2560x2880 is bound by height and gives 1920x2160, while 5120x1440 is bound by width
    // and gives 4096x1152.
    if (std::uint64_t{e->h} * W < std::uint64_t{e->w} * H) {
      sw = std::uint64_t{e->h} * W / H;
      sh = e->h;
    } else {
      sw = e->w;
      sh = std::uint64_t{e->w} * H / W;
    }
  }
  // Clears the lowest bit after raising the value to at least 2, so the result is even and not
  // zero. A wish of 1921x1080 becomes 1920x1080, which choose_encoder then no longer counts as the
  // full wished size.
  auto even = [](std::uint64_t v) { return static_cast<std::uint32_t>(std::max<std::uint64_t>(v, 2) & ~1ull); };
  return Size{even(sw), even(sh)};
}

// Lists the backends whose entry holds the size, main entries before alternates. The order
// matters: usable, can_colour and the note in choose_encoder treat the front one as the backend
// that serves the codec.
std::vector<Backend> backends_at(const EncoderReport& report, VideoCodec codec, Size size) {
  std::vector<Backend> out;
  auto visit = [&](const std::vector<CodecEntry>& list) {
    for (const CodecEntry& e : list) {
      if (e.codec == codec && e.w >= size.first && e.h >= size.second) out.push_back(e.backend);
    }
  };
  visit(report.codecs);
  visit(report.alternates);
  return out;
}

bool can_colour(const EncoderReport& report, VideoCodec codec, Size size, bool hdr, bool yuv444) {
  const auto backends = backends_at(report, codec, size);
  if (backends.empty()) return false;
  // The colour flags come from one entry, the first in list order that belongs to the front
  // backend; flags of backends further back do not count.
  const CodecEntry* entry = nullptr;
  for (const auto* list : {&report.codecs, &report.alternates}) {
    for (const CodecEntry& e : *list) {
      if (entry == nullptr && e.codec == codec && e.backend == backends.front()) entry = &e;
    }
  }
  if (entry == nullptr) return false;
  // HDR needs a ten-bit entry and a codec other than H.264, and it is refused together with 4:4:4.
  // Plain 8-bit 4:2:0 falls through to true.
  if (hdr) return !yuv444 && codec != VideoCodec::h264 && entry->ten_bit;
  if (yuv444) return entry->yuv444;
  return true;
}

EncoderChoice choose_encoder(const EncoderReport& report, std::uint32_t w, std::uint32_t h) {
  EncoderChoice choice;
  static constexpr VideoCodec kPreference[] = {VideoCodec::av1, VideoCodec::hevc, VideoCodec::h264};
  std::vector<VideoCodec> order;
  // The first usable codec heads the list and the inner loop adds the usable ones after it, so the
  // outer loop can stop there. The result holds the usable codecs in order of preference.
  for (std::size_t i = 0; i < 3; ++i) {
    if (!usable(report, kPreference[i], w, h)) continue;
    order.push_back(kPreference[i]);
    for (std::size_t j = i + 1; j < 3; ++j) {
      if (usable(report, kPreference[j], w, h)) order.push_back(kPreference[j]);
    }
    break;
  }
  // Codecs that run at the full wished size come first.
  std::stable_partition(order.begin(), order.end(), [&](VideoCodec c) {
    // The partition is stable, so preference still decides within each group. For a wish of
    // 5120x2880, with AV1 limited to 4096x2160 and HEVC to 8192x4320 on hardware, the order AV1,
    // HEVC becomes HEVC, AV1.
    auto size = probe_size(report, c, w, h);
    return size && *size == Size{w, h};
  });
  // The order is never left empty: H.264 stands in even when no backend is usable for it, and its
  // backend list may then be empty.
  if (order.empty()) order.push_back(VideoCodec::h264);
  choice.codec_order = order;

  for (VideoCodec c : order) {
    const Size size = probe_size(report, c, w, h).value_or(Size{w, h});
    brindlet_pipeline::EncoderEntry entry{c, {}};
    for (Backend b : backends_at(report, c, size)) entry.backends.push_back(static_cast<std::uint8_t>(b));
    choice.encoder_entries.push_back(std::move(entry));
    if (const CodecEntry* e = largest(report, c)) choice.codec_limits.push_back({c, e->w, e->h});
    brindlet_pipeline::CodecColourModes modes{c, {}};
    // HDR is listed before 4:4:4 when both work. An empty list means that the codec has neither.
    if (can_colour(report, c, size, true, false)) {
      modes.modes.push_back(brindlet_pipeline::kHdr);
      if (can_colour(report, c, size, false, true)) modes.modes.push_back(brindlet_pipeline::kYuv444);
    } else if (can_colour(report, c, size, false, true)) {
      modes.modes.push_back(brindlet_pipeline::kYuv444);
    }
    choice.colour_modes.push_back(std::move(modes));
  }

  if (!choice.encoder_entries.empty() && !choice.encoder_entries.front().backends.empty()) {
    const auto first = static_cast<Backend>(choice.encoder_entries.front().backends.front());
    const VideoCodec codec = choice.encoder_entries.front().codec;
    if (first == Backend::quicksync || first == Backend::software) {
      std::string note;
      for (const FailureEntry& f : report.failures) {
        // Keeps failures of the same codec on a strictly better class. With software first,
        // failures on nvenc and quicksync give "nvenc: <why>; quicksync: <why>"; with quicksync
        // first, a failure on software is left out.
        if (f.codec != codec || backend_class(f.backend) >= backend_class(first)) continue;
        if (!note.empty()) note += "; ";
        note += std::string(backend_word(f.backend)) + ": " + f.why;
      }
      if (!note.empty()) choice.note = std::move(note);
    }
  }
  choice.timings = report.timings;
  choice.forced_missing = report.forced_missing.value_or("");
  return choice;
}

}  // namespace brindlet_enc_vt::encoders
