// The marks wire format, read and written by host and Player alike: the bodies of
// the records of the track `marks` (`MarkMessage`: strokes, clears, name chips and
// refusals) and of the track `pointers` (`PointerMessage`). The record's kind byte
// travels beside the body and names the message; every multi-byte integer is
// little-endian. There is no version field: the tracks' schema version covers it.
//
// Common encodings: a coordinate is a u16 over the shared picture (0 = left or top
// edge, 65535 = right or bottom edge); a time is a u64 of host-clock microseconds
// (never 0 when the host makes it); a text is one length byte n then n bytes of
// UTF-8, each text field with its own cap on n; a slot is the u8 naming a person
// on the host (1..254); a colour is an index 0..4 into the five mark colours.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brindlet_marks {

/// Most points one `Stroke` piece carries; longer strokes travel as several pieces.
inline constexpr std::size_t max_piece_points = 512;
/// Size of a `Stroke` body without its points, and of one point.
inline constexpr std::size_t stroke_head_bytes = 18;
inline constexpr std::size_t point_bytes = 6;
/// Caps on the text fields, in bytes.
inline constexpr std::size_t chip_person_cap = 96;
inline constexpr std::size_t chip_label_cap = 64;
inline constexpr std::size_t refused_code_cap = 64;
/// Size of a `PointerMessage` body.
inline constexpr std::size_t pointer_bytes = 14;

/// One point of a stroke (6 bytes on the wire).
struct StrokePoint {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  /// 0 = the device reports no pressure; 1..255 = pressure 0.0..1.0 as 1 + round(p × 254).
  std::uint8_t pressure = 0;
  /// Milliseconds since the previous point, capped at 255; 0 for a piece's first point.
  std::uint8_t dt = 0;
  friend bool operator==(const StrokePoint&, const StrokePoint&) = default;
};

/// Record kind 1: one piece of a stroke. The time of point k (counted from 1) is
/// `start` + 1000 × (sum of the `dt` of points 1..k) µs. A one-piece stroke has both
/// `first` and `last`; an empty piece with `last` ends a stroke the host cut short.
struct Stroke {
  std::vector<StrokePoint> points{};  ///< at most 512 are written
  std::uint64_t start = 0;          ///< time of the piece's first point
  std::uint32_t id = 0;             ///< stroke id (a viewer's own; the host renumbers)
  std::uint16_t keep_ms = 0;        ///< how long the stroke stays after it ends; 0 = until cleared
  bool first = false;
  bool last = false;
  std::uint8_t slot = 0;  ///< whose stroke; set by the host on relay
  friend bool operator==(const Stroke&, const Stroke&) = default;
};

/// Record kind 2 (10 bytes): clears every person's strokes, or one slot's.
struct Clear {
  std::uint64_t time = 0;
  std::uint8_t slot = 0;
  bool all = false;
  friend bool operator==(const Clear&, const Clear&) = default;
};

/// Record kind 3: a person's name chip.
struct Chip {
  std::string person{};  ///< the person id ("owner" for the host's own user), cut to 96 bytes
  std::string label{};  ///< the text on the chip, cut to 64 bytes
  std::uint16_t keep_ms = 0;
  bool mine = false;  ///< the chip names the receiver itself
  std::uint8_t slot = 0;
  std::uint8_t colour = 0;
  friend bool operator==(const Chip&, const Chip&) = default;
};

/// Record kind 4: a stroke of the receiver was refused.
struct Refused {
  std::string code{};  ///< "point_and_draw_off", "not_for_squad" or "over_budget"; cut to 64 bytes
  std::uint32_t id = 0;
  friend bool operator==(const Refused&, const Refused&) = default;
};

/// Why a body did not decode. Decoding never reads past the body and returns
/// nothing partial.
struct MarkWireError {
  enum class Kind : std::uint8_t { TooShort, OverBound, NotUtf8, UnknownKind };
  Kind kind = Kind::TooShort;
  std::uint8_t byte = 0;  ///< the record kind, for `UnknownKind`

  /// The text a receiver answers a malformed record with: "record too short",
  /// "count above its bound", "text is not UTF-8"; "unknown record kind {byte}".
  [[nodiscard]] std::string message() const;
  friend bool operator==(const MarkWireError&, const MarkWireError&) = default;
};

/// One message of the track `marks`; the variant fixes the record kind (Stroke 1,
/// Clear 2, Chip 3, Refused 4).
struct MarkMessage {
  std::variant<Stroke, Clear, Chip, Refused> value;

  MarkMessage(Stroke m) : value(std::move(m)) {}
  MarkMessage(Clear m) : value(m) {}
  MarkMessage(Chip m) : value(std::move(m)) {}
  MarkMessage(Refused m) : value(std::move(m)) {}

  /// The record kind of the variant, 1..4.
  [[nodiscard]] std::uint8_t kind() const noexcept { return static_cast<std::uint8_t>(value.index() + 1); }

  /// The body bytes. Never fails: a stroke writes its first 512 points, texts are cut
  /// to the longest prefix within their cap that ends on a UTF-8 character boundary.
  [[nodiscard]] std::vector<std::uint8_t> encode() const;
  /// `encode`, appended to `out`.
  void encode_into(std::vector<std::uint8_t>& out) const;
  /// The message of record kind `kind` in `body`; bytes after the last field are ignored.
  [[nodiscard]] static std::expected<MarkMessage, MarkWireError> decode(std::uint8_t kind,
                                                                       std::span<const std::uint8_t> body);

  friend bool operator==(const MarkMessage&, const MarkMessage&) = default;
};

/// Record kind 1 on the track `pointers` (14 bytes): where a person's pointer is.
struct PointerMessage {
  std::uint8_t slot = 0;   ///< whose pointer; set by the host on relay
  std::uint8_t flags = 0;  ///< bits 0 and 1 are carried through; bit 0 also exempts from the budget
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::uint64_t time = 0;

  /// The 14-byte body.
  [[nodiscard]] std::array<std::uint8_t, pointer_bytes> encode() const;
  /// Reads the first 14 bytes of `body` (more are ignored); `TooShort` below 14.
  [[nodiscard]] static std::expected<PointerMessage, MarkWireError> decode(std::span<const std::uint8_t> body);
  friend bool operator==(const PointerMessage&, const PointerMessage&) = default;
};

namespace mark_wire {

/// A little-endian reader over one body. Callers check `left()` before reading a
/// fixed field; the readers below check for themselves.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}
  [[nodiscard]] std::size_t left() const noexcept { return bytes_.size() - at_; }
  std::uint8_t u8() noexcept { return bytes_[at_++]; }
  std::uint16_t u16() noexcept;
  std::uint32_t u32() noexcept;
  std::uint64_t u64() noexcept;
  /// The next `n` bytes (the caller checked `left()`).
  std::span<const std::uint8_t> take(std::size_t n) noexcept;

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

/// `count` points read from 6-byte groups; the caller made sure 6 × count bytes are left.
[[nodiscard]] std::vector<StrokePoint> read_points(Reader& reader, std::size_t count);

/// One length-prefixed text: `TooShort` when no byte is left or fewer bytes than the
/// length remain, `OverBound` when the length is above `cap`, `NotUtf8` when the bytes
/// are not UTF-8.
[[nodiscard]] std::expected<std::string, MarkWireError> read_text(Reader& reader, std::size_t cap);

/// The longest prefix of `text` of at most `cap` bytes that ends on a UTF-8
/// character boundary.
[[nodiscard]] std::string_view cut_text(std::string_view text, std::size_t cap) noexcept;

}  // namespace mark_wire
}  // namespace brindlet_marks
