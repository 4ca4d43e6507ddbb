/*
 * Turns a `Value` tree into CBOR bytes and back. Writing walks the tree depth first and appends to
 * one caller-owned buffer, with `write_head` producing the head of each integer, string, list and
 * map. Reading moves one `Cursor` forward through the input: `decode_value` takes an initial byte,
 * branches on its top three bits and calls itself for nested items. The first error ends the whole
 * read and no partial value comes out. The reader takes more than the writer produces: heads
 * longer than needed and map keys in any order.
 */
#include "brindlet_model/cbor.hpp"

#include "brindlet_model/utf8.hpp"

#include <fmt/format.h>

#include <cstring>

namespace brindlet_model::cbor {

namespace {

// The major type is the top three bits of an initial byte; the low five bits hold the argument or
// say how many bytes of it follow.
constexpr std::uint8_t major_unsigned = 0;
constexpr std::uint8_t major_negative = 1;
constexpr std::uint8_t major_bytes = 2;
constexpr std::uint8_t major_text = 3;
constexpr std::uint8_t major_array = 4;
constexpr std::uint8_t major_map = 5;
constexpr std::uint8_t rows_tag = 128;
// 2^63, the first argument that no longer fits a signed 64-bit integer, for either sign.
constexpr std::uint64_t int_limit = std::uint64_t{1} << 63;

// `byte` matters only for `UnsupportedInitialByte`, the one code whose message prints it; other
// codes leave it 0.
DecodeError error(DecodeCode code, std::uint8_t byte = 0) { return DecodeError{code, byte}; }

// `data` must not point into `out`, since the insert may reallocate the buffer it is reading from.
void append(Bytes& out, const void* data, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    out.insert(out.end(), p, p + n);
}

// Each container writes its element count first and then its elements, so no end marker is needed
// and nested values simply follow in place.
void encode_into(const Value& value, Bytes& out) {
    switch (value.kind()) {
        case Value::Kind::Null:
            out.push_back(0xf6);
            return;
        case Value::Kind::Bool:
            out.push_back(*value.if_bool() ? 0xf5 : 0xf4);
            return;
        case Value::Kind::Int: {
            std::int64_t n = *value.if_int();
            if (n >= 0) {
                // 500 becomes 19 01 f4.
                write_head(major_unsigned, static_cast<std::uint64_t>(n), out);
            } else {
                // -1-n without overflow for n = -2^63: the bitwise complement.
                write_head(major_negative, ~static_cast<std::uint64_t>(n), out);
            }
            return;
        }
        case Value::Kind::Text: {
            const std::string& s = *value.if_text();
            write_head(major_text, s.size(), out);
            append(out, s.data(), s.size());
            return;
        }
        case Value::Kind::Bytes: {
            const Bytes& b = *value.if_bytes();
            write_head(major_bytes, b.size(), out);
            append(out, b.data(), b.size());
            return;
        }
        case Value::Kind::List: {
            const List& list = *value.if_list();
            write_head(major_array, list.size(), out);
            for (const Value& item : list) encode_into(item, out);
            return;
        }
        case Value::Kind::Map: {
            const Map& map = *value.if_map();
            write_head(major_map, map.size(), out);
            // The map already iterates in byte order of its keys, so equal maps give equal bytes
            // without a sort. "aa" goes before "b" although it is longer.
            for (const auto& [key, item] : map) {
                write_head(major_text, key.size(), out);
                append(out, key.data(), key.size());
                encode_into(item, out);
            }
            return;
        }
        case Value::Kind::Rows: {
            const Rows& rows = *value.if_rows();
            // d8 is major type 6 with the tag number in the one byte after it, so a table starts
            // d8 80 and then continues as a plain array.
            out.push_back(0xd8);
            out.push_back(rows_tag);
            write_head(major_array, rows.size(), out);
            // `row.id` is not written. A row whose value is not a map with a text under `id` still
            // encodes, but decoding it fails with `RowWithoutStringId`.
            for (const Row& row : rows) encode_into(row.value, out);
            return;
        }
    }
}

// Reads the text whose initial byte the caller has already taken; used for text values and map
// keys alike. `read_length` has checked that the bytes are there, so the pointer range stays
// inside the input. The cursor passes the text only once it has proved valid UTF-8.
std::expected<std::string, DecodeError> read_text_bytes(Cursor& cursor, std::uint8_t initial) {
    auto length = read_length(cursor, initial);
    if (!length) return std::unexpected(length.error());
    const std::uint8_t* p = cursor.input.data() + cursor.pos;
    if (!utf8::valid(p, *length)) return std::unexpected(error(DecodeCode::TextNotUtf8));
    cursor.pos += *length;
    return std::string(reinterpret_cast<const char*>(p), *length);
}

}  // namespace

std::string DecodeError::fmt() const {
    switch (code) {
        case DecodeCode::Truncated:
            return "truncated";
        case DecodeCode::UnsupportedInitialByte:
            return ::fmt::format("unsupported initial byte 0x{:02x}", byte);
        case DecodeCode::RowWithoutStringId:
            return "row without a string id";
        case DecodeCode::MapKeyNotText:
            return "map key is not text";
        case DecodeCode::NestedTooDeep:
            return "nested too deep";
        case DecodeCode::BytesAfterValue:
            return "bytes after the value";
        case DecodeCode::TextNotUtf8:
            return "text is not utf-8";
    }
    // Reached only when `code` holds a value that none of the cases names.
    return "truncated";
}

// Picks the shortest form that holds the argument, so a number has one encoding: 23 sits in the
// initial byte, 24 becomes that byte plus one more, 256 plus two. Argument bytes go out high byte
// first. `major` must be 0 to 7, or the shift loses its top bits.
void write_head(std::uint8_t major, std::uint64_t argument, Bytes& out) {
    const std::uint8_t top = static_cast<std::uint8_t>(major << 5);
    std::uint8_t buf[9];
    std::size_t n;
    if (argument < 24) {
        out.push_back(static_cast<std::uint8_t>(top | argument));
        return;
    } else if (argument <= 0xff) {
        buf[0] = top | 24;
        buf[1] = static_cast<std::uint8_t>(argument);
        n = 2;
    } else if (argument <= 0xffff) {
        buf[0] = top | 25;
        buf[1] = static_cast<std::uint8_t>(argument >> 8);
        buf[2] = static_cast<std::uint8_t>(argument);
        n = 3;
    } else if (argument <= 0xffffffffULL) {
        buf[0] = top | 26;
        for (int i = 0; i < 4; ++i) buf[1 + i] = static_cast<std::uint8_t>(argument >> (24 - 8 * i));
        n = 5;
    } else {
        buf[0] = top | 27;
        for (int i = 0; i < 8; ++i) buf[1 + i] = static_cast<std::uint8_t>(argument >> (56 - 8 * i));
        n = 9;
    }
    append(out, buf, n);
}

// Appends after whatever `out` already holds, so several values can be written back to back.
void encode_value(const Value& value, Bytes& out) { encode_into(value, out); }

Bytes encode(const Value& value) {
    Bytes out;
    encode_into(value, out);
    return out;
}

// Expects the cursor just past `initial`. A longer form than needed is accepted: 18 05 reads as 5.
std::expected<std::uint64_t, DecodeError> read_argument(Cursor& cursor, std::uint8_t initial) {
    const std::uint8_t info = initial & 0x1f;
    if (info < 24) return info;
    // 28 to 31 are refused, which includes 31, CBOR's mark for indefinite lengths.
    if (info > 27) return std::unexpected(error(DecodeCode::UnsupportedInitialByte, initial));
    // 24, 25, 26 and 27 give 1, 2, 4 and 8 bytes.
    const std::size_t n = std::size_t{1} << (info - 24);
    if (cursor.left() < n) return std::unexpected(error(DecodeCode::Truncated));
    std::uint64_t argument = 0;
    const std::uint8_t* p = cursor.input.data() + cursor.pos;
    for (std::size_t i = 0; i < n; ++i) argument = (argument << 8) | p[i];
    cursor.pos += n;
    return argument;
}

// Serves byte counts and element counts alike. Every element takes at least one byte, so a count
// above the bytes left can never be met and is refused before any loop or allocation.
std::expected<std::uint64_t, DecodeError> read_length(Cursor& cursor, std::uint8_t initial) {
    auto argument = read_argument(cursor, initial);
    if (argument && *argument > cursor.left()) return std::unexpected(error(DecodeCode::Truncated));
    return argument;
}

// The result is a view into the input, not a copy, and is valid only as long as that input.
std::expected<std::span<const std::uint8_t>, DecodeError> take_bytes(Cursor& cursor, std::uint64_t count) {
    if (count > cursor.left()) return std::unexpected(error(DecodeCode::Truncated));
    auto bytes = cursor.input.subspan(cursor.pos, static_cast<std::size_t>(count));
    cursor.pos += static_cast<std::size_t>(count);
    return bytes;
}

// Reads one value and leaves the cursor just after it, so trailing bytes are the caller's concern.
// `depth` is 0 for the outermost value and grows by one per container; a value at exactly
// `max_depth` is still read. After an error the cursor stays wherever reading stopped.
std::expected<Value, DecodeError> decode_value(Cursor& cursor, std::size_t depth) {
    if (depth > max_depth) return std::unexpected(error(DecodeCode::NestedTooDeep));
    if (cursor.left() == 0) return std::unexpected(error(DecodeCode::Truncated));
    const std::uint8_t initial = cursor.input[cursor.pos++];
    switch (initial >> 5) {
        case 0: {
            auto argument = read_argument(cursor, initial);
            if (!argument) return std::unexpected(argument.error());
            if (*argument >= int_limit) return std::unexpected(error(DecodeCode::UnsupportedInitialByte, initial));
            return Value(static_cast<std::int64_t>(*argument));
        }
        case 1: {
            auto argument = read_argument(cursor, initial);
            if (!argument) return std::unexpected(argument.error());
            if (*argument >= int_limit) return std::unexpected(error(DecodeCode::UnsupportedInitialByte, initial));
            // The largest accepted argument, 2^63-1, gives -2^63, so the subtraction cannot
            // overflow.
            return Value(-1 - static_cast<std::int64_t>(*argument));
        }
        case 2: {
            auto length = read_length(cursor, initial);
            if (!length) return std::unexpected(length.error());
            auto bytes = take_bytes(cursor, *length);
            // Dereferenced without a check because `read_length` has already made sure that many
            // bytes are left.
            return Value(Bytes(bytes->begin(), bytes->end()));
        }
        case 3: {
            auto text = read_text_bytes(cursor, initial);
            if (!text) return std::unexpected(text.error());
            return Value(std::move(*text));
        }
        case 4: {
            auto count = read_length(cursor, initial);
            if (!count) return std::unexpected(count.error());
            List list;
            // A `Value` is far larger than the single byte that can announce it, so the cap keeps
            // a large count from reserving much memory up front; beyond it the list grows as items
            // really arrive.
            list.reserve(std::min<std::uint64_t>(*count, reserve_cap));
            for (std::uint64_t i = 0; i < *count; ++i) {
                auto item = decode_value(cursor, depth + 1);
                if (!item) return std::unexpected(item.error());
                list.push_back(std::move(*item));
            }
            return Value(std::move(list));
        }
        case 5: {
            auto count = read_length(cursor, initial);
            if (!count) return std::unexpected(count.error());
            Map map;
            for (std::uint64_t i = 0; i < *count; ++i) {
                if (cursor.left() == 0) return std::unexpected(error(DecodeCode::Truncated));
                const std::uint8_t key_initial = cursor.input[cursor.pos++];
                // Keys are read here rather than through `decode_value`, so a key of another type
                // fails before its content is looked at.
                if ((key_initial >> 5) != major_text) return std::unexpected(error(DecodeCode::MapKeyNotText));
                auto key = read_text_bytes(cursor, key_initial);
                if (!key) return std::unexpected(key.error());
                auto item = decode_value(cursor, depth + 1);
                if (!item) return std::unexpected(item.error());
                // Keys written by our writer arrive in order: append at the end in
                // constant time; otherwise insert, the last of repeated keys winning.
                if (map.empty() || map.rbegin()->first < *key) {
                    map.emplace_hint(map.end(), std::move(*key), std::move(*item));
                } else {
                    map.insert_or_assign(std::move(*key), std::move(*item));
                }
            }
            return Value(std::move(map));
        }
        case 6: {
            auto tag = read_argument(cursor, initial);
            if (!tag) return std::unexpected(tag.error());
            if (*tag != rows_tag) return std::unexpected(error(DecodeCode::UnsupportedInitialByte, initial));
            if (cursor.left() == 0) return std::unexpected(error(DecodeCode::Truncated));
            const std::uint8_t array_initial = cursor.input[cursor.pos];
            // Only looked at, not yet taken. Anything but an array after the tag is reported with
            // the same code as a row lacking its id.
            if ((array_initial >> 5) != major_array) return std::unexpected(error(DecodeCode::RowWithoutStringId));
            ++cursor.pos;
            auto count = read_length(cursor, array_initial);
            if (!count) return std::unexpected(count.error());
            Rows rows;
            rows.reserve(std::min<std::uint64_t>(*count, reserve_cap));
            for (std::uint64_t i = 0; i < *count; ++i) {
                auto item = decode_value(cursor, depth + 1);
                if (!item) return std::unexpected(item.error());
                // `get` gives the shared `Null` for a value that is not a map, so such a row fails
                // the same test as a map whose `id` is missing or not text.
                const std::string* id = item->get("id").if_text();
                if (id == nullptr) return std::unexpected(error(DecodeCode::RowWithoutStringId));
                // Copied out first, because the next line moves away the item that owns the text.
                // The row's map keeps its own `id` as well.
                std::string row_id = *id;
                rows.push(std::move(row_id), std::move(*item));
            }
            return Value(std::move(rows));
        }
        // Of major type 7 only false, true and null are read; floating-point numbers and other
        // simple values are refused, as `Value` has no case for them.
        default:
            switch (initial) {
                case 0xf4:
                    return Value(false);
                case 0xf5:
                    return Value(true);
                case 0xf6:
                    return Value();
                default:
                    return std::unexpected(error(DecodeCode::UnsupportedInitialByte, initial));
            }
    }
}

// The input must hold exactly one value: f6 decodes to `Null`, f6 f6 fails with `BytesAfterValue`,
// and empty input is `Truncated`.
std::expected<Value, DecodeError> decode(std::span<const std::uint8_t> input) {
    Cursor cursor{input, 0};
    auto value = decode_value(cursor, 0);
    if (value && cursor.pos != input.size()) return std::unexpected(error(DecodeCode::BytesAfterValue));
    return value;
}

}  // namespace brindlet_model::cbor
