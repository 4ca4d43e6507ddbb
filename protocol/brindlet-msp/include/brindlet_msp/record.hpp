// Records: the unit of every track of class `records` (the model tracks, the
// facts and marks tracks). A record is a 16-byte header and a body:
//
//   offset 0  u16 track      the session track that carries it
//          2  u8  4          unit kind "record": bytes 0..3 are a UnitHeader
//          3  u8  flags      bit 0: time_us is on the host's clock
//          4  u8  kind       the record kind within the track's format
//          5  u8  schema     the track's schema version
//          6  u16 sequence   the sender's per-track counter (wraps)
//          8  u64 time_us    microseconds
//         16  body
//
// On a track stream each record is preceded by its u32 length (16 + body); the
// stream itself opens with a UnitHeader of kind 6 naming its track.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "brindlet_msp/live_tracks.hpp"
#include "brindlet_msp/wire.hpp"

namespace brindlet_msp {

// The header fields of a record (the unit kind byte is always 4 and not kept).
struct RecordHeader {
  static constexpr std::size_t size = 16;
  // Bit 0 of `flags`: `time_us` holds a time on the host's clock.
  static constexpr std::uint8_t flag_host_time = 0x01;

  std::uint16_t track = 0;
  std::uint16_t sequence = 0;
  std::uint8_t flags = 0;
  std::uint8_t kind = 0;
  std::uint8_t schema = 0;
  std::uint64_t time_us = 0;

  bool operator==(const RecordHeader&) const = default;
};

// A record cut from a buffer without copying: the header fields and a body that
// borrows the buffer's bytes (valid while the buffer is).
struct RecordView : RecordHeader {
  std::span<const std::uint8_t> body;
};

// A record that owns its body.
struct Record : RecordHeader {
  std::vector<std::uint8_t> body;

  // Writes the 16-byte header and then `body` into `out`; returns 16 + body
  // length. No length word is written. When `out` is too short the result is
  // `BufferTooSmall` with `needed` the end offset of the first field that does not
  // fit (2, 3, 4, 5, 6, 8, 16, or 16 + body length) and `had` = out.size(); the
  // bytes written before are of no meaning.
  static std::expected<std::size_t, WireError> encode(const RecordHeader& header,
                                                      std::span<const std::uint8_t> body,
                                                      std::span<std::uint8_t> out);

  // The record (16-byte header, then `body`) as a new buffer of exactly
  // 16 + body length bytes. No length word is written.
  static std::vector<std::uint8_t> to_vec(const RecordHeader& header, std::span<const std::uint8_t> body);

  // Cuts one length-prefixed record from buffer[pos..]. Returns nullopt when the
  // record is not complete yet (nothing consumed). A length word below 16
  // (`Invalid` "record len") or above `max_record` (`TooLarge`) consumes nothing.
  // Otherwise `pos` moves past the record, also when its kind byte is not 4
  // (`Unknown` "record kind"), so the position stays at a record boundary.
  static std::expected<std::optional<RecordView>, WireError> parse(
      std::span<const std::uint8_t> buffer, std::size_t& pos, std::uint32_t max_record);

  // Reads a record that fills `in` exactly (a datagram's record, an opened unit):
  // `Truncated` for a short header, `Unknown` "record kind" for a kind byte not 4.
  static std::expected<RecordView, WireError> decode(std::span<const std::uint8_t> in);

  RecordView view() const { return RecordView{{static_cast<const RecordHeader&>(*this)}, body}; }

  bool operator==(const Record&) const = default;
};

// Cuts the records of one track stream from the bytes as they arrive. Holds at
// most 2 × max_record + 8 unread bytes, so a peer cannot make the reader buffer
// more than two records' worth. After an error the reader is not used again.
class RecordStreamReader {
 public:
  // `track`: the id the stream's opening header must name; `max_record`: the
  // largest record (header + body) the track allows.
  RecordStreamReader(std::uint16_t track, std::uint32_t max_record);

  // Feeds the next bytes and returns every record they complete, in stream
  // order (possibly none). Errors: `Unknown` "track stream kind" (opening header
  // not kind 6), `Invalid` "track stream" (another track's id), `TooLarge` when
  // the unread bytes would exceed the limit (refused before anything is cut), and
  // every error of `Record::parse` (the records cut by this call are dropped).
  std::expected<std::vector<Record>, WireError> push(std::span<const std::uint8_t> input);

  bool header_seen() const { return header_seen_; }
  // Unread bytes currently held.
  std::size_t buffered() const { return data_.size() - pos_; }

 private:
  std::uint16_t track_;
  std::uint32_t max_record_;
  std::uint8_t header_[UnitHeader::size] = {};
  std::size_t header_len_ = 0;
  bool header_seen_ = false;
  std::vector<std::uint8_t> data_;
  std::size_t pos_ = 0;
};

}  // namespace brindlet_msp
