// The key exchange's readers on arbitrary text: the offer as the host reads it
// (size limit, JSON, field checks), the answer and the hex decoder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "brindlet_msp/key_exchange.hpp"

using namespace brindlet_msp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto offer = KeyOffer::deserialize(text)) {
    // What was read writes back to an offer that reads the same.
    auto again = KeyOffer::deserialize(offer->to_json());
    if (!again || !(*again == *offer)) std::abort();
  }
  if (auto answer = KeyAnswer::deserialize(text)) {
    auto again = KeyAnswer::deserialize(answer->to_json());
    if (!again || !(*again == *answer)) std::abort();
  }
  if (auto bytes = relay::decode_hex(text)) {
    if (bytes->size() * 2 != text.size()) std::abort();
  }
  return 0;
}
