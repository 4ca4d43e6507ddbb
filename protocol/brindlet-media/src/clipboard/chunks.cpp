/*
 * Cuts a clipboard item into chunk bodies and joins such bodies into an item again. The sending
 * side builds each body from an offset into the item and reports where the piece ended, without
 * moving the offset itself. The receiving side holds one partial item at a time: its bodies must
 * come in order and without gaps, and a higher id replaces it. A finished rich item must also
 * unpack before it is handed out.
 */
#include <algorithm>
#include <cstring>

#include "brindlet_media/clipboard.hpp"

namespace brindlet_media::clipboard {

namespace {

template <class T>
void put_le(std::uint8_t* p, T v) {
  // Lowest byte first, whatever the machine's own order: 0x0102 as two bytes becomes 02 01.
  for (std::size_t k = 0; k < sizeof(T); ++k) p[k] = static_cast<std::uint8_t>(v >> (8 * k));
}

template <class T>
T get_le(const std::uint8_t* p) {
  T v = 0;
  for (std::size_t k = sizeof(T); k-- > 0;) v = static_cast<T>(v << 8 | p[k]);
  return v;
}

}  // namespace

std::vector<std::uint8_t> write_chunk(const ChunkHeader& header, std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> body(chunk_header + data.size());
  std::uint8_t* p = body.data();
  put_le(p, header.id);
  p[8] = header.format;
  put_le(p + 9, header.total);
  put_le(p + 13, header.offset);
  if (!data.empty()) std::memcpy(p + chunk_header, data.data(), data.size());
  return body;
}

std::optional<ChunkHeader> read_chunk_header(std::span<const std::uint8_t> body) noexcept {
  if (body.size() < chunk_header) return std::nullopt;
  const std::uint8_t* p = body.data();
  return ChunkHeader{get_le<std::uint64_t>(p), p[8], get_le<std::uint32_t>(p + 9), get_le<std::uint32_t>(p + 13)};
}

ClipChunk ClipOutgoing::next_chunk() const {
  const std::span<const std::uint8_t> all(item->data);
  const std::size_t from = std::min<std::size_t>(offset, all.size());
  const std::size_t end = std::min(all.size(), from + max_chunk_data);
  ClipChunk chunk;
  chunk.body = write_chunk(ChunkHeader{id, static_cast<std::uint8_t>(item->format),
                                       static_cast<std::uint32_t>(all.size()), static_cast<std::uint32_t>(from)},
                           all.subspan(from, end - from));
  chunk.end = static_cast<std::uint32_t>(end);
  chunk.last = end == all.size();
  return chunk;
}

ClipAccept ClipAssembler::accept(std::span<const std::uint8_t> body, Clock::time_point now) {
  // The dereference below relies on `min_chunk_body` being no less than `chunk_header`.
  if (body.size() < min_chunk_body || body.size() > max_chunk_body) return std::unexpected(ClipReject::Malformed);
  const ChunkHeader h = *read_chunk_header(body);
  if (!is_format(h.format)) return std::unexpected(ClipReject::Format);
  const auto format = static_cast<ClipFormat>(h.format);
  if (has_current_ && h.id < current_id_) return std::unexpected(ClipReject::Stale);
  if (has_current_ && h.id == current_id_) {
    // No buffer under the current id means that item was finished, refused or reset, so its
    // remaining chunks are stale.
    if (!buffer_) return std::unexpected(ClipReject::Stale);
    if (h.total != expected_total_ || format != format_) {
      buffer_.reset();
      return std::unexpected(ClipReject::Order);
    }
  } else {
    // A new item: whatever it turns out to be, chunks of older ids are stale from now.
    has_current_ = true;
    current_id_ = h.id;
    buffer_.reset();
    if (h.offset != 0) return std::unexpected(ClipReject::Order);
    if (h.total == 0 || h.total > max_item) return std::unexpected(ClipReject::Size);
    // `last_start_` moves only when an item is let in, so refused attempts do not lengthen the
    // wait.
    if (last_start_ && now - *last_start_ < item_interval) return std::unexpected(ClipReject::Rate);
    last_start_ = now;
    expected_total_ = h.total;
    format_ = format;
    buffer_.emplace();
    buffer_->reserve(h.total);  // the finished item takes this buffer over: no regrowth, no copy
  }
  const auto data = body.subspan(chunk_header);
  std::vector<std::uint8_t>& buffer = *buffer_;
  // The offset must equal the bytes held, so the subtraction cannot wrap. With a total of 100 and
  // 60 held, a chunk at 60 may bring 40 bytes; 41 drop the item.
  if (h.offset != buffer.size() || data.size() > expected_total_ - h.offset) {
    buffer_.reset();
    return std::unexpected(ClipReject::Order);
  }
  buffer.insert(buffer.end(), data.begin(), data.end());
  if (buffer.size() < expected_total_) return std::optional<ClipItem>{};
  // `buffer` refers into `buffer_`, so the bytes must be moved out before the reset.
  ClipItem item{format_, std::move(buffer)};
  buffer_.reset();
  if (item.format == ClipFormat::Rich) {
    if (auto parts = item.unpack_rich(); !parts) return std::unexpected(parts.error());
  }
  return std::optional<ClipItem>(std::move(item));
}

void ClipAssembler::reset() noexcept { buffer_.reset(); }

}  // namespace brindlet_media::clipboard
