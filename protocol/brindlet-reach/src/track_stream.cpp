// Units on track streams: reading with one growing buffer per stream, writing
// with one buffer and one write per unit.
#include "brindlet_reach/track_stream.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "brindlet_msp/wire.hpp"

namespace brindlet_reach::wire {

namespace {

// Bytes of the length field that sits between a unit's prefix and its body.
constexpr std::size_t length_word = 4;
constexpr std::uint8_t video_stream_kind = 5;
constexpr std::uint8_t records_stream_kind = 6;

}  // namespace

// --- the reader

TrackStreamReader::TrackStreamReader(std::unique_ptr<RecvStream> stream, StreamCarriage carriage,
                                     std::shared_ptr<SealSlot<brindlet_msp::SealReceiver>> seal)
    : stream_(std::move(stream)), carriage_(carriage), seal_(std::move(seal)) {}
TrackStreamReader::TrackStreamReader(TrackStreamReader&&) noexcept = default;
TrackStreamReader& TrackStreamReader::operator=(TrackStreamReader&&) noexcept = default;
TrackStreamReader::~TrackStreamReader() = default;

// Reads once and appends to the buffer: true when bytes came, false at the end, which sticks in
// `ended_` so that later calls leave the stream alone. A failed read does not set it. Both the
// compaction and the growth can move the bytes, so callers compute their pointers afresh after
// each call.
Task<std::expected<bool, std::string>> fill(TrackStreamReader& reader) {
  if (reader.ended_) co_return false;
  auto& buf = reader.buffer_;
  // Consumed bytes go once they are at least half the buffer, so that the
  // bytes of a following unit are moved at most about once per unit.
  if (reader.consumed_ > 0 && reader.consumed_ * 2 >= buf.size()) {
    // With 100 bytes buffered, 60 consumed moves the other 40 to the front, while 40 consumed
    // moves nothing yet.
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(reader.consumed_));
    reader.consumed_ = 0;
  }
  const std::size_t want = reader.carriage_ == StreamCarriage::Quic ? track_fill_size : carrier_chunk_size;
  const std::size_t before = buf.size();
  buf.resize(before + want);
  // The stream writes straight into the buffer's new tail, so the buffer must stay untouched until
  // this completes: one read per reader at a time.
  auto got = co_await reader.stream_->read(std::span(buf).subspan(before), Clock::time_point::max());
  // Anything but data cuts the added tail off again, so the buffer never keeps bytes that were not
  // received. A data result of zero bytes falls through to the end below.
  const std::size_t n = got.status == StreamRead::Status::Data ? std::min(got.size, want) : 0;
  buf.resize(before + n);
  switch (got.status) {
    case StreamRead::Status::Data:
      if (n > 0) co_return true;
      break;
    case StreamRead::Status::Failed: co_return std::unexpected(got.error);
    case StreamRead::Status::End:
    case StreamRead::Status::TimedOut: break;  // no deadline was set: an end
  }
  reader.ended_ = true;
  co_return false;
}

// Has to run before the first unit is read, as `frame` would otherwise take the header's bytes for
// a prefix. An end is an error here even when no byte has come, unlike the end between two units.
Task<std::expected<void, std::string>> TrackStreamReader::read_header() {
  while (buffered() < track_header_size) {
    auto more = co_await fill(*this);
    if (!more) co_return std::unexpected(std::move(more.error()));
    if (!*more) co_return std::unexpected(std::string("stream ended"));
  }
  std::memcpy(header_.data(), buffer_.data() + consumed_, track_header_size);
  consumed_ += track_header_size;
  co_return std::expected<void, std::string>{};
}

