// The host's reader of input records, over any bytes: it never reads past the
// record and never stops; a failure keeps the events of the items before the
// failing one and gives none of the failing item. The oracle decodes each
// item again on its own, in a record of one item.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "brindlet_input/decode.hpp"

using namespace brindlet_input;

namespace {

struct Outcome {
  std::vector<std::size_t> kinds;  // the variant index of each event, in order
  std::optional<std::string> error;
};

Outcome decode(std::span<const std::uint8_t> record) {
  Outcome o;
  auto r = decode_input_record(record, [&](const InputEvent& e) { o.kinds.push_back(e.index()); });
  if (!r) {
    o.error = r.error().message();
    if (o.error->empty()) std::abort();
  }
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  const Outcome whole = decode(in);
  if (size < header_size || data[0] != version) {
    if (!whole.error || !whole.kinds.empty()) std::abort();
    return 0;
  }

  // Each item the count covers, framed as the reader frames them, decoded alone.
  std::vector<std::size_t> expected;
  std::optional<std::string> failure;
  std::size_t at = header_size;
  for (unsigned left = data[header::count]; left > 0; --left) {
    if (at + item_head > size || at + item_head + data[at + 1] > size) {
      failure = "framing";
      break;
    }
    const std::size_t end = at + item_head + data[at + 1];
    std::vector<std::uint8_t> one(in.begin(), in.begin() + header_size);
    one[header::count] = 1;
    one.insert(one.end(), in.begin() + static_cast<std::ptrdiff_t>(at), in.begin() + static_cast<std::ptrdiff_t>(end));
    const Outcome item = decode(one);
    at = end;
    if (item.error) {
      // Payload failures count within the item, so they read the same alone.
      if (!item.kinds.empty()) std::abort();
      failure = item.error;
      break;
    }
    expected.insert(expected.end(), item.kinds.begin(), item.kinds.end());
  }

  if (whole.kinds != expected) std::abort();
  if (failure.has_value() != whole.error.has_value()) std::abort();
  if (failure && *failure != "framing" && *failure != *whole.error) std::abort();
  return 0;
}
