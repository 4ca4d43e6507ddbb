/*
 * Gives access to the bytes of a video unit that arrives in one of two forms: a Unit split into
 * parts inside a slot buffer, or a StreamUnit filling one pooled stream buffer. VideoUnit passes
 * number() and drop() on to whichever form it holds. The spans handed out do not keep the buffer
 * alive, so take no reads from them after drop().
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "brindlet_msp/reassembly.hpp"

namespace brindlet_msp::reassembly {

std::span<const std::uint8_t> Unit::part(std::size_t i) const {
  const Slot& s = slot();
  // Parts are read only from units the reassembler finished, whose groups lie
  // inside the buffer; anything else is a fault of the reader, not of input.
  if (i >= s.groups.size()) {
    std::fprintf(stderr, "brindlet reassembly: part %zu is outside the group table\n", i);
    std::abort();
  }
  const Group& g = s.groups[i];
  // The offset is widened before the addition, so the sum cannot wrap in a narrower type and pass
  // the check.
  if (std::uint64_t{g.offset} + g.group_length > slot_bytes) {
    std::fprintf(stderr, "brindlet reassembly: part %zu lies outside the slot buffer\n", i);
    std::abort();
  }
  return {s.buffer.get() + g.offset, g.group_length};
}

// The bytes start uninitialised, which spares clearing each large buffer; only what has been
// written since may be read.
StreamBuffer::StreamBuffer() : bytes(std::make_unique_for_overwrite<std::uint8_t[]>(stream_buffer_bytes)) {}

std::shared_ptr<StreamPool> make_stream_pool() {
  std::vector<StreamBuffer> buffers(stream_buffer_count);
  return StreamPool::create(std::move(buffers));
}

std::span<const std::uint8_t> StreamUnit::data() const {
  if (!lease) return {};
  // A length above stream_buffer_bytes is cut to it, so the span cannot run past the buffer.
  return {lease.get().bytes.get(), static_cast<std::size_t>(std::min<std::uint64_t>(length, stream_buffer_bytes))};
}

std::uint32_t VideoUnit::number() const {
  if (const auto* unit = std::get_if<Unit>(&form)) return unit->number();
  return std::get<StreamUnit>(form).unit;
}

void VideoUnit::drop() {
  if (auto* unit = std::get_if<Unit>(&form)) {
    unit->drop();
  } else {
    std::get<StreamUnit>(form).lease.reset();
  }
}

}  // namespace brindlet_msp::reassembly
