// The CBOR codec of model values.
//
// A `Value` travels and is stored as one CBOR data item (RFC 8949), restricted to the
// subset the writer produces:
//
//   Null 0xf6, Bool 0xf4/0xf5, Int as major 0 (n >= 0) or major 1 (-1-n), Bytes as
//   major 2, Text as major 3 (UTF-8), List as major 4, Map as major 5 with text keys
//   in the map's byte order, Rows as tag 128 (0xd8 0x80) around a major-4 array of the
//   row values (each row's id travels inside its value as the `Text` under `id`).
//
// The writer always uses the shortest head, so one value always encodes to the same
// bytes. The reader accepts heads of any length, keeps the last of repeated map keys,
// and refuses floats, other simple values, other tags, indefinite lengths and the
// reserved additional information 28 to 30. It refuses nesting deeper than
// `max_depth`, compares every length and count with the bytes left before using it,
// and reserves at most `reserve_cap` elements ahead, so no input can make it crash,
// recurse without bound or allocate far beyond the input's own size.
#pragma once

#include "brindlet_model/value.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace brindlet_model::cbor {

/// The outermost value is read at depth 0; containers nested `max_depth` deep around a
/// scalar are read, one level more is refused.
inline constexpr std::size_t max_depth = 64;

/// The most elements reserved ahead from a count found in the input.
inline constexpr std::size_t reserve_cap = 1024;

/// Why the reader refused its input. The codes are fixed.
enum class DecodeCode : std::uint8_t {
    Truncated = 0,               ///< "truncated"
    UnsupportedInitialByte = 1,  ///< "unsupported initial byte 0x.."
    RowWithoutStringId = 2,      ///< "row without a string id"
    MapKeyNotText = 3,           ///< "map key is not text"
    NestedTooDeep = 4,           ///< "nested too deep"
    BytesAfterValue = 5,         ///< "bytes after the value"
    TextNotUtf8 = 6,             ///< "text is not utf-8"
};

/// A decode failure: its code and, for `UnsupportedInitialByte`, the offending byte.
struct DecodeError {
    DecodeCode code = DecodeCode::Truncated;
    std::uint8_t byte = 0;

    /// The text form, e.g. "truncated" or "unsupported initial byte 0xf7".
    [[nodiscard]] std::string fmt() const;

    friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

/// The input bytes and the read position.
struct Cursor {
    std::span<const std::uint8_t> input;
    std::size_t pos = 0;

    [[nodiscard]] std::size_t left() const noexcept { return input.size() - pos; }
};

/// Appends the encoding of `value` to `out`. Never fails. The tree is walked
/// recursively, one level of native stack per level of nesting.
void encode_value(const Value& value, Bytes& out);

/// Appends the shortest head of major type `major` (0 to 7) with argument `argument`.
void write_head(std::uint8_t major, std::uint64_t argument, Bytes& out);

/// Reads one value at `depth` (0 for the outermost), leaving the cursor after it.
/// Bytes after the value are not looked at.
[[nodiscard]] std::expected<Value, DecodeError> decode_value(Cursor& cursor, std::size_t depth);

/// The argument of the head whose initial byte `initial` was already taken, consuming
/// its following bytes: code 0 when they are missing, code 1 for additional
/// information 28 to 31.
[[nodiscard]] std::expected<std::uint64_t, DecodeError> read_argument(Cursor& cursor, std::uint8_t initial);

/// `read_argument`, and code 0 when the argument exceeds the bytes left.
[[nodiscard]] std::expected<std::uint64_t, DecodeError> read_length(Cursor& cursor, std::uint8_t initial);

/// The next `count` bytes, advancing the cursor; code 0 when fewer are left.
[[nodiscard]] std::expected<std::span<const std::uint8_t>, DecodeError> take_bytes(Cursor& cursor,
                                                                                   std::uint64_t count);

/// The encoding of `value` in a new buffer.
[[nodiscard]] Bytes encode(const Value& value);

/// Reads a whole input as exactly one value: code 5 when bytes follow the value.
[[nodiscard]] std::expected<Value, DecodeError> decode(std::span<const std::uint8_t> input);

}  // namespace brindlet_model::cbor

namespace brindlet_model {
using cbor::DecodeError;
}