// The steps of one unit shared by both forms of `read_unit`.
struct UnitReading {
  // Fills until prefix, length and the whole unit are buffered: L, or nothing
  // at a clean end.
  static Task<std::expected<std::optional<std::size_t>, std::string>> frame(TrackStreamReader& r, std::size_t prefix,
                                                                            std::size_t limit) {
    using Result = std::expected<std::optional<std::size_t>, std::string>;
    const std::size_t head = prefix + length_word;
    while (r.buffered() < head) {
      auto more = co_await fill(r);
      if (!more) co_return Result(std::unexpect, std::move(more.error()));
      if (!*more) {
        // Only an end with nothing of the next unit buffered is clean; a single leftover byte
        // makes it an error.
        if (r.buffered() == 0) co_return std::optional<std::size_t>{};
        co_return Result(std::unexpect, "stream ended inside a unit");
      }
    }
    const std::size_t length = brindlet_msp::load_u32(r.buffer_.data() + r.consumed_ + prefix);
    // `limit` bounds the body, so a sealed unit may be longer by the seal's overhead. The check
    // comes before the body is awaited, so an oversized length never makes the buffer grow to hold
    // it. A length equal to the bound passes.
    const std::size_t effective = limit + (r.seal_ ? brindlet_msp::seal_overhead : 0);
    if (length > effective) co_return Result(std::unexpect, fmt::format("unit of {} bytes exceeds {}", length, effective));
    while (r.buffered() < head + length) {
      auto more = co_await fill(r);
      if (!more) co_return Result(std::unexpect, std::move(more.error()));
      if (!*more) co_return Result(std::unexpect, "stream ended inside a unit");
    }
    // Nothing is consumed yet: the unit still starts at `consumed_`, where `take` expects it.
    co_return length;
  }

  // The room the body of a unit of L bytes needs.
  static std::size_t body_size(const TrackStreamReader& r, std::size_t length) {
    if (!r.seal_) return length;
    // The sizes are unsigned, so a unit shorter than the overhead gets zero room instead of a
    // wrapped, huge one.
    return length > brindlet_msp::seal_overhead ? length - brindlet_msp::seal_overhead : 0;
  }

  // Copies the prefix out, copies or opens the body into `out` and consumes
  // the unit: the body's length.
  static std::expected<std::size_t, std::string> take(TrackStreamReader& r, std::size_t prefix, std::size_t length,
                                                      std::span<std::uint8_t> header_out,
                                                      std::span<std::uint8_t> out) {
    // Stays valid throughout, as nothing here suspends or fills before the unit is consumed.
    const std::uint8_t* unit = r.buffer_.data() + r.consumed_;
    // `header_out` must have room for `prefix` bytes.
    std::copy_n(unit, prefix, header_out.begin());
    const std::span<const std::uint8_t> bytes(unit + prefix + length_word, length);
    std::size_t n = 0;
    if (!r.seal_) {
      // Returning before `consumed_` moves keeps the unit whole in the buffer, so a plain unit can
      // be read again with more room.
      if (out.size() < length) return std::unexpected(std::string("output buffer too small"));
      if (length > 0) std::memcpy(out.data(), bytes.data(), length);
      n = length;
    } else {
      std::lock_guard lock(r.seal_->mutex);
      if (!r.seal_->seal) return std::unexpected(std::string("sealed"));
      // The stream header goes in along with the unit's bytes, so `header_` must already have been
      // filled by `read_header`.
      auto opened = r.seal_->seal->open_stream_unit(r.header_, bytes, out);
      if (!opened) return std::unexpected(opened.error().message());
      n = *opened;
    }
    // With a prefix of 8 and a length of 100 this steps over 8 + 4 + 100 = 112 bytes.
    r.consumed_ += prefix + length_word + length;
    if (r.consumed_ == r.buffer_.size()) {
      // Clearing keeps the capacity, so the next fill starts at the front with nothing to move.
      r.buffer_.clear();
      r.consumed_ = 0;
    }
    return n;
  }
};

// `frame` waits until the unit is complete, then `take` extracts it without suspending. At a clean
// end `body_out` is left as it was.
Task<std::expected<UnitRead, std::string>> read_unit(TrackStreamReader& reader, std::size_t prefix,
                                                     std::size_t limit, std::span<std::uint8_t> header_out,
                                                     std::vector<std::uint8_t>& body_out) {
  using Result = std::expected<UnitRead, std::string>;
  auto length = co_await UnitReading::frame(reader, prefix, limit);
  if (!length) co_return Result(std::unexpect, std::move(length.error()));
  if (!*length) co_return UnitRead::End;
  body_out.resize(UnitReading::body_size(reader, **length));
  auto n = UnitReading::take(reader, prefix, **length, header_out, body_out);
  if (!n) co_return Result(std::unexpect, std::move(n.error()));
  // `take` reports the body's real length, which for a sealed unit comes from the opening.
  body_out.resize(*n);
  co_return UnitRead::Unit;
}

