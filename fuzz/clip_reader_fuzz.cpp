// The clip reader and trimmer over any bytes: `read` never reads outside the file
// and never asks for more memory than the file's size justifies; whatever it reads
// can be cut, and whatever is cut, written and read again reads back with the same
// number of frames. The last 16 bytes, when there are that many, also give the
// cut's start and end in ms.
#include <brindlet_clips/clip_reader.hpp>
#include <brindlet_clips/mp4_writer.hpp>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

using namespace brindlet_clips;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> file(data, size);
  auto clip = ClipReader::read(file);
  if (!clip) {
    if (clip.error().fmt().empty()) std::abort();
    return 0;
  }
  if (clip->video.empty() || !clip->video.front().key) std::abort();

  std::int64_t from_ms = 0, to_ms = 10'000;
  if (size >= 16) {
    std::memcpy(&from_ms, data + size - 16, 8);
    std::memcpy(&to_ms, data + size - 8, 8);
  }
  for (const auto& [from, to] : {std::pair{from_ms, to_ms}, std::pair<std::int64_t, std::int64_t>{0, INT64_MAX}}) {
    const auto cut = ClipReader::cut(*clip, from, to);
    if (!cut) continue;
    if (cut->video.empty() || !cut->video.front().key || cut->end_us > clip->end_us) std::abort();
    const auto again = ClipReader::read(Mp4Writer::write(*cut));
    if (!again || again->video.size() != cut->video.size()) std::abort();
  }
  return 0;
}
