// Cutting an Annex B byte stream into access units.
#include <brindlet_enc_vt/annexb.hpp>

#include <brindlet_media/annexb.hpp>

#include <fmt/format.h>


namespace brindlet_enc_vt {

// Turns a raw Annex B byte stream into an index of access units ready for replay. Each NAL is
// classed by its header, the classes decide where one picture ends and the next begins, and the
// units before the first key unit are dropped. Units hold byte offsets rather than copies, so they
// mean something only together with the data they were cut from.
NalClass classify(Codec codec, std::span<const std::uint8_t> nal) {
  if (codec == Codec::h264) {
    // Reads the first byte unchecked, so the NAL must not be empty. Example: 0x65 & 0x1F is 5, a
    // key slice.
    const unsigned type = nal[0] & 0x1Fu;
    if (type == 7) return NalClass::sps;
    if (type == 8) return NalClass::pps;
    if (type == 9) return NalClass::delimiter;
    if (type == 5) return NalClass::key_slice;
    if (type >= 1 && type <= 4) return NalClass::slice;
    return NalClass::other;
  }
  // The HEVC type is the six bits below the top one: 0x26 >> 1 is 19, a key slice.
  const unsigned type = (nal[0] >> 1) & 0x3Fu;
  if (type == 32) return NalClass::vps;
  if (type == 33) return NalClass::sps;
  if (type == 34) return NalClass::pps;
  if (type == 35) return NalClass::delimiter;
  if (type >= 16 && type <= 23) return NalClass::key_slice;
  if (type <= 9) return NalClass::slice;
  return NalClass::other;
}

// Counts 4 bytes of start code per NAL, whatever length the code had in the source: NALs of 10 and
// 20 bytes give 38.
std::size_t AccessUnit::written_size() const {
  std::size_t size = 0;
  for (const auto& r : nal_ranges) size += (r.end - r.start) + 4;
  return size;
}

std::vector<std::size_t> find_start_codes(std::span<const std::uint8_t> data) {
  namespace annexb = brindlet_media::annexb;
  std::vector<std::size_t> found;
  // Resuming at p + 3 steps over the code just found; a result at or past the end stops the loop.
  for (std::size_t p = annexb::find_start_code(data, 0); p < data.size(); p = annexb::find_start_code(data, p + 3))
    found.push_back(p);
  return found;
}

namespace {

bool is_slice(NalClass c) { return c == NalClass::slice || c == NalClass::key_slice; }

// The first-slice bit: first_mb_in_slice == 0 (H.264) or
// first_slice_segment_in_pic_flag (HEVC), the top bit after the header.
bool first_slice(Codec codec, std::span<const std::uint8_t> nal) {
  if (codec == Codec::h264) return nal.size() >= 2 && (nal[1] & 0x80u) != 0;
  return nal.size() >= 3 && (nal[2] & 0x80u) != 0;
}

}  // namespace

std::vector<AccessUnit> split_access_units(Codec codec, std::span<const std::uint8_t> data) {
  std::vector<AccessUnit> units;
  AccessUnit current;
  // Set once the current unit holds a slice; until then parameter sets and delimiters gather in
  // front of the picture they precede.
  bool after_slice = false;
  std::size_t slices_end = 0;  // NAL count of `current` up to its last slice

  brindlet_media::annexb::Nals nals(data);
  while (const auto nal = nals.next()) {
    const std::size_t start = static_cast<std::size_t>(nal->data() - data.data());
    const NalClass cls = classify(codec, *nal);

    if (after_slice) {
      // A further slice of the same picture lacks the first-slice bit and stays in the unit, as do
      // NALs classed as other.
      const bool boundary = cls == NalClass::vps || cls == NalClass::sps || cls == NalClass::pps ||
                            cls == NalClass::delimiter || (is_slice(cls) && first_slice(codec, *nal));
      if (boundary) {
        units.push_back(std::move(current));
        current = AccessUnit{};
        after_slice = false;
        slices_end = 0;
      }
    }
    current.nal_ranges.push_back(NalRange{start, start + nal->size()});
    if (is_slice(cls)) {
      after_slice = true;
      slices_end = current.nal_ranges.size();
      if (cls == NalClass::key_slice) current.key = true;
    }
  }
  if (after_slice) {
    // Cuts NALs that follow the last slice at the end of the stream. Leftovers without any slice
    // form no unit at all.
    current.nal_ranges.resize(slices_end);
    units.push_back(std::move(current));
  }
  return units;
}

std::expected<FileIndex, std::string> index_bytes(const std::filesystem::path& path, Codec codec,
                                                  std::vector<std::uint8_t> data, std::uint32_t fps) {
  std::vector<AccessUnit> units = split_access_units(codec, data);
  if (units.empty()) return std::unexpected(fmt::format("{}: no access units", path.native()));
  std::size_t first_key = 0;
  while (first_key < units.size() && !units[first_key].key) ++first_key;
  if (first_key == units.size()) return std::unexpected(std::string("no keyframe in the file"));
  // Replay has to start at a picture that decodes without earlier ones.
  units.erase(units.begin(), units.begin() + static_cast<std::ptrdiff_t>(first_key));

  FileIndex index;
  index.codec = codec;
  // Moved only after splitting; the ranges are offsets, so they stay valid.
  index.data = std::move(data);
  index.units = std::move(units);
  // The largest unit sets the size of every pool buffer, so any unit fits in one.
  for (const auto& unit : index.units) index.largest = std::max(index.largest, unit.written_size());
  std::vector<std::vector<std::uint8_t>> buffers(kReplayBuffers, std::vector<std::uint8_t>(index.largest, 0));
  index.pool = brindlet_media::Pool<std::vector<std::uint8_t>>::create(std::move(buffers));
  // A rate of 0 counts as 1, which avoids dividing by zero; 60 gives 16666666 ns.
  index.interval = std::chrono::nanoseconds(1'000'000'000ll / std::max<std::uint32_t>(fps, 1));
  return index;
}

}  // namespace brindlet_enc_vt
