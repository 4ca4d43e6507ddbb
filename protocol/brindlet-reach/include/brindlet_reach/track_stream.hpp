// Track streams: the one-way streams of a session that carry units, as a
// QUIC unidirectional stream or as a carrier stream of the same track.
//
// Layout (little-endian): a 4-byte `UnitHeader` {track u16, kind u8, flags u8},
// then units back to back, each a prefix of p bytes (fixed per use: 4 on a
// video stream of kind 5, 0 on a records stream of kind 6), a u32 length L and
// L bytes. Plain, the L bytes are the body; sealed, L = body + 24 and the bytes
// are counter (u64), ciphertext, tag (16), the stream's header being the
// associated data and the track's stream context the key (brindlet_msp/seal.hpp).
//
// `read_unit` takes one unit off a `TrackStreamReader`; `write_unit` puts one
// on a `TrackStreamWriter` with a single write. Lengths are checked against
// the caller's limit before anything grows to hold the unit.
//
// Threads: a reader or writer belongs to one task on its transport's
// single-threaded runtime. The seal slot is the only state shared with other
// tasks; its mutex is held while one unit is sealed or opened.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "brindlet_msp/seal.hpp"
#include "brindlet_reach/wire.hpp"

namespace brindlet_reach::wire {

/// What one `fill` reads at most from a QUIC stream.
inline constexpr std::size_t track_fill_size = 8192;
/// The largest chunk a carrier delivers for a stream (a carrier frame's
/// payload): one `fill` takes one chunk whole.
inline constexpr std::size_t carrier_chunk_size = 16384;
/// The stream header's size.
inline constexpr std::size_t track_header_size = 4;

/// How a track stream travels; decides how much one `fill` reads.
enum class StreamCarriage : std::uint8_t { Quic, Carrier };

/// One incoming track stream, owned by the task that reads it.
class TrackStreamReader {
 public:
  /// `seal`: the session's receiving seal slot when the session was sealed as
  /// the stream was accepted; null for a plain stream.
  TrackStreamReader(std::unique_ptr<RecvStream> stream, StreamCarriage carriage,
                    std::shared_ptr<SealSlot<brindlet_msp::SealReceiver>> seal);
  TrackStreamReader(TrackStreamReader&&) noexcept;
  TrackStreamReader& operator=(TrackStreamReader&&) noexcept;
  ~TrackStreamReader();

  /// The stream header once `read_header` took it; zeros before.
  const std::array<std::uint8_t, track_header_size>& header() const { return header_; }
  std::uint16_t track() const { return static_cast<std::uint16_t>(header_[0] | (header_[1] << 8)); }
  std::uint8_t kind() const { return header_[2]; }
  std::uint8_t flags() const { return header_[3]; }
  bool sealed() const { return seal_ != nullptr; }
  StreamCarriage carriage() const { return carriage_; }

  /// Bytes received and not yet consumed.
  std::size_t buffered() const { return buffer_.size() - consumed_; }

  /// Takes the 4-byte header off the stream; bytes read past it stay as the
  /// start of the first unit. An end before 4 bytes is "stream ended"; a
  /// transport failure is its own text.
  Task<std::expected<void, std::string>> read_header();

  /// The transport, for a caller that tells the peer to stop.
  RecvStream& stream() { return *stream_; }

 private:
  friend Task<std::expected<bool, std::string>> fill(TrackStreamReader& reader);
  friend struct UnitReading;

  std::unique_ptr<RecvStream> stream_;
  StreamCarriage carriage_;
  std::shared_ptr<SealSlot<brindlet_msp::SealReceiver>> seal_;
  std::array<std::uint8_t, track_header_size> header_{};
  std::vector<std::uint8_t> buffer_;  // [consumed_, size) not yet consumed
  std::size_t consumed_ = 0;
  bool ended_ = false;
};

/// One outgoing track stream: header written at opening, then units.
class TrackStreamWriter {
 public:
  /// `seal`: the session's sending seal slot when the session is sealed; null
  /// for a plain stream.
  TrackStreamWriter(std::unique_ptr<SendStream> stream, std::array<std::uint8_t, track_header_size> header,
                    std::shared_ptr<SealSlot<brindlet_msp::SealSender>> seal);
  TrackStreamWriter(TrackStreamWriter&&) noexcept;
  TrackStreamWriter& operator=(TrackStreamWriter&&) noexcept;
  ~TrackStreamWriter();

  /// Writes the header of a stream the Player opens (`track`, kind 6, flags 0)
  /// on a freshly opened stream; a failed write is its text.
  static Task<std::expected<TrackStreamWriter, std::string>> start(
      std::unique_ptr<SendStream> stream, std::uint16_t track,
      std::shared_ptr<SealSlot<brindlet_msp::SealSender>> seal);

  const std::array<std::uint8_t, track_header_size>& header() const { return header_; }
  std::uint16_t track() const { return static_cast<std::uint16_t>(header_[0] | (header_[1] << 8)); }
  bool sealed() const { return seal_ != nullptr; }
  SendStream& stream() { return *stream_; }

 private:
  friend Task<std::expected<void, std::string>> write_unit(TrackStreamWriter& writer,
                                                           std::span<const std::uint8_t> prefix,
                                                           std::span<const std::uint8_t> body);

  std::unique_ptr<SendStream> stream_;
  std::array<std::uint8_t, track_header_size> header_{};
  std::shared_ptr<SealSlot<brindlet_msp::SealSender>> seal_;
  std::vector<std::uint8_t> staging_;  // the unit being written, kept from write to write
};

/// Reads once from the stream and appends what came to the reader's buffer:
/// at most 8 KiB from QUIC, the next chunk whole from a carrier. True when
/// bytes were appended, false at the end of the stream (and ever after), or
/// the transport's error text.
Task<std::expected<bool, std::string>> fill(TrackStreamReader& reader);

/// What `read_unit` gave.
enum class UnitRead : std::uint8_t { Unit, End };

/// Reads one unit: prefix (`prefix` bytes, copied to `header_out`, which must
/// hold that many), u32 length L, L bytes. The limit is `limit`, plus 24 on a
/// sealed stream; L above it is "unit of {L} bytes exceeds {limit}" and
/// nothing grows. An end with nothing buffered is `End`; an end inside a unit
/// is "stream ended inside a unit". Sealed units are opened with the track's
/// stream context, in strict counter order except on kind 5 (the window); a
/// refused unit is the seal error's text. The body replaces `body_out`.
Task<std::expected<UnitRead, std::string>> read_unit(TrackStreamReader& reader, std::size_t prefix,
                                                     std::size_t limit, std::span<std::uint8_t> header_out,
                                                     std::vector<std::uint8_t>& body_out);

/// The same into a fixed room (a pooled buffer): the body's length, or nothing
/// at a clean end. A body larger than `room` is "output buffer too small".
Task<std::expected<std::optional<std::size_t>, std::string>> read_unit_into(TrackStreamReader& reader,
                                                                           std::size_t prefix, std::size_t limit,
                                                                           std::span<std::uint8_t> header_out,
                                                                           std::span<std::uint8_t> room);

/// Writes one unit (prefix, u32 length, body; sealed when the writer is) as one
/// buffer with one write. A counter at its end is an error and nothing is
/// written; a failed write is the transport's text.
Task<std::expected<void, std::string>> write_unit(TrackStreamWriter& writer, std::span<const std::uint8_t> prefix,
                                                  std::span<const std::uint8_t> body);

}  // namespace brindlet_reach::wire
