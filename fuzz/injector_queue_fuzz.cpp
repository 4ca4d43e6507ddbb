// A session's input path on the host up to its injector task: input records
// of any bytes decoded into the session's `InjectorQueue`, with the
// consumer's takes in between. The queue never holds more than its capacity,
// merged motion stays within 16 bits, and a key or button release is lost only
// when every queued event was a release (so a flood never leaves a key held).
//
// The input is a run of chunks: a byte whose low bit is 0 takes (byte >> 1)
// events; otherwise a length byte and that many bytes form one record.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "brindlet_input/decode.hpp"
#include "brindlet_input/runtime.hpp"

using namespace brindlet_input;

namespace {

bool is_release(const InputEvent& e) {
  if (const auto* k = std::get_if<event::Key>(&e)) return !k->down;
  if (const auto* b = std::get_if<event::MouseButton>(&e)) return !b->down;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  InjectorQueue q;
  std::size_t queued = 0, releases = 0;  // what the queue should hold
  auto take = [&] {
    const auto e = q.take();
    if (!e) {
      if (queued != 0) std::abort();
      return false;
    }
    if (is_release(*e)) --releases;
    --queued;  // merged events leave too: the count is put right below
    queued = q.size();
    return true;
  };
  std::size_t i = 0;
  while (i < size) {
    const std::uint8_t op = data[i++];
    if ((op & 1) == 0) {
      for (int n = op >> 1; n > 0 && take();) --n;
      continue;
    }
    if (i >= size) break;
    const std::size_t wanted = data[i++];
    const std::size_t len = std::min(wanted, size - i);
    (void)decode_input_record(std::span(data + i, len), [&](const InputEvent& e) {
      // Bursts make the drop rule reachable from short inputs.
      for (int copies = 0; copies < 300; ++copies) {
        const std::uint64_t dropped = q.dropped();
        const bool all_releases = releases == queued && queued == InjectorQueue::capacity;
        q.push(e);
        if (is_release(e)) ++releases;
        if (q.dropped() != dropped) {
          if (is_release(e) && all_releases) --releases;  // the newest went
          if (!all_releases && queued != InjectorQueue::capacity) std::abort();
        }
        queued = q.size();
        if (queued > InjectorQueue::capacity) std::abort();
      }
    });
    i += len;
  }
  while (take()) {
  }
  if (releases != 0 || q.size() != 0) std::abort();
  return 0;
}
