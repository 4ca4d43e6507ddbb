// Feeds arbitrary bytes to the stream_budget.json reader. Whatever it accepts
// must survive a round trip through the writer unchanged, and every value it
// keeps must lie in the range the loading rules allow.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "brindlet_netctl/budget_file.hpp"

using namespace brindlet_netctl;

namespace {

bool in_range(const std::optional<std::uint32_t>& kbps) { return !kbps || (*kbps >= 1 && *kbps <= 10'000'000); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const BudgetRecord record = decode_budget(text);
  if (!in_range(record.measured_kbps) || !in_range(record.lower_kbps) || !in_range(record.recover_kbps)) {
    std::abort();
  }
  if (record.recover_kbps && !record.measured_kbps) std::abort();
  if (decode_budget(encode_budget(record)) != record) std::abort();
  return 0;
}
