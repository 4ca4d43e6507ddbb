/*
 * Turns mark and pointer records into little-endian bytes and back. The record kind is not part of
 * the body: the caller hands it to decode, which picks the matching decoder. The reader's
 * multi-byte calls do not check for the end, so each decoder has to compare left() with what it is
 * about to read. Encoding shortens text and point lists that exceed their bounds, while decoding
 * refuses them.
 */
#include "brindlet_marks/wire.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <string>

#include "brindlet_model/utf8.hpp"

namespace brindlet_marks {
namespace {

void put_u8(std::vector<std::uint8_t>& out, std::uint8_t v) { out.push_back(v); }
// Low byte first: 0x1234 is written as 34 12.
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// The length takes one byte, so cap must not be above 255. Cutting at a character's edge keeps the
// text valid for read_text.
void put_text(std::vector<std::uint8_t>& out, std::string_view text, std::size_t cap) {
  const std::string_view cut = mark_wire::cut_text(text, cap);
  out.push_back(static_cast<std::uint8_t>(cut.size()));
  out.insert(out.end(), cut.begin(), cut.end());
}

MarkWireError error(MarkWireError::Kind kind) { return MarkWireError{kind, 0}; }

// The reader is passed by value, so the caller's position does not move. Bytes left after the last
// point are ignored.
std::expected<MarkMessage, MarkWireError> decode_stroke(mark_wire::Reader r) {
  if (r.left() < stroke_head_bytes) return std::unexpected(error(MarkWireError::Kind::TooShort));
  Stroke s;
  s.id = r.u32();
  // Bit 0 marks the first piece and bit 1 the last; a stroke sent whole has 3. Other bits are
  // ignored.
  const std::uint8_t flags = r.u8();
  s.first = (flags & 1) != 0;
  s.last = (flags & 2) != 0;
  s.slot = r.u8();
  s.keep_ms = r.u16();
  s.start = r.u64();
  const std::size_t count = r.u16();
  // The count is checked against its bound and then against the bytes present, before any memory
  // is taken for it.
  if (count > max_piece_points) return std::unexpected(error(MarkWireError::Kind::OverBound));
  if (r.left() < point_bytes * count) return std::unexpected(error(MarkWireError::Kind::TooShort));
  s.points = mark_wire::read_points(r, count);
  return MarkMessage(std::move(s));
}

std::expected<MarkMessage, MarkWireError> decode_clear(mark_wire::Reader r) {
  // One byte each for `all` and the slot, and eight for the time.
  if (r.left() < 10) return std::unexpected(error(MarkWireError::Kind::TooShort));
  Clear c;
  c.all = r.u8() != 0;
  c.slot = r.u8();
  c.time = r.u64();
  return MarkMessage(c);
}

std::expected<MarkMessage, MarkWireError> decode_chip(mark_wire::Reader r) {
  if (r.left() < 3) return std::unexpected(error(MarkWireError::Kind::TooShort));
  Chip c;
  c.slot = r.u8();
  c.mine = (r.u8() & 1) != 0;
  c.colour = r.u8();
  auto person = mark_wire::read_text(r, chip_person_cap);
  if (!person) return std::unexpected(person.error());
  c.person = std::move(*person);
  // The person text varies in length, so the room for keep_ms can only be checked after it.
  if (r.left() < 2) return std::unexpected(error(MarkWireError::Kind::TooShort));
  c.keep_ms = r.u16();
  // The label may be missing: a body that ends after keep_ms is still accepted. The encoder writes
  // one each time, with length 0 if it is empty.
  if (r.left() > 0) {
    auto label = mark_wire::read_text(r, chip_label_cap);
    if (!label) return std::unexpected(label.error());
    c.label = std::move(*label);
  }
  return MarkMessage(std::move(c));
}

std::expected<MarkMessage, MarkWireError> decode_refused(mark_wire::Reader r) {
  // Four bytes of id and at least the length byte of the code.
  if (r.left() < 5) return std::unexpected(error(MarkWireError::Kind::TooShort));
  Refused m;
  m.id = r.u32();
  auto code = mark_wire::read_text(r, refused_code_cap);
  if (!code) return std::unexpected(code.error());
  m.code = std::move(*code);
  return MarkMessage(std::move(m));
}

}  // namespace

// `byte` is only shown for an unknown kind; the other errors carry 0 there.
std::string MarkWireError::message() const {
  switch (kind) {
    case Kind::TooShort:
      return "record too short";
    case Kind::OverBound:
      return "count above its bound";
    case Kind::NotUtf8:
      return "text is not UTF-8";
    case Kind::UnknownKind:
      break;
  }
  return "unknown record kind " + std::to_string(byte);
}

// Appends to `out` and keeps what is already in it. The writer needs an overload for each type the
// variant can hold, or the visit does not compile.
void MarkMessage::encode_into(std::vector<std::uint8_t>& out) const {
  struct Writer {
    std::vector<std::uint8_t>& out;
    void operator()(const Stroke& s) const {
      // Points past the bound are left out, and the written count is the shortened one, so the
      // record still decodes.
      const std::size_t count = std::min(s.points.size(), max_piece_points);
      out.reserve(out.size() + stroke_head_bytes + point_bytes * count);
      put_u32(out, s.id);
      put_u8(out, static_cast<std::uint8_t>((s.first ? 1 : 0) | (s.last ? 2 : 0)));
      put_u8(out, s.slot);
      put_u16(out, s.keep_ms);
      put_u64(out, s.start);
      put_u16(out, static_cast<std::uint16_t>(count));
      const std::size_t at = out.size();
      out.resize(at + point_bytes * count);
      // The pointer is taken after the resize, which may move the buffer.
      std::uint8_t* p = out.data() + at;
      for (std::size_t i = 0; i < count; ++i, p += point_bytes) {
        const StrokePoint& pt = s.points[i];
        p[0] = static_cast<std::uint8_t>(pt.x);
        p[1] = static_cast<std::uint8_t>(pt.x >> 8);
        p[2] = static_cast<std::uint8_t>(pt.y);
        p[3] = static_cast<std::uint8_t>(pt.y >> 8);
        p[4] = pt.pressure;
        p[5] = pt.dt;
      }
    }
    void operator()(const Clear& c) const {
      put_u8(out, c.all ? 1 : 0);
      put_u8(out, c.slot);
      put_u64(out, c.time);
    }
    void operator()(const Chip& c) const {
      put_u8(out, c.slot);
      put_u8(out, c.mine ? 1 : 0);
      put_u8(out, c.colour);
      put_text(out, c.person, chip_person_cap);
      put_u16(out, c.keep_ms);
      put_text(out, c.label, chip_label_cap);
    }
    void operator()(const Refused& m) const {
      put_u32(out, m.id);
      put_text(out, m.code, refused_code_cap);
    }
  };
  std::visit(Writer{out}, value);
}

std::vector<std::uint8_t> MarkMessage::encode() const {
  std::vector<std::uint8_t> out;
  encode_into(out);
  return out;
}

std::expected<MarkMessage, MarkWireError> MarkMessage::decode(std::uint8_t kind, std::span<const std::uint8_t> body) {
  const mark_wire::Reader r(body);
  switch (kind) {
    case 1:
      return decode_stroke(r);
    case 2:
      return decode_clear(r);
    case 3:
      return decode_chip(r);
    case 4:
      return decode_refused(r);
    default:
      // The kind is stored in the error so that message() can print it.
      return std::unexpected(MarkWireError{MarkWireError::Kind::UnknownKind, kind});
  }
}

// Slot, flags, two bytes each for x and y, and eight for the time fill 14 bytes.
std::array<std::uint8_t, pointer_bytes> PointerMessage::encode() const {
  std::array<std::uint8_t, pointer_bytes> body{};
  body[0] = slot;
  body[1] = flags;
  body[2] = static_cast<std::uint8_t>(x);
  body[3] = static_cast<std::uint8_t>(x >> 8);
  body[4] = static_cast<std::uint8_t>(y);
  body[5] = static_cast<std::uint8_t>(y >> 8);
  for (int i = 0; i < 8; ++i) body[6 + i] = static_cast<std::uint8_t>(time >> (8 * i));
  return body;
}

std::expected<PointerMessage, MarkWireError> PointerMessage::decode(std::span<const std::uint8_t> body) {
  mark_wire::Reader r(body);
  // A longer body is accepted and its tail ignored.
  if (r.left() < pointer_bytes) return std::unexpected(error(MarkWireError::Kind::TooShort));
  PointerMessage m;
  m.slot = r.u8();
  m.flags = r.u8();
  m.x = r.u16();
  m.y = r.u16();
  m.time = r.u64();
  return m;
}

namespace mark_wire {

// Needs two bytes left, which the caller must have checked; the wider reads below have the same
// rule.
std::uint16_t Reader::u16() noexcept {
  const auto v = static_cast<std::uint16_t>(bytes_[at_] | (bytes_[at_ + 1] << 8));
  at_ += 2;
  return v;
}

std::uint32_t Reader::u32() noexcept {
  std::uint32_t v = 0;
  // The cast comes before the shift so that a high top byte does not land in the sign bit of an
  // int.
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(bytes_[at_ + i]) << (8 * i);
  at_ += 4;
  return v;
}

std::uint64_t Reader::u64() noexcept {
  std::uint64_t v = 0;
  // Shifts go up to 56, so the byte has to be widened to 64 bits first.
  for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(bytes_[at_ + i]) << (8 * i);
  at_ += 8;
  return v;
}

// Returns a window onto the body without copying, so it is valid only as long as those bytes are.
// n must not exceed what is left.
std::span<const std::uint8_t> Reader::take(std::size_t n) noexcept {
  const auto part = bytes_.subspan(at_, n);
  at_ += n;
  return part;
}

// The caller must have checked that count whole points are present.
std::vector<StrokePoint> read_points(Reader& reader, std::size_t count) {
  std::vector<StrokePoint> points(count);
  // On a little-endian machine a point in memory is its 6 wire bytes: the host
  // reads every stroke piece it relays, so the copy is taken whole.
  if constexpr (std::endian::native == std::endian::little && sizeof(StrokePoint) == point_bytes &&
                offsetof(StrokePoint, y) == 2 && offsetof(StrokePoint, pressure) == 4 &&
                offsetof(StrokePoint, dt) == 5) {
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (count != 0) std::memcpy(points.data(), reader.take(point_bytes * count).data(), point_bytes * count);
    return points;
  }
  // Elsewhere the fields are read one by one in wire order, with the same result.
  for (StrokePoint& p : points) {
    p.x = reader.u16();
    p.y = reader.u16();
    p.pressure = reader.u8();
    p.dt = reader.u8();
  }
  return points;
}

// Reads a length byte and then that many bytes of UTF-8. A length above cap is refused before
// looking at how many bytes follow. After an error the reader may already have moved on, so
// callers give up on the record.
std::expected<std::string, MarkWireError> read_text(Reader& reader, std::size_t cap) {
  if (reader.left() == 0) return std::unexpected(error(MarkWireError::Kind::TooShort));
  const std::size_t n = reader.u8();
  if (n > cap) return std::unexpected(error(MarkWireError::Kind::OverBound));
  if (reader.left() < n) return std::unexpected(error(MarkWireError::Kind::TooShort));
  const auto bytes = reader.take(n);
  if (!brindlet_model::utf8::valid(bytes.data(), bytes.size())) {
    return std::unexpected(error(MarkWireError::Kind::NotUtf8));
  }
  return std::string(bytes.begin(), bytes.end());
}

// text[end] is readable because the text is longer than cap. With "abcé", five bytes, and cap 4,
// the cut falls on the second byte of é, so end steps back to 3 and "abc" remains.
std::string_view cut_text(std::string_view text, std::size_t cap) noexcept {
  if (text.size() <= cap) return text;
  std::size_t end = cap;
  // A continuation byte (10xxxxxx) at the cut means the cut falls inside a character.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace mark_wire
}  // namespace brindlet_marks
