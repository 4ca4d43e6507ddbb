// Carrier frames and model records on the two model tracks.
#include "brindlet_link/tracks.hpp"

#include <algorithm>

namespace brindlet_link {

using brindlet_msp::WireError;
using brindlet_model::ModelRecord;

// Takes one message as exactly one frame, so missing and trailing bytes are both errors. The
// payload in the view is a subspan of the message and stays valid only as long as those bytes do.
std::expected<CarrierFrameView, WireError> parse_carrier_frame(std::span<const std::uint8_t> message) {
  const std::size_t have = message.size();
  // Field by field: the identifier ends at 2, the kind at 3, the reserved byte at 4, the length at 6.
  for (const std::size_t need : {2, 3, 4, 6}) {
    // Reports the end of the first field that is cut off: 3 bytes give truncated(4, 3), while 4 or
    // 5 bytes give a need of 6.
    if (have < need) return std::unexpected(WireError::truncated(need, have));
  }
  const std::uint16_t len = brindlet_msp::load_u16(message.data() + 4);
  // Checked before the total size, so an oversized length is reported as such even when the
  // message is short.
  if (len > max_carrier_payload) return std::unexpected(WireError::unknown("tcp_frame_len", len));
  if (have != carrier_header_size + len) {
    return std::unexpected(WireError::invalid("tcp frame", "length does not match the message"));
  }
  return CarrierFrameView{brindlet_msp::load_u16(message.data()), message[2], message.subspan(carrier_header_size)};
}

// The length field has 16 bits, so the payload must stay within 65535 bytes; TrackWriter::frames
// passes pieces of at most link_chunk_size.
std::vector<std::uint8_t> carrier_frame(std::uint16_t id, std::uint8_t kind, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> frame(carrier_header_size + payload.size());
  brindlet_msp::store_u16(frame.data(), id);
  frame[2] = kind;
  frame[3] = 0;
  brindlet_msp::store_u16(frame.data() + 4, static_cast<std::uint16_t>(payload.size()));
  std::copy(payload.begin(), payload.end(), frame.begin() + carrier_header_size);
  return frame;
}

bool goes_on_commands(const ModelRecord& record) { return record.get_if<ModelRecord::Command>() != nullptr; }

// Appends the record to the track's byte stream and cuts the new bytes into carrier frames. The
// call changes opened_ and next_sequence_, so the returned frames must all be sent, in call order.
// Only the first call's output carries the unit header.
std::vector<std::vector<std::uint8_t>> TrackWriter::frames(const ModelRecord& record) {
  std::vector<std::uint8_t> bytes;
  if (!opened_) {
    bytes.resize(brindlet_msp::UnitHeader::size);
    (void)brindlet_msp::UnitHeader{track_, brindlet_msp::unit_kind::track_stream, 0}.write(bytes);
    opened_ = true;
  }
  const auto encoded = record.encode();
  const std::size_t at = bytes.size();
  bytes.resize(at + 4 + brindlet_msp::RecordHeader::size + encoded.body.size());
  // The prefix counts the record header and body but not its own 4 bytes: with a 16-byte header
  // and a 10-byte body it holds 26, and the stream grows by 30.
  brindlet_msp::store_u32(bytes.data() + at,
                          static_cast<std::uint32_t>(brindlet_msp::RecordHeader::size + encoded.body.size()));
  brindlet_msp::RecordHeader header;
  header.track = track_;
  header.sequence = next_sequence_++;
  header.flags = 0;
  header.kind = encoded.kind;
  header.schema = 1;
  header.time_us = 0;
  (void)brindlet_msp::Record::encode(header, encoded.body, std::span(bytes).subspan(at + 4));

  std::vector<std::vector<std::uint8_t>> out;
  // Cuts fall at fixed distances and ignore record boundaries, so a record may span frames; the
  // last frame takes the rest.
  for (std::size_t pos = 0; pos < bytes.size(); pos += link_chunk_size) {
    const std::size_t n = std::min(link_chunk_size, bytes.size() - pos);
    out.push_back(carrier_frame(track_, carrier_kind_track_stream, std::span(bytes).subspan(pos, n)));
  }
  return out;
}

namespace link {

// Feeds one frame to the reader of its track. The reader keeps partial records between calls, so
// frames must be passed in the order they arrived. An empty result is no error: the frame may be
// of another kind, for an unknown track, or hold only part of a record.
std::expected<std::vector<ModelRecord>, std::string> read_tcp_frame(std::span<const std::uint8_t> frame,
                                                                    LinkTracks& tracks) {
  const auto view = parse_carrier_frame(frame);
  if (!view) return std::unexpected(view.error().message());
  std::vector<ModelRecord> out;
  if (view->kind != carrier_kind_track_stream) return out;
  TrackReader* reader = view->id == tracks.state.track      ? &tracks.state
                        : view->id == tracks.commands.track ? &tracks.commands
                                                            : nullptr;
  if (reader == nullptr) return out;
  auto records = reader->reader.push(view->payload);
  if (!records) return std::unexpected(records.error().message());
  for (const auto& record : *records) {
    auto decoded = ModelRecord::decode(record.kind, record.body);
    // A record of an unknown kind is skipped and reading goes on. Any other decoding error fails
    // the whole call, and the records already collected in out are dropped with it.
    if (decoded) {
      out.push_back(std::move(*decoded));
    } else if (decoded.error().kind != brindlet_model::RecordError::Kind::UnknownKind) {
      return std::unexpected(decoded.error().to_text());
    }
  }
  return out;
}

}  // namespace link

}  // namespace brindlet_link
