// Model records on the carrier: how one received carrier frame becomes records
// (`link::read_tcp_frame` over the two model tracks' readers, `LinkTracks`), and
// how one record becomes carrier frames on its track (`TrackWriter`).
//
// A carrier frame is one binary WebSocket message (all numbers little-endian):
//
//   offset 0  u16 id        0 for the control stream, else a track number
//          2  u8  kind      0 control stream bytes, 6 track stream bytes
//          3  u8  reserved  written as 0, never examined
//          4  u16 len       payload length, at most 16384
//          6  payload       exactly len bytes
//
// A track stream opens with the 4-byte unit header (track, kind 6, flags 0) and
// then carries records, each a u32 length (16 + body) followed by the record's
// 16-byte header and its CBOR body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include <brindlet_model/record.hpp>
#include <brindlet_msp/record.hpp>
#include <brindlet_msp/wire.hpp>

namespace brindlet_link {

inline constexpr std::size_t carrier_header_size = 6;
inline constexpr std::size_t max_carrier_payload = 16384;
/// Payload bytes per carrier frame the link writes.
inline constexpr std::size_t link_chunk_size = 1200;
/// The largest record (header and body) a model track carries.
inline constexpr std::uint32_t max_link_record = 262144;
inline constexpr std::uint8_t carrier_kind_control = 0;
inline constexpr std::uint8_t carrier_kind_track_stream = 6;

/// One carrier frame, borrowing the message it was read from.
struct CarrierFrameView {
  std::uint16_t id = 0;
  std::uint8_t kind = 0;
  std::span<const std::uint8_t> payload;
};

/// Checks one received message field by field: too short for the identifier,
/// kind, reserved byte or length is "message truncated: needed {2,3,4,6} bytes,
/// had {n}"; a length above 16384 is "unknown tcp_frame_len {len}"; a message
/// that is not exactly the length plus 6 is "invalid tcp frame: length does not
/// match the message".
std::expected<CarrierFrameView, brindlet_msp::WireError> parse_carrier_frame(std::span<const std::uint8_t> message);

/// One whole carrier frame (reserved byte 0). The caller keeps the payload at
/// most 16384 bytes.
std::vector<std::uint8_t> carrier_frame(std::uint16_t id, std::uint8_t kind, std::span<const std::uint8_t> payload);

/// The receiving side of one model track: its number and the reader of its stream.
struct TrackReader {
  explicit TrackReader(std::uint16_t number) : track(number), reader(number, max_link_record) {}
  std::uint16_t track;
  brindlet_msp::RecordStreamReader reader;
};

/// The receiving side of the two model tracks, each with a fresh reader.
struct LinkTracks {
  LinkTracks(std::uint16_t state_track, std::uint16_t commands_track) : state(state_track), commands(commands_track) {}
  TrackReader state;     ///< model.state
  TrackReader commands;  ///< model.commands
};

/// The sending side of one model track. A record is written with its length,
/// the track number, unit kind 4, flags 0, the record kind byte, the header
/// byte 1, the next sequence number (16 bits, wrapping) and time 0; the first
/// record after the writer is made is preceded by the unit header that opens
/// the track stream.
class TrackWriter {
 public:
  explicit TrackWriter(std::uint16_t track) : track_(track) {}

  /// The carrier frames (track number, kind 6, payloads of at most 1200 bytes)
  /// that carry `record`, in order. Takes a sequence number and opens the stream.
  std::vector<std::vector<std::uint8_t>> frames(const brindlet_model::ModelRecord& record);

  std::uint16_t track() const { return track_; }
  std::uint16_t next_sequence() const { return next_sequence_; }
  bool opened() const { return opened_; }

 private:
  std::uint16_t track_;
  std::uint16_t next_sequence_ = 0;
  bool opened_ = false;
};

/// Whether `record` goes on `model.commands` (a Command) rather than `model.state`.
bool goes_on_commands(const brindlet_model::ModelRecord& record);

namespace link {

/// The records one received carrier frame completes, in order, or the text of
/// why the frame fails. A frame whose kind is not 6, or whose identifier is
/// neither model track, gives no records. A record whose kind byte is no model
/// record is skipped; any other decoding failure fails the whole frame (records
/// already decoded from it are dropped). Changes the readers' buffers; a reader
/// that failed is not used again.
std::expected<std::vector<brindlet_model::ModelRecord>, std::string> read_tcp_frame(std::span<const std::uint8_t> frame,
                                                                                    LinkTracks& tracks);

}  // namespace link

}  // namespace brindlet_link
