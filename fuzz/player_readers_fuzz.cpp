// The Player's readers of what a host sends, one reader per target (chosen by
// PLAYER_READER when the target is built): any input gives the fields or a
// refusal whose text renders, never a read past the input or a stop. What a
// reader hands out as borrowed bytes lies inside the input.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "brindlet_msp/clock.hpp"
#include "brindlet_msp/hex.hpp"
#include "brindlet_msp/host_messages.hpp"
#include "brindlet_msp/input_record.hpp"

using namespace brindlet_msp;

namespace {

[[maybe_unused]] void inside(std::span<const std::uint8_t> part, std::span<const std::uint8_t> whole) {
  if (part.empty()) return;
  if (part.data() < whole.data() || part.data() + part.size() > whole.data() + whole.size()) std::abort();
}

template <typename T>
bool read(const std::expected<T, WireError>& r) {
  if (!r) {
    if (r.error().message().empty()) std::abort();
    return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
#if PLAYER_READER == 1
  auto r = SoundDatagram::parse(in);
  if (read(r)) {
    inside(r->primary, in);
    if (r->previous) inside(*r->previous, in);
    if (r->before_previous) inside(*r->before_previous, in);
    if (r->before_previous && !r->previous) std::abort();
  }
#elif PLAYER_READER == 2
  auto r = VideoUnitHeader::parse(in);
  if (read(r) && (r->header_len < VideoUnitHeader::fixed_size || r->header_len > size)) std::abort();
#elif PLAYER_READER == 3
  auto r = SendingStatus::parse(in);
  if (read(r) && 22 + r->text.size() > size) std::abort();
#elif PLAYER_READER == 4
  read(HostTiming::parse(in));
#elif PLAYER_READER == 5
  read(ClockPong::parse(in));
#elif PLAYER_READER == 6
  read(PadFeedback::parse(in));
#elif PLAYER_READER == 7
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto bytes = hex::decode(text);
  if (bytes && (bytes->size() * 2 != size)) std::abort();
  // Whatever decodes without a sign writes back as the same text, ignoring case.
  if (bytes && text.find('+') == std::string_view::npos) {
    const std::string again = hex::encode(*bytes);
    for (std::size_t i = 0; i < size; ++i) {
      const char c = text[i] >= 'A' && text[i] <= 'F' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
      if (again[i] != c) std::abort();
    }
  }
#else
#error "PLAYER_READER names no reader"
#endif
  return 0;
}