// Like `read_unit`, but the body lands in the caller's `room` and no vector is resized for it. An
// empty result means a clean end, whereas 0 is a unit with an empty body.
Task<std::expected<std::optional<std::size_t>, std::string>> read_unit_into(TrackStreamReader& reader,
                                                                           std::size_t prefix, std::size_t limit,
                                                                           std::span<std::uint8_t> header_out,
                                                                           std::span<std::uint8_t> room) {
  using Result = std::expected<std::optional<std::size_t>, std::string>;
  auto length = co_await UnitReading::frame(reader, prefix, limit);
  if (!length) co_return Result(std::unexpect, std::move(length.error()));
  if (!*length) co_return std::optional<std::size_t>{};
  auto n = UnitReading::take(reader, prefix, **length, header_out, room);
  if (!n) co_return Result(std::unexpect, std::move(n.error()));
  co_return std::optional<std::size_t>(*n);
}

// --- the writer

TrackStreamWriter::TrackStreamWriter(std::unique_ptr<SendStream> stream,
                                     std::array<std::uint8_t, track_header_size> header,
                                     std::shared_ptr<SealSlot<brindlet_msp::SealSender>> seal)
    : stream_(std::move(stream)), header_(header), seal_(std::move(seal)) {}
TrackStreamWriter::TrackStreamWriter(TrackStreamWriter&&) noexcept = default;
TrackStreamWriter& TrackStreamWriter::operator=(TrackStreamWriter&&) noexcept = default;
TrackStreamWriter::~TrackStreamWriter() = default;

// The header is sent before a writer exists, so no unit can get ahead of it on the stream.
Task<std::expected<TrackStreamWriter, std::string>> TrackStreamWriter::start(
    std::unique_ptr<SendStream> stream, std::uint16_t track,
    std::shared_ptr<SealSlot<brindlet_msp::SealSender>> seal) {
  using Result = std::expected<TrackStreamWriter, std::string>;
  // The track goes low byte first: 0x0102 is sent as 02 01.
  std::array<std::uint8_t, track_header_size> header{static_cast<std::uint8_t>(track & 0xff),
                                                     static_cast<std::uint8_t>(track >> 8), records_stream_kind, 0};
  if (!stream) co_return Result(std::unexpect, "no stream");
  auto written = co_await stream->write_all(header);
  if (!written) co_return Result(std::unexpect, std::move(written.error()));
  co_return TrackStreamWriter(std::move(stream), header, std::move(seal));
}

// The unit is built in `staging_`, which the pending write still reads from, so the next unit must
// wait until this one has finished.
Task<std::expected<void, std::string>> write_unit(TrackStreamWriter& writer, std::span<const std::uint8_t> prefix,
                                                  std::span<const std::uint8_t> body) {
  using Result = std::expected<void, std::string>;
  auto& out = writer.staging_;
  const std::size_t overhead = writer.seal_ ? brindlet_msp::seal_overhead : 0;
  const std::size_t total = prefix.size() + length_word + body.size() + overhead;
  // The bound covers what the length field counts: body and overhead, without the prefix.
  if (body.size() + overhead > 0xffffffffu) co_return Result(std::unexpect, "unit too large");
  out.resize(total);
  std::copy(prefix.begin(), prefix.end(), out.begin());
  std::uint8_t* at = out.data() + prefix.size();
  if (!writer.seal_) {
    // For an 8-byte prefix and a 100-byte body, the length 100 is stored at offset 8 of 112 bytes.
    brindlet_msp::store_u32(at, static_cast<std::uint32_t>(body.size()));
    if (!body.empty()) std::memcpy(at + length_word, body.data(), body.size());
  } else {
    // Held only while sealing: the block ends before the write is awaited, so the mutex is never
    // kept across a suspension.
    std::lock_guard lock(writer.seal_->mutex);
    if (!writer.seal_->seal) co_return Result(std::unexpect, "sealed");
    // The output span starts at the length word, which this branch does not store itself. A
    // failure returns before anything is sent.
    auto sealed = writer.seal_->seal->seal_stream_record(writer.header_, body,
                                                         std::span(at, length_word + body.size() + overhead));
    if (!sealed) co_return Result(std::unexpect, sealed.error().message());
  }
  auto written = co_await writer.stream_->write_all(out);
  if (!written) co_return Result(std::unexpect, std::move(written.error()));
  co_return Result{};
}

}  // namespace brindlet_reach::wire
