/*
 * Turns records into bytes and back: a fixed 16-byte header followed by a body that runs to the
 * end of the record. Encoding and whole-buffer decoding work on one bare record, while stream
 * parsing expects a 32-bit length word before it. The stream reader checks the stream's opening
 * header once, gathers input in a buffer, and cuts complete records out of it through the parser,
 * which moves a shared read position. Bytes of an unfinished record wait in that buffer for the
 * next push.
 */
#include "brindlet_msp/record.hpp"

#include <algorithm>
#include <cstring>

namespace brindlet_msp {
namespace {

constexpr std::size_t length_word = 4;

// Reads 16 bytes with no bounds check, so callers test the size first. Byte 2, the unit kind, is
// skipped because both callers compare it themselves.
RecordHeader read_header(const std::uint8_t* p) {
  RecordHeader h;
  h.track = load_u16(p);
  h.flags = p[3];
  h.kind = p[4];
  h.schema = p[5];
  h.sequence = load_u16(p + 6);
  h.time_us = load_u64(p + 8);
  return h;
}

}  // namespace

std::expected<std::size_t, WireError> Record::encode(const RecordHeader& header,
                                                     std::span<const std::uint8_t> body,
                                                     std::span<std::uint8_t> out) {
  const std::size_t had = out.size();
  // Field end offsets in header order; the first that does not fit is reported.
  constexpr std::size_t field_ends[] = {2, 3, 4, 5, 6, 8, 16};
  // With 7 bytes of room, the ends 2 to 6 fit and 8 does not, so the error asks for 8 and reports
  // 7.
  for (std::size_t end : field_ends) {
    if (had < end) return std::unexpected(WireError::buffer_too_small(end, had));
  }
  const std::size_t total = RecordHeader::size + body.size();
  if (had < total) return std::unexpected(WireError::buffer_too_small(total, had));

  std::uint8_t* p = out.data();
  store_u16(p, header.track);
  p[2] = unit_kind::record;
  p[3] = header.flags;
  p[4] = header.kind;
  p[5] = header.schema;
  store_u16(p + 6, header.sequence);
  store_u64(p + 8, header.time_us);
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!body.empty()) std::memcpy(p + RecordHeader::size, body.data(), body.size());
  return total;
}

std::vector<std::uint8_t> Record::to_vec(const RecordHeader& header, std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> out(RecordHeader::size + body.size());
  (void)encode(header, body, out);  // sized for it: cannot fail
  return out;
}

// An empty optional means more bytes are needed and leaves pos alone. The returned view borrows
// from buffer, so it lasts only as long as those bytes stay put.
std::expected<std::optional<RecordView>, WireError> Record::parse(
    std::span<const std::uint8_t> buffer, std::size_t& pos, std::uint32_t max_record) {
  if (pos > buffer.size()) return std::optional<RecordView>{};
  const std::size_t unread = buffer.size() - pos;
  if (unread < length_word) return std::optional<RecordView>{};
  const std::uint8_t* p = buffer.data() + pos;
  const std::uint32_t len = load_u32(p);
  if (len < RecordHeader::size) {
    return std::unexpected(WireError::invalid("record len", "shorter than the header"));
  }
  // Tested before waiting for the body, so an oversized length is refused at once instead of being
  // buffered for.
  if (len > max_record) return std::unexpected(WireError::too_large(len));
  // Subtracting on this side cannot wrap, as unread is at least 4 here. For len 26, 30 unread
  // bytes are enough and 29 are not.
  if (unread - length_word < len) return std::optional<RecordView>{};

  pos += length_word + len;
  const std::uint8_t* rec = p + length_word;
  if (rec[2] != unit_kind::record) return std::unexpected(WireError::unknown("record kind", rec[2]));
  RecordView v{read_header(rec), {}};
  v.body = std::span<const std::uint8_t>(rec + RecordHeader::size, len - RecordHeader::size);
  return std::optional<RecordView>{v};
}

std::expected<RecordView, WireError> Record::decode(std::span<const std::uint8_t> in) {
  const std::size_t a = in.size();
  if (a < 4) {
    // Track (2), then the kind byte (3), then flags (4).
    const std::size_t needed = a < 2 ? 2 : a + 1;
    return std::unexpected(WireError::truncated(needed, a));
  }
  if (in[2] != unit_kind::record) return std::unexpected(WireError::unknown("record kind", in[2]));
  if (a < RecordHeader::size) {
    // kind (5), schema (6), sequence (8), time_us (16).
    std::size_t needed = 16;
    if (a == 4) needed = 5;
    else if (a == 5) needed = 6;
    else if (a < 8) needed = 8;
    return std::unexpected(WireError::truncated(needed, a));
  }
  RecordView v{read_header(in.data()), in.subspan(RecordHeader::size)};
  return v;
}

RecordStreamReader::RecordStreamReader(std::uint16_t track, std::uint32_t max_record)
    : track_(track), max_record_(max_record) {}

std::expected<std::vector<Record>, WireError> RecordStreamReader::push(
    std::span<const std::uint8_t> input) {
  std::vector<Record> out;
  if (!header_seen_) {
    const std::size_t take = std::min(UnitHeader::size - header_len_, input.size());
    std::memcpy(header_ + header_len_, input.data(), take);
    header_len_ += take;
    input = input.subspan(take);
    if (header_len_ < UnitHeader::size) return out;
    // A refused header stays complete in header_ with header_seen_ false, so later pushes report
    // the same error.
    if (header_[2] != unit_kind::track_stream) {
      return std::unexpected(WireError::unknown("track stream kind", header_[2]));
    }
    if (load_u16(header_) != track_) {
      return std::unexpected(WireError::invalid("track stream", "opened with another track's id"));
    }
    header_seen_ = true;
  }

  // Consumed bytes are dropped only once they make up half the buffer: with 100 bytes held, pos_
  // 40 waits and pos_ 50 moves the other 50 down.
  if (pos_ != 0 && pos_ >= data_.size() / 2) {
    data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(pos_));
    pos_ = 0;
  }

  const std::uint64_t held = data_.size() - pos_;
  const std::uint64_t wanted = held + input.size();
  // Room for two largest records with their length words, in 64 bits so doubling cannot wrap. A
  // max_record_ of 1000 allows 2008 bytes.
  const std::uint64_t limit = 2 * static_cast<std::uint64_t>(max_record_) + 8;
  if (wanted > limit) return std::unexpected(WireError::too_large(wanted));

  data_.insert(data_.end(), input.begin(), input.end());

  for (;;) {
    auto cut = Record::parse(data_, pos_, max_record_);
    if (!cut) return std::unexpected(std::move(cut.error()));
    if (!*cut) return out;
    const RecordView& v = **cut;
    Record r;
    static_cast<RecordHeader&>(r) = v;
    // The body is copied because the view points into data_, which a later push may shift or
    // reallocate.
    r.body.assign(v.body.begin(), v.body.end());
    out.push_back(std::move(r));
  }
}

}  // namespace brindlet_msp
