// Reading a full input record (1,024 bytes, 255 mixed items) with the host's
// checked reader, against a bare walk over the same items that trusts every
// length and builds the same events into the same sink (the baseline). Every
// check the reader makes is on the item's own bytes, so the goal is at least
// 0.7x of the baseline's throughput.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "brindlet_input/decode.hpp"

namespace {

using namespace brindlet_input;
using brindlet_msp::load_u16;
using brindlet_msp::load_u32;

std::vector<std::uint8_t> item(std::uint8_t kind, std::vector<std::uint8_t> payload) {
  payload.insert(payload.begin(), {kind, static_cast<std::uint8_t>(payload.size())});
  return payload;
}

// The densest records a viewer sends are bursts of small items: keys, motion,
// buttons, wheel and controllers coming and going, with unknown kinds between.
std::vector<std::uint8_t> mixed_record() {
  const std::vector<std::vector<std::uint8_t>> pattern{
      item(kind::key, {1, 0x01, 0x41, 0, 0x1E, 0}),
      item(kind::mouse_move, {0xFD, 0xFF, 7, 0}),
      item(kind::mouse_button, {1, 1}),
      item(kind::pad_removed, {2}),
      item(kind::pad_removed, {3}),
      item(7, {}),
      item(kind::mouse_button, {0, 1}),
      item(kind::pad_removed, {4}),
      item(kind::scroll, {0x88, 0xFF, 0x78, 0}),
      item(kind::mouse_button, {1, 3}),
      item(40, {}),
      item(kind::pad_removed, {1}),
      item(kind::text, {0x41, 0, 0, 0}),
      item(kind::pad_removed, {0}),
      item(7, {}),
      item(kind::pad_removed, {5}),
  };
  std::vector<std::uint8_t> r{1, static_cast<std::uint8_t>(max_items), 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  std::size_t last = 0;
  for (std::size_t i = 0; i < max_items; ++i) {
    const auto& it = pattern[i % pattern.size()];
    last = r.size();
    r.insert(r.end(), it.begin(), it.end());
  }
  // The last item's payload takes up the rest of the 1,024 bytes.
  const std::size_t extra = max_record_size - r.size();
  if (r[last + 1] + extra > 255) std::abort();
  r[last + 1] = static_cast<std::uint8_t>(r[last + 1] + extra);
  r.resize(max_record_size, 0);
  return r;
}

const std::vector<std::uint8_t>& record() {
  static const std::vector<std::uint8_t> r = mixed_record();
  return r;
}

// What both walks hand their events to.
struct Counting {
  std::uint64_t events = 0;
  void operator()(const InputEvent& e) { events += e.index() + 1; }
};

// The baseline: the same events from the kinds in the record, no length or
// range checks. Kept opaque to the optimiser, as the reader in its library is:
// otherwise the sink's call is folded into the walk, which no caller of the
// reader gets.
[[gnu::noipa]] void unchecked_walk(const std::uint8_t* b, EventSink sink) {
  const std::uint8_t* p = b + header_size;
  for (unsigned left = b[header::count]; left > 0; --left) {
    const std::uint8_t k = p[0];
    const std::uint8_t* d = p + item_head;
    p += item_head + p[1];
    switch (k) {
      case kind::key:
        sink(event::Key{static_cast<std::uint8_t>(d[1] & 7), static_cast<std::uint8_t>((d[1] >> 5) & 1), d[0] != 0,
                        (d[1] & 0x10) != 0, d[2]});
        break;
      case kind::text: sink(event::Character{load_u32(d)}); break;
      case kind::mouse_move:
        sink(event::MouseMove{static_cast<std::int16_t>(load_u16(d)), static_cast<std::int16_t>(load_u16(d + 2))});
        break;
      case kind::mouse_button: sink(event::MouseButton{static_cast<PointerButton>(d[1] - 1), d[0] != 0}); break;
      case kind::scroll: {
        const auto h = static_cast<std::int16_t>(load_u16(d)), v = static_cast<std::int16_t>(load_u16(d + 2));
        if (v != 0) sink(event::Scroll{v});
        if (h != 0) sink(event::HScroll{h});
        break;
      }
      case kind::pad_removed: sink(event::PadInput{d[0], 0, {}}); break;
      default: break;
    }
  }
}

void BM_DecodeInputRecord(benchmark::State& state) {
  Counting sink;
  for (auto _ : state) {
    auto r = decode_input_record(record(), sink);
    benchmark::DoNotOptimize(r);
  }
  benchmark::DoNotOptimize(sink.events);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * record().size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * max_items));
}
BENCHMARK(BM_DecodeInputRecord);

void BM_UncheckedWalk(benchmark::State& state) {
  Counting sink;
  for (auto _ : state) {
    unchecked_walk(record().data(), sink);
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(sink.events);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * record().size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * max_items));
}
BENCHMARK(BM_UncheckedWalk);

// Both walks give the same events, or the comparison means nothing.
[[maybe_unused]] const bool same_events = [] {
  Counting checked, bare;
  if (!decode_input_record(record(), checked)) std::abort();
  unchecked_walk(record().data(), bare);
  if (checked.events != bare.events || checked.events == 0) std::abort();
  return true;
}();

}  // namespace
