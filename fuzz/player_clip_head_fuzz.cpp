// The head of the answer a clip download reads from the host's page server:
// any bytes give a length within a clip's limit, nothing, or a failure text
// that repeats nothing of the answer but its three-digit status.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "brindlet_player/clips.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view head(reinterpret_cast<const char*>(data), size);
  const auto answer = brindlet_player::clip_download::read_answer_head(head);
  if (answer && *answer && **answer > brindlet_player::clip_download::largest_clip) std::abort();
  if (!answer && answer.error().size() > 64) std::abort();
  return 0;
}
