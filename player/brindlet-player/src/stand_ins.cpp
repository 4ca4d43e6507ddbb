/*
 * A draw stamp that changes once per whole second of the clock, and a sound output whose start
 * reports an error every time.
 */
#include "brindlet_player/stand_ins.hpp"

#include <chrono>

namespace brindlet_player {

std::uint64_t NullUi::draw_stamp() const {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count());
}

std::expected<void, std::string> NoSoundOutput::start(const SoundConfig&) {
  return std::unexpected(std::string("no audio output device"));
}

}  // namespace brindlet_player
